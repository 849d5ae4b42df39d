#include "util/http_client.h"

#include "controller/client.h"
#include "controller/raw_http_server.h"
#include "controller/test_controller.h"
#include "util/async_test_util.h"
#include "util/runtime.h"
#include "util/secrets.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace quorvel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

void moved(const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
    res.set_header("Location", req.matches[2].str());
}

// Answers with the credential headers that arrived: "Authorization|Cookie|Proxy-Authorization".
void credentials(const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("Authorization") + "|" + req.get_header_value("Cookie") +
                        "|" + req.get_header_value("Proxy-Authorization"),
                    "text/plain");
}

// A loopback HTTP server on its own thread.
class TestServer {
  public:
    TestServer() {
        server_.Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(
                req.get_header_value("quorvel-pk") + "|" + req.get_header_value("Accept"),
                "text/plain");
        });
        server_.Put("/body", [](const httplib::Request& req, httplib::Response& res) {
            res.status = 201;
            res.set_content(req.method + ":" + req.body, "text/plain");
        });
        server_.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            int left = std::stoi(req.matches[1]);
            if (left == 0) {
                res.set_content("arrived", "text/plain");
                return;
            }
            res.set_redirect("/hop/" + std::to_string(left - 1));
        });
        // A request redirected with the status in the path, to the path or URL after it.
        server_.Put(R"(/moved/(\d+)(/.*|https?:.*))", moved);
        server_.Get(R"(/moved/(\d+)(/.*|https?:.*))", moved);
        server_.Get("/credentials", credentials);
        auto show = [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.method + ":" + req.body + "|" +
                                req.get_header_value("Content-Type") + "|" +
                                req.get_header_value("Authorization"),
                            "text/plain");
        };
        // A GET answered with the status in the path and a Location to "/hop/0".
        server_.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            res.status = std::stoi(req.matches[1]);
            res.set_header("Location", "/hop/0");
            res.set_content("not followed", "text/plain");
        });
        server_.Get("/show", show);
        server_.Put("/show", show);
        // Answers once the server stops: later than any time limit a client sets, however
        // long the machine takes to get to the client's side.
        server_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
            std::unique_lock lock(mutex_);
            stopping_changed_.wait(lock, [this] { return stopping_; });
            res.set_content("late", "text/plain");
        });
        server_.Get("/port", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            ports_.insert(req.remote_port);
            res.set_content("ok", "text/plain");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~TestServer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        stopping_changed_.notify_all();
        server_.stop();
        thread_.join();
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    std::size_t distinct_ports() {
        std::lock_guard lock(mutex_);
        return ports_.size();
    }

  private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::set<int> ports_;
    std::condition_variable stopping_changed_;
    bool stopping_ = false;
};

HttpClient agent_like_client() {
    auto client = HttpClient::build(
        HttpClientOptions{.pool_max_idle_per_host = 0, .timeout = 5000ms, .max_redirects = 5});
    EXPECT_TRUE(client.has_value());
    return *client;
}

TEST(HttpClientTest, SendsHeadersAndDefaultAccept) {
    TestServer server;
    auto runtime = Runtime::create(2);
    auto client = agent_like_client();
    auto response = runtime->block_on(
        client.execute(HttpRequest{"GET", server.url("/echo"), {{"quorvel-pk", "abc"}}, {}}));
    ASSERT_TRUE(response.has_value());
    ASSERT_TRUE(response->has_value()) << response->error().message;
    EXPECT_EQ((*response)->status, 200);
    EXPECT_EQ((*response)->body, "abc|*/*");
}

TEST(HttpClientTest, SendsMethodAndBody) {
    TestServer server;
    auto runtime = Runtime::create(2);
    auto client = agent_like_client();
    auto response = runtime->block_on(client.execute(
        HttpRequest{"PUT", server.url("/body"), {{"Content-Type", "application/json"}}, "{}"}));
    ASSERT_TRUE(response.has_value() && response->has_value());
    EXPECT_EQ((*response)->status, 201);
    EXPECT_EQ((*response)->body, "PUT:{}");
}

