// Proxy variables that the host sets after the agent started are the ones in effect, and their
// secrets are known before libcurl can quote them: a setting libcurl refuses shows no piece of its
// password in the log or the report after the next request, and a good one carries the next
// request. Each case runs in a child process, which changes its own environment.
#include "agent/agent_test_util.h"
#include "agent/first_pass.h"
#include "controller/raw_http_server.h"
#include "util/secrets.h"
#include "util/temp_dir.h"
#include "util/unicode.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::agent {
namespace {

using testing::Checks;

using quorvel::testing::RawHttpServer;
using quorvel::testing::RawRequest;
using quorvel::testing::RawResponse;

constexpr const char* kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// The first of `texts` that a line of the log or the report holds; empty when none does.
std::string first_shown(const testing::FirstPass& shown, const std::vector<std::string>& texts) {
    for (const std::string& text : texts) {
        for (const std::string& line : shown.lines) {
            if (line.find(text) != std::string::npos) {
                return "the log shows " + text + ": " + line;
            }
        }
        if (shown.report.find(text) != std::string::npos) {
            return "the report shows " + text + ":\n" + shown.report;
        }
    }
    return {};
}

bool logged(const testing::FirstPass& shown, std::string_view part) {
    for (const std::string& line : shown.lines) {
        if (line.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// No proxy variable is set, but "http_proxy", set empty (which counts as unset), so that setting
// it later replaces a value in place.
void clear_proxy_variables() {
    for (const char* name : kProxyVariables) {
        ::unsetenv(name);
    }
    ::setenv("http_proxy", "", 1);
}

AgentConfig config_with_network(const std::string& network_url) {
    AgentConfig config(testing::test_identity());
    config.dns = DnsConfig{true};
    testing::add_network(config, network_url);
    return config;
}

// Runs in a child: `setting`, which libcurl refuses and quotes, becomes the agent's http_proxy
// after start. Exits with the number of checks that failed.
[[noreturn]] void refused_after_start(const std::string& setting,
                                      const std::vector<std::string>& secret) {
    clear_proxy_variables();
    secrets::forget_all_for_tests();
    quorvel::testing::TempDir dir;
    const std::string network_url =
        "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/net";
    const testing::FirstPass shown = testing::run_with_change_after_start(
        config_with_network(network_url), dir.file("config.toml"),
        [&] { ::setenv("http_proxy", setting.c_str(), 1); });
    Checks check;
    check(!shown.report.empty(), "the agent ran two passes after the change");
    const std::string showing = first_shown(shown, secret);
    check(showing.empty(), showing);
    for (const std::string& line : shown.lines) {
        check(is_valid_utf8(line), "not UTF-8: " + line);
    }
    // The setting was used: libcurl's message about it made it to the log and the report.
    check(logged(shown, "Unsupported proxy syntax in '"), "libcurl's message names the proxy");
    check(shown.report.find("Unsupported proxy syntax in '") != std::string::npos,
          "the network's Status names the proxy:\n" + shown.report);
    check.exit();
}

TEST(ProxyAfterStartTest, ARefusedSettingMadeAfterStartShowsNoPassword) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        std::string setting;
        std::vector<std::string> secret;
    } cases[] = {
        {"http://pu:pa secret@proxy:3128", {"pa secret", "pa%20secret", "pa s", "a secret"}},
        {"pu:pa'secret@[bad", {"pa'secret", "pa%27secret", "'secret"}},
        {"http://pu:pa\"secret@[bad", {"pa\"secret", "pa\\\"secret", "pa%22secret", "\"secret"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        EXPECT_EXIT(refused_after_start(c.setting, c.secret), ::testing::ExitedWithCode(0), "");
    }
}

// Runs in a child: a loopback server acting as proxy becomes the agent's http_proxy after start,
// with a user and a password. Exits with the number of checks that failed.
[[noreturn]] void good_after_start() {
    clear_proxy_variables();
    secrets::forget_all_for_tests();
    RawHttpServer proxy([](const RawRequest&) {
        return RawResponse{.status = 404, .headers = {{"Content-Type", "text/plain"}}};
    });
    const std::string setting = "http://pu:good-secret9@127.0.0.1:" + std::to_string(proxy.port());
    quorvel::testing::TempDir dir;
    const std::string network_url =
        "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/net";
    const testing::FirstPass shown = testing::run_with_change_after_start(
        config_with_network(network_url), dir.file("config.toml"),
        [&] { ::setenv("http_proxy", setting.c_str(), 1); });
    Checks check;
    check(!shown.report.empty(), "the agent ran two passes after the change");
    bool proxied = false;
    for (const RawRequest& request : proxy.requests()) {
        // "pu:good-secret9" in Basic authorization.
        proxied = proxied || (request.target == network_url &&
                              request.value("Proxy-Authorization") == "Basic cHU6Z29vZC1zZWNyZXQ5");
    }
    check(proxied, "the proxy set after start carried the request with its credentials");
    check(shown.report.find("HTTP request failed with status '404 Not Found'") != std::string::npos,
          "the network's Status is the proxy's answer:\n" + shown.report);
    const std::string showing = first_shown(shown, {"good-secret9"});
    check(showing.empty(), showing);
    check.exit();
}

TEST(ProxyAfterStartTest, AGoodSettingMadeAfterStartCarriesTheNextRequest) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(good_after_start(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorvel::agent
