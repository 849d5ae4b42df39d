#include "util/url.h"

#include <gtest/gtest.h>

#include "util/malformed_urls.h"

#include <ostream>
#include <unordered_set>

namespace quorvel {
namespace {

struct NormaliseCase {
    const char* input;
    const char* expected;
    friend std::ostream& operator<<(std::ostream& os, const NormaliseCase& c) {
        return os << '"' << c.input << '"';
    }
};

class UrlNormaliseTest : public ::testing::TestWithParam<NormaliseCase> {};

TEST_P(UrlNormaliseTest, GivesTheNormalisedText) {
    auto url = Url::parse(GetParam().input);
    ASSERT_TRUE(url.has_value()) << GetParam().input << ": " << url.error().to_string();
    EXPECT_EQ(url->raw_text(), GetParam().expected);
    // Normalising again changes nothing.
    auto again = Url::parse(url->raw_text());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *url);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UrlNormaliseTest,
    ::testing::Values(NormaliseCase{"https://example.com", "https://example.com/"},
                      NormaliseCase{"HTTPS://Example.COM:443", "https://example.com/"},
                      NormaliseCase{"http://example.com:80/a", "http://example.com/a"},
                      NormaliseCase{"http://example.com:8080", "http://example.com:8080/"},
                      NormaliseCase{"http://example.com:0080/", "http://example.com/"},
                      NormaliseCase{"http://example.com:/x", "http://example.com/x"},
                      NormaliseCase{"https://example.com:80/", "https://example.com:80/"},
                      NormaliseCase{"http://example.com/a/./b/../c", "http://example.com/a/c"},
                      NormaliseCase{"http://example.com?q=1", "http://example.com/?q=1"},
                      NormaliseCase{"http://example.com/a b", "http://example.com/a%20b"},
                      NormaliseCase{"http:example.com/x", "http://example.com/x"},
                      NormaliseCase{"  https://example.com/x \n", "https://example.com/x"},
                      NormaliseCase{"https://User:Pw@Example.com/", "https://User:Pw@example.com/"},
                      NormaliseCase{"https://@example.com/", "https://example.com/"},
                      NormaliseCase{"https://u:@example.com/", "https://u@example.com/"},
                      NormaliseCase{"https://:p@example.com/", "https://:p@example.com/"},
                      NormaliseCase{"https://a@b@example.com/", "https://a%40b@example.com/"},
                      NormaliseCase{"http://[::1]:8080/", "http://[::1]:8080/"},
                      NormaliseCase{"file:///var/mobile/lab.toml", "file:///var/mobile/lab.toml"},
                      NormaliseCase{"FILE:///var/x", "file:///var/x"},
                      NormaliseCase{"file:/var/x", "file:///var/x"},
                      NormaliseCase{"file://localhost/var/x", "file:///var/x"},
                      NormaliseCase{"file://", "file:///"},
                      NormaliseCase{"file://C:/x", "file:///C:/x"},
                      NormaliseCase{"controller://3f2a9c10-5b7e-4d21-8c4f-0a6b2d9e7f13",
                                    "controller://3f2a9c10-5b7e-4d21-8c4f-0a6b2d9e7f13"},
                      NormaliseCase{"CONTROLLER://Abc", "controller://Abc"},
                      NormaliseCase{"controller://@x", "controller://x"},
                      NormaliseCase{"controller://:@x", "controller://x"},
                      NormaliseCase{"controller://u:@x", "controller://u@x"},
                      NormaliseCase{"controller://x:80/a/../b", "controller://x:80/a/../b"},
                      NormaliseCase{"mailto:Someone@Example.com", "mailto:Someone@Example.com"},
                      // A '%' that starts no percent-encoding stays as it is.
                      NormaliseCase{"https://e.com/%zz", "https://e.com/%zz"},
                      NormaliseCase{"https://e.com/%", "https://e.com/%"},
                      NormaliseCase{"file:///a%zz", "file:///a%zz"},
                      NormaliseCase{"https://e.com/a%2/%/../b%?q=%y%41#%",
                                    "https://e.com/a%2/b%?q=%y%41#%"},
                      NormaliseCase{"HTTPS://E.com:443/%80%zz%81", "https://e.com/%80%zz%81"},
                      NormaliseCase{"controller://x/%zz", "controller://x/%zz"},
                      // A '%' that would start an encoding once the one behind it is decoded
                      // stands for itself as "%25".
                      NormaliseCase{"http://h/%%666", "http://h/%25f6"},
                      NormaliseCase{"http://h/a%%41b", "http://h/a%25Ab"},
                      NormaliseCase{"http://h/%%41%%42b?%%43#%%44", "http://h/%A%25Bb?%%43#%%44"},
                      NormaliseCase{"http://h/%%%666", "http://h/%%25f6"},
                      NormaliseCase{"http://h/%%2541%%4g", "http://h/%%2541%%4g"},
                      NormaliseCase{"http://h/%%41", "http://h/%A"},
                      NormaliseCase{"http://h/%25f6", "http://h/%25f6"}));

struct ErrorCase {
    const char* input;
    const char* message;
    friend std::ostream& operator<<(std::ostream& os, const ErrorCase& c) {
        return os << '"' << c.input << '"';
    }
};

class UrlErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(UrlErrorTest, GivesTheMessage) {
    auto url = Url::parse(GetParam().input);
    ASSERT_FALSE(url.has_value()) << url->raw_text();
    EXPECT_EQ(url.error().to_string(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UrlErrorTest,
    ::testing::Values(ErrorCase{"", "relative URL without a base"},
                      ErrorCase{"example.com/x", "relative URL without a base"},
                      ErrorCase{"/var/x", "relative URL without a base"},
                      ErrorCase{"1http://x", "relative URL without a base"},
                      ErrorCase{"http://", "empty host"}, ErrorCase{"https:///x", "empty host"},
                      ErrorCase{"http://x:65536/", "invalid port number"},
                      ErrorCase{"http://x:8a/", "invalid port number"},
                      ErrorCase{"controller://x:70000", "invalid port number"},
                      ErrorCase{"http://[::g]/", "invalid IPv6 address"},
                      ErrorCase{"http://exa mple.com/", "invalid domain character"},
                      ErrorCase{"file://user@host/x", "invalid domain character"},
                      ErrorCase{"file://:p@host/x", "invalid domain character"},
                      ErrorCase{"file://host:8080/x", "invalid domain character"},
                      ErrorCase{"https://e%zz.com/", "invalid domain character"}));

TEST(UrlTest, StrayPercentSignsReadBackAsThemselves) {
    auto plain = Url::parse("https://u:p@e.com:8443/a%zz/b%?q=%#f%");
    ASSERT_TRUE(plain) << plain.error().to_string();
    EXPECT_EQ(plain->path(), "/a%zz/b%");
    EXPECT_EQ(plain->query(), std::optional<std::string>("q=%"));
    EXPECT_EQ(plain->host_str(), std::optional<std::string>("e.com"));
    EXPECT_EQ(plain->port(), std::optional<uint16_t>(8443));
    EXPECT_EQ(plain->username(), "u");
    EXPECT_EQ(mask_url(*plain), "https://****:****@e.com:8443/a%zz/b%?q=%#f%");
    EXPECT_EQ(Url::parse("file:///tmp/a%zz%20b%").value().to_file_path(), "/tmp/a%zz b%");
}

TEST(UrlTest, EqualTextsAfterNormalisationAreEqualKeys) {
    auto a = Url::parse("CONTROLLER://x").value();
    auto b = Url::parse("controller://x").value();
    EXPECT_EQ(a, b);
    std::unordered_set<Url> set{a};
    EXPECT_FALSE(set.insert(b).second);
    EXPECT_NE(Url::parse("controller://X").value(), b);
}

TEST(UrlTest, OrdersByText) {
    auto c = Url::parse("controller://z").value();
    auto f = Url::parse("file:///a").value();
    auto http = Url::parse("http://a").value();
    auto https = Url::parse("https://a").value();
    EXPECT_LT(c, f);
    EXPECT_LT(f, http);
    EXPECT_LT(http, https);
}

TEST(UrlTest, Accessors) {
    auto url = Url::parse("https://u:p@Host.example:8443/a%20b?x=1#f").value();
    EXPECT_EQ(url.scheme(), "https");
    EXPECT_EQ(url.host_str(), "host.example");
    EXPECT_EQ(url.port(), 8443);
    EXPECT_EQ(url.port_or_known_default(), 8443);
    EXPECT_EQ(url.path(), "/a%20b");
    EXPECT_EQ(url.query(), "x=1");
    EXPECT_EQ(url.username(), "u");
    EXPECT_EQ(url.password(), "p");

    auto plain = Url::parse("http://h/").value();
    EXPECT_EQ(plain.port(), std::nullopt);
    EXPECT_EQ(plain.port_or_known_default(), 80);
    EXPECT_EQ(plain.query(), std::nullopt);
    EXPECT_EQ(plain.username(), "");
    EXPECT_EQ(plain.password(), std::nullopt);

    EXPECT_EQ(Url::parse("file:///tmp/a%20b.toml").value().to_file_path(), "/tmp/a b.toml");
    EXPECT_EQ(Url::parse("file:///tmp/x").value().host_str(), std::nullopt);
    EXPECT_EQ(Url::parse("file://Server/x").value().host_str(), "server");
    EXPECT_EQ(Url::parse("mailto:a@b").value().host_str(), std::nullopt);
    EXPECT_EQ(Url::parse("file://server/x").value().to_file_path(), std::nullopt);
    EXPECT_EQ(Url::parse("http://h/x").value().to_file_path(), std::nullopt);
    EXPECT_EQ(Url::parse("controller://abc").value().scheme(), "controller");
    EXPECT_EQ(Url::parse("controller://abc").value().host_str(), "abc");
}

TEST(UrlTest, MaskUrlHidesCredentials) {
    struct Case {
        const char* input;
        const char* masked;
    };
    const Case cases[] = {
        {"https://example.com/x", "https://example.com/x"},
        {"https://user@example.com/x", "https://****:****@example.com/x"},
        {"https://user:secret@example.com/x", "https://****:****@example.com/x"},
        {"https://:secret@example.com/x", "https://****:****@example.com/x"},
        {"controller://abc", "controller://abc"},
        {"controller://u@abc", "controller://****:****@abc"},
        {"controller://:@abc", "controller://abc"},
        {"file:///var/x", "file:///var/x"},
        // No host: an "@" ends user information typed without the slashes.
        {"controller:u:pw@abc/x", "controller:****:****@abc/x"},
        {"file:u:pw@abc/x", "file:///****:****@abc/x"},
        {"file:///tmp/a@b", "file:///****:****@b"},
        // Another scheme: the scheme of a URL typed without its own, or a user name read as one.
        {"ftp://u:pw@abc/x", "****:****@abc/x"},
        {"alice:pw@abc/x", "****:****@abc/x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mask_url(Url::parse(c.input).value()), c.masked) << c.input;
    }
}

// A text that parses as a network URL with a host shows as its masked normalised text; any other
// text with an "@" shows as read, hidden up to its last "@" but for a network URL's scheme.
TEST(UrlTest, MaskUrlTextHidesCredentialsInAnyText) {
    struct Case {
        const char* input;
        const char* masked;
    };
    const Case cases[] = {
        {"http://user:password@127.0.0.1:80/net.toml", "http://****:****@127.0.0.1/net.toml"},
        {"HTTP://u:p@Host:99999/x", "HTTP://****:****@Host:99999/x"},
        {"https://a@b:c@host/?q=@#@", "https://****:****@host/?q=@#@"},
        {"https://user:pw@host?x=1", "https://****:****@host/?x=1"},
        {"https://host/path@x?y@z#w@v", "https://host/path@x?y@z#w@v"},
        {"https://host", "https://host"},
        {"mailto:user@example.com", "****:****@example.com"},
        {"urn:isbn:0451450523", "urn:isbn:0451450523"},
        {"file:///tmp/a@b", "file:///****:****@b"},
        {"file:/tmp/a@b", "file:/****:****@b"},
        {"file:///tmp/a/b", "file:///tmp/a/b"},
        {"controller:abc", "controller:abc"},
        {" controller:u@abc/x@y", "controller:****:****@y"},
        {"", ""},
        // Texts the parser reads with an authority although they do not spell "://".
        {"http:user:pw@host:99999/x", "http:****:****@host:99999/x"},
        {"HTTPS:/user:pw@host:x", "HTTPS:/****:****@host:x"},
        {"http:\t//user:pw@host:x", "http://****:****@host:x"},
        {" http://user:pw@host:x ", "http://****:****@host:x"},
        // Tabs and line breaks, which the parser drops, in or after the scheme.
        {"ht\ttps:alice:s3cret@ctl.example.com/api", "https://****:****@ctl.example.com/api"},
        {"http\n:/u:pw@h", "http://****:****@h/"},
        {"ht\r\ntp:u:pw@h/?r=http://a@b", "http://****:****@h/?r=http://****:****@b"},
        {"ht\ttp:u:pw@h:x/?r=http://a@b", "http:****:****@b"},
        {"HT\tTP\n:\\\\u:pw@h:x", "HTTP:****:****@h:x"},
        // No scheme: nothing before the last "@" is known not to be user information.
        {"s3cretToken/xyz@h", "****:****@h"},
        {"  //u:pw@h/x\n", "****:****@h/x"},
        {"https//u:pw@h/x", "****:****@h/x"},
        {"@h", "****:****@h"},
        // A text that does not parse has no trustworthy end of authority: an unencoded "/", "?"
        // or "#" in a password hides nothing of it, and anything up to the last "@" is hidden.
        {"http://user:pa/ss@host/x", "http://****:****@host/x"},
        {"http://user:pa?ss@host:1/x", "http://****:****@host:1/x"},
        {"http://user:pa#ss@host:99999", "http://****:****@host:99999"},
        {"http://host:bad/a@b", "http://****:****@b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mask_url_text(c.input), c.masked) << c.input;
    }
}

// A text that does not parse may have lost its scheme, its colon or its slashes: the user
// information is hidden wherever it stands, and what the person typed around it stays.
TEST(UrlTest, MaskUrlTextHidesCredentialsInMalformedTexts) {
    for (const auto& c : quorvel::testing::malformed_urls()) {
        const auto parsed = Url::parse(c.text);
        if (c.error != nullptr) {
            ASSERT_FALSE(parsed.has_value()) << c.what << ": " << parsed->raw_text();
            EXPECT_EQ(parsed.error().to_string(), c.error) << c.what;
        } else {
            // Accepted as it stands, and shown like a text that does not parse wherever a URL
            // value is printed.
            ASSERT_TRUE(parsed.has_value()) << c.what << ": " << parsed.error().to_string();
            EXPECT_EQ(mask_url(*parsed), quorvel::testing::masked_value(c)) << c.what;
            EXPECT_EQ(fmt::format("{}", *parsed), quorvel::testing::masked_value(c)) << c.what;
            EXPECT_TRUE(quorvel::testing::names_password(parsed->raw_text())) << c.what;
        }
        const std::string masked = mask_url_text(c.text);
        EXPECT_EQ(masked, c.masked) << c.what;
        EXPECT_FALSE(quorvel::testing::names_password(masked)) << c.what << ": " << masked;
        // Masking a shown text again hides nothing more: what follows the mask stays.
        const std::string again = mask_url_text(masked);
        ASSERT_NE(again.rfind("****:****@"), std::string::npos) << c.what << ": " << again;
        EXPECT_EQ(again.substr(again.rfind("****:****@")),
                  masked.substr(masked.rfind("****:****@")))
            << c.what;
    }

    // Malformed texts without user information come back as they are.
    for (const char* text : {"https//ctl.example/net.toml", "//ctl.example:99999/x", "ctl example",
                             "  https\\\\ctl.example/", "https://ctl example/a?b=c", "http//:80"}) {
        ASSERT_FALSE(Url::parse(text).has_value()) << text;
        EXPECT_EQ(mask_url_text(text), text);
    }
}

// What a URL shows and what it holds: the formatter, and so every log line, error and span that
// prints a URL, gives the masked text; only the raw accessor gives the credentials.
TEST(UrlTest, FormatterMasksAndRawTextIsExact) {
    struct Case {
        const char* input;
        const char* raw;
        const char* masked;
    };
    const Case cases[] = {
        {"https://example.com/x", "https://example.com/x", "https://example.com/x"},
        {"https://user@example.com/x", "https://user@example.com/x",
         "https://****:****@example.com/x"},
        {"https://user:secret@example.com/x", "https://user:secret@example.com/x",
         "https://****:****@example.com/x"},
        {"https://:secret@example.com/x", "https://:secret@example.com/x",
         "https://****:****@example.com/x"},
        {"HTTPS://User:Secret@Example.COM:443/a?q=@#@", "https://User:Secret@example.com/a?q=@#@",
         "https://****:****@example.com/a?q=@#@"},
        {"http://a@b:c@host", "http://a%40b:c@host/", "http://****:****@host/"},
        {"http://user:p%40ss@[::1]:8080/", "http://user:p%40ss@[::1]:8080/",
         "http://****:****@[::1]:8080/"},
        {"http:user:secret@host", "http://user:secret@host/", "http://****:****@host/"},
        {"controller://u:secret@abc", "controller://u:secret@abc", "controller://****:****@abc"},
        {"https://host/path@x?y@z", "https://host/path@x?y@z", "https://host/path@x?y@z"},
        {"mailto:user@example.com", "mailto:user@example.com", "****:****@example.com"},
        {"file:///tmp/a@b", "file:///tmp/a@b", "file:///****:****@b"},
        {"file:u:pw@h/x", "file:///u:pw@h/x", "file:///****:****@h/x"},
        {"controller:u:pw@h/x", "controller:u:pw@h/x", "controller:****:****@h/x"},
    };
    for (const auto& c : cases) {
        const Url url = Url::parse(c.input).value();
        EXPECT_EQ(url.raw_text(), c.raw) << c.input;
        EXPECT_EQ(mask_url(url), c.masked) << c.input;
        EXPECT_EQ(fmt::format("{}", url), c.masked) << c.input;
        // Format specifications apply to the masked text.
        EXPECT_EQ(fmt::format("[{:>48}]", url), fmt::format("[{:>48}]", c.masked)) << c.input;
        EXPECT_EQ(Url::parse(url.raw_text()).value(), url) << c.input;
    }
}

// Any text: the user information of each URL inside it is hidden, whatever stands around it, and
// nothing else is.
TEST(UrlTest, MaskCredentialsHidesTheUserInformationOfEveryUrlInAText) {
    struct Case {
        const char* what;
        const char* text;
        const char* masked;
    };
    const Case cases[] = {
        // Texts that libraries write, quoting what they were given.
        {"libcurl, bad proxy host", "Unsupported proxy syntax in 'http://pu:secret@[bad'",
         "Unsupported proxy syntax in 'http://****:****@[bad'"},
        {"libcurl, proxy without scheme", "Unsupported proxy syntax in 'pu:secret@[bad'",
         "Unsupported proxy syntax in '****:****@[bad'"},
        {"libcurl, other scheme", "Unsupported proxy scheme for 'ftp://pu:secret@proxy:3128'",
         "Unsupported proxy scheme for 'ftp://****:****@proxy:3128'"},
        {"TOML key", "cannot redefine existing table 'network.\"https://u:secret@c.example/n\"'",
         "cannot redefine existing table 'network.\"https://****:****@c.example/n\"'"},
        {"TOML key, doubled start", "table 'network.\"hthttps://u:secret@c.example/n\"'",
         "table 'network.\"hthttps://****:****@c.example/n\"'"},
        {"super peer", "super peer URL \"u:secret@ctl.example\" is not of the form HOST:PORT",
         "super peer URL \"****:****@ctl.example\" is not of the form HOST:PORT"},
        {"JSON body", "{\"error\":\"denied\",\"next\":\"https://u:secret@h/x\"}",
         "{\"error\":\"denied\",\"next\":\"https://****:****@h/x\"}"},
        {"after a line break", "denied\nhttps://u:secret@h/x", "denied\nhttps://****:****@h/x"},
        // Values holding more than one URL.
        {"after a space", "https://a/x https://u:secret@b/y", "https://a/x https://****:****@b/y"},
        {"after an encoded space", "https://a/x%20https://u:secret@b/y",
         "https://a/x%20https://****:****@b/y"},
        {"after a dropped line break", "https://a/xhttps://u:secret@b/y",
         "https://a/xhttps://****:****@b/y"},
        {"in the query", "https://a/x?next=https://u:secret@b/x",
         "https://a/x?next=https://****:****@b/x"},
        {"in the fragment", "https://a/x#HTTPS://u:secret@b/x",
         "https://a/x#HTTPS://****:****@b/x"},
        {"in the query, no slashes", "https://a/x?next=http:u:secret@b",
         "https://a/x?next=http:****:****@b"},
        {"both", "https://u:pw@a/x?next=controller://v:secret@b",
         "https://****:****@a/x?next=controller://****:****@b"},
        // Passwords holding what a URL is made of.
        {"@ in the password", "https://u:p@ss@h/x", "https://****:****@h/x"},
        {"/ in the password", "'https://u:pa/ss@h/x'", "'https://****:****@h/x'"},
        {"? and # in the password", "http://u:p?a#ss@h:1/x", "http://****:****@h:1/x"},
        {":// in the password", "https://u:a://b@h", "https://****:****@h"},
        {"scheme name in the password", "https://u:myhttp:x@h", "https://****:****@h"},
        {"user name alone", "https://alice@h/x", "https://****:****@h/x"},
        // URLs written percent-encoded into another one.
        {"encoded in a query", "https://h/login?next=https%3A%2F%2Fu%3Asecret%40c.example%2Fx&y=1",
         "https://h/login?next=https%3A%2F%2F****:****%40c.example%2Fx&y=1"},
        {"encoded in lower case", "next=http%3a%2f%2fu%3asecret%40h",
         "next=http%3a%2f%2f****:****%40h"},
        {"encoded, its password encoded twice", "?r=https%3A%2F%2Fu%3Asecret%252F%2540x%40h",
         "?r=https%3A%2F%2F****:****%40h"},
        {"encoded, @ in its path", "?r=https%3A%2F%2Fh%2Fa%40b&m=a%40b",
         "?r=https%3A%2F%2Fh%2Fa%40b&m=a%40b"},
        // URLs without an authority hide all up to the "@".
        {"file path", "Reading file:///tmp/u:pw@h/x", "Reading file:///****:****@h/x"},
        {"controller, no slashes", "controller:u:pw@h/x", "controller:****:****@h/x"},
        // Nothing else changes: an "@" in a path, a query or a fragment, mail addresses.
        {"@ in a path", "https://h/a@b and https://h/a:b@c?d@e#f@g",
         "https://h/a@b and https://h/a:b@c?d@e#f@g"},
        {"@ behind an IPv6 host", "http://[::1]:80/x@y", "http://[::1]:80/x@y"},
        {"mail in the query", "https://h/x?user=alice@example.com",
         "https://h/x?user=alice@example.com"},
        {"mail address", "Logged in as alice@example.com", "Logged in as alice@example.com"},
        {"mail in JSON", "{\"email\":\"alice@example.com\"}", "{\"email\":\"alice@example.com\"}"},
        {"user at a host", "ssh git@example.com:repo", "ssh git@example.com:repo"},
        {"no @", "http://u:p/ h:80 a:b", "http://u:p/ h:80 a:b"},
        {"empty user information", "https://@h/x", "https://@h/x"},
        {"already masked", "https://****:****@h/x ****:****@g",
         "https://****:****@h/x ****:****@g"},
        // A mask that hides what bounded a later URL's authority or address, or brings a ":" into
        // a word: masked again until nothing changes.
        {"hidden end of an authority", "http://h,http:?u:secret@h2", "http://****:****@h2"},
        {"hidden blank", "x:%20https://a'b:secret@h:#f@g", "x:%20****:****@g"},
        {"encoded, then an address", "http%3A%2F%2Fu%3Asecret%40h/x@y", "****:****@y"},
        {"a path behind the host begins with //", "https://h//u:secret@g/x",
         "https://h//****:****@g/x"},
        // Found by searching generated texts: each mask lets the one before it reach the "@",
        // two more masks per encoded URL and blank, which a cap of passes left half done.
        {"chain of 7 encoded URLs and blanks",
         "x%3A%2F%2F%20%3A%2F%2F%20%3A%2F%2F%20%3A%2F%2F%20%3A%2F%2F%20%3A%2F%2F%20%3A%2F%2F%20"
         "u:secret@h",
         "****:****@h"},
        {"chain of 8 encoded URLs and blanks",
         "x%3A%2F%2F%20%3A%2F%2F%20%3A%2F%2F%20%3A%2F%2F%20%3A%2F%2F%20%3A%2F%2F%20%3A%2F%2F%20"
         "%3a%2f%2f%20u:secret@h",
         "****:****@h"},
        {"chain behind a label, a scheme and a fragment",
         "pw%3A%2F%2F%20%3A%2F%2F%20&;%3A%2F%2Fcontroller:?http:#secret@a.b;#https:#",
         "pw%3A%2F%2F%20%3A%2F%2F%20&;****:****@a.b;#https:#"},
        {"encoded URL reopened by a mask", "%3a%2f%2f%20@secrethttp:%3a%2f%2f%20h:@", "****:****@"},
        {"encoded URL whose scheme a mask hides",
         "%3A%2F%2Fhttps:u:/@h:%3A%2F%2Fcontroller:>http:'@secret:%40", "****:****%40"},
        {"encoded URL behind a mask of its slashes", "http://%3A//%2F,h:/@secret%40x",
         "http://%3A//****:****%40x"},
        // An address behind a label: the label stays, a password holding one is hidden whole.
        {"label in a query", "https://h/x?proxy=u:secret@g", "https://h/x?proxy=****:****@g"},
        {"second label in a query", "https://h/x?a=1&proxy=u:secret@g/y",
         "https://h/x?a=1&proxy=****:****@g/y"},
        {"labels of each kind", "a=u:secret@h x,b:secret@g y;c:secret@f z&d:secret@e",
         "a=****:****@h x,****:****@g y;****:****@f z&****:****@e"},
        {"label after a quote", "'proxy=u:secret@h'", "'proxy=****:****@h'"},
        {"label in a password", "u:sec=ret&x,y;z@h", "****:****@h"},
        {"label behind a label", "x=u:sec=ret@h", "x=****:****@h"},
        {"mail behind a label", "https://h/x?a=1&user=alice@mail.example",
         "https://h/x?a=1&user=alice@mail.example"},
        {"mail in a list", "to=alice@mail.example,bob@mail.example;carol@mail.example",
         "to=alice@mail.example,bob@mail.example;carol@mail.example"},
        {"@ in a path behind a label", "https://h/a=b/c@d", "https://h/a=b/c@d"},
        // A URL written percent-encoded into another one with its slashes as they are.
        {"encoded with plain slashes", "https://h/login?next=https%3A//u%3Asecret%40c.example/x",
         "https://h/login?next=https%3A//****:****%40c.example/x"},
        {"encoded with plain slashes, lower case", "?next=http%3a//u%3asecret%40h&y=1",
         "?next=http%3a//****:****%40h&y=1"},
        {"encoded with three plain slashes", "?r=file%3A///u%3Asecret%40h",
         "?r=file%3A///****:****%40h"},
        {"encoded with plain slashes, @ in its path", "?r=https%3A//h/a%40b",
         "?r=https%3A//h/a%40b"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        const std::string masked = mask_credentials(c.text);
        EXPECT_EQ(masked, c.masked) << c.what;
        EXPECT_EQ(masked.find("secret"), std::string::npos) << c.what;
        EXPECT_EQ(mask_credentials(masked), masked) << c.what;
    }
}

// A URL value shows the credentials of none of the URLs it holds, in the status report and the
// log alike, whether it parses or not.
TEST(UrlTest, MaskUrlHidesEveryUrlAValueHolds) {
    struct Case {
        const char* input;
        const char* masked;
    };
    const Case cases[] = {
        {"https://a/x?next=https://u:secret@b/x", "https://a/x?next=https://****:****@b/x"},
        {"https://a/x#https://u:secret@b/x", "https://a/x#https://****:****@b/x"},
        {"https://a/x https://u:secret@b/y", "https://a/x%20https://****:****@b/y"},
        {"https://a/x\nhttps://u:secret@b/y", "https://a/xhttps://****:****@b/y"},
        {"https://v:pw@a/x\r\nhttp://u:secret@b/y", "https://****:****@a/xhttp://****:****@b/y"},
        {"controller://a/x?u=controller://u:secret@b",
         "controller://a/x?u=controller://****:****@b"},
        // Normalising the first URL decodes an encoded "/" in the second one's password: a URL
        // behind another one hides all up to the "@", its host among it if it has none.
        {"https://a/x https://u:s3cr%2Fsecret@b", "https://a/x%20https://****:****@b"},
        {"https://a/x?next=https://h/p@q", "https://a/x?next=https://****:****@q"},
        // A URL pasted right behind a host: the parser takes its ":" for an empty port, which
        // normalising drops.
        {"https://h.example,https://u:secret@h.example/",
         "https://h.example,https//****:****@h.example/"},
        {"http://h.examplehttp://u:secret@h.example/",
         "http://h.examplehttp//****:****@h.example/"},
        {"http:u@h.example;https:/u:secret@h.example/",
         "http://****:****@h.example;https/****:****@h.example/"},
        {"http://a@http://u:secret@h2", "http://****:****@http//****:****@h2"},
        {"https://ugit+ssh://u:secret@h/x", "https://ugit+ssh//****:****@h/x"},
        // Without an "@": a URL written percent-encoded, and one whose only "@" normalising drops.
        {"https://h/?next=https%3A%2F%2Fu%3Asecret%40h2",
         "https://h/?next=https%3A%2F%2F****:****%40h2"},
        {"controller://@h/https%3A%2F%2Fu%3Asecret%40h2",
         "controller://h/https%3A%2F%2F****:****%40h2"},
        // An address pasted behind a URL after a blank.
        {"https://a/x u:secret@g", "https://a/x%20****:****@g"},
        {"http://127.0.0.1:1/api?next=http:u:secret@b",
         "http://127.0.0.1:1/api?next=http:****:****@b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mask_url_text(c.input), c.masked) << c.input;
        const auto url = Url::parse(c.input);
        ASSERT_TRUE(url) << c.input;
        EXPECT_EQ(mask_url(*url), c.masked) << c.input;
        EXPECT_EQ(fmt::format("{}", *url), c.masked) << c.input;
    }
    // Texts that do not parse hide all up to their last "@".
    EXPECT_EQ(mask_url_text("https://u:pw@a https://v:secret@b/y"), "https://****:****@b/y");
}

TEST(UrlTest, SameOrigin) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8080/a", "http://127.0.0.1:8080/b?x", true},
        {"http://127.0.0.1:8080/", "http://127.0.0.1:8081/", false},
        {"https://ctl.example/", "http://ctl.example/", false},
        {"https://ctl.example:8443/", "http://ctl.example:8443/", false},
        {"https://ctl.example/", "https://CTL.Example:443/x", true},
        {"http://ctl.example:80/", "http://ctl.example/", true},
        {"http://ctl.example/", "https://ctl.example:80/", false},
        {"http://ctl.example/", "http://other.example/", false},
        {"http://u:p@ctl.example/", "http://ctl.example/", true},
        {"http://[::1]:80/", "http://[::1]/", true},
        {"http://[::1]/", "http://127.0.0.1/", false},
        {"controller://abc", "controller://abc", true},
        {"file:///a", "file:///a", false},
        {"mailto:a@b", "mailto:a@b", false},
    };
    for (const auto& c : cases) {
        const Url a = Url::parse(c.a).value();
        const Url b = Url::parse(c.b).value();
        EXPECT_EQ(same_origin(a, b), c.same) << c.a << " " << c.b;
        EXPECT_EQ(same_origin(b, a), c.same) << c.b << " " << c.a;
    }
}

}  // namespace
}  // namespace quorvel
