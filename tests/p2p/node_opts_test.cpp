#include "p2p/node_opts.h"

#include <gtest/gtest.h>

#include "p2p/node_error.h"

namespace quorvel::p2p {
namespace {

Identity test_identity() {
    return Identity(SecKey::random(), Pow(0));
}

TEST(NodeOptsTest, BuilderStoresEverySetting) {
    Identity id = test_identity();
    auto peers = SUPER_PEERS_DEFAULT();
    peers.pop_back();
    auto opts = NodeOptsBuilder()
                    .id(id)
                    .udp_addrs({boost::asio::ip::make_address("127.0.0.1")})
                    .udp_port(4000)
                    .super_peers(peers)
                    .max_peers(16)
                    .min_pow_difficulty(3)
                    .arm_messages(false)
                    .hello_timeout(std::chrono::milliseconds(10))
                    .hello_max_age(std::chrono::milliseconds(20))
                    .mtu(1400)
                    .process_unites(false)
                    .housekeeping_interval(std::chrono::milliseconds(30))
                    .enforce_tcp(true)
                    .build();
    ASSERT_TRUE(opts.has_value());
    EXPECT_EQ(opts->id, id);
    ASSERT_EQ(opts->udp_addrs.size(), 1u);
    EXPECT_EQ(opts->udp_port, 4000);
    EXPECT_EQ(opts->effective_udp_port(), 4000);
    EXPECT_EQ(opts->super_peers, peers);
    EXPECT_EQ(opts->max_peers, 16u);
    EXPECT_EQ(opts->min_pow_difficulty, 3);
    EXPECT_FALSE(opts->arm_messages);
    EXPECT_EQ(opts->hello_timeout.count(), 10);
    EXPECT_EQ(opts->hello_max_age.count(), 20);
    EXPECT_EQ(opts->mtu, 1400u);
    EXPECT_FALSE(opts->process_unites);
    EXPECT_EQ(opts->housekeeping_interval.count(), 30);
    EXPECT_TRUE(opts->enforce_tcp);
    EXPECT_EQ(opts->network_id(), NETWORK_ID_DEFAULT);
}

TEST(NodeOptsTest, DefaultsMatchTheEnvironmentDefaults) {
    Identity id = test_identity();
    auto opts = NodeOptsBuilder().id(id).build();
    ASSERT_TRUE(opts.has_value());
    EXPECT_TRUE(opts->udp_addrs.empty());
    EXPECT_EQ(opts->udp_port, std::nullopt);
    EXPECT_EQ(opts->effective_udp_port(), id.pk().udp_port());
    EXPECT_EQ(opts->super_peers, SUPER_PEERS_DEFAULT());
    EXPECT_EQ(opts->max_peers, 8192u);
    EXPECT_EQ(opts->min_pow_difficulty, 24);
    EXPECT_TRUE(opts->arm_messages);
    EXPECT_EQ(opts->hello_timeout.count(), 30000);
    EXPECT_EQ(opts->hello_max_age.count(), 60000);
    EXPECT_EQ(opts->mtu, 1200u);
    EXPECT_TRUE(opts->process_unites);
    EXPECT_EQ(opts->housekeeping_interval.count(), 5000);
    EXPECT_FALSE(opts->enforce_tcp);
    // Copies are independent.
    NodeOpts copy = *opts;
    copy.super_peers.clear();
    EXPECT_EQ(opts->super_peers.size(), SUPER_PEERS_DEFAULT().size());
}

TEST(NodeOptsTest, BuildErrors) {
    auto missing = NodeOptsBuilder().build();
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().debug(), "UninitializedField(\"id\")");
    EXPECT_EQ(missing.error().to_string(), "`id` must be initialized");
    auto negative = NodeOptsBuilder()
                        .id(test_identity())
                        .housekeeping_interval(std::chrono::milliseconds(-1))
                        .build();
    ASSERT_FALSE(negative.has_value());
    EXPECT_EQ(negative.error().debug(),
              "ValidationError(\"housekeeping_interval must not be negative\")");
    // Zero is an ordinary setting.
    auto zero = NodeOptsBuilder()
                    .id(test_identity())
                    .housekeeping_interval(std::chrono::milliseconds(0))
                    .build();
    ASSERT_TRUE(zero.has_value()) << zero.error().to_string();
    EXPECT_EQ(zero->housekeeping_interval.count(), 0);
}

TEST(NodeOptsTest, DefaultSuperPeersStayOnLoopback) {
    ASSERT_FALSE(SUPER_PEERS_DEFAULT().empty());
    for (const auto& url : SUPER_PEERS_DEFAULT()) {
        auto addr = boost::asio::ip::make_address(url.host());
        EXPECT_TRUE(addr.is_loopback()) << url.to_string();
        EXPECT_EQ(url.network_id(), NETWORK_ID_DEFAULT);
        EXPECT_TRUE(crypto::convert_ed25519_pk_to_curve25519_pk(url.pk()).has_value());
    }
}

TEST(SuperPeerUrlTest, ParsesAndRoundTrips) {
    const std::string key = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
    auto url = SuperPeerUrl::parse("127.0.0.1:4000/" + key);
    ASSERT_TRUE(url.has_value()) << url.error().to_string();
    EXPECT_EQ(url->addr(), "127.0.0.1:4000");
    EXPECT_EQ(url->host(), "127.0.0.1");
    EXPECT_EQ(url->port(), 4000);
    EXPECT_EQ(url->pk().to_string(), key);
    EXPECT_EQ(url->network_id(), NETWORK_ID_DEFAULT);
    EXPECT_EQ(url->to_string(), "127.0.0.1:4000/" + key + "/71760001");
    auto again = SuperPeerUrl::parse(url->to_string());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *url);

