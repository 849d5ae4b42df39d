#include "agent/status/status.h"

#include "agent/agent.h"
#include "agent/agent_test_util.h"
#include "agent/status/status_test_util.h"
#include "p2p/node.h"
#include "p2p/testing.h"
#include "util/async_test_util.h"
#include "util/log.h"
#include "util/runtime.h"
#include "util/temp_dir.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <cstdlib>
#include <map>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace testing;
using ::quorvel::testing::eventually;

p2p::Identity fixed_identity(uint8_t fill) {
    p2p::SecKey::Bytes seed{};
    seed.fill(fill);
    return p2p::Identity(p2p::SecKey(seed), p2p::Pow(7));
}

// Replaces every "{name}" in `text` by its value.
std::string fill(std::string text, const std::map<std::string, std::string>& values) {
    for (const auto& [name, value] : values) {
        const std::string slot = "{" + name + "}";
        for (size_t at = text.find(slot); at != std::string::npos;
             at = text.find(slot, at + value.size())) {
            text.replace(at, slot.size(), value);
        }
    }
    return text;
}

std::map<std::string, std::string> build_values() {
    const VersionInfo v;
    return {{"version", v.version},
            {"commit", v.full_commit()},
            {"built", v.build_timestamp},
            {"profile", v.profile()},
            {"features", v.features}};
}

// The lines from the one starting with `first` up to the one before the line starting with `next`.
std::string section(const std::string& text, const std::string& first, const std::string& next) {
    const size_t begin = text.find("\n" + first);
    const size_t end = text.find("\n" + next, begin + 1);
    EXPECT_NE(begin, std::string::npos) << first << " in\n" << text;
    EXPECT_NE(end, std::string::npos) << next << " in\n" << text;
    return begin == std::string::npos || end == std::string::npos
               ? std::string()
               : text.substr(begin + 1, end - begin);
}

// ---- a configuration alone ----

TEST(StatusFromConfigTest, GoldenReport) {
    NodeEnvironment env({{"UDP_ADDRS", "127.0.0.1 ::1"},
                         {"HELLO_TIMEOUT", "1500"},
                         {"MAX_PEERS", "3"},
                         {"PROCESS_UNITES", "false"}});
    AgentConfig config(fixed_identity(0x11));
    add_network(config, "https://example.com/net.toml");
    config.dns = DnsConfig{true};
    config.controller = ControllerConfig{};
    config.controller->display_login_email = "ops@example.com";
    config.controller->shared_secret = "c2VjcmV0LXNoYXJlZA";

    auto status = Status::from_config(config, "/data/quorvel/config.toml");
    ASSERT_TRUE(status.has_value()) << status.error().to_string();
    auto values = build_values();
    values["sk"] = config.identity.sk().to_string();
    values["pk"] = config.identity.pk().to_string();
    values["port"] = std::to_string(config.identity.pk().udp_port());
    values["sp1"] = p2p::SUPER_PEERS_DEFAULT()[0].to_string();
    values["sp2"] = p2p::SUPER_PEERS_DEFAULT()[1].to_string();
    const std::string expected = R"(Info:
  Version: {version} ({commit})
  Built: {built}
  Profile: {profile}
  Features: {features}
  Agent Status: DISCONNECTED

Config:
  Config Path: /data/quorvel/config.toml
  Identity:
    Secret Key: ****
    Public Key: {pk}
    PoW: 7
  UDP:
    Addresses: 127.0.0.1, ::1
    Port: {port} (derived from own public key)
  Arm Messages: true
  Max. Peers: 3
  Min. PoW Difficulty: 24
  HELLO Timeout: 1s 500ms
  HELLO Max. Age: 1m
  Super Peers:
    {sp1}
    {sp2}
  Network MTU: 1200
  DNS: disabled
  Process UNITEs: true
  Housekeeping Interval: 5s
  Enforce TCP: false
  TUN MTU: 1280
Time Synchronization:
  Information only available when agent is UP

Controller:
  URL: https://controller.quorvel.net/api
  Auth URL: https://login.quorvel.net/application/o/quorvel-agent/
  Logged in as: ops@example.com
  HMAC Auth Shared Secret: ****
  Connection Status: Information only available when agent is UP

Default Route: {pk}
Super Peers:
  Information only available when agent is UP
Node Peers:
  Information only available when agent is UP

Networks:
  Information only available when agent is UP
)";
    EXPECT_EQ(status->to_string_with_secrets(false), fill(expected, values));

    // With secrets, exactly the two masked values show.
    std::string with_secrets = expected;
    with_secrets.replace(with_secrets.find("Secret Key: ****"), 16, "Secret Key: {sk}");
    with_secrets.replace(with_secrets.find("Shared Secret: ****"), 19,
                         "Shared Secret: c2VjcmV0LXNoYXJlZA");
    EXPECT_EQ(status->to_string_with_secrets(true), fill(with_secrets, values));
}

