// Hiding the agent's secrets hides nothing else. With passwords known that hold characters HTML
// escapes and characters outside ASCII, a controller's answer that quotes no secret (base64 keys
// and blobs, base64 of another password or of part of one, HTML with character references,
// escapes of other languages, text read with the wrong encoding, a piece of a password) shows as
// it came, in the log and in the status report; and so does a log line holding it.
#include "agent/agent_test_util.h"
#include "agent/first_pass.h"
#include "agent/shown_checks.h"
#include "controller/base64url.h"
#include "controller/raw_http_server.h"
#include "controller/test_controller.h"
#include "util/log.h"
#include "util/secrets.h"
#include "util/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace quorvel::agent {
namespace {

using quorvel::testing::RawHttpServer;
using quorvel::testing::RawRequest;
using quorvel::testing::RawResponse;

// `bytes` in the standard base64 alphabet, padded.
std::string standard_base64(std::span<const uint8_t> bytes) {
    std::string text = controller::base64url_encode(bytes);
    std::replace(text.begin(), text.end(), '-', '+');
    std::replace(text.begin(), text.end(), '_', '/');
    text.append((4 - text.size() % 4) % 4, '=');
    return text;
}

std::vector<uint8_t> random_bytes(std::mt19937& random, size_t count) {
    std::vector<uint8_t> bytes(count);
    for (uint8_t& byte : bytes) {
        byte = static_cast<uint8_t>(random());
    }
    return bytes;
}

// Answers that quote no known secret, each a little like one.
std::vector<std::pair<const char*, std::string>> ordinary_answers(const p2p::PubKey& pk) {
    std::mt19937 random(5);
    const auto blob1 = random_bytes(random, 24);
    const auto blob2 = random_bytes(random, 47);
    const auto blob3 = random_bytes(random, 90);
    return {
        {"the node's public key in base64", "unknown node key " + standard_base64(pk.as_bytes()) +
                                                " (" + controller::base64url_encode(pk.as_bytes()) +
                                                ")"},
        {"random base64 blobs in either alphabet", "blobs " + standard_base64(blob1) + " " +
                                                       controller::base64url_encode(blob2) + " " +
                                                       standard_base64(blob3)},
        // The controller URL's user with another password, and the first 15 of the password's 16
        // bytes after 3 others.
        {"base64 of another password and of a part of one",
         "Basic Y3RsLXVzZXI6S3g5fj4/UXc3IXpSM3xwWA== and ABCDS3g5fj4/UXc3IXpSM3xw"},
        {"HTML with character references and the start of a password",
         "<p>Tom &amp; Jerry &lt;3 &quot;caf&#233;&quot; &#x4a;&#X4B; &apos;ok&apos; &amp;amp; "
         "Tq4x&amp;Wz7y&lt;8</p>"},
        {"escapes of other languages and the start of a password",
         R"(\x41\u00e9\303 caf\xc3\xa9 au lait, key\U0001F511 ring, \101\102, caf\xe9Zq7)"},
        {"text read with the wrong encoding and in another normal form",
         "caf\xc3\x83\xc2\xa9 au lait, \xc3\xa2\xe2\x80\x9a\xc2\xac"
         "5, cafe\xcc\x81 noir, "
         "caf\xc3\xa9 Zq7Wv8x, Kx\xe2\x82\xac"},
        {"stars and a password's end", "rated a*** and ***** and Wv8x"},
    };
}

// Known: the controller URL's password "Kx9~>?Qw7!zR3|pL", and passwords of network URLs:
// `Tq4x&Wz7y<8>Hv3w"Lm5v'PnJ5`, "caféZq7Wv8x", "key" U+1F511 "Rm5Yp6t" and "Kx€Nq7Xv3k".
TEST(NoOverMaskingTest, TextQuotingNoSecretShowsAsItCame) {
    const size_t count = ordinary_answers(p2p::PubKey()).size();
    for (size_t i = 0; i < count; ++i) {
        secrets::forget_all_for_tests();
        AgentConfig config = testing::logged_in_config("", quorvel::testing::make_shared_secret());
        const p2p::PubKey pk = config.identity.pk();
        const auto answer = ordinary_answers(pk)[i];
        const std::string& body = answer.second;
        SCOPED_TRACE(answer.first);
        RawHttpServer server([&](const RawRequest&) {
            return RawResponse{.status = 401,
                               .headers = {{"Content-Type", "text/html; charset=utf-8"}},
                               .body = body};
        });
        quorvel::testing::TempDir dir;
        config.controller->url =
            "http://ctl-user:Kx9~%3E%3FQw7!zR3%7CpL@127.0.0.1:" + std::to_string(server.port()) +
            "/api";
        const std::string closed = "@127.0.0.1:" + std::to_string(testing::closed_port());
        testing::add_network(config,
                             "http://nh:Tq4x%26Wz7y%3C8%3EHv3w%22Lm5v%27PnJ5" + closed + "/markup");
        testing::add_network(config, "http://nc:caf%C3%A9Zq7Wv8x" + closed + "/cafe");
        testing::add_network(config, "http://nk:key%F0%9F%94%91Rm5Yp6t" + closed + "/key");
        testing::add_network(config, "http://ne:Kx%E2%82%ACNq7Xv3k" + closed + "/euro");
        const testing::FirstPass shown =
            testing::run_first_pass(std::move(config), dir.file("config.toml"));
        ASSERT_GE(server.requests().size(), 1u);

        EXPECT_EQ(testing::report_line(shown.report, "Connection Status:"),
                  "  Connection Status: Err: Controller response error 401 Unauthorized: " + body)
            << shown.report;
        EXPECT_EQ(testing::report_line(shown.report, "Public Key:"),
                  "    Public Key: " + pk.to_string());
        EXPECT_FALSE(testing::lines_holding(shown,
                                            "Metrics upload failed: Controller response "
                                            "error 401 Unauthorized: " +
                                                body)
                         .empty());

        // A log line of the agent's own holding the text, with the same secrets known.
        testing::WrittenLines written;
        QV_INFO("quorvel_agent::test", "The controller answered: {}", body);
        written.stop();
        const testing::FirstPass logged{written.lines(), {}};
        const std::vector<std::string> lines =
            testing::lines_holding(logged, "The controller answered: ");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].ends_with("The controller answered: " + body)) << lines[0];
    }
    secrets::forget_all_for_tests();
}

}  // namespace
}  // namespace quorvel::agent
