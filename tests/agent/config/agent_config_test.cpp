#include "agent/config/agent_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "ffi/ffi_common.h"
#include "p2p/env.h"
#include "util/debug_text.h"
#include "util/log.h"
#include "util/malformed_urls.h"
#include "util/secrets.h"
#include "util/small_stack.h"
#include "util/temp_dir.h"

namespace quorvel::agent {
namespace {

using quorvel::testing::TempDir;

const char* const kSk = "0101010101010101010101010101010101010101010101010101010101010101";

p2p::Identity test_identity(int32_t pow = 977) {
    return p2p::Identity(p2p::SecKey::parse(kSk).value(), p2p::Pow(pow));
}

Url url(const char* text) {
    return Url::parse(text).value();
}

void add_network(AgentConfig& config, const char* text, bool disabled = false,
                 std::optional<std::string> name = {}) {
    network::Network net(url(text), disabled, std::move(name));
    config.network.emplace(net.config_url, std::move(net));
}

// Sets (or, with nullptr, removes) an environment variable for the lifetime of the guard.
class EnvGuard {
  public:
    EnvGuard(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            previous_ = old;
        }
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~EnvGuard() {
        if (previous_) {
            ::setenv(name_.c_str(), previous_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }

  private:
    std::string name_;
    std::optional<std::string> previous_;
};

Result<AgentConfig, TomlError> read(const std::string& text) {
    auto root = parse_toml(text);
    if (!root) {
        return unexpected(root.error());
    }
    return AgentConfig::deserialize(*root);
}

std::string identity_block() {
    return std::string("[identity]\nsk = \"") + kSk + "\"\npow = 977\n";
}

AgentConfig worked_example() {
    AgentConfig config(test_identity());
    config.mtu = 1400;
    config.auto_connect = true;
    add_network(config, "file:///var/mobile/lab.toml", true);
    add_network(config, "controller://3f2a9c10-5b7e-4d21-8c4f-0a6b2d9e7f13", false, "Office");
    config.dns = DnsConfig{false};
    config.controller = ControllerConfig{};
    config.controller->shared_secret = "c2VjcmV0";
    return config;
}

const std::string kWorkedExampleText = std::string(
                                           "mtu = 1400\n"
                                           "auto_connect = true\n"
                                           "\n") +
                                       identity_block() +
                                       "\n"
                                       "[[network]]\n"
                                       "config_url = "
                                       "\"controller://3f2a9c10-5b7e-4d21-8c4f-0a6b2d9e7f13\"\n"
                                       "disabled = false\n"
                                       "name = \"Office\"\n"
                                       "\n"
                                       "[[network]]\n"
                                       "config_url = \"file:///var/mobile/lab.toml\"\n"
                                       "disabled = true\n"
                                       "\n"
                                       "[dns]\n"
                                       "disabled = false\n"
                                       "\n"
                                       "[controller]\n"
                                       "shared_secret = \"c2VjcmV0\"\n";

TEST(AgentConfigFormatTest, WorkedExampleWritesInTheFixedLayoutAndReadsBack) {
    const AgentConfig config = worked_example();
    auto text = config.to_toml();
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, kWorkedExampleText);

    auto back = read(*text);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(*back, config);
    EXPECT_EQ(back->identity.pk(), config.identity.pk());
    EXPECT_EQ(back->controller->status, ControllerConnectionStatus::initializing());
    auto again = back->to_toml();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, kWorkedExampleText);
}

TEST(AgentConfigFormatTest, OnlyAnIdentity) {
    auto config = read(identity_block());
    ASSERT_TRUE(config.has_value()) << config.error().to_string();
    EXPECT_TRUE(config->network.empty());
    EXPECT_EQ(config->mtu, std::nullopt);
    EXPECT_EQ(config->super_peers, std::nullopt);
    EXPECT_EQ(config->update_check, std::nullopt);
    EXPECT_EQ(config->auto_connect, std::nullopt);
    EXPECT_EQ(config->dns, std::nullopt);
    EXPECT_EQ(config->controller, std::nullopt);
    EXPECT_EQ(config->to_toml().value(), identity_block());
    EXPECT_EQ(*config, AgentConfig(test_identity()));
}

TEST(AgentConfigFormatTest, NetworksAreWrittenInUrlOrder) {
    AgentConfig config(test_identity());
    for (const char* u : {"https://b.example/n", "http://b.example/n", "file:///z",
                          "https://a.example/n", "controller://b", "controller://a", "file:///a"}) {
        add_network(config, u);
    }
    auto text = config.to_toml().value();
    std::vector<std::string> order;
    for (size_t pos = text.find("config_url = \""); pos != std::string::npos;
         pos = text.find("config_url = \"", pos + 1)) {
        size_t start = pos + 14;
        order.push_back(text.substr(start, text.find('"', start) - start));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"controller://a", "controller://b", "file:///a",
                                               "file:///z", "http://b.example/n",
                                               "https://a.example/n", "https://b.example/n"}));
}

