// A password that ends in stars, as the mask does: "a***", the password of a network URL. Where a
// text quotes it, the mask stands in place of those four bytes and nowhere else, so a run of "a"
// before it stays one "a" shorter and no longer: the mask it leaves is not read again as the
// password. Through a controller's answer into the log and the report, in a log line of 16 KiB of
// such runs, and in short texts where occurrences follow each other.
#include "agent/agent_test_util.h"
#include "agent/first_pass.h"
#include "agent/shown_checks.h"
#include "controller/raw_http_server.h"
#include "controller/test_controller.h"
#include "util/log.h"
#include "util/secrets.h"
#include "util/temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::agent {
namespace {

using quorvel::testing::RawHttpServer;
using quorvel::testing::RawRequest;
using quorvel::testing::RawResponse;

// `count` runs of 20 "a" and "***", and what shows of them: 19 "a" and the mask each.
std::string starred_runs(size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        text += std::string(20, 'a') + "***";
    }
    return text;
}
std::string starred_runs_shown(size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        text += std::string(19, 'a') + "****";
    }
    return text;
}

AgentConfig config_knowing_starred_password(const std::string& controller_url) {
    AgentConfig config =
        testing::logged_in_config(controller_url, quorvel::testing::make_shared_secret());
    testing::add_network(
        config, "http://nu:a***@127.0.0.1:" + std::to_string(testing::closed_port()) + "/net");
    return config;
}

TEST(StarredPasswordTest, AControllerQuotingItShowsTheMaskInItsPlaceAlone) {
    secrets::forget_all_for_tests();
    const std::string body = "no route to " + starred_runs(1) + " here";
    const std::string body_shown = "no route to " + starred_runs_shown(1) + " here";
    RawHttpServer server([&](const RawRequest&) {
        return RawResponse{
            .status = 401, .headers = {{"Content-Type", "text/plain"}}, .body = body};
    });
    quorvel::testing::TempDir dir;
    const testing::FirstPass shown =
        testing::run_first_pass(config_knowing_starred_password(
                                    "http://127.0.0.1:" + std::to_string(server.port()) + "/api"),
                                dir.file("config.toml"));
    ASSERT_GE(server.requests().size(), 1u);

    EXPECT_EQ(testing::report_line(shown.report, "Connection Status:"),
              "  Connection Status: Err: Controller response error 401 Unauthorized: " + body_shown)
        << shown.report;
    const std::vector<std::string> quoting = testing::lines_holding(shown, "no route to ");
    EXPECT_FALSE(quoting.empty());
    for (const std::string& line : quoting) {
        EXPECT_NE(line.find(body_shown), std::string::npos) << line;
    }
    // Nowhere more stars than the mask.
    EXPECT_EQ(testing::first_showing(shown, {"*****"}), "");
    EXPECT_NE(shown.report.find("http://****:****@127.0.0.1:"), std::string::npos) << shown.report;
    secrets::forget_all_for_tests();
}

TEST(StarredPasswordTest, SixteenKibibytesOfRunsShowTheMaskInPlaceOfEachOccurrence) {
    secrets::forget_all_for_tests();
    config_knowing_starred_password("http://127.0.0.1:1/api").remember_secrets();
    // 713 runs of 23 bytes: 16,399 bytes.
    const std::string text = starred_runs(713);
    const std::string text_shown = starred_runs_shown(713);
    ASSERT_GE(text.size(), 16u * 1024);
    EXPECT_EQ(secrets::hide(text), text_shown);

    testing::WrittenLines written;
    QV_WARN("quorvel_agent::test", "Unknown path {} refused", text);
    written.stop();
    const testing::FirstPass logged{written.lines(), {}};
    const std::vector<std::string> lines = testing::lines_holding(logged, "Unknown path ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("Unknown path " + text_shown + " refused"))
        << lines[0].substr(0, 200);
    secrets::forget_all_for_tests();
}

TEST(StarredPasswordTest, OccurrencesThatFollowEachOtherAreEachHiddenOnce) {
    secrets::forget_all_for_tests();
    config_knowing_starred_password("http://127.0.0.1:1/api").remember_secrets();
    const struct {
        const char* text;
        const char* shown;
    } cases[] = {
        {"a***", "****"},           {"aa***", "a****"},
        {"aa***a***", "a********"}, {"a***a***a", "********a"},
        {"***a***a", "*******a"},   {"aaa**", "aaa**"},
        {"a** a***", "a** ****"},   {"x aaaa*** y", "x aaa**** y"},
        {"nu:a***", "****"},        {"user nu:a*** at host", "user **** at host"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(secrets::hide(c.text), c.shown) << c.text;
    }
    secrets::forget_all_for_tests();
}

}  // namespace
}  // namespace quorvel::agent
