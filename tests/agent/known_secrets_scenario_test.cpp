// The agent's own secrets never show in its log or its status report, whatever quotes them, each
// through a real path: a controller that quotes the shared secret and the password of its URL
// back in its answer; a proxy setting that libcurl refuses and quotes in its own message, the
// password holding a blank, a quote or a tab; network URLs whose query holds an address with a
// password or an encoded URL. What no secret and no rule hides stays readable.
#include "agent/agent_test_util.h"
#include "agent/first_pass.h"
#include "controller/raw_http_server.h"
#include "controller/test_controller.h"
#include "util/secrets.h"
#include "util/temp_dir.h"
#include "util/unicode.h"

#include <quorvel/agent.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace quorvel::agent {
namespace {

using quorvel::testing::RawHttpServer;
using quorvel::testing::RawRequest;
using quorvel::testing::RawResponse;

// The first of `texts` that `shown` holds, or null.
const std::string* first_held(std::string_view shown, const std::vector<std::string>& texts) {
    for (const std::string& text : texts) {
        if (shown.find(text) != std::string_view::npos) {
            return &text;
        }
    }
    return nullptr;
}

// Fails where a line of the log or the report holds one of `secret`, or is no valid UTF-8.
::testing::AssertionResult shows_none(const testing::FirstPass& shown,
                                      const std::vector<std::string>& secret) {
    for (const std::string& line : shown.lines) {
        if (const std::string* held = first_held(line, secret)) {
            return ::testing::AssertionFailure() << "the log shows " << *held << ": " << line;
        }
        if (!is_valid_utf8(line)) {
            return ::testing::AssertionFailure() << "not UTF-8: " << line;
        }
    }
    if (const std::string* held = first_held(shown.report, secret)) {
        return ::testing::AssertionFailure() << "the report shows " << *held << ":\n"
                                             << shown.report;
    }
    return ::testing::AssertionSuccess();
}

bool logged(const testing::FirstPass& shown, std::string_view part) {
    for (const std::string& line : shown.lines) {
        if (line.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

TEST(KnownSecretsScenarioTest, AControllerQuotingTheSecretsBackShowsNone) {
    secrets::forget_all_for_tests();
    const std::string shared_secret = quorvel::testing::make_shared_secret();
    // The controller URL's password holds a blank and a slash, typed percent-encoded.
    const std::string body = "signature by key " + shared_secret +
                             " refused; basic auth ctl-user:Ctl%20Pass%2Fword, that is 'Ctl "
                             "Pass/word' (Ctl%20Pass%2fword), is not accepted either";
    const int statuses[] = {401, 403, 500};
    for (const int status : statuses) {
        SCOPED_TRACE(status);
        RawHttpServer server([&](const RawRequest&) {
            return RawResponse{
                .status = status, .headers = {{"Content-Type", "text/plain"}}, .body = body};
        });
        quorvel::testing::TempDir dir;
        AgentConfig config = testing::logged_in_config(
            "http://ctl-user:Ctl%20Pass%2Fword@127.0.0.1:" + std::to_string(server.port()) + "/api",
            shared_secret);
        const testing::FirstPass shown =
            testing::run_first_pass(std::move(config), dir.file("config.toml"));
        ASSERT_GE(server.requests().size(), 1u);

        EXPECT_TRUE(shows_none(shown, {shared_secret, shared_secret.substr(0, 16), "Ctl Pass",
                                       "Ctl%20Pass", "Pass/word", "Pass%2Fword", "Pass%2fword"}));
        // The rest of the answer stays readable where the agent shows it.
        if (status != 500) {
            EXPECT_NE(shown.report.find("  Connection Status: Err: Controller response error " +
                                        std::to_string(status)),
                      std::string::npos)
                << shown.report;
            EXPECT_NE(shown.report.find("signature by key **** refused; basic auth ****, that is "
                                        "'****' (****), is not accepted either"),
                      std::string::npos)
                << shown.report;
        }
        EXPECT_TRUE(logged(shown, "signature by key **** refused"));
        EXPECT_NE(shown.report.find("  URL: http://****:****@127.0.0.1:"), std::string::npos);
    }
    secrets::forget_all_for_tests();
}

// Runs in a child process, whose environment it changes: an agent whose network is reached
// through the proxy `setting`, which libcurl refuses and quotes. Exits with the number of checks
// that failed.
[[noreturn]] void refused_proxy(const std::string& setting,
                                const std::vector<std::string>& secret) {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
        ::unsetenv(name);
    }
    ::setenv("http_proxy", setting.c_str(), 1);
    ::setenv("ALL_PROXY", setting.c_str(), 1);
    secrets::forget_all_for_tests();
    quorvel::testing::TempDir dir;
    AgentConfig config(testing::test_identity());
    config.dns = DnsConfig{true};
    testing::add_network(config,
                         "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/net");
    const testing::FirstPass shown =
        testing::run_first_pass(std::move(config), dir.file("config.toml"));
    int failures = 0;
    auto check = [&](bool holds, const std::string& what) {
        if (!holds) {
            std::fprintf(stderr, "failed: %s\n", what.c_str());
            ++failures;
        }
    };
    const auto none = shows_none(shown, secret);
    check(static_cast<bool>(none), none.message());
    // libcurl's own message made it to the log and to the network's Status.
    check(logged(shown,
                 "Failed to retrieve network config: HTTP client error: error sending request"),
          "the retrieval's failure is logged");
    check(shown.report.find(
              "Status: RetrieveConfigError(\"HTTP client error: error sending request") !=
              std::string::npos,
          "the network's Status names the failure:\n" + shown.report);
    check(logged(shown, "proxy"), "libcurl's message names the proxy");
    std::fflush(stderr);
    std::_Exit(failures);
}

TEST(KnownSecretsScenarioTest, ARefusedProxySettingShowsNoPasswordInTheLogOrTheReport) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        std::string setting;
        std::vector<std::string> secret;
    } cases[] = {
        {"http://pu:pa secret@proxy:3128", {"pa secret", "pa%20secret", "pa s", "a secret"}},
        {"pu:pa'secret@[bad", {"pa'secret", "pa%27secret", "'secret"}},
        {"pu:pa\"secret@[bad", {"pa\"secret", "pa\\\"secret", "pa%22secret", "\"secret"}},
        {"http://pu:pa\tsecret@[bad", {"pa\tsecret", "pa\\tsecret", "pa%09secret", "\tsecret"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        EXPECT_EXIT(refused_proxy(c.setting, c.secret), ::testing::ExitedWithCode(0), "");
    }
}

TEST(KnownSecretsScenarioTest, PasswordsInTheQueryOfNetworkUrlsShowInNeitherTheLogNorTheReport) {
    secrets::forget_all_for_tests();
    const std::string base = "http://127.0.0.1:" + std::to_string(testing::closed_port());
    quorvel::testing::TempDir dir;
    AgentConfig config(testing::test_identity());
    config.dns = DnsConfig{true};
    // An address behind a label, a URL encoded with its slashes as they are, and one whose
    // slashes are encoded too; and a network with a password of its own.
    testing::add_network(config, base + "/a?proxy=u:label-secret1@h&x=1");
    testing::add_network(config, base + "/b?next=https%3A//u%3Aslash-secret2%40h/x");
    testing::add_network(config, base + "/c?next=https%3A%2F%2Fu%3Aencoded-secret3%40h%2Fx");
    testing::add_network(
        config, "http://nu:net-secret4@127.0.0.1:" + std::to_string(testing::closed_port()) +
                    "/d;k=u:semi-secret5@h");
    const testing::FirstPass shown =
        testing::run_first_pass(std::move(config), dir.file("config.toml"));
    EXPECT_TRUE(shows_none(shown, {"label-secret1", "slash-secret2", "encoded-secret3",
                                   "net-secret4", "semi-secret5"}));
    // Labels, hosts and paths stay readable.
    for (const std::string part :
         {"/a?proxy=****:****@h&x=1", "/b?next=https%3A//****:****%40h/x", "/d;k=****:****@h"}) {
        EXPECT_TRUE(logged(shown, part)) << part;
        EXPECT_NE(shown.report.find(part), std::string::npos) << part << "\n" << shown.report;
    }
    secrets::forget_all_for_tests();
}

// A configuration file that defines a key twice, its value holding a password with a blank, a
// quote or a tab: the host loads it through the C interface, which logs why it could not.
TEST(KnownSecretsScenarioTest, AConfigurationDefiningAKeyTwiceShowsNoPasswordWhenLoaded) {
    const struct {
        std::string document;
        std::vector<std::string> secret;
        std::string warning;
    } cases[] = {
        // A key that is a URL with a password, which a reader's message would quote as typed.
        {"[controller]\n\"http://u:pa ss-word@h\" = 1\n\"http://u:pa ss-word@h\" = 2\n",
         {"pa ss", "ss-word"},
         "Error loading config: TOML error: duplicate key at line 3, column 27"},
        {"[controller]\nshared_secret = \"sh ared-secret\"\nshared_secret = \"sh ared-secret\"\n",
         {"sh ared", "ared-secret"},
         "Error loading config: TOML error: duplicate key at line 3, column 1"},
        {"[controller]\nurl = 'http://u:pa\"ss word@h/api'\n\"url\" = 'x'\n",
         {"pa\"ss", "ss word", "pa\\\"ss"},
         "Error loading config: TOML error: duplicate key at line 3, column 9"},
        {"[[network]]\nconfig_url = \"http://u:tab\tsecret@h/n\"\nconfig_url = 1\n",
         {"tab\tsecret", "tab\\tsecret", "secret@"},
         "Error loading config: TOML error: duplicate key at line 3, column 1"},
        {"[controller]\nshared_secret = \"unended s3cr3t v4lue\n",
         {"s3cr3t", "v4lue"},
         "Error loading config: TOML error: unterminated string at line 2, column 38"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        quorvel::testing::TempDir dir;
        const std::string path = dir.file("config.toml");
        {
            std::ofstream file(path);
            file << c.document;
        }
        testing::WrittenLines written;
        AgentConfigPtr* config = nullptr;
        EXPECT_LT(quorvel_agent_config_load_or_generate(path.c_str(), &config), 0);
        EXPECT_EQ(config, nullptr);
        written.stop();
        const testing::FirstPass shown{written.lines(), {}};
        EXPECT_TRUE(shows_none(shown, c.secret));
        EXPECT_TRUE(logged(shown, c.warning)) << ::testing::PrintToString(shown.lines);
    }
}

}  // namespace
}  // namespace quorvel::agent