    auto v6 = SuperPeerUrl::parse("[::1]:9/" + key + "/01020304");
    ASSERT_TRUE(v6.has_value()) << v6.error().to_string();
    EXPECT_EQ(v6->host(), "::1");
    EXPECT_EQ(v6->addr(), "[::1]:9");
    EXPECT_EQ(v6->network_id().debug(), "NetworkId([1, 2, 3, 4])");
}

TEST(SuperPeerUrlTest, RejectsBadInputWithMessage) {
    const std::string key = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
    struct Case {
        std::string text;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1:4000",
         "super peer URL \"127.0.0.1:4000\" is not of the form HOST:PORT/PUBKEY or "
         "HOST:PORT/PUBKEY/NETWORKID"},
        {"127.0.0.1/" + key, "super peer address \"127.0.0.1\" has no port"},
        {":4000/" + key, "super peer address \":4000\" has no host"},
        {"127.0.0.1:0/" + key, "super peer address \"127.0.0.1:0\" has an invalid port"},
        {"127.0.0.1:65536/" + key, "super peer address \"127.0.0.1:65536\" has an invalid port"},
        {"::1:4000/" + key, "super peer address \"::1:4000\" must put an IPv6 host in brackets"},
        {"[::1]/" + key, "super peer address \"[::1]\" needs a port after the bracketed host"},
        {"127.0.0.1:4000/abc",
         "invalid public key in super peer URL: invalid hex length: expected 64 characters, got 3"},
        {"127.0.0.1:4000/" + key + "/0102030z",
         "invalid network id in super peer URL: invalid hex character 'z' at position 7"},
        // A URL typed in place of a super peer shows no password.
        {"u:s3cret@ctl.example",
         "super peer URL \"****:****@ctl.example\" is not of the form HOST:PORT/PUBKEY or "
         "HOST:PORT/PUBKEY/NETWORKID"},
        {"https://u:s3cret@ctl.example/api", "super peer address \"https:\" has an invalid port"},
        {"u:s3cret@ctl.example:443/" + key,
         "super peer address \"****:****@ctl.example:443\" must put an IPv6 host in brackets"},
        {"[u:s3cret@h]/" + key,
         "super peer address \"****:****@h]\" needs a port after the bracketed host"},
        // An entry of any length is quoted as its first kilobyte.
        {std::string(5000, 'h'), "super peer URL \"" + std::string(1024, 'h') +
                                     "... [3976 bytes left out]\" is not of the form "
                                     "HOST:PORT/PUBKEY or HOST:PORT/PUBKEY/NETWORKID"},
        {std::string(3000, 'h') + "/" + key, "super peer address \"" + std::string(1024, 'h') +
                                                 "... [1976 bytes left out]\" has no port"},
        {std::string(2000, 'h') + ":0/" + key,
         "super peer address \"" + std::string(1024, 'h') +
             "... [978 bytes left out]\" has an invalid port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto url = SuperPeerUrl::parse(c.text);
        ASSERT_FALSE(url.has_value());
        EXPECT_EQ(url.error().to_string(), c.message);
    }
}

