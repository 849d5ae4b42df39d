#include "agent/metrics.h"

#include "agent/agent_test_util.h"
#include "controller/client.h"
#include "controller/raw_http_server.h"
#include "controller/test_controller.h"
#include "support/failing_allocation.h"
#include "util/log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <new>
#include <set>

namespace quorvel::agent {
namespace {

using namespace std::chrono_literals;
using quorvel::testing::RawHttpServer;
using quorvel::testing::RawRequest;
using quorvel::testing::RawResponse;
using quorvel::testing::run;

// Answers each command line from a table; a line not in the table cannot be started.
class FakeRunner : public CommandRunner {
  public:
    explicit FakeRunner(std::map<std::string, std::string> outputs)
        : outputs_(std::move(outputs)) {}

    std::optional<std::string> run(const std::string& program,
                                   const std::vector<std::string>& args) override {
        std::string line = program;
        for (const auto& arg : args) {
            line += " " + arg;
        }
        calls.push_back(line);
        auto it = outputs_.find(line);
        if (it == outputs_.end()) {
            return std::nullopt;
        }
        return it->second;
    }

    std::vector<std::string> calls;

  private:
    std::map<std::string, std::string> outputs_;
};

VersionInfo version(std::string dirty) {
    VersionInfo info;
    info.version = "1.2.3";
    info.git_commit = "abc1234";
    info.git_dirty = std::move(dirty);
    return info;
}

TEST(MetricsRequestTest, DescribesTheDeviceFromItsCommands) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> outputs;
        std::string os;
        std::optional<std::string> os_version;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {"iPad by machine name",
         {{"uname -m", "iPad13,4\n"}, {"sw_vers -productVersion", "18.1\n"}},
         "iPadOS",
         "18.1",
         {"uname -m", "sw_vers -productVersion"}},
        {"machine name in any case",
         {{"uname -m", "IpAD7"}},
         "iPadOS",
         std::nullopt,
         {"uname -m", "sw_vers -productVersion", "uname -r"}},
        {"iPad by model",
         {{"uname -m", "arm64"}, {"sysctl -n hw.model", "J517xiPaD"}, {"uname -r", "24.1.0\n"}},
         "iPadOS",
         "20.1",
         {"uname -m", "sysctl -n hw.model", "sw_vers -productVersion", "uname -r"}},
        {"iPhone",
         {{"uname -m", "iPhone14,2"}, {"sysctl -n hw.model", "D63AP"}},
         "iOS",
         std::nullopt,
         {"uname -m", "sysctl -n hw.model", "sw_vers -productVersion", "uname -r"}},
        {"nothing starts",
         {},
         "iOS",
         std::nullopt,
         {"uname -m", "sysctl -n hw.model", "sw_vers -productVersion", "uname -r"}},
        {"not UTF-8 is nothing",
         {{"uname -m", "iPad\xff"}, {"sysctl -n hw.model", "x"}},
         "iOS",
         std::nullopt,
         {"uname -m", "sysctl -n hw.model", "sw_vers -productVersion", "uname -r"}},
        {"blank product version",
         {{"sw_vers -productVersion", " \t\n"},
          {"uname -r",
           "\xc2\xa0"
           "23.6.0\xe2\x80\x83\n"}},
         "iOS",
         "19.6",
         {"uname -m", "sysctl -n hw.model", "sw_vers -productVersion", "uname -r"}},
        {"empty kernel release",
         {{"uname -r", "\n"}},
         "iOS",
         std::nullopt,
         {"uname -m", "sysctl -n hw.model", "sw_vers -productVersion", "uname -r"}},
    };
    for (const auto& c : cases) {
        FakeRunner runner(c.outputs);
        auto request = build_metrics_request(runner, version("false"), "ui", "logs");
        EXPECT_EQ(request.os, c.os) << c.name;
        EXPECT_EQ(request.os_version, c.os_version) << c.name;
        EXPECT_EQ(request.os_arch, std::string(build_arch())) << c.name;
        EXPECT_EQ(runner.calls, c.calls) << c.name;
        EXPECT_EQ(request.quorvel_ui_version, "ui");
        EXPECT_EQ(request.error_logs, "logs");
        EXPECT_FALSE(request.rust_version || request.ips || request.super_peers ||
                     request.networks);
    }
}

TEST(SystemCommandRunnerTest, CapturesStandardOutputWhateverTheExitStatus) {
    CommandRunner& runner = system_command_runner();
    EXPECT_EQ(runner.run("sh", {"-c", "echo out; echo err >&2; exit 3"}), "out\n");
    EXPECT_EQ(runner.run("sh", {"-c", "cat"}), "");  // no standard input
    EXPECT_EQ(runner.run("quorvel-no-such-program", {}), std::nullopt);
}

