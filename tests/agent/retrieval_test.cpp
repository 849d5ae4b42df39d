#include "agent/retrieval.h"

#include "agent/agent_test_util.h"
#include "agent/stuck_reader.h"
#include "controller/raw_http_server.h"
#include "controller/test_controller.h"
#include "util/async_test_util.h"
#include "util/http_status.h"
#include "util/log.h"
#include "util/runtime.h"
#include "util/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace quorvel::agent {
namespace {

using namespace std::chrono_literals;
using quorvel::testing::RawHttpServer;
using quorvel::testing::RawRequest;
using quorvel::testing::RawResponse;
using quorvel::testing::run;

constexpr const char* kDocument = "network = \"10.0.0.0/24\"\nname = \"net\"\n";

RetrievalContext context(std::chrono::milliseconds timeout = 5000ms) {
    auto client = HttpClient::build(
        HttpClientOptions{.pool_max_idle_per_host = 0, .timeout = timeout, .max_redirects = 5});
    EXPECT_TRUE(client.has_value());
    return RetrievalContext{*client, testing::test_identity().pk()};
}

void write_file(const std::string& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary);
    out << contents;
}

// The display text of the failure, or "ok: " and the document's name.
std::string outcome(const Result<network::NetworkConfig, Error>& result) {
    if (!result) {
        return result.error().to_string();
    }
    return "ok: " + result->name.value_or("");
}

TEST(RetrievalTest, FetchesByScheme) {
    quorvel::testing::TempDir dir;
    write_file(dir.file("net.toml"), kDocument);
    write_file(dir.file("my net.toml"), kDocument);
    write_file(dir.file("latin.toml"), "network = \"10.0.0.0/24\"\nname = \"caf\xe9\"\n");
    write_file(dir.file("empty.toml"), "");
    RawHttpServer server([](const RawRequest& request) {
        if (request.target == "/doc") {
            return RawResponse{.body = kDocument};
        }
        if (request.target == "/latin") {
            return RawResponse{.headers = {{"Content-Type", "text/plain; charset=iso-8859-1"}},
                               .body = "network = \"10.0.0.0/24\"\nname = \"caf\xe9\"\n"};
        }
        if (request.target == "/empty") {
            return RawResponse{.status = 200};
        }
        if (request.target == "/big") {
            return RawResponse{.body = std::string(17 << 20, '#'), .chunked = true};
        }
        return RawResponse{.status = std::stoi(request.target.substr(1)), .body = kDocument};
    });
    struct Case {
        std::string url;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {server.url("/doc"), "ok: net"},
        {server.url("/latin"), "ok: caf\xc3\xa9"},
        {server.url("/404"),
         "Configuration parse error: HTTP request failed with status '404 Not "
         "Found'"},
        {server.url("/304"),
         "Configuration parse error: HTTP request failed with status '304 Not "
         "Modified'"},
        {server.url("/500"),
         "Configuration parse error: HTTP request failed with status '500 "
         "Internal Server Error'"},
        {server.url("/empty"),
         "Network error: TOML deserialization error: missing field `network`"},
        {"file://" + dir.file("net.toml"), "ok: net"},
        {"file://" + dir.file("my%20net.toml"), "ok: net"},
        {"file://" + dir.file("empty.toml"),
         "Network error: TOML deserialization error: missing field `network`"},
        {"file://" + dir.file("missing.toml"), "I/O error: No such file or directory (os error 2)"},
        {"file://" + dir.file("latin.toml"), "I/O error: stream did not contain valid UTF-8"},
        {"file://" + dir.file("net.toml%00.txt"),
         "I/O error: file name contained an unexpected NUL byte"},
        {"controller://67e55044-10b1-426f-9247-bb680e5fe0c8",
         "Configuration parse error: Controller network not found in cache: "
         "controller://67e55044-10b1-426f-9247-bb680e5fe0c8"},
        {"ftp://example.com/net.toml",
         "Configuration parse error: Unsupported URL scheme: ftp://example.com/net.toml"},
    };
    auto ctx = context();
    for (const auto& c : cases) {
        auto result = run(fetch_network_config_data(ctx, testing::url(c.url)));
        std::string text = outcome(result);
        if (c.outcome.starts_with("Network error: ")) {
            // The reading error's position is free; the message is what counts.
            text = text.substr(0, c.outcome.size());
        }
        EXPECT_EQ(text, c.outcome) << c.url;
    }
    auto big = run(fetch_network_config_data(ctx, testing::url(server.url("/big"))));
    ASSERT_FALSE(big.has_value());
    EXPECT_TRUE(big.error().is<Error::Http>());
    EXPECT_NE(big.error().to_string().find("exceeds the limit of 16777216 bytes"),
              std::string::npos)
        << big.error().to_string();

    // Only the HTTP(S) URLs reached the server, each with the node's key.
    const auto requests = server.requests();
    EXPECT_EQ(requests.size(), 7u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.value("quorvel-pk"), ctx.public_key.to_string());
        EXPECT_TRUE(request.body.empty());
    }
}