TEST(AgentConfigFormatTest, PresentEmptyValuesAreKeptApartFromAbsentOnes) {
    auto config =
        read("super_peers = []\nnetwork = []\n" + identity_block() + "[dns]\n[controller]\n");
    ASSERT_TRUE(config.has_value()) << config.error().to_string();
    ASSERT_TRUE(config->super_peers.has_value());
    EXPECT_TRUE(config->super_peers->empty());
    EXPECT_TRUE(config->super_peers_or_default().empty());
    EXPECT_TRUE(config->network.empty());
    ASSERT_TRUE(config->dns.has_value());
    EXPECT_EQ(config->dns->disabled, std::nullopt);
    ASSERT_TRUE(config->controller.has_value());
    EXPECT_EQ(*config->controller, ControllerConfig{});
    EXPECT_EQ(config->to_toml().value(),
              "super_peers = []\n\n" + identity_block() + "\n[dns]\n\n[controller]\n");

    auto absent = read(identity_block());
    ASSERT_TRUE(absent.has_value());
    EXPECT_EQ(absent->super_peers_or_default(), p2p::SUPER_PEERS_DEFAULT());
}

TEST(AgentConfigFormatTest, NetworkDefaultsAndNames) {
    auto config = read(identity_block() +
                       "[[network]]\nconfig_url = \"HTTPS://Example.COM:443\"\n"
                       "[[network]]\nconfig_url = \"file:///n\"\nname = \"\"\n");
    ASSERT_TRUE(config.has_value()) << config.error().to_string();
    ASSERT_EQ(config->network.size(), 2u);
    const auto& https = config->network.at(url("https://example.com/"));
    EXPECT_EQ(https.config_url.raw_text(), "https://example.com/");
    EXPECT_FALSE(https.disabled);
    EXPECT_EQ(https.name, std::nullopt);
    EXPECT_EQ(https.health, network::NetworkHealth::initializing());
    EXPECT_EQ(config->network.at(url("file:///n")).name, "");
    EXPECT_EQ(config->to_toml().value(), identity_block() +
                                             "\n[[network]]\nconfig_url = \"file:///n\"\n"
                                             "disabled = false\nname = \"\"\n"
                                             "\n[[network]]\nconfig_url = "
                                             "\"https://example.com/\"\ndisabled = false\n");
}

TEST(AgentConfigFormatTest, SuperPeersKeepTheirOrder) {
    const auto& defaults = p2p::SUPER_PEERS_DEFAULT();
    ASSERT_FALSE(defaults.empty());
    std::string list;
    for (auto it = defaults.rbegin(); it != defaults.rend(); ++it) {
        list += "\"" + it->to_string() + "\", ";
    }
    auto config = read("super_peers = [" + list + "]\n" + identity_block());
    ASSERT_TRUE(config.has_value()) << config.error().to_string();
    std::vector<p2p::SuperPeerUrl> reversed(defaults.rbegin(), defaults.rend());
    EXPECT_EQ(config->super_peers, reversed);
    EXPECT_EQ(config->super_peers_or_default(), reversed);
    auto back = read(config->to_toml().value());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->super_peers, reversed);
}

TEST(AgentConfigFormatTest, UnknownKeysAreIgnoredAndDroppedOnSave) {
    auto config = read("colour = \"blue\"\n[identity]\nsk = \"" + std::string(kSk) +
                       "\"\npow = 977\npk = \"whatever\"\n[[network]]\nconfig_url = "
                       "\"file:///n\"\nextra = 1\n[dns]\nport = 53\n[controller]\nx = [1]\n"
                       "[other]\ny = 2\n");
    ASSERT_TRUE(config.has_value()) << config.error().to_string();
    EXPECT_EQ(config->to_toml().value(),
              identity_block() +
                  "\n[[network]]\nconfig_url = \"file:///n\"\ndisabled = false\n\n[dns]\n\n"
                  "[controller]\n");
}

TEST(AgentConfigFormatTest, MtuBounds) {
    struct Case {
        const char* value;
        std::optional<uint16_t> mtu;
        const char* message;
    };
    const Case cases[] = {
        {"0", 0, nullptr},
        {"65535", 65535, nullptr},
        {"1400", 1400, nullptr},
        {"65536", std::nullopt, "invalid value: integer `65536`, expected u16"},
        {"-1", std::nullopt, "invalid value: integer `-1`, expected u16"},
        {"\"1400\"", std::nullopt, "invalid type: string \"1400\", expected u16"},
        {"1.5", std::nullopt, "invalid type: floating point `1.5`, expected u16"},
    };
    for (const auto& c : cases) {
        auto config = read(std::string("mtu = ") + c.value + "\n" + identity_block());
        if (c.message == nullptr) {
            ASSERT_TRUE(config.has_value()) << c.value << ": " << config.error().to_string();
            EXPECT_EQ(config->mtu, c.mtu);
            EXPECT_EQ(read(config->to_toml().value())->mtu, c.mtu);
        } else {
            ASSERT_FALSE(config.has_value()) << c.value;
            EXPECT_EQ(config.error().message(), c.message);
        }
    }
}