// The open descriptors of the process, and the children of the calling thread not yet waited
// for ("" when the kernel does not list them).
std::set<std::string> open_descriptors() {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        names.insert(entry.path().filename().string());
    }
    return names;
}
std::string unwaited_children() {
    std::ifstream in("/proc/thread-self/children");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each allocation of a run failing in turn: whether the run returns or throws, it leaves no
// descriptor open and no child unwaited. The directory listing is taken before the allocation
// is armed, so its own descriptor comes and goes outside the count.
TEST(SystemCommandRunnerTest, LeavesNoDescriptorNorChildWhenMemoryRunsOut) {
    if (!test::FailingAllocation::available()) {
        GTEST_SKIP() << "the sanitizer's allocator cannot be made to fail";
    }
    struct Case {
        const char* name;
        std::string program;
        std::vector<std::string> args;
    };
    const std::vector<Case> cases = {
        {"cannot be spawned", "quorvel-no-such-program", {"-x"}},
        {"prints one line", "sh", {"-c", "echo out"}},
        {"prints more than it keeps", "sh", {"-c", "head -c 200000 /dev/zero"}},
    };
    CommandRunner& runner = system_command_runner();
    for (const auto& c : cases) {
        bool refused = true;
        for (std::size_t fail_at = 1; refused && fail_at < 1000; ++fail_at) {
            const auto before = open_descriptors();
            {
                test::FailingAllocation failing(fail_at);
                try {
                    (void)runner.run(c.program, c.args);
                } catch (const std::bad_alloc&) {
                }
                refused = failing.refused();
            }
            EXPECT_EQ(open_descriptors(), before) << c.name << ", allocation " << fail_at;
            EXPECT_EQ(unwaited_children(), "") << c.name << ", allocation " << fail_at;
        }
        EXPECT_FALSE(refused) << c.name << ": still allocating after 1000";
    }
}

TEST(MetricsRequestTest, TurnsKernelReleasesIntoProductVersions) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"24.1.0", "20.1"},
        {"24.1", "24.1"},
        {"24.01.0", "20.1"},
        {"+24.1.0", "20.1"},
        {"4.1.0", "4.1.0"},
        {"5.0.0", "1.0"},
        {"103.2.0", "99.2"},
        {"104.2.0", "104.2.0"},
        {"24.x.0", "24.x.0"},
        {"24.1.0.7", "20.1"},
        {"24.-3.0", "20.-3"},
        {"24.+03.1", "20.3"},
        {"++24.1.0", "++24.1.0"},
        {"24..0", "24..0"},
        {"2147483648.1.0", "2147483648.1.0"},
        {"24.-2147483648.0", "20.-2147483648"},
        {"24.2147483648.0", "24.2147483648.0"},
    };
    for (const auto& [release, expected] : cases) {
        FakeRunner runner({{"uname -r", release}});
        EXPECT_EQ(build_metrics_request(runner, version("false"), {}, {}).os_version, expected)
            << release;
    }
}

TEST(MetricsRequestTest, StatesTheAgentVersionWithItsCommit) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"true", "1.2.3 (abc1234-dirty)"},
        {"false", "1.2.3 (abc1234)"},
        {"TRUE", "1.2.3 (abc1234)"},
        {"", "1.2.3 (abc1234)"},
    };
    for (const auto& [dirty, expected] : cases) {
        FakeRunner runner({});
        EXPECT_EQ(build_metrics_request(runner, version(dirty), {}, {}).quorvel_agent_version,
                  expected);
    }
}