TEST(HttpClientTest, FollowsAtMostFiveRedirects) {
    TestServer server;
    auto runtime = Runtime::create(2);
    auto client = agent_like_client();
    struct Case {
        int hops;
        bool ok;
    };
    for (const Case& c : {Case{0, true}, Case{5, true}, Case{6, false}}) {
        auto response = runtime->block_on(client.execute(
            HttpRequest{"GET", server.url("/hop/" + std::to_string(c.hops)), {}, {}}));
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->has_value(), c.ok) << c.hops << " redirects";
        if (c.ok && response->has_value()) {
            EXPECT_EQ((*response)->body, "arrived");
            EXPECT_EQ((*response)->url, server.url("/hop/0"));
        } else if (!c.ok && !response->has_value()) {
            EXPECT_EQ(response->error().kind, HttpError::Kind::Redirect);
        }
    }
}

// 301, 302 and 303 turn a PUT into a GET without body; 307 and 308 keep method and body.
// Credentials stay with their host, and the limit of five redirects holds across the change of
// method.
TEST(HttpClientTest, RedirectedPutFollowsTheStatusRules) {
    TestServer server;
    auto runtime = Runtime::create(2);
    auto client = agent_like_client();
    const HttpHeaders headers{{"Content-Type", "application/json"}, {"Authorization", "secret"}};
    struct Case {
        std::string path;
        std::string body;  // or the error's text
    };
    const std::string elsewhere = "http://localhost:" + server.url("").substr(17);
    const Case cases[] = {
        {"/moved/301/show", "GET:||secret"},
        {"/moved/302/show", "GET:||secret"},
        {"/moved/303/show", "GET:||secret"},
        {"/moved/307/show", "PUT:{}|application/json|secret"},
        {"/moved/308/show", "PUT:{}|application/json|secret"},
        {"/moved/303/hop/4", "arrived"},
        {"/moved/307" + elsewhere + "/show", "PUT:{}|application/json|"},
        {"/moved/303/hop/5", "too many redirects"},
    };
    for (const auto& c : cases) {
        auto response = runtime->block_on(
            client.execute(HttpRequest{"PUT", server.url(c.path), headers, "{}"}));
        ASSERT_TRUE(response.has_value());
        if (c.body == "too many redirects") {
            ASSERT_FALSE(response->has_value()) << c.path;
            EXPECT_EQ(response->error().kind, HttpError::Kind::Redirect);
            continue;
        }
        ASSERT_TRUE(response->has_value()) << c.path << ": " << response->error().message;
        EXPECT_EQ((*response)->status, 200) << c.path;
        EXPECT_EQ((*response)->body, c.body) << c.path;
    }
}