TEST(AgentConfigFormatTest, ReadingErrors) {
    const std::string sk = std::string("sk = \"") + kSk + "\"\n";
    const std::string bad_sk_message = p2p::SecKey::parse("xyz").error().to_string();
    const std::string bad_peer_message = p2p::SuperPeerUrl::parse("nonsense").error().to_string();
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {"", "missing field `identity`"},
        {"mtu = 1\n", "missing field `identity`"},
        {"[identity]\npow = 1\n", "missing field `sk`"},
        {"[identity]\n" + sk, "missing field `pow`"},
        {"[identity]\n", "missing field `sk`"},
        {"identity = 5\n", "invalid type: integer `5`, expected struct IdentityHelper"},
        {"[identity]\nsk = 5\npow = 1\n", "invalid type: integer `5`, expected a string"},
        {"[identity]\nsk = \"xyz\"\npow = 1\n", bad_sk_message},
        {"[identity]\n" + sk + "pow = 2147483648\n",
         "invalid value: integer `2147483648`, expected i32"},
        {"[identity]\n" + sk + "pow = \"1\"\n", "invalid type: string \"1\", expected i32"},
        {identity_block() + "[network]\nconfig_url = \"file:///a\"\n",
         "invalid type: map, expected a sequence"},
        {"network = [1]\n" + identity_block(),
         "invalid type: integer `1`, expected struct Network"},
        {identity_block() + "[[network]]\nname = \"x\"\n", "missing field `config_url`"},
        {identity_block() + "[[network]]\nconfig_url = \"not a url\"\n",
         "relative URL without a base: \"not a url\""},
        {identity_block() + "[[network]]\nconfig_url = \"http://\"\n", "empty host: \"http://\""},
        {identity_block() + "[[network]]\nconfig_url = 7\n",
         "invalid type: integer `7`, expected a string"},
        {identity_block() + "[[network]]\nconfig_url = \"file:///a\"\ndisabled = \"no\"\n",
         "invalid type: string \"no\", expected a boolean"},
        {identity_block() +
             "[[network]]\nconfig_url = \"CONTROLLER://x\"\n[[network]]\nconfig_url = "
             "\"controller://x\"\n",
         "duplicate network URL: controller://x"},
        {identity_block() + "[[network]]\nconfig_url = \"HTTP://Host/\"\n[[network]]\nconfig_url = "
                            "\"http://host:80\"\n",
         "duplicate network URL: http://host/"},
        // Every network is read before the duplicates are looked for.
        {identity_block() + "[[network]]\nconfig_url = \"file:///a\"\n[[network]]\nconfig_url = "
                            "\"file:///a\"\n[[network]]\nconfig_url = 7\n",
         "invalid type: integer `7`, expected a string"},
        {"super_peers = \"x\"\n" + identity_block(),
         "invalid type: string \"x\", expected a sequence"},
        {"super_peers = [1]\n" + identity_block(), "invalid type: integer `1`, expected a string"},
        {"super_peers = [\"nonsense\"]\n" + identity_block(), bad_peer_message},
        {"update_check = \"yes\"\n" + identity_block(),
         "invalid type: string \"yes\", expected a boolean"},
        {"auto_connect = 1\n" + identity_block(), "invalid type: integer `1`, expected a boolean"},
        {"dns = 1\n" + identity_block(), "invalid type: integer `1`, expected struct DnsConfig"},
        {identity_block() + "[dns]\ndisabled = \"true\"\n",
         "invalid type: string \"true\", expected a boolean"},
        {"controller = \"x\"\n" + identity_block(),
         "invalid type: string \"x\", expected struct ControllerConfig"},
        {identity_block() + "[controller]\nurl = 5\n",
         "invalid type: integer `5`, expected a string"},
        {identity_block() + "[controller]\nshared_secret = true\n",
         "invalid type: boolean `true`, expected a string"},
    };
    for (const auto& c : cases) {
        auto config = read(c.text);
        ASSERT_FALSE(config.has_value()) << c.text;
        EXPECT_EQ(config.error().message(), c.message) << c.text;
    }
    // Syntax errors and repeated keys come from the TOML parser.
    EXPECT_FALSE(read("mtu = = 1\n" + identity_block()).has_value());
    EXPECT_FALSE(read("mtu = 1\nmtu = 2\n" + identity_block()).has_value());
}

// The file keeps a network URL exactly, credentials included: stored files rely on it.
TEST(AgentConfigFormatTest, CredentialsInNetworkUrlsAreWrittenAsTheyAre) {
    AgentConfig config(test_identity());
    add_network(config, "https://user:s3cr3t@example.com/net.toml");
    add_network(config, "controller://token@abc");
    const std::string text = config.to_toml().value();
    EXPECT_EQ(text, identity_block() +
                        "\n[[network]]\nconfig_url = \"controller://token@abc\"\ndisabled = false\n"
                        "\n[[network]]\nconfig_url = \"https://user:s3cr3t@example.com/net.toml\"\n"
                        "disabled = false\n");
    auto back = read(text);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(*back, config);
}

TEST(AgentConfigTest, ControllerStatusAndAccessors) {
    AgentConfig config(test_identity());
    EXPECT_EQ(config.controller_url(), kDefaultControllerUrl);
    EXPECT_EQ(config.shared_secret(), std::nullopt);
    EXPECT_TRUE(config.controller_url().starts_with("https://"));
    EXPECT_TRUE(config.controller_url().ends_with("/api"));

    config.set_controller_status(ControllerConnectionStatus::err("Controller not reachable"));
    ASSERT_TRUE(config.controller.has_value());
    EXPECT_EQ(config.controller->url, std::nullopt);
    EXPECT_EQ(config.controller->auth_url, std::nullopt);
    EXPECT_EQ(config.controller->auth_client_id, std::nullopt);
    EXPECT_EQ(config.controller->display_login_email, std::nullopt);
    EXPECT_EQ(config.controller->shared_secret, std::nullopt);
    EXPECT_EQ(config.controller->status.to_string(), "Err: Controller not reachable");
    EXPECT_EQ(fmt::format("{}", config.controller->status), "Err: Controller not reachable");

    config.controller->shared_secret = "s";
    config.controller->url = "";
    config.set_controller_status(ControllerConnectionStatus::ok());
    EXPECT_EQ(config.controller->status.to_string(), "Ok");
    EXPECT_EQ(config.shared_secret(), "s");
    EXPECT_EQ(config.controller_url(), "");

    EXPECT_EQ(ControllerConnectionStatus::initializing().to_string(), "Initializing");
    EXPECT_EQ(ControllerConnectionStatus::logged_out().to_string(), "LoggedOut");
    EXPECT_EQ(ControllerConnectionStatus::err("").to_string(), "Err: ");

    ControllerConfig defaults;
    EXPECT_EQ(defaults.url_or_default(), kDefaultControllerUrl);
    EXPECT_TRUE(defaults.auth_url_or_default().ends_with("/application/o/quorvel-agent/"));
    EXPECT_TRUE(defaults.auth_url_or_default().starts_with("https://"));
    EXPECT_EQ(defaults.auth_client_id_or_default(), "Rk4Tw8Yq2Mz6Np0Xs5Lv9Hb3Jd7Fc1Gq6Wt2Za8E");
    defaults.auth_client_id = "";
    defaults.auth_url = "https://login.example/";
    EXPECT_EQ(defaults.auth_client_id_or_default(), "");
    EXPECT_EQ(defaults.auth_url_or_default(), "https://login.example/");
}