TEST(OsTest, ParsesExactNamesThenRules) {
    const std::vector<std::pair<std::string, std::optional<Os>>> cases = {
        {"macOS", Os::MacOs},
        {"iPadOS", Os::IpadOs},
        {"tvOS", Os::TvOs},
        {"Red Hat Enterprise Linux", Os::Rhel},
        {"Arch Linux", Os::Arch},
        {"arch linux arm", Os::Arch},
        {"ArchLinux", Os::Arch},
        {"SLE", Os::Sles},
        {"SUSE Linux Enterprise Server 15", Os::Sles},
        {"openSUSE Leap", Os::OpenSuse},
        {"Linux Mint 21", Os::LinuxMint},
        {"Debian GNU/Linux 12", Os::Debian},
        {"Ubuntu Debian", Os::Ubuntu},
        {"Raspberry Pi OS", Os::Raspbian},
        {"raspios lite", Os::Raspbian},
        {"elementary OS 7", Os::ElementaryOs},
        {"RHEL", Os::Rhel},
        {"rhel 9", Os::Rhel},
        {"peppermint", Os::LinuxMint},
        {"Some LINUX", Os::Linux},
        {"macos", std::nullopt},
        {"IOS", std::nullopt},
        {"ipados", std::nullopt},
        {"windows", std::nullopt},
        {"", std::nullopt},
        {"suse", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        auto parsed = parse_os(text);
        if (expected) {
            ASSERT_TRUE(parsed.has_value()) << text;
            EXPECT_EQ(*parsed, *expected) << text;
        } else {
            EXPECT_FALSE(parsed.has_value()) << text;
        }
    }
    EXPECT_EQ(fmt::format("{} {} {}", Os::LinuxMint, Os::ElementaryOs, Os::OpenSuse),
              "Linux Mint elementary OS openSUSE");
}

network::Network& add_with_ip(AgentConfig& config, const std::string& url, const char* ip) {
    auto& network = testing::add_network(config, url);
    network.desired_state.ip.applied = testing::net(ip);
    return network;
}

// Whether `first` comes before `second` in the map's iteration order.
bool before(const NetworkMap& map, const Url& first, const Url& second) {
    for (const auto& [url, network] : map) {
        if (url == first) {
            return true;
        }
        if (url == second) {
            return false;
        }
    }
    return false;
}

TEST(OverlappingSubnetsTest, FindsEveryPairThatSharesAnAddress) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> networks;
        std::set<std::pair<std::string, std::string>> overlapping;  // unordered pairs
    };
    const std::vector<Case> cases = {
        {"nested",
         {{"file:///a", "10.1.2.3/16"}, {"file:///b", "10.1.5.9/24"}},
         {{"file:///a", "file:///b"}}},
        {"adjacent", {{"file:///a", "10.1.0.1/24"}, {"file:///b", "10.1.1.1/24"}}, {}},
        {"same",
         {{"file:///a", "10.1.0.1/24"}, {"file:///b", "10.1.0.2/24"}},
         {{"file:///a", "file:///b"}}},
        {"three-way",
         {{"file:///a", "10.0.0.1/8"}, {"file:///b", "10.2.0.1/16"}, {"file:///c", "10.2.3.1/24"}},
         {{"file:///a", "file:///b"}, {"file:///a", "file:///c"}, {"file:///b", "file:///c"}}},
        {"disjoint", {{"file:///a", "10.0.0.1/24"}, {"file:///b", "192.168.0.1/16"}}, {}},
        {"whole space",
         {{"file:///a", "0.0.0.0/0"}, {"file:///b", "255.255.255.255/32"}},
         {{"file:///a", "file:///b"}}},
    };
    for (const auto& c : cases) {
        AgentConfig config(testing::test_identity());
        for (const auto& [url, ip] : c.networks) {
            add_with_ip(config, url, ip);
        }
        auto overlaps = find_overlapping_subnets(config.network);
        std::set<std::pair<std::string, std::string>> unordered;
        for (const auto& o : overlaps) {
            EXPECT_TRUE(before(config.network, o.first_url, o.second_url)) << c.name;
            EXPECT_EQ(o.first_net, *config.network.at(o.first_url).desired_state.ip.applied);
            EXPECT_EQ(o.second_net, *config.network.at(o.second_url).desired_state.ip.applied);
            unordered.insert(std::minmax(o.first_url.raw_text(), o.second_url.raw_text()));
        }
        EXPECT_EQ(unordered, c.overlapping) << c.name;
        EXPECT_EQ(overlaps.size(), c.overlapping.size()) << c.name;
    }
}

TEST(OverlappingSubnetsTest, LeavesOutDisabledNetworksAndThoseWithoutAnAddress) {
    AgentConfig config(testing::test_identity());
    add_with_ip(config, "file:///a", "10.0.0.1/24");
    add_with_ip(config, "file:///off", "10.0.0.2/24").disabled = true;
    auto& bare = testing::add_network(config, "file:///bare");
    bare.current_state.ip.applied = testing::net("10.0.0.3/24");
    EXPECT_TRUE(find_overlapping_subnets(config.network).empty());
}

