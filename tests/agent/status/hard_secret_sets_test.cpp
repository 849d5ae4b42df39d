// The status report of 1,000 networks whose URLs hold passwords, each set known as the agent comes
// to know a configuration's secrets: ordinary passwords; passwords of 40 random "a" and "b", which
// share most of their four-byte windows; and passwords that share a 60-byte prefix and end in four
// digits, as a scheme plus a counter makes them. Each report completes, shows none of the
// passwords, and holds the same lines as the report of the ordinary set: the mask in the same
// places.
#include "agent/config/agent_config.h"
#include "agent/status/status.h"
#include "util/secrets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace quorvel::agent {
namespace {

constexpr size_t kNetworks = 1000;

// A password as a person or a generator picks one: 12 to 20 letters, digits and signs.
std::string ordinary_password(std::mt19937& random, size_t) {
    constexpr std::string_view kChars =
        "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789-_.!";
    std::string out;
    const size_t length = 12 + random() % 9;
    for (size_t i = 0; i < length; ++i) {
        out.push_back(kChars[random() % kChars.size()]);
    }
    return out;
}

std::string a_and_b_password(std::mt19937& random, size_t) {
    std::string out;
    for (size_t i = 0; i < 40; ++i) {
        out.push_back(random() % 2 == 0 ? 'a' : 'b');
    }
    return out;
}

constexpr std::string_view kSharedPrefix =
    "Northwind-Branch-Office-VPN-Access-Rotation-2026-Quarter-04-";
static_assert(kSharedPrefix.size() == 60);

std::string counted_password(std::mt19937&, size_t i) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%04zu", i);
    return std::string(kSharedPrefix) + digits;
}

struct Report {
    std::vector<std::string> passwords;
    std::string text;
};

// The report of `kNetworks` networks at "https://net-user-N:PASSWORD@hI.example/net", their
// secrets known, on the node of `identity`.
Report report_of(const p2p::Identity& identity,
                 const std::function<std::string(std::mt19937&, size_t)>& password) {
    secrets::forget_all_for_tests();
    AgentConfig config(identity);
    std::mt19937 random(11);
    Report report;
    for (size_t i = 0; i < kNetworks; ++i) {
        report.passwords.push_back(password(random, i));
        const auto url =
            Url::parse("https://net-user-" + std::to_string(i % 7) + ":" + report.passwords.back() +
                       "@h" + std::to_string(i) + ".example/net");
        EXPECT_TRUE(url.has_value());
        if (url) {
            config.network.insert_or_assign(*url, network::Network(*url));
        }
    }
    config.remember_secrets();
    auto status = Status::from_config(config, "/tmp/quorvel-hard-secret-sets.toml");
    EXPECT_TRUE(status.has_value());
    if (!status) {
        return report;
    }
    status->agent_status = AgentStatus::CONNECTED;
    for (const auto& [url, network] : config.network) {
        status->networks.insert_or_assign(url, NetworkStatus(network));
    }
    report.text = status->to_string_with_secrets(false);
    secrets::forget_all_for_tests();
    return report;
}

// The first password the report shows, or empty.
std::string first_shown(const Report& report) {
    for (const std::string& password : report.passwords) {
        if (report.text.find(password) != std::string::npos) {
            return password;
        }
    }
    return {};
}

std::vector<std::string> sorted_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = std::min(text.find('\n', at), text.size());
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST(HardSecretSetsTest, TheReportOfAThousandNetworksShowsNoPasswordWhateverTheSet) {
    const p2p::Identity identity(p2p::SecKey::random(), p2p::Pow(0));
    const Report ordinary = report_of(identity, ordinary_password);
    ASSERT_EQ(first_shown(ordinary), "");
    for (size_t i = 0; i < kNetworks; ++i) {
        ASSERT_NE(
            ordinary.text.find("  https://****:****@h" + std::to_string(i) + ".example/net:\n"),
            std::string::npos)
            << i;
    }

    const struct {
        const char* what;
        std::function<std::string(std::mt19937&, size_t)> password;
    } sets[] = {
        {"40 random bytes of a and b", a_and_b_password},
        {"a 60-byte prefix and four digits", counted_password},
    };
    for (const auto& set : sets) {
        SCOPED_TRACE(set.what);
        const Report report = report_of(identity, set.password);
        EXPECT_EQ(report.passwords.size(), kNetworks);
        EXPECT_EQ(first_shown(report), "");
        EXPECT_EQ(report.text.find(kSharedPrefix), std::string::npos);
        // The same lines as the ordinary set's report (the networks sort by their URLs, passwords
        // included): each URL masked alike, nothing else hidden.
        EXPECT_EQ(sorted_lines(report.text), sorted_lines(ordinary.text));
    }
}

}  // namespace
}  // namespace quorvel::agent