// Credentials go on with a redirect only within their origin. A change of port, or of scheme (an
// HTTPS controller sending the client on to plain HTTP), drops them, however they were attached:
// as headers, as the URL's user information, or by the controller client's authorisation.
TEST(HttpClientTest, CredentialsStayWithinTheirOrigin) {
    testing::SelfSignedCertificate certificate;
    ASSERT_TRUE(certificate.ok);
    httplib::SSLServer secure(certificate.cert_path.c_str(), certificate.key_path.c_str());
    ASSERT_TRUE(secure.is_valid());
    secure.Get(R"(/moved/(\d+)(/.*|https?:.*))", moved);
    secure.Get("/credentials", credentials);
    const int secure_port = secure.bind_to_any_port("127.0.0.1");
    std::thread secure_thread([&] { secure.listen_after_bind(); });
    TestServer origin;
    TestServer other;

    const std::string https = "https://127.0.0.1:" + std::to_string(secure_port);
    const std::string http = origin.url("");
    const std::string other_port = other.url("");
    const std::string with_user = "http://user:pw@" + http.substr(7);
    const HttpHeaders headers{
        {"Authorization", "secret"}, {"Cookie", "session=1"}, {"Proxy-Authorization", "proxy"}};
    const std::string all = "secret|session=1|proxy";
    const std::string basic = "Basic dXNlcjpwdw==||";
    struct Case {
        std::string name;
        std::string url;
        HttpHeaders headers;
        std::string arrived;
    };
    const Case cases[] = {
        {"relative", http + "/moved/302/credentials", headers, all},
        {"absolute, same origin", http + "/moved/302" + http + "/credentials", headers, all},
        {"another port", http + "/moved/302" + other_port + "/credentials", headers, "||"},
        {"another port, 307", http + "/moved/307" + other_port + "/credentials", headers, "||"},
        {"https, same origin", https + "/moved/302" + https + "/credentials", headers, all},
        {"https to http", https + "/moved/302" + other_port + "/credentials", headers, "||"},
        {"user information, relative", with_user + "/moved/302/credentials", {}, basic},
        {"user information, same origin",
         with_user + "/moved/301" + http + "/credentials",
         {},
         basic},
        {"user information, another port",
         with_user + "/moved/302" + other_port + "/credentials",
         {},
         "||"},
    };
    auto runtime = Runtime::create(2);
    HttpClientOptions options{.pool_max_idle_per_host = 0, .timeout = 5000ms, .max_redirects = 5};
    options.root_certificates_pem = certificate.pem();
    auto client = HttpClient::build(options);
    ASSERT_TRUE(client.has_value());
    for (const auto& c : cases) {
        auto response =
            runtime->block_on(client->execute(HttpRequest{"GET", c.url, c.headers, {}}));
        ASSERT_TRUE(response.has_value());
        ASSERT_TRUE(response->has_value()) << c.name << ": " << response->error().message;
        EXPECT_EQ((*response)->status, 200) << c.name;
        EXPECT_EQ((*response)->body, c.arrived) << c.name;
    }

    // The controller's own authorisation, HMAC or bearer, follows the same rule.
    const std::string secret = testing::make_shared_secret();
    for (const auto& auth :
         {controller::ControllerAuth::hmac(secret), controller::ControllerAuth::bearer("token")}) {
        auto controller = controller::ControllerClient::create(https, auth, std::nullopt, options);
        ASSERT_TRUE(controller.has_value());
        auto fetch = [&](const std::string& path) {
            auto response = runtime->block_on(
                controller->request_raw("GET", path, std::nullopt, std::string("text/plain")));
            EXPECT_TRUE(response.has_value() && response->has_value());
            return response && *response ? (*response)->body : std::string("(failed)");
        };
        const std::string kept = fetch("/moved/302/credentials");
        EXPECT_TRUE(
            kept.starts_with(std::holds_alternative<controller::ControllerAuth::Hmac>(auth.value())
                                 ? "HMAC-Auth "
                                 : "Bearer token|"))
            << kept;
        EXPECT_EQ(fetch("/moved/302" + other_port + "/credentials"), "||");
    }

    secure.stop();
    secure_thread.join();
}

// Only 301, 302, 303, 307 and 308 are followed; any other 3xx with a Location is the answer.
TEST(HttpClientTest, FollowsOnlyTheFiveRedirectStatuses) {
    TestServer server;
    auto runtime = Runtime::create(2);
    auto client = agent_like_client();
    for (int status : {300, 301, 302, 303, 304, 305, 306, 307, 308}) {
        const bool followed = status <= 303 ? status != 300 : status >= 307;
        auto response = runtime->block_on(client.execute(
            HttpRequest{"GET", server.url("/status/" + std::to_string(status)), {}, {}}));
        ASSERT_TRUE(response.has_value() && response->has_value()) << status;
        EXPECT_EQ((*response)->status, followed ? 200 : status) << status;
        if (followed) {
            EXPECT_EQ((*response)->body, "arrived") << status;
        }
    }
}