// A stalled server and one that drips a byte a second both end at the client's time limit.
TEST(RetrievalTest, TheClientTimeLimitEndsSlowServers) {
    RawHttpServer stalled([](const RawRequest&) { return RawResponse{.stall = true}; });
    RawHttpServer dripping(
        [](const RawRequest&) { return RawResponse{.body = kDocument, .drip = 1000ms}; });
    auto ctx = context(2000ms);
    auto runtime = Runtime::create(2);
    auto measure = [&](std::string url) {
        return std::async(std::launch::async, [&, url] {
            const auto start = std::chrono::steady_clock::now();
            auto result = runtime->block_on(fetch_network_config_data(ctx, testing::url(url)));
            EXPECT_TRUE(result.has_value());
            EXPECT_FALSE(result->has_value());
            if (result->has_value()) {
                return std::chrono::steady_clock::duration{};
            }
            EXPECT_TRUE(result->error().is<Error::Http>()) << result->error().to_string();
            return std::chrono::steady_clock::now() - start;
        });
    };
    auto stall = measure(stalled.url("/doc"));
    auto drip = measure(dripping.url("/doc"));
    for (auto took : {stall.get(), drip.get()}) {
        EXPECT_GE(took, 1900ms);
        EXPECT_LT(took, 4000ms);
    }
}

// A failure status is the outcome as soon as its head is in, whatever its body does; only the
// five redirect statuses are followed; URL texts in the outcomes hide their user information.
TEST(RetrievalTest, JudgesAFailureStatusBeforeItsBody) {
    const std::string huge(17 << 20, '#');
    const RawResponse answers[] = {
        {.status = 404, .body = kDocument, .drip = 1000ms},
        {.status = 404, .body = huge, .chunked = true},
        {.status = 404, .body = huge},
        {.status = 300, .headers = {{"Location", "/doc"}}, .body = kDocument},
    };
    auto ctx = context(2000ms);
    for (const auto& answer : answers) {
        RawHttpServer server([&](const RawRequest& request) {
            return request.target == "/doc" ? RawResponse{.body = kDocument} : answer;
        });
        auto result = run(fetch_network_config_data(ctx, testing::url(server.url("/net"))));
        EXPECT_EQ(outcome(result), "Configuration parse error: HTTP request failed with status '" +
                                       http_status_text(static_cast<uint16_t>(answer.status)) +
                                       "'");
    }
    // A scheme that no network URL has may be a user name typed in place of one: it is hidden
    // with the user information.
    const std::pair<std::string, std::string> masked[] = {
        {"ftp://user:password@example.com/net.toml",
         "Configuration parse error: Unsupported URL scheme: ****:****@example.com/net.toml"},
        {"ftp://example.com/net.toml",
         "Configuration parse error: Unsupported URL scheme: ftp://example.com/net.toml"},
        {"controller://user:password@abc",
         "Configuration parse error: Controller network not found in cache: "
         "controller://****:****@abc"},
    };
    for (const auto& [url, text] : masked) {
        EXPECT_EQ(outcome(run(fetch_network_config_data(ctx, testing::url(url)))), text);
    }
}