TEST(AgentConfigTest, DefaultMtuFollowsTheArmMessagesOption) {
    struct Case {
        const char* value;
        uint16_t mtu;
    };
    const Case cases[] = {{nullptr, 1280}, {"true", 1280}, {"false", 1328},
                          {"False", 1280}, {"0", 1280},    {"", 1280}};
    for (const auto& c : cases) {
        EnvGuard env("QUORVEL_ARM_MESSAGES", c.value);
        EXPECT_EQ(AgentConfig::default_mtu(), c.mtu) << (c.value ? c.value : "(unset)");
    }
}

TEST(AgentConfigTest, CopiesAreDeep) {
    AgentConfig config = worked_example();
    AgentConfig copy = config;
    copy.network.begin()->second.health = network::NetworkHealth::ok();
    copy.controller->shared_secret = "other";
    EXPECT_NE(copy, config);
    EXPECT_EQ(config.controller->shared_secret, "c2VjcmV0");
    for (const auto& [key, net] : config.network) {
        EXPECT_EQ(net.health, network::NetworkHealth::initializing());
    }
}

// ---- Files ----

class AgentConfigFileTest : public ::testing::Test {
  protected:
    // Keeps generation fast; the default difficulty has its own test.
    EnvGuard difficulty_{"QUORVEL_MIN_POW_DIFFICULTY", "4"};
    TempDir dir_;
    log::ScopedCapture capture_;

    // Writes `text` as the configuration file and checks that it fails to load with `error`,
    // through `load` and through the C interface, whose warning names the same error; that
    // neither the error nor any line logged meanwhile `leaks`; and that the file stays as it was.
    template <class Load, class Leaks>
    void expect_load_error(const std::string& text, const std::string& error, Load load,
                           Leaks leaks, const std::string& what) {
        const std::string path = dir_.file("agent.toml");
        quorvel::testing::write_file(path, text, 0600);
        capture_.sink().clear();
        auto loaded = load(path);
        ASSERT_FALSE(loaded.has_value()) << what;
        EXPECT_EQ(loaded.error().to_string(), error) << what;
        EXPECT_FALSE(leaks(loaded.error().to_string())) << what;

        AgentConfigPtr* handle = nullptr;
        EXPECT_EQ(quorvel_agent_config_load_or_generate(path.c_str(), &handle),
                  QUORVEL_AGENT_ERR_TOML)
            << what;
        EXPECT_EQ(handle, nullptr);
        EXPECT_TRUE(capture_->contains(log::Level::Warn, "Error loading config: " + error)) << what;
        const auto events = capture_->events();
        EXPECT_FALSE(events.empty());
        for (const auto& event : events) {
            const std::string line = log::format_event(event);
            EXPECT_FALSE(leaks(line)) << what << ": " << line;
        }
        // Nothing rewrote the file the person has to correct.
        EXPECT_EQ(quorvel::testing::read_file(path), text) << what;
    }
};

TEST_F(AgentConfigFileTest, LoadOrGenerateCreatesAnOwnerOnlyFileThatLoadsBack) {
    const std::string path = dir_.file("agent.toml");
    auto generated = AgentConfig::load_or_generate(path);
    ASSERT_TRUE(generated.has_value()) << generated.error().to_string();
    EXPECT_GE(generated->identity.difficulty(), 4u);
    EXPECT_EQ(quorvel::testing::file_mode(path), 0600u);
    EXPECT_EQ(dir_.entries(), std::set<std::string>{"agent.toml"});

    auto loaded = AgentConfig::load(path);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
    EXPECT_EQ(*loaded, *generated);
    EXPECT_EQ(*loaded, AgentConfig(generated->identity));

    using log::Level;
    EXPECT_TRUE(
        capture_->contains(Level::Trace, "Loading or generating agent config from " + path));
    EXPECT_TRUE(capture_->contains(Level::Trace, "Using min PoW difficulty: 4"));
    const std::string info = "Config file '" + path +
                             "' does not exist, generating new one (this might take some time due "
                             "to the PoW)";
    EXPECT_TRUE(capture_->contains(Level::Info, info));
    EXPECT_TRUE(capture_->contains(Level::Trace, "Generated new identity with public key: " +
                                                     generated->identity.pk().to_string()));
    EXPECT_TRUE(capture_->contains(Level::Trace, "Config loaded successfully"));

    capture_.sink().clear();
    auto second = AgentConfig::load_or_generate(path);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, *generated);
    EXPECT_FALSE(capture_->contains(Level::Info, info));
    EXPECT_TRUE(capture_->contains(Level::Trace, "Successfully parsed config file"));
}

