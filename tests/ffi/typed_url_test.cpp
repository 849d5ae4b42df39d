// URL texts typed with a tab or a line break in their scheme, or without a scheme at all, reach
// the C interface from the configuration file and from the host: their passwords show in no log
// line and in no status report, whether the text parses or not.
#include <quorvel/agent.h>

#include "agent/agent_test_util.h"
#include "controller/test_controller.h"
#include "ffi/started_agent.h"
#include "util/debug_text.h"
#include "util/log.h"
#include "util/malformed_urls.h"
#include "util/temp_dir.h"
#include "util/toml_write.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace quorvel {
namespace {

using quorvel::testing::names_password;

void no_change(const NetworkChangeInfo*) {}

void expect_no_password_logged(const log::ScopedCapture& capture, const std::string& secret,
                               const std::string& what) {
    const auto events = capture->events();
    EXPECT_FALSE(events.empty()) << what;
    for (const auto& event : events) {
        const std::string line = log::format_event(event);
        EXPECT_FALSE(names_password(line)) << what << ": " << line;
        EXPECT_EQ(line.find(secret), std::string::npos) << what << ": " << line;
    }
}

// A controller URL with a tab in its scheme (as the TOML escape "\t" writes it) reads as
// "http://alice:...@127.0.0.1:PORT/api". The agent runs with it and a shared secret, so it
// uploads its metrics there: the status report's controller line, the trace of the controller
// request and the upload's warning show it masked.
TEST(FfiTypedUrlTest, ControllerUrlWithATabInItsSchemeShowsNoPassword) {
    quorvel::testing::TempDir dir;
    const std::string path = dir.file("agent.toml");
    const std::string host = "127.0.0.1:" + std::to_string(agent::testing::closed_port());
    const std::string secret = quorvel::testing::make_shared_secret();
    quorvel::testing::write_file(path,
                                 quorvel::testing::config_file_text() + "[controller]\nurl = " +
                                     toml_quoted("ht\ttp:alice:s3cr3tPW@" + host + "/api") +
                                     "\nshared_secret = " + toml_quoted(secret) + "\n",
                                 0600);
    log::ScopedCapture capture;
    quorvel::testing::StartedAgent running(path, no_change);
    ASSERT_TRUE(running.started());
    // The first housekeeping pass ends with the upload, which the refused port fails.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!capture->contains_substring(log::Level::Warn, "Metrics upload failed: ") &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string text = running.status();
    EXPECT_EQ(running.stop(), QUORVEL_AGENT_OK);

    EXPECT_NE(text.find("\n  URL: http://****:****@" + host + "/api\n"), std::string::npos) << text;
    EXPECT_FALSE(names_password(text)) << text;
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
    EXPECT_TRUE(capture->contains_substring(log::Level::Warn, "Metrics upload failed: "));
    EXPECT_TRUE(capture->contains_substring(log::Level::Trace, "Controller API request: "));
    EXPECT_TRUE(capture->contains_substring(log::Level::Warn, "http://****:****@" + host + "/api"));
    expect_no_password_logged(capture, secret, "controller URL");
}

// A network written as a bare string (with a tab in its scheme, or a token holding a "/" and no
// scheme) and a [[network]] whose URL is such a token fail to load; a host's edit with the token
// is refused. The load error quotes the text masked; the edits' log names no password.
TEST(FfiTypedUrlTest, NetworkTextsWithoutAUsableSchemeShowNoPassword) {
    struct Case {
        const char* what;
        std::string file;    // the configuration file
        std::string quoted;  // what the load error quotes
    };
    const std::string identity = quorvel::testing::config_file_text();
    const Case cases[] = {
        {"bare string, tab in the scheme",
         "network = [" + toml_quoted("ht\ttp:alice:s3cr3tPW@h/x") + "]\n" + identity,
         debug_quoted("http://****:****@h/x")},
        {"bare string, line feed before the colon, bad port",
         "network = [" + toml_quoted("http\n:/u:s3cr3tPW@h:99999/x") + "]\n" + identity,
         debug_quoted("http:/****:****@h:99999/x")},
        {"bare string, no scheme", "network = [" + toml_quoted("s3cr3tPW/xyz@h") + "]\n" + identity,
         debug_quoted("****:****@h")},
        {"network URL, no scheme", quorvel::testing::config_file_text("s3cr3tPW/xyz@h/n.toml"),
         "relative URL without a base: " + debug_quoted("****:****@h/n.toml")},
        {"network URL, tab in the scheme, bad port",
         quorvel::testing::config_file_text("ht\ttps:alice:s3cr3tPW@h:x/n.toml"),
         "invalid port number: " + debug_quoted("https:****:****@h:x/n.toml")},
    };
    for (const auto& c : cases) {
        quorvel::testing::TempDir dir;
        const std::string path = dir.file("agent.toml");
        quorvel::testing::write_file(path, c.file, 0600);
        log::ScopedCapture capture;
        AgentConfigPtr* config = nullptr;
        EXPECT_EQ(quorvel_agent_config_load_or_generate(path.c_str(), &config),
                  QUORVEL_AGENT_ERR_TOML)
            << c.what;
        EXPECT_EQ(config, nullptr) << c.what;
        EXPECT_TRUE(capture->contains_substring(log::Level::Warn, c.quoted)) << c.what;
        // The file is left as it was, password and all.
        EXPECT_EQ(quorvel::testing::read_file(path), c.file) << c.what;
        expect_no_password_logged(capture, "s3cr3tPW", c.what);
    }

    // The host's own edits refuse the same texts, and no log line names the password.
    quorvel::testing::TempDir dir;
    const std::string path = dir.file("agent.toml");
    quorvel::testing::write_file(path, identity, 0600);
    log::ScopedCapture capture;
    for (const char* text : {"s3cr3tPW/xyz@h/n.toml", "ht\ttps:alice:s3cr3tPW@h:x/n.toml",
                             "//alice:s3cr3tPW@h/n.toml"}) {
        EXPECT_EQ(quorvel_agent_config_network_add(path.c_str(), text), QUORVEL_AGENT_ERR_URL_PARSE)
            << text;
        EXPECT_EQ(quorvel_agent_config_network_disable(path.c_str(), text),
                  QUORVEL_AGENT_ERR_URL_PARSE)
            << text;
    }
    EXPECT_EQ(quorvel::testing::read_file(path), identity);
    expect_no_password_logged(capture, "s3cr3tPW", "edits");
}

}  // namespace
}  // namespace quorvel