TEST(DebugFormsTest, SmallValues) {
    EXPECT_EQ(transport_prot_name(TransportProt::TCP), "TCP");
    EXPECT_EQ(transport_prot_name(TransportProt::UDP), "UDP");
    EXPECT_EQ(pow_status_name(PowStatus::Unknw), "Unknw");
    EXPECT_EQ(pow_status_name(PowStatus::Ok), "Ok");
    EXPECT_EQ(pow_status_name(PowStatus::Nok), "Nok");
    EXPECT_EQ(static_cast<uint8_t>(PowStatus::Nok), 2);
    EXPECT_EQ((NetworkId{{0, 255, 16, 7}}).debug(), "NetworkId([0, 255, 16, 7])");
}

TEST(DebugFormsTest, NodeErrors) {
    using node::Error;
    struct Case {
        Error error;
        std::string debug;
    };
    PubKey::Bytes b{};
    b[0] = 0xab;
    PubKey pk(b);
    const std::vector<Case> cases = {
        {Error(Error::Kind::NoSuperPeers), "NoSuperPeers"},
        {Error(Error::Kind::NoAsyncRuntimeFound), "NoAsyncRuntimeFound"},
        {Error(Error::Kind::AgreementSkNotPresent), "AgreementSkNotPresent"},
        {Error::bind_error(IoError::from_errno(98), 4000),
         "BindError(Os { code: 98, message: \"Address already in use\" }, 4000)"},
        {Error::send_failed(TransportProt::TCP, IoError::other("gone")),
         "SendFailed(TCP, Custom { message: \"gone\" })"},
        {Error::super_peer_network_id_mismatch(NETWORK_ID_DEFAULT, NetworkId{{1, 2, 3, 4}}),
         "SuperPeerNetworkIdMismatch(NetworkId([113, 118, 0, 1]), NetworkId([1, 2, 3, 4]))"},
        {Error::crypto_error(crypto::Error(HexError::invalid_length(1, 64))),
         "CryptoError(HexError(InvalidLength))"},
        {Error::initiate_error(InitiateError::capacity_exceeded(8)),
         "InitiateError(PeersListCapacityExceeded(8))"},
        {Error::hello_address_invalid("a\"b"), "HelloAddressInvalid(\"a\\\"b\")"},
        {Error::app_len_invalid(70000, 65000), "AppLenInvalid(70000, 65000)"},
        {Error::recipient_is_super_peer(pk),
         "RecipientIsSuperPeer(PubKey(ab" + std::string(62, '0') + "))"},
        {Error::sending_direct_error(IoError::other("x"),
                                     SocketAddr(boost::asio::ip::make_address("::1"), 7)),
         "SendingDirectError(Custom { message: \"x\" }, [::1]:7)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.debug(), c.debug);
        EXPECT_FALSE(c.error.to_string().empty());
    }
    EXPECT_EQ(Error::bind_error(IoError::from_errno(98), 4000).to_string(),
              "failed to bind UDP port 4000: Address already in use (os error 98)");
    EXPECT_EQ(node::kind_name(Error::Kind::InitiateError), "InitiateError");
}

}  // namespace
}  // namespace quorvel::p2p