TEST_F(AgentConfigFileTest, DifficultyDefaultsTo24) {
    const char* values[] = {nullptr, "abc", "256", "-1", " 4"};
    for (const char* value : values) {
        EnvGuard env("QUORVEL_MIN_POW_DIFFICULTY", value);
        capture_.sink().clear();
        CancellationToken token;
        token.cancel();
        auto result = AgentConfig::load_or_generate(dir_.file("agent.toml"), token);
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().is<Error::Identity>());
        EXPECT_TRUE(result.error().to_string().starts_with("Identity error: "));
        EXPECT_TRUE(capture_->contains(log::Level::Trace, "Using min PoW difficulty: 24"))
            << (value ? value : "(unset)");
        EXPECT_TRUE(dir_.entries().empty());
    }
}

TEST_F(AgentConfigFileTest, ExistingFilesThatDoNotLoadAreLeftAlone) {
    const std::string empty = dir_.file("empty.toml");
    quorvel::testing::write_file(empty, "", 0644);
    auto from_empty = AgentConfig::load_or_generate(empty);
    ASSERT_FALSE(from_empty.has_value());
    EXPECT_TRUE(from_empty.error().is<Error::Toml>());
    EXPECT_TRUE(from_empty.error().to_string().starts_with("TOML error: missing field `identity`"))
        << from_empty.error().to_string();
    EXPECT_EQ(quorvel::testing::read_file(empty), "");

    const std::string folder = dir_.file("folder");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    auto from_folder = AgentConfig::load_or_generate(folder);
    ASSERT_FALSE(from_folder.has_value());
    // The system refuses to read a folder, in its own words.
    EXPECT_EQ(from_folder.error().to_string(), "I/O error: Is a directory (os error 21)");

    const std::string binary = dir_.file("binary.toml");
    quorvel::testing::write_file(binary, "mtu = 1\xff\n", 0644);
    auto from_binary = AgentConfig::load_or_generate(binary);
    ASSERT_FALSE(from_binary.has_value());
    EXPECT_EQ(from_binary.error().to_string(), "I/O error: stream did not contain valid UTF-8");
    EXPECT_EQ(quorvel::testing::read_file(binary), "mtu = 1\xff\n");

    EXPECT_EQ(dir_.entries(), (std::set<std::string>{"binary.toml", "empty.toml", "folder"}));
    EXPECT_FALSE(capture_->contains_substring(log::Level::Info, "does not exist"));

    auto missing = AgentConfig::load(dir_.file("missing.toml"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().to_string(), "I/O error: No such file or directory (os error 2)");
}

std::string outcome(const Result<AgentConfig, Error>& result) {
    return result ? std::string("loaded") : result.error().to_string();
}

TEST_F(AgentConfigFileTest, UnreadablePathsGiveTheirErrorAndChangeNothing) {
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    // A file that exists but may not be read is reported, never replaced.
    const std::string locked = dir_.file("locked.toml");
    quorvel::testing::write_file(locked, identity_block(), 0000);
    // A file inside a folder that may not be searched cannot be looked up: that error, and no
    // identity is made.
    const std::string closed = dir_.file("closed");
    ASSERT_EQ(::mkdir(closed.c_str(), 0700), 0);
    quorvel::testing::write_file(closed + "/agent.toml", identity_block(), 0600);

    EXPECT_EQ(quorvel::testing::without_privileges(
                  [&] { return outcome(AgentConfig::load_or_generate(locked)); }),
              "I/O error: Permission denied (os error 13)");
    EXPECT_EQ(quorvel::testing::without_privileges(
                  [&] { return outcome(AgentConfig::load_or_generate(closed + "/agent.toml")); }),
              "I/O error: Permission denied (os error 13)");

    EXPECT_EQ(quorvel::testing::file_mode(locked), 0000u);
    ::chmod(locked.c_str(), 0600);
    EXPECT_EQ(quorvel::testing::read_file(locked), identity_block());
    EXPECT_EQ(quorvel::testing::read_file(closed + "/agent.toml"), identity_block());
    EXPECT_EQ(dir_.entries(), (std::set<std::string>{"closed", "locked.toml"}));
}

TEST_F(AgentConfigFileTest, UnreachablePathsFailWithoutWritingAnything) {
    // A path below a regular file cannot be looked up: that error, and no identity is made. A
    // path in a folder that does not exist names nothing: an identity is made, and creating the
    // file fails.
    const std::string plain = dir_.file("plain");
    quorvel::testing::write_file(plain, "x", 0644);
    auto below_file = AgentConfig::load_or_generate(plain + "/agent.toml");
    ASSERT_FALSE(below_file.has_value());
    EXPECT_EQ(below_file.error().to_string(), "I/O error: Not a directory (os error 20)");

    auto missing_dir = AgentConfig::load_or_generate(dir_.file("no/such/agent.toml"));
    ASSERT_FALSE(missing_dir.has_value());
    EXPECT_EQ(missing_dir.error().to_string(), "I/O error: No such file or directory (os error 2)");
    EXPECT_EQ(dir_.entries(), std::set<std::string>{"plain"});
    EXPECT_EQ(quorvel::testing::read_file(plain), "x");
}

// A name whose look-up fails although something stands there (a dangling link) is never
// replaced by a generated identity.
TEST_F(AgentConfigFileTest, GenerationNeverReplacesWhatStandsAtThePath) {
    const std::string link = dir_.file("agent.toml");
    ASSERT_EQ(::symlink("elsewhere.toml", link.c_str()), 0);
    auto result = AgentConfig::load_or_generate(link);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), "I/O error: File exists (os error 17)");
    struct stat st {};
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(dir_.entries(), std::set<std::string>{"agent.toml"});
}

