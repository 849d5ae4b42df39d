#include "agent/node_options.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

namespace quorvel::agent {
namespace {

// Sets the given "QUORVEL_" variables (and clears the other node variables) for one scope.
class ScopedEnv {
  public:
    explicit ScopedEnv(const std::map<std::string, std::string>& values) {
        for (const char* key : kKeys) {
            unsetenv((std::string("QUORVEL_") + key).c_str());
        }
        for (const auto& [key, value] : values) {
            setenv(("QUORVEL_" + key).c_str(), value.c_str(), 1);
        }
    }
    ~ScopedEnv() {
        for (const char* key : kKeys) {
            unsetenv((std::string("QUORVEL_") + key).c_str());
        }
    }

  private:
    static constexpr const char* kKeys[] = {"MIN_POW_DIFFICULTY",
                                            "ARM_MESSAGES",
                                            "UDP_ADDRS",
                                            "UDP_PORT",
                                            "MAX_PEERS",
                                            "HELLO_TIMEOUT",
                                            "HELLO_MAX_AGE",
                                            "PROCESS_UNITES",
                                            "HOUSEKEEPING_INTERVAL",
                                            "ENFORCE_TCP",
                                            "MTU"};
};

p2p::Identity identity() {
    return p2p::Identity(p2p::SecKey::random(), p2p::Pow(0));
}

Result<p2p::NodeOpts, Error> opts_from(const std::map<std::string, std::string>& env) {
    ScopedEnv scoped(env);
    return build_node_opts(NodeEnv::read(), identity(), p2p::SUPER_PEERS_DEFAULT());
}

TEST(NodeOptionsTest, DefaultsWithoutVariables) {
    auto opts = opts_from({});
    ASSERT_TRUE(opts.has_value());
    EXPECT_EQ(opts->min_pow_difficulty, 24);
    EXPECT_TRUE(opts->arm_messages);
    EXPECT_TRUE(opts->udp_addrs.empty());
    EXPECT_FALSE(opts->udp_port.has_value());
    EXPECT_EQ(opts->max_peers, 8192u);
    EXPECT_EQ(opts->hello_timeout.count(), 30000);
    EXPECT_EQ(opts->hello_max_age.count(), 60000);
    EXPECT_TRUE(opts->process_unites);
    EXPECT_EQ(opts->housekeeping_interval.count(), 5000);
    EXPECT_FALSE(opts->enforce_tcp);
    EXPECT_EQ(opts->mtu, 1200u);
    EXPECT_EQ(opts->super_peers, p2p::SUPER_PEERS_DEFAULT());
}

TEST(NodeOptionsTest, VariablesReachTheOptions) {
    struct Case {
        std::string key;
        std::string value;
        std::function<void(const p2p::NodeOpts&)> check;
    };
    const Case cases[] = {
        {"MIN_POW_DIFFICULTY", "+30", [](auto& o) { EXPECT_EQ(o.min_pow_difficulty, 30); }},
        {"MIN_POW_DIFFICULTY", "256", [](auto& o) { EXPECT_EQ(o.min_pow_difficulty, 24); }},
        {"ARM_MESSAGES", "false", [](auto& o) { EXPECT_FALSE(o.arm_messages); }},
        {"ARM_MESSAGES", "False", [](auto& o) { EXPECT_TRUE(o.arm_messages); }},
        {"ARM_MESSAGES", "0", [](auto& o) { EXPECT_TRUE(o.arm_messages); }},
        {"UDP_PORT", "", [](auto& o) { EXPECT_FALSE(o.udp_port.has_value()); }},
        {"UDP_PORT", "  ", [](auto& o) { EXPECT_FALSE(o.udp_port.has_value()); }},
        {"UDP_PORT", "4000", [](auto& o) { EXPECT_EQ(o.udp_port, 4000); }},
        {"UDP_PORT", "+4000", [](auto& o) { EXPECT_EQ(o.udp_port, 4000); }},
        {"UDP_PORT", " 4000", [](auto& o) { EXPECT_FALSE(o.udp_port.has_value()); }},
        {"UDP_PORT", "4000 ", [](auto& o) { EXPECT_FALSE(o.udp_port.has_value()); }},
        {"UDP_PORT", "65536", [](auto& o) { EXPECT_FALSE(o.udp_port.has_value()); }},
        {"MAX_PEERS", "-16", [](auto& o) { EXPECT_EQ(o.max_peers, 8192u); }},
        {"MAX_PEERS", "16x", [](auto& o) { EXPECT_EQ(o.max_peers, 8192u); }},
        {"MAX_PEERS", "18446744073709551616", [](auto& o) { EXPECT_EQ(o.max_peers, 8192u); }},
        {"MAX_PEERS", "+16", [](auto& o) { EXPECT_EQ(o.max_peers, 16u); }},
        {"MAX_PEERS", "0", [](auto& o) { EXPECT_EQ(o.max_peers, 0u); }},
        {"MAX_PEERS", "1", [](auto& o) { EXPECT_EQ(o.max_peers, 1u); }},
        {"HELLO_TIMEOUT", "10", [](auto& o) { EXPECT_EQ(o.hello_timeout.count(), 10); }},
        {"HELLO_MAX_AGE", "20", [](auto& o) { EXPECT_EQ(o.hello_max_age.count(), 20); }},
        {"PROCESS_UNITES", "false", [](auto& o) { EXPECT_FALSE(o.process_unites); }},
        {"HOUSEKEEPING_INTERVAL", "70",
         [](auto& o) { EXPECT_EQ(o.housekeeping_interval.count(), 70); }},
        // Zero is ordinary input: start-up goes on with it.
        {"HOUSEKEEPING_INTERVAL", "0",
         [](auto& o) { EXPECT_EQ(o.housekeeping_interval.count(), 0); }},
        // Durations beyond what a nanosecond clock holds are capped, never wrapped.
        {"HOUSEKEEPING_INTERVAL", "18446744073709551615",
         [](auto& o) { EXPECT_EQ(o.housekeeping_interval.count(), 9223372036854); }},
        {"HELLO_TIMEOUT", "9223372036854775808",
         [](auto& o) { EXPECT_EQ(o.hello_timeout.count(), 9223372036854); }},
        {"HELLO_MAX_AGE", "9223372036854",
         [](auto& o) { EXPECT_EQ(o.hello_max_age.count(), 9223372036854); }},
        {"ENFORCE_TCP", "true", [](auto& o) { EXPECT_TRUE(o.enforce_tcp); }},
        {"MTU", "1400", [](auto& o) { EXPECT_EQ(o.mtu, 1400u); }},
        {"MTU", "1400 ", [](auto& o) { EXPECT_EQ(o.mtu, 1200u); }},
        {"UDP_ADDRS", "", [](auto& o) { EXPECT_TRUE(o.udp_addrs.empty()); }},
        {"UDP_ADDRS", " \t ", [](auto& o) { EXPECT_TRUE(o.udp_addrs.empty()); }},
        {"UDP_ADDRS", "127.0.0.1  ::1",
         [](auto& o) {
             ASSERT_EQ(o.udp_addrs.size(), 2u);
             EXPECT_EQ(o.udp_addrs[0].to_string(), "127.0.0.1");
             EXPECT_EQ(o.udp_addrs[1].to_string(), "::1");
         }},
        // U+3000 IDEOGRAPHIC SPACE separates like any other white space.
        {"UDP_ADDRS", "127.0.0.1\u3000127.0.0.2",
         [](auto& o) { EXPECT_EQ(o.udp_addrs.size(), 2u); }},
    };
    for (const auto& c : cases) {
        auto opts = opts_from({{c.key, c.value}});
        ASSERT_TRUE(opts.has_value()) << c.key << "=" << c.value;
        SCOPED_TRACE(c.key + "=" + c.value);
        c.check(*opts);
    }
}

TEST(NodeOptionsTest, RefusedSettingsStopStartUp) {
    struct Case {
        std::string key;
        std::string value;
        std::string message;
    };
    const Case cases[] = {
        {"UDP_ADDRS", "127.0.0.1 localhost",
         "Configuration parse error: Invalid udp addresses: localhost"},
        {"UDP_ADDRS", "fe80::1%eth0",
         "Configuration parse error: Invalid udp addresses: fe80::1%eth0"},
        {"MAX_PEERS", "3",
         "Configuration parse error: Failed to build node opts: max_peers must be 0 or a power of "
         "two, got 3"},
        {"MAX_PEERS", "8191",
         "Configuration parse error: Failed to build node opts: max_peers must be 0 or a power of "
         "two, got "
         "8191"},
    };
    for (const auto& c : cases) {
        auto opts = opts_from({{c.key, c.value}});
        ASSERT_FALSE(opts.has_value()) << c.key << "=" << c.value;
        EXPECT_EQ(opts.error().to_string(), c.message);
    }
}

// The environment's text is outside text: a UDP_ADDRS piece of 1 MiB gives an error of about
// 1 KiB that says how much it left out, and a password in a piece shows in no error.
TEST(NodeOptionsTest, RefusedAddressesAreQuotedAsOutsideText) {
    const std::string huge = "https://user:hunter2pw@host/" + std::string(1 << 20, 'x');
    for (const std::string& value : {huge, "127.0.0.1 " + huge + " 127.0.0.2"}) {
        auto opts = opts_from({{"UDP_ADDRS", value}});
        ASSERT_FALSE(opts.has_value());
        const std::string message = opts.error().to_string();
        EXPECT_TRUE(message.starts_with("Configuration parse error: Invalid udp addresses: "))
            << message.substr(0, 200);
        EXPECT_LE(message.size(), 1200u);
        EXPECT_TRUE(message.ends_with(" bytes left out]")) << message.substr(message.size() - 100);
        EXPECT_EQ(message.find("hunter2pw"), std::string::npos);
    }
    auto short_piece = opts_from({{"UDP_ADDRS", "127.0.0.1 https://user:hunter2pw@host/"}});
    ASSERT_FALSE(short_piece.has_value());
    EXPECT_EQ(short_piece.error().to_string(),
              "Configuration parse error: Invalid udp addresses: https://****:****@host/");
}

}  // namespace
}  // namespace quorvel::agent