// A URL that no retrieval serves: the error quotes a bounded part of it, cut before it is
// masked, with nothing of its password. One that goes on far past the cut could still end user
// information there: nothing of it is kept, only the count.
TEST(RetrievalTest, LongUnservedUrlsAreQuotedBoundedAndMasked) {
    const std::string huge(2u << 20, 'a');
    const std::string some(6000, 'a');
    const auto left_out = [](const std::string& url) {
        return "... [" + std::to_string(url.size()) + " bytes left out]";
    };
    const std::string ftp = "ftp://user:s3cr3tPW@example.com/";
    const std::string controller = "controller://user:s3cr3tPW@abc/";
    const struct {
        std::string url;
        std::string start;
    } cases[] = {
        {ftp + huge, "Configuration parse error: Unsupported URL scheme: " + left_out(ftp + huge)},
        {controller + huge, "Configuration parse error: Controller network not found in cache: " +
                                left_out(controller + huge)},
        {"ftp://" + huge + ":s3cr3tPW@example.com/",
         "Configuration parse error: Unsupported URL scheme: " +
             left_out("ftp://" + huge + ":s3cr3tPW@example.com/")},
        {ftp + some,
         "Configuration parse error: Unsupported URL scheme: ****:****@example.com/aaaa"},
        {controller + some,
         "Configuration parse error: Controller network not found in cache: "
         "controller://****:****@abc/aaaa"},
    };
    auto ctx = context();
    for (const auto& c : cases) {
        std::string text = outcome(run(fetch_network_config_data(ctx, testing::url(c.url))));
        EXPECT_TRUE(text.starts_with(c.start)) << text.substr(0, 160);
        EXPECT_EQ(text.find("s3cr3tPW"), std::string::npos);
        EXPECT_LE(text.size(), 1024u + 128u);
        EXPECT_TRUE(text.ends_with(" bytes left out]"))
            << text.substr(text.size() - std::min<size_t>(text.size(), 80));
    }
}

// A file read that does not return fails after the timeout with the path, and is not started
// again while it has not returned: the same path fails at once, saying so, other paths are read.
// Once the read has returned, the next retrieval reads the file anew.
TEST(RetrievalTest, AFileReadThatDoesNotReturnTimesOutOnce) {
    quorvel::testing::TempDir dir;
    write_file(dir.file("stuck.toml"), kDocument);
    write_file(dir.file("net.toml"), kDocument);
    const std::string stuck = "file://" + dir.file("stuck.toml");
    testing::StuckReader reader(dir.file("stuck.toml"));
    // Long enough for the other document's read to return on a loaded machine.
    ScopedDocumentFileReader scoped(reader.reader(2000ms));
    auto ctx = context();
    auto fetch_stuck = [&] {
        std::string text;
        EXPECT_TRUE(reader.returns_within(30s, [&] {
            text = outcome(run(fetch_network_config_data(ctx, testing::url(stuck))));
        }));
        return text;
    };
    const std::string timed_out = "I/O error: timed out reading " + dir.file("stuck.toml");
    const std::string not_returned =
        "I/O error: a previous read of " + dir.file("stuck.toml") + " has not returned";
    EXPECT_EQ(fetch_stuck(), timed_out);
    // The read's thread counts its call once it runs, which on a loaded machine may be after the
    // retrieval gave up waiting for it.
    EXPECT_TRUE(quorvel::testing::eventually([&] { return reader.calls() == 1; }));
    EXPECT_EQ(fetch_stuck(), not_returned);
    EXPECT_EQ(fetch_stuck(), not_returned);
    EXPECT_EQ(reader.calls(), 1);
    EXPECT_EQ(outcome(run(
                  fetch_network_config_data(ctx, testing::url("file://" + dir.file("net.toml"))))),
              "ok: net");

    reader.release();
    ASSERT_TRUE(reader.all_returned());
    // The read's thread notes its end a moment after the reader returned.
    EXPECT_TRUE(quorvel::testing::eventually([&] {
        return outcome(run(fetch_network_config_data(ctx, testing::url(stuck)))) == "ok: net";
    }));
    EXPECT_EQ(reader.calls(), 2);
}