TEST_F(AgentConfigFileTest, SaveKeepsTheModeOfAnExistingFile) {
    const std::string path = dir_.file("agent.toml");
    quorvel::testing::write_file(path, identity_block(), 0644);
    auto config = AgentConfig::load(path);
    ASSERT_TRUE(config.has_value()) << config.error().to_string();
    config->mtu = 1500;
    ASSERT_TRUE(config->save(path).has_value());
    EXPECT_EQ(quorvel::testing::file_mode(path), 0644u);
    EXPECT_EQ(AgentConfig::load(path).value(), *config);

    const std::string fresh = dir_.file("fresh.toml");
    ASSERT_TRUE(config->save(fresh).has_value());
    EXPECT_EQ(quorvel::testing::file_mode(fresh), 0600u);
    EXPECT_EQ(dir_.entries(), (std::set<std::string>{"agent.toml", "fresh.toml"}));
    EXPECT_TRUE(capture_->contains(log::Level::Trace, "Saving agent config to " + fresh));
    EXPECT_TRUE(capture_->contains(log::Level::Trace, "Successfully serialized config"));
    EXPECT_TRUE(capture_->contains(log::Level::Trace, "Successfully wrote config file"));

    auto into_folder = config->save(dir_.path());
    ASSERT_FALSE(into_folder.has_value());
    EXPECT_EQ(into_folder.error().to_string(), "I/O error: Is a directory (os error 21)");
}

TEST_F(AgentConfigFileTest, FailedSaveLeavesThePreviousFileLoadable) {
    const std::string path = dir_.file("agent.toml");
    const AgentConfig original = worked_example();
    ASSERT_TRUE(original.save(path).has_value());
    const std::string before = quorvel::testing::read_file(path);

    AgentConfig bigger = original;
    for (int i = 0; i < 50; ++i) {
        add_network(bigger, fmt::format("https://n{}.example/net.toml", i).c_str());
    }

    Result<void, Error> saved;
    {
        quorvel::testing::FileSizeLimit limit(before.size());
        ASSERT_TRUE(limit.active());
        saved = bigger.save(path);
    }

    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().to_string(), "I/O error: File too large (os error 27)");
    EXPECT_EQ(quorvel::testing::read_file(path), before);
    auto loaded = AgentConfig::load(path);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
    EXPECT_EQ(*loaded, original);
    EXPECT_EQ(dir_.entries(), std::set<std::string>{"agent.toml"});
}

TEST_F(AgentConfigFileTest, TextThatIsNotUtf8IsNotWritten) {
    const std::string path = dir_.file("agent.toml");
    AgentConfig config = worked_example();
    ASSERT_TRUE(config.save(path).has_value());
    const std::string before = quorvel::testing::read_file(path);
    add_network(config, "file:///x", false, std::string("bad \xff name"));
    auto saved = config.save(path);
    ASSERT_FALSE(saved.has_value());
    EXPECT_TRUE(saved.error().is<Error::TomlSerialization>());
    EXPECT_EQ(saved.error().to_string(),
              "TOML serialization error: a string value is not valid UTF-8");
    EXPECT_EQ(quorvel::testing::read_file(path), before);
}

// Saves that died midway leave copies of the secret key beside the file; loading and saving
// remove them.
TEST_F(AgentConfigFileTest, LoadingAndSavingRemoveStaleCopiesOfTheFile) {
    const std::string path = dir_.file("agent.toml");
    const AgentConfig config = worked_example();
    ASSERT_TRUE(config.save(path).has_value());
    const std::string text = quorvel::testing::read_file(path);
    quorvel::testing::write_file(dir_.file(".agent.toml.tmp.k9Zq1B"), text, 0600);
    quorvel::testing::write_file(dir_.file("notes.txt"), "mine", 0644);
    ASSERT_TRUE(AgentConfig::load(path).has_value());
    EXPECT_EQ(dir_.entries(), (std::set<std::string>{"agent.toml", "notes.txt"}));

    ASSERT_EQ(::link(path.c_str(), dir_.file(".agent.toml.tmp.A0a0A0").c_str()), 0);
    ASSERT_TRUE(config.save(path).has_value());
    EXPECT_EQ(dir_.entries(), (std::set<std::string>{"agent.toml", "notes.txt"}));
}

// A file that fails to load because of a network URL names the URL without its credentials: in
// the error, in the warning the host's load logs, and in every event around them.
TEST_F(AgentConfigFileTest, LoadErrorsNameNoPassword) {
    auto network = [](const std::string& url) {
        return "[[network]]\nconfig_url = \"" + url + "\"\n";
    };
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {identity_block() + network("http://user:s3cr3tPW@127.0.0.1:8080/net.toml") +
             network("HTTP://user:s3cr3tPW@127.0.0.1:8080/net.toml"),
         "TOML error: duplicate network URL: http://****:****@127.0.0.1:8080/net.toml at line 6, "
         "column 1"},
        {identity_block() + network("http://user:s3cr3tPW@example.com:99999/net.toml"),
         "TOML error: invalid port number: \"http://****:****@example.com:99999/net.toml\" at "
         "line 5, column 14"},
        {identity_block() + network("https:user:s3cr3tPW@example.com:x/net.toml"),
         "TOML error: invalid port number: \"https:****:****@example.com:x/net.toml\" at line 5, "
         "column 14"},
        {identity_block() + network("http://user:s3cr3t/PW@example.com/net.toml"),
         "TOML error: invalid port number: \"http://****:****@example.com/net.toml\" at line 5, "
         "column 14"},
        {"network = [\"http://:s3cr3tPW@example.com/\"]\n" + identity_block(),
         "TOML error: invalid type: string \"http://****:****@example.com/\", expected struct "
         "Network at line 1, column 12"},
    };
    for (const auto& c : cases) {
        expect_load_error(
            c.text, c.error,
            [](const std::string& path) { return AgentConfig::load_or_generate(path); },
            [](std::string_view text) { return text.find("s3cr3t") != std::string_view::npos; },
            c.text);
    }
}