std::shared_ptr<p2p::SuperPeer> super_peer(const p2p::SuperPeerUrl& url, bool reachable,
                                           p2p::Instant now) {
    auto peer = std::make_shared<p2p::SuperPeer>(url, std::nullopt, std::nullopt,
                                                 std::set<p2p::SocketAddr>{}, 5000);
    if (reachable) {
        p2p::SocketAddr local(boost::asio::ip::make_address("127.0.0.1"), 1);
        p2p::SocketAddr remote(boost::asio::ip::make_address("127.0.0.1"), 2);
        peer->record_hello(local, remote, now - 20ms);
        peer->record_ack(local, remote, now - 20ms, now - 10ms);
    }
    return peer;
}

p2p::SuperPeerUrl super_peer_url(uint16_t port) {
    auto pk = p2p::crypto::derive_public_key(p2p::SecKey(p2p::SecKey::Bytes{uint8_t(port)}));
    return *p2p::SuperPeerUrl::parse("127.0.0.1:" + std::to_string(port) + "/" + pk.to_string());
}

TEST(MetricsErrorLinesTest, NamesBadNetworksConflictsAndUnreachableSuperPeers) {
    AgentConfig config(testing::test_identity());
    testing::add_network(config, "controller://pending").health = network::NetworkHealth::pending();
    testing::add_network(config, "controller://retrieve").health =
        network::NetworkHealth::retrieve_config_error("boom\nsecond line");
    testing::add_network(config, "controller://member").health =
        network::NetworkHealth::not_a_member_error();
    testing::add_network(config, "controller://invalid").health =
        network::NetworkHealth::invalid_config_error("bad");
    testing::add_network(config, "controller://fine").health = network::NetworkHealth::ok();
    testing::add_network(config, "controller://off").health = network::NetworkHealth::disabled();
    testing::add_network(config, "controller://new").health =
        network::NetworkHealth::initializing();
    testing::add_network(config, "https://user:pw@h.example/n.toml").health =
        network::NetworkHealth::retrieve_config_error("x");
    testing::add_network(config, "file:///n.toml").health =
        network::NetworkHealth::retrieve_config_error("x");
    add_with_ip(config, "https://user:pw@s.example/a", "10.9.0.1/24");
    add_with_ip(config, "https://s.example/b", "10.9.0.2/24");
    testing::add_network(config, "controller://u:p@masked").health =
        network::NetworkHealth::pending();

    const auto now = p2p::Clock::now();
    const auto down1 = super_peer_url(27501);
    const auto down2 = super_peer_url(27502);
    const auto up = super_peer_url(27503);
    const auto unknown = super_peer_url(27504);
    config.super_peers = std::vector<p2p::SuperPeerUrl>{down1, down2, up};
    SuperPeerList peers = {{down1.pk(), super_peer(down1, false, now)},
                           {up.pk(), super_peer(up, true, now)},
                           {unknown.pk(), super_peer(unknown, false, now)},
                           {down2.pk(), super_peer(down2, false, now)}};

    auto lines = metrics_error_lines(config, peers, now);
    // Network lines come in the map's order; compare them as a set.
    std::multiset<std::string> network_lines(lines.begin(), lines.begin() + 5);
    EXPECT_EQ(network_lines,
              (std::multiset<std::string>{
                  "Network controller://pending: Cannot apply desired configuration",
                  "Network controller://retrieve: RetrieveConfigError - boom\nsecond line",
                  "Network controller://member: Cannot join network - not a member",
                  "Network controller://invalid: InvalidConfigError - bad",
                  "Network controller://****:****@masked: Cannot apply desired configuration",
              }));
    ASSERT_EQ(lines.size(), 8u);
    const bool a_first = before(config.network, testing::url("https://user:pw@s.example/a"),
                                testing::url("https://s.example/b"));
    EXPECT_EQ(lines[5], a_first ? "Subnet conflict: Network https://****:****@s.example/a "
                                  "(10.9.0.1/24) overlaps with Network https://s.example/b "
                                  "(10.9.0.2/24)"
                                : "Subnet conflict: Network https://s.example/b (10.9.0.2/24) "
                                  "overlaps with Network https://****:****@s.example/a "
                                  "(10.9.0.1/24)");
    EXPECT_EQ(lines[6], "Super Peer " + down1.to_string() + ": Not reachable");
    EXPECT_EQ(lines[7], "Super Peer " + down2.to_string() + ": Not reachable");
}