// The body of a followed redirect is never read; a failure status that skips its body is the
// answer however long its body; a declared length past the cap fails once the status is judged.
TEST(HttpClientTest, ReadsOnlyTheBodiesItNeeds) {
    using quorvel::testing::RawHttpServer;
    using quorvel::testing::RawRequest;
    using quorvel::testing::RawResponse;
    const std::string huge(17 << 20, '#');
    // A server answers one connection at a time: each case gets its own, and the redirect's
    // target is on another.
    RawHttpServer target([](const RawRequest&) { return RawResponse{.body = "fine"}; });
    auto answer = [&](const RawRequest& request) {
        const int status = std::stoi(request.target.substr(1));
        if (status == 302) {
            return RawResponse{.status = 302,
                               .headers = {{"Location", target.url("/ok")}},
                               .body = huge,
                               .drip = 1000ms};
        }
        return RawResponse{.status = status, .body = status == 404 ? "nope" : huge};
    };
    auto runtime = Runtime::create(2);
    auto client = HttpClient::build(
        HttpClientOptions{.pool_max_idle_per_host = 0, .timeout = 2000ms, .max_redirects = 5});
    ASSERT_TRUE(client.has_value());
    struct Case {
        int status;
        bool skip;
        std::string outcome;  // status and body, or the error's text
    };
    const Case cases[] = {
        {302, false, "200 fine"},
        {500, true, "500 "},
        {404, false, "404 nope"},
        {200, true,
         "error reading response body for url (URL): body exceeds the limit of 16777216 bytes"},
    };
    for (auto c : cases) {
        RawHttpServer server(answer);
        if (auto at = c.outcome.find("URL"); at != std::string::npos) {
            c.outcome.replace(at, 3, server.url("/200"));
        }
        HttpRequest request{"GET", server.url("/" + std::to_string(c.status)), {}, {}};
        request.skip_failure_body = c.skip;
        auto response = runtime->block_on(client->execute(std::move(request)));
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(*response ? std::to_string((*response)->status) + " " + (*response)->body
                            : response->error().message,
                  c.outcome);
    }
}

TEST(HttpClientTest, TimeoutEndsTheTransfer) {
    TestServer server;
    auto runtime = Runtime::create(2);
    auto client = HttpClient::build(
        HttpClientOptions{.pool_max_idle_per_host = {}, .timeout = 100ms, .max_redirects = 10});
    ASSERT_TRUE(client.has_value());
    auto response =
        runtime->block_on(client->execute(HttpRequest{"GET", server.url("/slow"), {}, {}}));
    ASSERT_TRUE(response.has_value());
    ASSERT_FALSE(response->has_value());
    EXPECT_EQ(response->error().kind, HttpError::Kind::Timeout);
}

TEST(HttpClientTest, NoIdleConnectionIsReused) {
    TestServer server;
    auto runtime = Runtime::create(2);
    auto client = agent_like_client();
    for (int i = 0; i < 3; ++i) {
        auto response =
            runtime->block_on(client.execute(HttpRequest{"GET", server.url("/port"), {}, {}}));
        ASSERT_TRUE(response.has_value() && response->has_value());
    }
    EXPECT_EQ(server.distinct_ports(), 3u);
}

TEST(HttpClientTest, ConnectionRefusedIsAnError) {
    auto runtime = Runtime::create(1);
    auto client = agent_like_client();
    // Port 9 on loopback: nothing listens there in the test environment.
    auto response =
        runtime->block_on(client.execute(HttpRequest{"GET", "http://127.0.0.1:9/", {}, {}}));
    ASSERT_TRUE(response.has_value());
    ASSERT_FALSE(response->has_value());
    EXPECT_EQ(response->error().kind, HttpError::Kind::Request);
    EXPECT_NE(response->error().message.find("http://127.0.0.1:9/"), std::string::npos);
}