TEST(StatusFromConfigTest, SnapshotFields) {
    const p2p::Identity id = fixed_identity(0x22);
    struct Case {
        std::map<std::string, std::string> env;
        std::vector<std::string> addrs;
        std::optional<uint16_t> port;
    };
    const Case cases[] = {
        {{}, {}, std::nullopt},
        {{{"UDP_ADDRS", " 10.0.0.1\t\u00a0fe80::1 "}, {"UDP_PORT", " +4000\u2003"}},
         {"10.0.0.1", "fe80::1"},
         4000},
        {{{"UDP_ADDRS", "10.0.0.1 nonsense"}, {"UDP_PORT", "-"}}, {}, std::nullopt},
        {{{"UDP_ADDRS", "fe80::1%eth0"}, {"UDP_PORT", "65536"}}, {}, std::nullopt},
        {{{"UDP_PORT", "0"}}, {}, 0},
        {{{"UDP_PORT", "  "}}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        NodeEnvironment env(c.env);
        AgentConfig config(id);
        auto status = Status::from_config(config, "config.toml");
        ASSERT_TRUE(status.has_value());
        std::vector<std::string> addrs;
        for (const auto& a : status->node_opts.udp_addrs) {
            addrs.push_back(a.to_string());
        }
        EXPECT_EQ(addrs, c.addrs);
        EXPECT_EQ(status->node_opts.udp_port, c.port);
    }

    // Only the seven options the report reads from the environment; the rest keep their defaults.
    NodeEnvironment env({{"ARM_MESSAGES", "false"},
                         {"MIN_POW_DIFFICULTY", "+9"},
                         {"HELLO_MAX_AGE", "90000"},
                         {"HOUSEKEEPING_INTERVAL", "1"},
                         {"ENFORCE_TCP", "true"},
                         {"MTU", "1400"}});
    AgentConfig config(id);
    add_network(config, "https://example.com/net.toml").disabled = true;
    config.super_peers = std::vector<p2p::SuperPeerUrl>{};
    auto status = Status::from_config(config, "config.toml");
    ASSERT_TRUE(status.has_value());
    EXPECT_FALSE(status->node_opts.arm_messages);
    EXPECT_EQ(status->node_opts.min_pow_difficulty, 9);
    EXPECT_EQ(status->node_opts.hello_max_age, 90s);
    EXPECT_EQ(status->node_opts.housekeeping_interval, 5s);
    EXPECT_FALSE(status->node_opts.enforce_tcp);
    EXPECT_EQ(status->node_opts.mtu, 1200u);
    EXPECT_TRUE(status->node_opts.super_peers.empty());
    EXPECT_EQ(status->tun_mtu, 1328);
    EXPECT_FALSE(status->dns_disabled);
    EXPECT_EQ(status->agent_status, AgentStatus::DISCONNECTED);
    EXPECT_EQ(status->default_route, id.pk());
    EXPECT_TRUE(status->networks.empty());
    EXPECT_TRUE(status->super_peers.empty());
    EXPECT_TRUE(status->node_peers.empty());
    EXPECT_FALSE(status->login_status.has_value());
    EXPECT_FALSE(status->time_deviation.has_value());
    EXPECT_EQ(
        status->controller,
        (ControllerStatus{"https://controller.quorvel.net/api",
                          "https://login.quorvel.net/application/o/quorvel-agent/", std::nullopt,
                          std::nullopt, ControllerConnectionStatus::logged_out()}));

    // Initializing only with both a login and a shared secret.
    for (bool email : {false, true}) {
        for (bool secret : {false, true}) {
            config.controller = ControllerConfig{};
            config.controller->url = "https://ctl.example/api";
            if (email) {
                config.controller->display_login_email = "ops@example.com";
            }
            if (secret) {
                config.controller->shared_secret = "s";
            }
            auto s = Status::from_config(config, "config.toml");
            ASSERT_TRUE(s.has_value());
            EXPECT_EQ(s->controller.url, "https://ctl.example/api");
            EXPECT_EQ(s->controller.connection_status,
                      email && secret ? ControllerConnectionStatus::initializing()
                                      : ControllerConnectionStatus::logged_out());
        }
    }
}

// ---- rendering rules ----

// A connected snapshot without peers or networks.
Status connected_status() {
    NodeEnvironment env;
    AgentConfig config(fixed_identity(0x33));
    auto status = Status::from_config(config, "config.toml");
    EXPECT_TRUE(status.has_value());
    status->agent_status = AgentStatus::CONNECTED;
    return std::move(*status);
}

TEST(StatusReportTest, TimeDeviationLines) {
    const struct {
        std::optional<std::chrono::nanoseconds> deviation;
        const char* lines;
    } cases[] = {
        {std::nullopt, "  Deviation: Unable to determine (SNTP check failed)\n"},
        {0s, "  Deviation: 0s\n"},
        {45s, "  Deviation: 45s\n"},
        {45s + 1ns,
         "  Deviation: 45s 1ns\n  ERROR: System time deviation exceeds threshold (45s), "
         "connectivity with P2P network may be lost!\n"},
        {46s + 999ms,
         "  Deviation: 46s 999ms\n  ERROR: System time deviation exceeds threshold (46s), "
         "connectivity with P2P network may be lost!\n"},
    };
    Status status = connected_status();
    for (const auto& c : cases) {
        status.time_deviation = c.deviation;
        EXPECT_EQ(
            section(status.to_string_with_secrets(false), "Time Synchronization:", "Controller:"),
            std::string("Time Synchronization:\n") + c.lines + "\n");
    }
}

TEST(StatusReportTest, InfoConfigAndControllerVariants) {
    Status status = connected_status();
    status.update_available = "1.0.1";
    status.update_status = UpdateStatus::Installing;
    status.node_opts.udp_port = 0;
    status.node_opts.udp_addrs = {boost::asio::ip::make_address("2001:db8::0:1")};
    status.controller.url = "https://ctl:pw@ctl.example:8443/api";
    status.controller.auth_url = "HTTPS://Login.Example:443";
    status.controller.connection_status = ControllerConnectionStatus::err("401 Unauthorized");
    const std::string text = status.to_string_with_secrets(false);
    EXPECT_NE(text.find("  Features: " + status.version_info.features +
                        "\n  Update Available: 1.0.1\n  Update Status: Installing\n"
                        "  Agent Status: CONNECTED\n\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("  UDP:\n    Addresses: 2001:db8::1\n    Port: random\n"),
              std::string::npos);
    EXPECT_EQ(section(text, "Controller:", "Default Route:"),
              "Controller:\n"
              "  URL: https://****:****@ctl.example:8443/api\n"
              "  Auth URL: HTTPS://Login.Example:443\n"
              "  Logged in as: None\n"
              "  HMAC Auth Shared Secret: None\n"
              "  Connection Status: Err: 401 Unauthorized\n\n");
    // Connected without peers or networks: the headings follow each other.
    EXPECT_TRUE(text.ends_with("\nSuper Peers:\nNode Peers:\n\nNetworks:\n")) << text;

    status.node_opts.udp_port = 4000;
    status.node_opts.udp_addrs = {};
    status.update_status = UpdateStatus::Downloading;
    status.controller.connection_status = ControllerConnectionStatus::ok();
    const std::string other = status.to_string_with_secrets(true);
    EXPECT_NE(other.find("  Update Status: Downloading\n"), std::string::npos);
    EXPECT_NE(other.find("  UDP:\n    Addresses: \n    Port: 4000\n"), std::string::npos);
    EXPECT_NE(other.find("  URL: https://ctl:pw@ctl.example:8443/api\n"), std::string::npos);
    EXPECT_NE(other.find("  Connection Status: Ok\n"), std::string::npos);
}

TEST(StatusReportTest, NoSecretWithoutSecrets) {
    Status status = connected_status();
    status.controller.shared_secret = "hmac-shared-secret-value";
    status.controller.url = "https://apiuser:controller-password@ctl.example/api";
    status.controller.auth_url = "https://loginuser@login.example/";
    const Url with_credentials = url("https://netuser:network-password@example.com/net.toml");
    status.networks.emplace(with_credentials, NetworkStatus());
    status.networks.emplace(url("https://example.com/plain.toml"), NetworkStatus());
    const std::string sk = status.node_opts.id.sk().to_string();

    const std::string text = status.to_string_with_secrets(false);
    for (const std::string& secret :
         {sk, std::string("hmac-shared-secret-value"), std::string("controller-password"),
          std::string("network-password"), std::string("netuser"), std::string("apiuser"),
          std::string("loginuser")}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
    }
    EXPECT_NE(text.find("\n  https://****:****@example.com/net.toml:\n"), std::string::npos);
    EXPECT_NE(text.find("\n  https://example.com/plain.toml:\n"), std::string::npos);
    EXPECT_NE(text.find("  Auth URL: https://****:****@login.example/\n"), std::string::npos);

    const std::string shown = status.to_string_with_secrets(true);
    for (const std::string& secret :
         {sk, std::string("hmac-shared-secret-value"), std::string("controller-password"),
          std::string("network-password")}) {
        EXPECT_NE(shown.find(secret), std::string::npos) << secret;
    }
}

TEST(StatusReportTest, NetworksSortByUrlText) {
    Status status = connected_status();
    for (const char* text :
         {"https://b.example/x", "https://a.example/x/y", "https://a.example/x", "file:///z"}) {
        status.networks.emplace(url(text), NetworkStatus());
    }
    const std::string text = status.to_string_with_secrets(false);
    size_t last = 0;
    for (const char* heading : {"  file:///z:\n", "  https://a.example/x:\n",
                                "  https://a.example/x/y:\n", "  https://b.example/x:\n"}) {
        const size_t at = text.find(heading);
        ASSERT_NE(at, std::string::npos) << heading;
        EXPECT_GT(at, last) << heading;
        last = at;
    }
    EXPECT_NE(text.find("  file:///z:\n    Name: None\n    Disabled: false\n"
                        "    Status: Initializing\n    IP: None\n    Access Rules:\n      None\n"),
              std::string::npos)
        << text;
}

// ---- a running agent ----

// A runtime and an agent on it, with the node's environment under the test's control.
class RunningStatusTest : public ::testing::Test {
  protected:
    RunningStatusTest() : runtime_(Runtime::create(2)) {}
    ~RunningStatusTest() override { p2p::testing::forget_hooks(own_.pk()); }

    // Starts with no networks and no controller section and waits for the first pass, which runs
    // at once; the next one comes only after an hour, so the test alone changes the state.
    Agent start(AgentConfig config) {
        auto started = runtime_->block_on(
            Agent::start(std::move(config), dir_.file("config.toml"),
                         PlatformDependent{nullptr, [](NetworkChange) {}}, std::chrono::hours(1)));
        EXPECT_TRUE(started.has_value() && started->has_value());
        Agent agent = std::move(started.value().value());
        EXPECT_TRUE(eventually([&] { return agent.inner()->completed_passes() >= 1; }));
        return agent;
    }

    // Edits the running state as a pass does, then applies the desired states.
    template <class Edit>
    void apply(const Agent& agent, Edit edit) {
        auto done = runtime_->block_on(
            [](std::shared_ptr<AgentInner> inner, Edit edit) -> asio::awaitable<void> {
                auto state = co_await inner->state().write();
                edit(*state);
                co_await AgentInner::apply_desired_state(inner, *state);
            }(agent.inner(), std::move(edit)));
        ASSERT_TRUE(done.has_value());
    }

    std::string report(const Agent& agent, NowFn now = {}) {
        auto text = runtime_->block_on(agent_status_text(agent, std::move(now)));
        EXPECT_TRUE(text.has_value());
        return text.value_or("");
    }

    void expect_report_of_measurements(std::chrono::milliseconds housekeeping_interval);

    quorvel::testing::TempDir dir_;
    NodeEnvironment env_{{{"UDP_PORT", "0"}}};
    p2p::Identity own_ = fixed_identity(0x5a);
    std::shared_ptr<Runtime> runtime_;
};

TEST_F(RunningStatusTest, GoldenReport) {
    const auto& defaults = p2p::SUPER_PEERS_DEFAULT();
    const p2p::SuperPeerUrl& sp_low =
        defaults[0].pk() < defaults[1].pk() ? defaults[0] : defaults[1];
    const p2p::SuperPeerUrl& sp_high =
        defaults[0].pk() < defaults[1].pk() ? defaults[1] : defaults[0];
    const p2p::PubKey peer_a = key(0x11);
    const p2p::PubKey peer_b = key(0x22);

    // What the node reports: one super peer answers, the other does not; peer A has three direct
    // paths (one outside the order of preference) and a relayed one, peer B nothing yet.
    auto hooks = p2p::testing::hooks_for(own_.pk());
    auto super_peer = [&](const p2p::SuperPeerUrl& url, p2p::PeerPath udp, bool reachable) {
        p2p::SuperPeerStats stats;
        stats.address = url.addr();
        stats.resolved_addrs = std::set{sock("127.0.0.1", url.port())};
        stats.tcp_port = url.port();
        const p2p::PeerPathKey key{sock("127.0.0.1", 40000), sock("127.0.0.1", url.port())};
        stats.udp_path_order = {key};
        stats.udp_paths = {{key, std::move(udp)}};
        stats.reachable = reachable;
        hooks->pin_super_peer_stats(url.pk(), std::move(stats));
    };
    super_peer(sp_low, path({800, 1200}, {}, 2s), true);
    super_peer(sp_high, path({}, 40s, {}), false);

    const p2p::PeerPathKey lan{sock("192.168.1.20", 40000), sock("192.168.1.30", 41000)};
    const p2p::PeerPathKey wan{sock("127.0.0.1", 40000), sock("203.0.113.9", 41000)};
    const p2p::PeerPathKey stale{sock("127.0.0.1", 40000), sock("198.51.100.1", 41000)};
    p2p::NodePeerStats a;
    a.pow_status = p2p::PowStatus::Ok;
    a.protocol_v2_supported = true;
    a.created_at = kNow - 5min;
    a.app_tx = kNow - 1s;
    a.app_rx = kNow - 1500ms;
    a.direct_path_order = {wan, lan};
    a.direct_paths = {{lan, path({300}, {}, 4s)},
                      {wan, path({21000, 19000, 20500}, 1s, 6s)},
                      {stale, path({}, 50s, 2min)}};
    a.relay_path_order = {sp_low.pk()};
    a.relay_paths = {{sp_low.pk(), path({45000}, {}, 10s)}};
    a.tx_short_id = p2p::ShortId{{0xa1, 0xa2, 0xa3, 0xa4}};
    a.rx_short_id = p2p::ShortId{{0xb1, 0xb2, 0xb3, 0xb4}};
    a.reachable = true;
    hooks->pin_node_peer_stats(peer_a, a);
    p2p::NodePeerStats b;
    b.created_at = kNow - 10s;
    b.rx_short_id = p2p::ShortId{{0, 0, 0, 1}};
    hooks->pin_node_peer_stats(peer_b, b);

    AgentConfig config(own_);
    config.dns = DnsConfig{true};
    config.mtu = 1400;
    Agent agent = start(std::move(config));

    const Url office = url("https://user:hunter2@example.com/office.toml");
    apply(agent, [&](inner::State& state) {
        state.time_deviation = 46s + 250ms;
        state.update_available = "1.0.1";
        state.update_status = UpdateStatus::Downloading;
        state.config.controller = ControllerConfig{};
        state.config.controller->url = "https://ctl:pw@controller.example/api";
        state.config.controller->display_login_email = "ops@example.com";
        state.config.controller->shared_secret = "c2VjcmV0LXNoYXJlZA";
        state.config.controller->status = ControllerConnectionStatus::ok();

        network::Network& net_a = add_network(state.config, office.raw_text());
        net_a.name = "office";
        auto& desired = net_a.desired_state;
        desired.ip.applied = net("10.1.2.3/24");
        // Peer A under two destinations, peer B under one.
        desired.access_rules.applied = *network::EffectiveAccessRuleList::from_rules({
            {network::Direction::OUT, net("10.1.2.3/32"), net("10.1.2.4/32"), peer_a,
             network::Action::Allow},
            {network::Direction::OUT, net("10.1.2.3/32"), net("10.1.3.0/24"), peer_a,
             network::Action::Allow},
            {network::Direction::OUT, net("10.1.2.3/32"), net("10.1.2.5/32"), peer_b,
             network::Action::Allow},
        });
        desired.routes.applied = routes_to("10.1.3.0/24", "10.1.2.4");
        desired.hostnames.applied = network::HostnameList{};
        desired.hostnames.applied->hosts.emplace(*Ipv4Addr::parse("10.1.2.3"), "me");

        network::Network& net_b = add_network(state.config, "file:///etc/quorvel/lab.toml");
        net_b.disabled = true;
        net_b.health = network::NetworkHealth::disabled();
    });

    auto values = build_values();
    values["path"] = dir_.file("config.toml");
    values["own"] = own_.pk().to_string();
    values["sp_low"] = sp_low.pk().to_string();
    values["sp_high"] = sp_high.pk().to_string();
    values["sp_low_url"] = sp_low.to_string();
    values["sp_high_url"] = sp_high.to_string();
    values["sp_low_port"] = std::to_string(sp_low.port());
    values["sp_high_port"] = std::to_string(sp_high.port());
    values["default_route"] = defaults[0].pk().to_string();
    values["sp1_url"] = defaults[0].to_string();
    values["sp2_url"] = defaults[1].to_string();
    values["a"] = peer_a.to_string();
    values["b"] = peer_b.to_string();
    const std::string expected = R"(Info:
  Version: {version} ({commit})
  Built: {built}
  Profile: {profile}
  Features: {features}
  Update Available: 1.0.1
  Update Status: Downloading
  Agent Status: CONNECTED

Config:
  Config Path: {path}
  Identity:
    Secret Key: ****
    Public Key: {own}
    PoW: 7
  UDP:
    Addresses: 
    Port: random
  Arm Messages: true
  Max. Peers: 8192
  Min. PoW Difficulty: 24
  HELLO Timeout: 30s
  HELLO Max. Age: 1m
  Super Peers:
    {sp1_url}
    {sp2_url}
  Network MTU: 1200
  DNS: disabled
  Process UNITEs: true
  Housekeeping Interval: 5s
  Enforce TCP: false
  TUN MTU: 1400
Time Synchronization:
  Deviation: 46s 250ms
  ERROR: System time deviation exceeds threshold (46s), connectivity with P2P network may be lost!

Controller:
  URL: https://****:****@controller.example/api
  Auth URL: https://login.quorvel.net/application/o/quorvel-agent/
  Logged in as: ops@example.com
  HMAC Auth Shared Secret: ****
  Connection Status: Ok

Default Route: {default_route}
Super Peers:
  {sp_low}:
    Address: 127.0.0.1:{sp_low_port}
    Resolved Addresses:
      127.0.0.1:{sp_low_port}
    TCP:
      Port: {sp_low_port}
      Connection: Not present
    UDP:
      Best Path: 127.0.0.1:40000->127.0.0.1:{sp_low_port}
      Paths:
        127.0.0.1:40000->127.0.0.1:{sp_low_port}:
          Unanswered HELLO Since: No unanswered HELLO
          Last ACK Time: 2s ago
          Latencies: 0.800 ms, 1.200 ms
            Median Latency: 1.000 ms
          [Reachable: true]
    [Reachable: true]
  {sp_high}:
    Address: 127.0.0.1:{sp_high_port}
    Resolved Addresses:
      127.0.0.1:{sp_high_port}
    TCP:
      Port: {sp_high_port}
      Connection: Not present
    UDP:
      Best Path: 127.0.0.1:40000->127.0.0.1:{sp_high_port}
      Paths:
        127.0.0.1:40000->127.0.0.1:{sp_high_port}:
          Unanswered HELLO Since: 40s
          Last ACK Time: Never
          Latencies:
            Median Latency: None
          [Reachable: false]
    [Reachable: false]
Node Peers:
  {a}:
    PoW State: Ok
    Protocol Version 2 Supported: true
    Created At: 5m ago
    APP TX: 1s ago
    APP RX: 1s 500ms ago
    Best Direct Path: 127.0.0.1:40000->203.0.113.9:41000
    Direct Paths:
      127.0.0.1:40000->203.0.113.9:41000:
        Unanswered HELLO Since: 1s
        Last ACK Time: 6s ago
        Latencies: 21.000 ms, 19.000 ms, 20.500 ms
          Median Latency: 20.500 ms
        [Reachable: true]
      192.168.1.20:40000->192.168.1.30:41000:
        Unanswered HELLO Since: No unanswered HELLO
        Last ACK Time: 4s ago
        Latencies: 0.300 ms
          Median Latency: 0.300 ms
        [Reachable: true]
      127.0.0.1:40000->198.51.100.1:41000:
        Unanswered HELLO Since: 50s
        Last ACK Time: 2m ago
        Latencies:
          Median Latency: None
        [Reachable: false]
    Best Relay Path: {sp_low}
    Relay Paths:
      Super Peer {sp_low}:
        Unanswered HELLO Since: No unanswered HELLO
        Last ACK Time: 10s ago
        Latencies: 45.000 ms
          Median Latency: 45.000 ms
        [Reachable: true]
    TX Short ID: a1a2a3a4
    RX Short ID: b1b2b3b4
    [Reachable: true]
  {b}:
    PoW State: Unknw
    Protocol Version 2 Supported: false
    Created At: 10s ago
    APP TX: Never
    APP RX: Never
    Best Direct Path: None
    Direct Paths: None
    Best Relay Path: None
    Relay Paths: None
    TX Short ID: None
    RX Short ID: 00000001
    [Reachable: false]

Networks:
  file:///etc/quorvel/lab.toml:
    Name: None
    Disabled: true
    Status: Disabled
    IP: None
    Access Rules:
      None
    Routes:
      None
    Forwardings:
      None
    Hostnames:
      None
  https://****:****@example.com/office.toml:
    Name: office
    Disabled: false
    Status: Pending
    IP: 10.1.2.3/24
    Access Rules:
      Type Source             Destination        PubKey                                                           Action
      OUT  10.1.2.3/32        10.1.2.4/32        {a} ALLOW 
      OUT  10.1.2.3/32        10.1.2.5/32        {b} ALLOW 
      OUT  10.1.2.3/32        10.1.3.0/24        {a} ALLOW 
    Routes:
      Destination        Gateway        
      10.1.3.0/24        10.1.2.4       
    Forwardings:
      None
    Hostnames:
      Current:
        None
      Desired:
        IP              Hostname
        10.1.2.3        me.quorvel.internal
)";
    const std::string text = report(agent, fixed_now());
    EXPECT_EQ(text, fill(expected, values));
    EXPECT_EQ(text.find(own_.sk().to_string()), std::string::npos);
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    EXPECT_EQ(text.find("c2VjcmV0LXNoYXJlZA"), std::string::npos);

    EXPECT_TRUE(runtime_->block_on(agent.shutdown()).has_value());
}

TEST_F(RunningStatusTest, WaitsWhileAPassHoldsTheStateLockAndLogsItsSteps) {
    log::ScopedCapture capture;
    Agent agent = start(AgentConfig(own_));
    auto held = runtime_->block_on(agent.inner()->state().write());
    ASSERT_TRUE(held.has_value());

    std::atomic<bool> done{false};
    std::string text;
    runtime_->spawn([](const Agent& agent, std::string& text,
                       std::atomic<bool>& done) -> asio::awaitable<void> {
        text = co_await agent_status_text(agent);
        done = true;
    }(agent, text, done));
    EXPECT_TRUE(eventually(
        [&] { return capture->contains(log::Level::Trace, "Locking state to get status"); }));
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(done.load());
    EXPECT_FALSE(capture->contains(log::Level::Trace, "Networks retrieved"));

    held->unlock();
    ASSERT_TRUE(eventually([&] { return done.load(); }));
    EXPECT_NE(text.find("  Agent Status: CONNECTED\n"), std::string::npos);
    for (const char* step : {"Getting peers", "Locking state to get status", "Networks retrieved",
                             "Status generated", "Status converted to string without secrets"}) {
        EXPECT_TRUE(capture->contains(log::Level::Trace, step)) << step;
    }
    EXPECT_TRUE(runtime_->block_on(agent.shutdown()).has_value());
}

TEST_F(RunningStatusTest, ReportAfterShutdown) {
    Agent agent = start(AgentConfig(own_));
    apply(agent, [&](inner::State& state) {
        auto& desired = add_network(state.config, "https://example.com/net.toml").desired_state;
        desired.ip.applied = net("10.1.2.3/24");
        desired.access_rules.applied = allow_out("10.1.2.3/32", "10.1.2.4/32", key(0x44));
    });
    const std::string before = report(agent);
    EXPECT_NE(before.find("    IP: 10.1.2.3/24\n"), std::string::npos) << before;
    EXPECT_NE(before.find("\nNode Peers:\n  " + key(0x44).to_string() + ":\n"), std::string::npos);

    ASSERT_TRUE(runtime_->block_on(agent.shutdown()).has_value());
    const std::string after = report(agent);
    EXPECT_NE(after.find("  Agent Status: CONNECTED\n"), std::string::npos);
    EXPECT_NE(after.find("\nNode Peers:\n\nNetworks:\n  https://example.com/net.toml:\n"),
              std::string::npos)
        << after;
    EXPECT_NE(after.find("    IP: None\n    Access Rules:\n      None\n"), std::string::npos);
}

// Two nodes beside the agent: one as its super peer, one as a node peer; what the report shows
// comes from the HELLO and ACK exchange and the datagrams sent, every node keeping house every
// `housekeeping_interval`.
void RunningStatusTest::expect_report_of_measurements(
    std::chrono::milliseconds housekeeping_interval) {
    NodeEnvironment env({{"UDP_PORT", "0"},
                         {"MIN_POW_DIFFICULTY", "0"},
                         {"HOUSEKEEPING_INTERVAL", std::to_string(housekeeping_interval.count())}});
    auto bind = [&](const p2p::Identity& id) {
        auto opts = p2p::NodeOptsBuilder()
                        .id(id)
                        .udp_port(0)
                        .min_pow_difficulty(0)
                        .housekeeping_interval(housekeeping_interval)
                        .build();
        auto node = runtime_->block_on(
            p2p::Node::bind(asio::any_io_executor(runtime_->executor()), std::move(*opts)));
        EXPECT_TRUE(node.has_value() && node->has_value());
        return std::move(node.value().value());
    };
    p2p::NodeRef super = bind(test_identity());
    p2p::NodeRef peer = bind(test_identity());

    AgentConfig config(own_);
    config.dns = DnsConfig{true};
    auto super_url = p2p::SuperPeerUrl::parse(
        fmt::format("127.0.0.1:{}/{}", super->local_addr().port(), super->pk()));
    ASSERT_TRUE(super_url.has_value());
    config.super_peers = std::vector{*super_url};
    Agent agent = start(std::move(config));
    apply(agent, [&](inner::State& state) {
        auto& desired = add_network(state.config, "https://example.com/net.toml").desired_state;
        desired.ip.applied = net("10.1.2.3/24");
        desired.access_rules.applied = allow_out("10.1.2.3/32", "10.1.2.4/32", peer->pk());
    });
    auto to_peer = agent.node()->initiate(peer->pk());
    ASSERT_TRUE(to_peer.has_value());
    const std::vector<uint8_t> datagram{1, 2, 3};
    ASSERT_TRUE(to_peer->send_datagram(datagram).has_value());

    const std::string super_head = "\nSuper Peers:\n  " + super->pk().to_string() + ":\n";
    const std::string peer_head = "\nNode Peers:\n  " + peer->pk().to_string() + ":\n";
    std::string text;
    ASSERT_TRUE(eventually([&] {
        text = report(agent);
        return text.find("    Protocol Version 2 Supported: true\n") != std::string::npos &&
               text.find("\n    [Reachable: true]\nNode Peers:") != std::string::npos &&
               text.find("\n    [Reachable: true]\n\nNetworks:") != std::string::npos;
    })) << text;

    const std::string supers = section(text, "Super Peers:", "Node Peers:");
    const std::string super_addr = fmt::format("127.0.0.1:{}", super->local_addr().port());
    EXPECT_TRUE(supers.starts_with(
        "Super Peers:\n  " + super->pk().to_string() + ":\n    Address: " + super_addr +
        "\n    Resolved Addresses:\n      " + super_addr +
        "\n    TCP:\n      Port: " + std::to_string(super->local_addr().port()) +
        "\n      Connection: Not present\n    UDP:\n      Best Path: 127.0.0.1:"))
        << supers;
    EXPECT_NE(supers.find("          Latencies: "), std::string::npos) << supers;
    EXPECT_NE(supers.find(" ago\n"), std::string::npos) << supers;

    const std::string peers = section(text, "Node Peers:", "Networks:");
    EXPECT_TRUE(peers.starts_with("Node Peers:\n  " + peer->pk().to_string() +
                                  ":\n    PoW State: Ok\n    Protocol Version 2 Supported: true\n"
                                  "    Created At: "))
        << peers;
    EXPECT_EQ(peers.find("    APP TX: Never\n"), std::string::npos) << peers;
    EXPECT_NE(peers.find("    APP RX: Never\n"), std::string::npos) << peers;
    EXPECT_NE(peers.find("    Best Direct Path: 127.0.0.1:"), std::string::npos) << peers;
    EXPECT_NE(peers.find("      Latencies: "), std::string::npos) << peers;
    // The direct path's own lines: its ACK came, and recently enough.
    EXPECT_NE(peers.find(" ago\n        Latencies: "), std::string::npos) << peers;
    EXPECT_EQ(peers.find("        Last ACK Time: Never\n"), std::string::npos) << peers;
    EXPECT_NE(peers.find("        [Reachable: true]\n"), std::string::npos) << peers;
    EXPECT_NE(peers.find("    Relay Paths: None\n    TX Short ID: 00000000\n    RX Short ID: "),
              std::string::npos)
        << peers;
    EXPECT_TRUE(runtime_->block_on(agent.shutdown()).has_value());
}

TEST_F(RunningStatusTest, ReportShowsWhatTheNodeMeasured) {
    expect_report_of_measurements(20ms);
}

// A node peer's path is greeted when the peer is made, so its ACK and reachability show long
// before the next housekeeping pass.
TEST_F(RunningStatusTest, ReportShowsANodePeerPathAnsweredBeforeHousekeeping) {
    expect_report_of_measurements(std::chrono::hours(1));
}

}  // namespace
}  // namespace quorvel::agent