TEST(SendMetricsTest, UploadsTheReportAndOnlyWarnsWhenTheUploadFails) {
    struct Case {
        const char* name;
        int status;
        std::string secret;
        std::optional<std::string> warning;
        size_t connections;
    };
    const std::string secret = quorvel::testing::make_shared_secret();
    const std::vector<Case> cases = {
        {"accepted", 204, secret, std::nullopt, 1},
        {"unauthorised", 401, secret,
         "Metrics upload failed: Controller response error 401 Unauthorized: no", 1},
        {"redirected", 300, secret,
         "Metrics upload failed: Controller response error 300 Multiple Choices: no", 1},
        // A redirect is not followed: as a GET it would upload nothing and end in a 200.
        {"moved", 301, secret,
         "Metrics upload failed: Controller response error 301 Moved Permanently: no", 1},
        {"found", 302, secret, "Metrics upload failed: Controller response error 302 Found: no", 1},
        {"see other", 303, secret,
         "Metrics upload failed: Controller response error 303 See Other: no", 1},
        {"temporary", 307, secret,
         "Metrics upload failed: Controller response error 307 Temporary Redirect: no", 1},
        {"permanent", 308, secret,
         "Metrics upload failed: Controller response error 308 Permanent Redirect: no", 1},
        {"secret that does not decode", 204, "not base64!",
         "Metrics upload failed: Failed to build HTTP request: Shared secret is not valid "
         "unpadded URL-safe base64",
         0},
    };
    FakeRunner runner({{"uname -m", "iPad8,1"}, {"sw_vers -productVersion", "17.0"}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawHttpServer server([&](const RawRequest& request) {
            if (request.target == "/api/elsewhere") {
                return RawResponse{.status = 200};
            }
            return RawResponse{.status = c.status,
                               .headers = {{"Location", "/api/elsewhere"}},
                               .body = c.status == 204 ? "" : "no"};
        });
        AgentConfig config(testing::test_identity());
        config.controller = ControllerConfig{};
        config.controller->url = server.url("/api");
        config.super_peers = std::vector<p2p::SuperPeerUrl>{};
        log::ScopedCapture capture;
        MetricsContext context{
            config.identity.pk(), {}, &runner, controller::controller_http_options()};
        auto sent = run(send_metrics(context, config, c.secret, std::nullopt));
        EXPECT_TRUE(sent.has_value());
        EXPECT_EQ(server.connections(), c.connections);
        if (c.warning) {
            EXPECT_TRUE(capture->contains(log::Level::Warn, *c.warning));
            EXPECT_FALSE(capture->contains(log::Level::Trace, "Metrics uploaded successfully"));
        } else {
            EXPECT_TRUE(capture->contains(log::Level::Trace, "Metrics uploaded successfully"));
            EXPECT_TRUE(capture->contains_substring(
                log::Level::Trace,
                "Sending metrics to controller: UpdateNodeMetricsRequest { os: Some(\"iPadOS\")"));
        }
        if (c.connections == 0) {
            continue;
        }
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].target, "/api/nodes/me/metrics");
        EXPECT_EQ(requests[0].value("quorvel-pk"), config.identity.pk().to_string());
        EXPECT_TRUE(quorvel::testing::hmac_verifies(requests[0].value("Authorization"), secret,
                                                    requests[0].body));
        const std::string arch(build_arch());
        EXPECT_EQ(requests[0].body,
                  "{\"os\":\"iPadOS\",\"os_version\":\"17.0\",\"os_arch\":\"" + arch +
                      "\",\"rust_version\":null,\"ips\":null,\"quorvel_agent_version\":\"" +
                      *build_metrics_request(runner, VersionInfo(), {}, {}).quorvel_agent_version +
                      "\",\"quorvel_ui_version\":null,\"super_peers\":null,\"networks\":null,"
                      "\"error_logs\":\"\"}");
    }
}

TEST(SendMetricsTest, AnUnreachableControllerGivesOneWarningAndSuccess) {
    uint16_t port;
    {
        RawHttpServer closed([](const RawRequest&) { return RawResponse{}; });
        port = closed.port();
    }
    AgentConfig config(testing::test_identity());
    config.controller = ControllerConfig{};
    config.controller->url = "http://127.0.0.1:" + std::to_string(port);
    FakeRunner runner({});
    log::ScopedCapture capture;
    auto sent = run(send_metrics(
        MetricsContext{config.identity.pk(), {}, &runner, controller::controller_http_options()},
        config, quorvel::testing::make_shared_secret(), "ui"));
    EXPECT_TRUE(sent.has_value());
    size_t warnings = 0;
    for (const auto& event : capture->events()) {
        if (event.level == log::Level::Warn) {
            ++warnings;
            EXPECT_TRUE(event.message.starts_with(
                "Metrics upload failed: HTTP request failed: HTTP request failed: "))
                << event.message;
        }
    }
    EXPECT_EQ(warnings, 1u);
}

}  // namespace
}  // namespace quorvel::agent