// A network URL of megabytes that does not parse: the error quotes a bounded part of it, cut
// before it is masked, so that neither the cost nor the text grows with the value, and nothing of
// the password shows. A value that goes on far past the cut could still end user information
// there: nothing of it is kept, only the count. A longer value that ends near the cut keeps its
// start, masked.
TEST_F(AgentConfigFileTest, LongMalformedUrlIsQuotedBoundedAndMasked) {
    // Its host is empty: the user information runs to the last "@". A quarter of a MiB: reading
    // it makes all of it one known secret, whose forms cost time in proportion.
    std::string words = "http://";
    while (words.size() < (256u << 10)) {
        words += "u:p@ ";
    }
    const std::string bad_port = "http://carol:s3cr3tPW@example.com:99999999/";
    struct Case {
        const char* what;
        std::string value;
        std::string quoted_start;  // what the error's quoted part begins with
    };
    const std::vector<Case> cases = {
        {"megabytes behind a bad port", bad_port + std::string(3u << 20, 'a'),
         "\"... [" + std::to_string(bad_port.size() + (3u << 20)) + " bytes left out]\""},
        {"a quarter MiB of user information words", words,
         "\"... [" + std::to_string(words.size()) + " bytes left out]\""},
        {"kilobytes behind a bad port", bad_port + std::string(6000, 'a'),
         "\"http://****:****@example.com:99999999/aaaa"},
    };
    // Reading the values makes their user information known secrets, long ones here: they are
    // forgotten again, so that the tests after this one do not search for them.
    struct Forget {
        ~Forget() { secrets::forget_all_for_tests(); }
    } forget;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir_.file("agent.toml");
        quorvel::testing::write_file(path,
                                     identity_block() + "\n[[network]]\nconfig_url = " +
                                         quorvel::toml_quoted(c.value) + "\n",
                                     0600);
        capture_.sink().clear();
        auto loaded = AgentConfig::load(path);
        ASSERT_FALSE(loaded.has_value());
        const std::string error = loaded.error().to_string();
        EXPECT_TRUE(error.starts_with("TOML error: ")) << error.substr(0, 200);
        EXPECT_NE(error.find(": " + c.quoted_start), std::string::npos) << error.substr(0, 200);
        EXPECT_TRUE(error.ends_with(" bytes left out] at line 6, column 14") ||
                    error.ends_with(" bytes left out]\" at line 6, column 14"))
            << error.substr(error.size() - std::min<size_t>(error.size(), 200));
        EXPECT_LE(error.size(), 1024u + 160u);
        EXPECT_EQ(error.find("s3cr3t"), std::string::npos);
        EXPECT_EQ(error.find("u:p@"), std::string::npos);

        AgentConfigPtr* handle = nullptr;
        EXPECT_EQ(quorvel_agent_config_load_or_generate(path.c_str(), &handle),
                  QUORVEL_AGENT_ERR_TOML);
        EXPECT_TRUE(capture_->contains(log::Level::Warn, "Error loading config: " + error));
        for (const auto& event : capture_->events()) {
            const std::string line = log::format_event(event);
            EXPECT_EQ(line.find("s3cr3t"), std::string::npos);
            EXPECT_LE(line.size(), 4096u);
        }
    }
}

// A network URL typed wrong in the file: the load error, the C interface's warning and every
// other line logged meanwhile show the text with its user information hidden, however the text
// is damaged, whether it stands where a network's URL belongs or where a network does. A text
// that parses with a scheme no network URL has (its own scheme left out) is accepted and kept as
// written, and shown masked like the others.
TEST_F(AgentConfigFileTest, MalformedUrlErrorsNameNoPassword) {
    using quorvel::testing::config_file_text;
    using quorvel::testing::names_password;
    for (const auto& c : quorvel::testing::malformed_urls()) {
        const std::string quoted = debug_quoted(c.masked);
        struct Placement {
            std::string text;
            std::string error;
        };
        std::vector<Placement> placements = {
            {"network = [" + quorvel::toml_quoted(c.text) + "]\n" + config_file_text(),
             "TOML error: invalid type: string " + quoted +
                 ", expected struct Network at line 1, column 12"},
        };
        if (c.error != nullptr) {
            placements.push_back(
                {config_file_text(c.text),
                 "TOML error: " + std::string(c.error) + ": " + quoted + " at line 5, column 14"});
        } else {
            const std::string path = dir_.file("accepted.toml");
            const std::string text = config_file_text(c.text);
            quorvel::testing::write_file(path, text, 0600);
            capture_.sink().clear();
            auto loaded = AgentConfig::load(path);
            ASSERT_TRUE(loaded.has_value()) << c.what << ": " << loaded.error().to_string();
            ASSERT_EQ(loaded->network.size(), 1u) << c.what;
            const auto& [url, network] = *loaded->network.begin();
            EXPECT_EQ(fmt::format("{}", url), quorvel::testing::masked_value(c)) << c.what;
            EXPECT_EQ(fmt::format("{}", network.config_url), quorvel::testing::masked_value(c))
                << c.what;
            // The file keeps what the person wrote, password and all.
            ASSERT_TRUE(loaded->save(path).has_value()) << c.what;
            auto again = AgentConfig::load(path);
            ASSERT_TRUE(again.has_value()) << c.what;
            EXPECT_EQ(again->network.begin()->first.raw_text(), url.raw_text()) << c.what;
            EXPECT_TRUE(names_password(quorvel::testing::read_file(path))) << c.what;
            for (const auto& event : capture_->events()) {
                const std::string line = log::format_event(event);
                EXPECT_FALSE(names_password(line)) << c.what << ": " << line;
            }
        }
        for (const auto& placement : placements) {
            expect_load_error(
                placement.text, placement.error,
                [](const std::string& path) { return AgentConfig::load(path); }, names_password,
                c.what);
        }
    }
}