// Retrievals of one path that come while it is read all get the document of that one read: agents
// that join a network together do not fail each other. The reader holds its read until every
// retrieval has come (each logs the path before it reads) and a few hundred milliseconds longer.
TEST(RetrievalTest, RetrievalsOfOnePathAtOneTimeShareOneRead) {
    quorvel::testing::TempDir dir;
    auto runtime = Runtime::create(4);
    auto ctx = context();
    for (const int retrievals : {2, 8, 32}) {
        SCOPED_TRACE(retrievals);
        const std::string path = dir.file("net-" + std::to_string(retrievals) + ".toml");
        write_file(path, kDocument);
        log::ScopedCapture capture;
        auto reads = std::make_shared<std::atomic<int>>(0);
        auto read = [&capture, reads, retrievals](const std::string& path, std::size_t max_bytes) {
            ++*reads;
            quorvel::testing::eventually([&] {
                return capture->count(log::Level::Trace, "Reading file: " + path) >=
                       static_cast<std::size_t>(retrievals);
            });
            std::this_thread::sleep_for(300ms);
            return read_regular_file(path, max_bytes);
        };
        ScopedDocumentFileReader scoped(DocumentFileReader{read, 5000ms});
        std::vector<std::future<std::string>> outcomes;
        for (int i = 0; i < retrievals; ++i) {
            outcomes.push_back(std::async(std::launch::async, [&] {
                auto result = runtime->block_on(
                    fetch_network_config_data(ctx, testing::url("file://" + path)));
                return result ? outcome(*result) : to_string(result.error());
            }));
        }
        for (auto& text : outcomes) {
            EXPECT_EQ(text.get(), "ok: net");
        }
        EXPECT_EQ(reads->load(), 1);
    }
}