// libcurl reads proxy settings from the environment and quotes one it refuses in its error text:
// the error names no password. A child process sets the variables, so that no other test's
// transfer sees them; it exits with 0 when every request failed with the masked setting, and
// prints what it got otherwise.
[[noreturn]] void request_through_refused_proxies() {
    struct Case {
        const char* variable;
        std::string value;
        const char* url;
        const char* shown;
    };
    // libcurl keeps 255 bytes of its text: the cut falls inside this password, before the "@"
    // that would let masking find it, and the agent knows it by value.
    const std::string long_password = "s3cretPX" + std::string(300, 'x');
    const Case cases[] = {
        {"http_proxy", "http://pu:" + long_password + "@[bad", "http://127.0.0.1:9/",
         "): Unsupported proxy syntax in 'http://..."},
        {"ALL_PROXY", "pu:" + long_password + "@[bad", "http://127.0.0.1:9/",
         "): Unsupported proxy syntax in '..."},
        {"http_proxy", "http://pu:s3cretPX@[bad", "http://127.0.0.1:9/",
         "Unsupported proxy syntax in 'http://****:****@[bad'"},
        {"ALL_PROXY", "ftp://pu:s3cretPX@127.0.0.1:9", "http://127.0.0.1:9/",
         "Unsupported proxy scheme for 'ftp://****:****@127.0.0.1:9'"},
        {"ALL_PROXY", "pu:s3cretPX@[bad", "http://127.0.0.1:9/",
         "Unsupported proxy syntax in '****:****@[bad'"},
        {"HTTPS_PROXY", "http://pu:s3cretPX@[bad", "https://127.0.0.1:9/",
         "Unsupported proxy syntax in 'http://****:****@[bad'"},
    };
    int failures = 0;
    auto runtime = Runtime::create(1);
    for (const auto& c : cases) {
        for (const char* name : {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                                 "all_proxy", "NO_PROXY", "no_proxy"}) {
            ::unsetenv(name);
        }
        ::setenv(c.variable, c.value.c_str(), 1);
        secrets::remember_proxy_settings();
        auto client = agent_like_client();
        auto response = runtime->block_on(client.execute(HttpRequest{"GET", c.url, {}, {}}));
        const std::string message =
            response && !response->has_value() ? response->error().message : "no error";
        if (message.find(c.shown) == std::string::npos ||
            message.find("s3cretPX") != std::string::npos ||
            message.find("pu:") != std::string::npos) {
            std::fprintf(stderr, "%s=%s: %s\n", c.variable, c.value.c_str(), message.c_str());
            ++failures;
        }
    }
    std::_Exit(failures == 0 ? 0 : 1);
}

TEST(HttpClientTest, ARefusedProxySettingShowsNoPassword) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(request_through_refused_proxies(), ::testing::ExitedWithCode(0), "");
}