// A path that names what is not a regular file (links followed) fails at once with an I/O error
// that says what it is, whether it is loaded, loaded or generated, or saved: nothing waits for a
// FIFO (with a writer holding it open or not), nothing reads a device, and nothing replaces either
// or makes an identity. A file over the cap fails the same way, and a configuration that would
// make one is not written. A link to a regular file works as the file does.
TEST_F(AgentConfigFileTest, PathsThatAreNotARegularFileOrTooLargeAreRefused) {
    const std::string fifo = dir_.file("fifo.toml");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string held = dir_.file("held.toml");
    ASSERT_EQ(::mkfifo(held.c_str(), 0600), 0);
    const int writer = ::open(held.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    const std::string to_fifo = dir_.file("to-fifo.toml");
    ASSERT_EQ(::symlink(fifo.c_str(), to_fifo.c_str()), 0);
    const std::string big = dir_.file("big.toml");
    quorvel::testing::write_file(big, identity_block(), 0600);
    ASSERT_EQ(::truncate(big.c_str(), kMaxConfigFileBytes + 1), 0);
    const std::string regular = dir_.file("agent.toml");
    ASSERT_TRUE(worked_example().save(regular).has_value());
    const std::string to_regular = dir_.file("to-agent.toml");
    ASSERT_EQ(::symlink(regular.c_str(), to_regular.c_str()), 0);

    const std::pair<std::string, std::string> refused[] = {
        {fifo, fifo + " is a FIFO, not a regular file"},
        {held, held + " is a FIFO, not a regular file"},
        {to_fifo, to_fifo + " is a FIFO, not a regular file"},
        {"/dev/zero", "/dev/zero is a character device, not a regular file"},
        {"/dev/null", "/dev/null is a character device, not a regular file"},
        {big, big + " exceeds the limit of 16777216 bytes"},
    };
    for (const auto& [path, error] : refused) {
        EXPECT_EQ(outcome(AgentConfig::load(path)), "I/O error: " + error);
        EXPECT_EQ(outcome(AgentConfig::load_or_generate(path)), "I/O error: " + error);
        if (path != big) {
            auto saved = worked_example().save(path);
            ASSERT_FALSE(saved.has_value()) << path;
            EXPECT_EQ(saved.error().to_string(), "I/O error: " + error);
        }
    }
    ::close(writer);
    EXPECT_FALSE(capture_->contains_substring(log::Level::Info, "does not exist"));
    struct stat st {};
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_EQ(::lstat(to_fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    EXPECT_EQ(outcome(AgentConfig::load(to_regular)), "loaded");
    AgentConfig changed = worked_example();
    changed.mtu = 1300;
    ASSERT_TRUE(changed.save(to_regular).has_value());
    EXPECT_EQ(AgentConfig::load(regular).value(), changed);
    ASSERT_EQ(::lstat(to_regular.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    // A configuration whose text would pass the cap is not written: it could not be loaded again.
    AgentConfig huge = worked_example();
    const std::string long_path(4000, 'p');
    for (int i = 0; i < 4200; ++i) {
        add_network(huge, ("file:///" + std::to_string(i) + "/" + long_path).c_str());
    }
    ASSERT_GT(huge.to_toml().value().size(), kMaxConfigFileBytes);
    auto too_large = huge.save(regular);
    ASSERT_FALSE(too_large.has_value());
    EXPECT_TRUE(too_large.error().to_string().ends_with(
        " bytes exceeds the limit of 16777216 bytes that loading it again would allow"))
        << too_large.error().to_string();
    EXPECT_EQ(AgentConfig::load(regular).value(), changed);
}

// A configuration file nested past the bound fails to load with a TOML error, also on a small
// thread stack, instead of crashing on every start.
TEST_F(AgentConfigFileTest, DeeplyNestedFilesFailToLoad) {
    const std::string path = dir_.file("agent.toml");
    std::string deep = "[identity]\n";
    for (int i = 0; i < 3000; ++i) {
        deep += i == 0 ? "a" : ".a";
    }
    deep += " = 1\n";
    quorvel::testing::write_file(path, deep, 0600);
    quorvel::testing::run_on_small_stack([&] {
        auto loaded = AgentConfig::load(path);
        ASSERT_FALSE(loaded.has_value());
        EXPECT_EQ(loaded.error().to_string(),
                  "TOML error: document nested deeper than 128 levels at line 2, column 254");
    });
}

}  // namespace
}  // namespace quorvel::agent