// A retrieval that finds the read of its path in progress waits for it within its own timeout:
// one whose wait ends first fails as timed out while the read goes on, and those that wait long
// enough all get the document of that one read.
TEST(RetrievalTest, ARetrievalWaitsForAReadInProgressWithinItsOwnTimeout) {
    quorvel::testing::TempDir dir;
    write_file(dir.file("slow.toml"), kDocument);
    const std::string slow = "file://" + dir.file("slow.toml");
    testing::StuckReader reader(dir.file("slow.toml"));
    ScopedDocumentFileReader patient(reader.reader(30000ms));
    auto runtime = Runtime::create(4);
    auto ctx = context();
    log::ScopedCapture capture;
    auto fetch = [&] {
        auto result = runtime->block_on(fetch_network_config_data(ctx, testing::url(slow)));
        return result ? outcome(*result) : to_string(result.error());
    };
    auto first = std::async(std::launch::async, fetch);
    ASSERT_TRUE(quorvel::testing::eventually([&] { return reader.calls() == 1; }));
    {
        ScopedDocumentFileReader impatient(reader.reader(100ms));
        std::string second;
        EXPECT_TRUE(reader.returns_within(30s, [&] { second = fetch(); }));
        EXPECT_EQ(second, "I/O error: timed out reading " + dir.file("slow.toml"));
    }
    auto third = std::async(std::launch::async, fetch);
    // The third logs the path just before it joins the read; a read of its own would be counted.
    ASSERT_TRUE(quorvel::testing::eventually([&] {
        return capture->count(log::Level::Trace, "Reading file: " + dir.file("slow.toml")) == 3;
    }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(reader.calls(), 1);
    reader.release();
    EXPECT_EQ(first.get(), "ok: net");
    EXPECT_EQ(third.get(), "ok: net");
    EXPECT_EQ(reader.calls(), 1);
    EXPECT_TRUE(reader.all_returned());
}

// A read whose thread cannot be started fails with the operating system's error and leaves the
// path free: the next retrieval reads it.
TEST(RetrievalTest, AReadWhoseThreadDoesNotStartFailsWithTheSystemError) {
    quorvel::testing::TempDir dir;
    write_file(dir.file("net.toml"), kDocument);
    const std::string net = "file://" + dir.file("net.toml");
    auto reads = std::make_shared<std::atomic<int>>(0);
    auto read = [reads](const std::string& path, std::size_t max_bytes) {
        ++*reads;
        return read_regular_file(path, max_bytes);
    };
    auto ctx = context();
    const std::pair<int, std::string> failures[] = {
        {EAGAIN, "I/O error: Resource temporarily unavailable (os error 11)"},
        {ENOMEM, "I/O error: Cannot allocate memory (os error 12)"},
    };
    for (const auto& [error, text] : failures) {
        SCOPED_TRACE(text);
        {
            ScopedDocumentFileReader failing(DocumentFileReader{
                read, 5000ms, [error = error](std::function<void()>) {
                    throw std::system_error(error, std::generic_category(), "thread");
                }});
            for (int attempt = 0; attempt < 2; ++attempt) {
                EXPECT_EQ(outcome(run(fetch_network_config_data(ctx, testing::url(net)))), text);
            }
        }
        EXPECT_EQ(reads->load(), 0);
    }
    ScopedDocumentFileReader counting(DocumentFileReader{read, 5000ms});
    EXPECT_EQ(outcome(run(fetch_network_config_data(ctx, testing::url(net)))), "ok: net");
    EXPECT_EQ(reads->load(), 1);
}

TEST(RetrievalTest, StoresEachOutcomeOnTheNetwork) {
    quorvel::testing::TempDir dir;
    write_file(dir.file("net.toml"), kDocument);
    const std::string good = "file://" + dir.file("net.toml");
    const std::string bad = "file://" + dir.file("gone.toml");
    AgentConfig config(testing::test_identity());
    testing::add_network(config, good);
    testing::add_network(config, bad);
    testing::add_network(config, "https://off.example/net.toml").disabled = true;
    auto ctx = context();
    log::ScopedCapture capture;

    // A retrieval replaces what the previous one stored, success and failure alike.
    auto& bad_network = config.network.at(testing::url(bad));
    bad_network.config = network::ConfigRetrieval(*network::NetworkConfig::try_from(kDocument));
    run(fetch_network_config(ctx, config, testing::url(good)));
    run(fetch_network_config(ctx, config, testing::url(bad)));
    ASSERT_TRUE(config.network.at(testing::url(good)).config.has_value());
    EXPECT_TRUE(config.network.at(testing::url(good)).config->has_value());
    ASSERT_TRUE(bad_network.config.has_value());
    ASSERT_FALSE(bad_network.config->has_value());
    EXPECT_EQ(bad_network.config->error()->to_string(),
              "I/O error: No such file or directory (os error 2)");

    // Disabled: the stored document goes, nothing is fetched.
    auto& off = config.network.at(testing::url("https://off.example/net.toml"));
    off.config = network::ConfigRetrieval(*network::NetworkConfig::try_from(kDocument));
    run(fetch_network_config(ctx, config, testing::url("https://off.example/net.toml")));
    EXPECT_FALSE(off.config.has_value());
    EXPECT_TRUE(capture->contains(log::Level::Trace, "Network is disabled."));

    // Unknown: nothing changes.
    const AgentConfig before = config;
    run(fetch_network_config(ctx, config, testing::url("https://other.example/")));
    EXPECT_EQ(config, before);
    EXPECT_TRUE(capture->contains(log::Level::Trace,
                                  "Network https://other.example/ not found in config, skipping"));
}

TEST(RetrievalTest, LogsInsideTheRetrievalSpans) {
    RawHttpServer server([](const RawRequest&) { return RawResponse{.body = kDocument}; });
    const std::string url = server.url("/doc");
    AgentConfig config(testing::test_identity());
    testing::add_network(config, url);
    log::ScopedCapture capture;
    run(fetch_network_config(context(), config, testing::url(url)));
    std::vector<std::string> messages;
    for (const auto& event : capture->events()) {
        if (event.target != kRetrievalTarget) {
            continue;
        }
        messages.push_back(event.message);
        ASSERT_EQ(event.spans.size(), 2u) << event.message;
        EXPECT_EQ(event.spans[0].name, "fetch_network_config");
        EXPECT_EQ(event.spans[1].name, "fetch_network_config_data");
        for (const auto& span : event.spans) {
            EXPECT_EQ(span.level, log::Level::Info);
            ASSERT_EQ(span.fields.size(), 1u);
            EXPECT_EQ(span.fields[0].name, "network");
            EXPECT_EQ(span.fields[0].value, url);
        }
    }
    EXPECT_EQ(messages,
              (std::vector<std::string>{"Retrieving network config from: " + url, "Sending request",
                                        "Received response", "Received body"}));
}

}  // namespace
}  // namespace quorvel::agent