// The proxy setting a request goes through is the variable libcurl would read for its scheme,
// read when the request is made. A child process sets the variables; it exits with the number of
// cases that went otherwise, printing them.
[[noreturn]] void choose_proxy_settings() {
    struct Case {
        std::vector<std::pair<const char*, const char*>> variables;
        const char* url;
        const char* chosen;
    };
    const Case cases[] = {
        {{}, "http://h/x", ""},
        {{{"http_proxy", "http://a"}}, "http://h/x", "http://a"},
        // Never the upper-case form for http: a CGI server sets it from a request's header.
        {{{"HTTP_PROXY", "http://a"}}, "http://h/x", ""},
        {{{"HTTP_PROXY", "http://a"}, {"all_proxy", "http://c"}}, "http://h/x", "http://c"},
        {{{"http_proxy", "http://a"}}, "https://h/x", ""},
        {{{"https_proxy", "http://b"}, {"HTTPS_PROXY", "http://B"}}, "https://h/x", "http://b"},
        {{{"HTTPS_PROXY", "http://B"}}, "https://h/x", "http://B"},
        {{{"HTTPS_PROXY", "http://B"}}, "HTTPS://h/x", "http://B"},
        // Set empty counts as unset.
        {{{"http_proxy", ""}, {"all_proxy", "http://c"}}, "http://h/x", "http://c"},
        {{{"all_proxy", "http://c"}, {"ALL_PROXY", "http://C"}}, "https://h/x", "http://c"},
        {{{"all_proxy", ""}, {"ALL_PROXY", "http://C"}}, "http://h/x", "http://C"},
        // A URL without a scheme is guessed as libcurl guesses it.
        {{{"http_proxy", "http://a"}}, "h.example/x", "http://a"},
        {{{"ALL_PROXY", "http://C"}}, "ftp://h/x", "http://C"},
    };
    int failures = 0;
    for (const auto& c : cases) {
        for (const char* name :
             {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
            ::unsetenv(name);
        }
        std::string set;
        for (const auto& [name, value] : c.variables) {
            ::setenv(name, value, 1);
            set += std::string(name) + "=" + value + " ";
        }
        const std::string chosen = proxy_setting_for(c.url);
        if (chosen != c.chosen) {
            std::fprintf(stderr, "%s%s: %s\n", set.c_str(), c.url, chosen.c_str());
            ++failures;
        }
    }
    std::fflush(stderr);
    std::_Exit(failures);
}

TEST(HttpClientTest, ChoosesTheProxyVariableLibcurlWouldRead) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(choose_proxy_settings(), ::testing::ExitedWithCode(0), "");
}

// An abandoned transfer, or the runtime going away mid-transfer, leaves nothing behind.
TEST(HttpClientTest, AbandonedTransfersAreAborted) {
    TestServer server;
    auto client = agent_like_client();
    {
        auto runtime = Runtime::create(2);
        auto outcome = runtime->block_on([&]() -> asio::awaitable<std::size_t> {
            // Requests are named locals: GCC 12 destroys brace-initialised aggregate
            // temporaries inside a co_await expression twice.
            HttpRequest request{"GET", server.url("/slow"), {}, {}};
            auto result = co_await (client.execute(std::move(request)) || testing::sleep_for(20ms));
            co_return result.index();
        }());
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(*outcome, 1u);
        runtime->spawn([](HttpClient client, std::string url) -> asio::awaitable<void> {
            HttpRequest request{"GET", url, {}, {}};
            (void)co_await client.execute(std::move(request));
        }(client, server.url("/slow")));
        std::this_thread::sleep_for(20ms);
    }
    // The client still works after its transfers were abandoned.
    auto runtime = Runtime::create(1);
    auto response =
        runtime->block_on(client.execute(HttpRequest{"GET", server.url("/echo"), {}, {}}));
    ASSERT_TRUE(response.has_value() && response->has_value());
}

}  // namespace
}  // namespace quorvel

namespace quorvel {
namespace {

TEST(HttpResponseTextTest, DecodesByTheDeclaredCharset) {
    struct Case {
        const char* content_type;
        std::string body;
        std::string text;
    };
    const std::vector<Case> cases = {
        {nullptr, "plain \xc3\xa9", "plain \xc3\xa9"},
        {nullptr, "bad \xff end", "bad \xef\xbf\xbd end"},
        {"text/plain; charset=UTF-8", "\xe2\x82\xac", "\xe2\x82\xac"},
        {"text/plain; charset=ISO-8859-1", "caf\xe9", "caf\xc3\xa9"},
        {"text/plain;charset=\"windows-1252\"; format=flowed", "\x80", "\xe2\x82\xac"},
        {"text/plain; charset=utf-16le", std::string("h\0i\0", 4), "hi"},
        {"text/plain; charset=no-such-charset", "ok \xff", "ok \xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        HttpResponse response;
        if (c.content_type != nullptr) {
            response.headers.emplace_back("content-type", c.content_type);
        }
        response.body = c.body;
        EXPECT_EQ(response_text(response), c.text) << (c.content_type ? c.content_type : "none");
    }
}

}  // namespace
}  // namespace quorvel
