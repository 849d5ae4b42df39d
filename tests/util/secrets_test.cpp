// The agent's known secrets: every form of each is hidden wherever it stands, whatever quotes it,
// while texts that hold none stay as they are; a text cut short shows no start of one; additions
// on one thread and hiding on others meet no race.
#include "util/secrets.h"
#include "util/shown_text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::secrets {
namespace {

// Starts and ends with no secret known: the set is the process's.
class KnownSecretsTest : public ::testing::Test {
  protected:
    void SetUp() override { forget_all_for_tests(); }
    void TearDown() override { forget_all_for_tests(); }
};

TEST_F(KnownSecretsTest, HidesEveryFormOfEachSecretWhereverItStands) {
    EXPECT_FALSE(any_known());
    EXPECT_EQ(hide("pa secret"), "pa secret");
    remember("pa secret");            // a proxy password with a blank
    remember("ctl:C0ntroller-Pass");  // a controller URL's user information
    remember("Vq3xS0bC9mZ2kL7nP4tR8wY1uE6iO5aD3fG0hJ2kLzX");
    remember("s3cr%2Fet");     // typed percent-encoded: decodes to "s3cr/et"
    remember("abc");           // too short to search for
    remember("q\"uo\\te\tx");  // a quote, a backslash and a tab
    EXPECT_TRUE(any_known());
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {"", ""},
        {"nothing to hide here", "nothing to hide here"},
        // As given, decoded and encoded, in upper and lower case hex.
        {"proxy 'http://pu:pa secret@[bad'", "proxy 'http://pu:****@[bad'"},
        {"pa%20secret and pa%20secret", "**** and ****"},
        {"ctl%3AC0ntroller-Pass / ctl%3aC0ntroller-Pass", "**** / ****"},
        {"s3cr%2Fet s3cr/et s3cr%2fet", "**** **** ****"},
        // Alone, glued to other text, at the start and the end, in a quote or a JSON body.
        {"pa secretpa secret", "********"},
        {"{\"key\":\"Vq3xS0bC9mZ2kL7nP4tR8wY1uE6iO5aD3fG0hJ2kLzX\"}", "{\"key\":\"****\"}"},
        {"xVq3xS0bC9mZ2kL7nP4tR8wY1uE6iO5aD3fG0hJ2kLzXx", "x****x"},
        // Overlapping forms are hidden as one stretch.
        {"ctl:C0ntroller-Pass secret", "**** secret"},
        // Almost a secret is no secret; a short one is left to the masking rule.
        {"pa secre", "pa secre"},
        {"Vq3xS0bC9mZ2kL7nP4tR8wY1uE6iO5aD3fG0hJ2kLz",
         "Vq3xS0bC9mZ2kL7nP4tR8wY1uE6iO5aD3fG0hJ2kLz"},
        {"abc abc", "abc abc"},
        // A password holding a control character is found as it was given.
        {std::string("x pa secret\n y"), std::string("x ****\n y")},
        // And as the debug form quotes it.
        {"(\"q\\\"uo\\\\te\\tx\")", "(\"****\")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hide(c.text), c.shown) << c.text;
        std::string in_place = c.text;
        hide_in_place(in_place);
        EXPECT_EQ(in_place, c.shown) << c.text;
    }
    // Remembering a secret again changes nothing.
    remember("pa secret");
    EXPECT_EQ(hide("pa secret"), "****");
}

TEST_F(KnownSecretsTest, ReadsTheUserInformationOfUrlsAsAParserDoes) {
    const struct {
        std::string url;
        // What must be hidden afterwards, and what must stay.
        std::vector<std::string> hidden;
        std::vector<std::string> kept;
    } cases[] = {
        {"https://alice:pw-1234@ctl.example/api", {"alice:pw-1234", "pw-1234"}, {"alice"}},
        {"http://pu:pa secret@proxy:3128", {"pu:pa secret", "pa secret"}, {"proxy:3128"}},
        {"pu:pa'secret@[bad", {"pu:pa'secret", "pa'secret"}, {"[bad"}},
        {"http://pu:pa\tsecret@[bad", {"pa\tsecret"}, {}},
        // An "@" in the path or the query is none of the user information.
        {"https://nu:netpass5678@h.example/a@b?c=d:e@f",
         {"nu:netpass5678", "netpass5678"},
         {"h.example", "h.example/a", "d:e"}},
        {"https://h.example/x?proxy=u:secret@h", {}, {"u:secret", "h.example/x?proxy=u:secret"}},
        // A user name alone is the user information.
        {"https://operator@h.example/x", {"operator"}, {"h.example"}},
        {"https://h.example/no-credentials", {}, {"h.example", "no-credentials"}},
    };
    for (const auto& c : cases) {
        forget_all_for_tests();
        remember_url_userinfo(c.url);
        for (const auto& text : c.hidden) {
            EXPECT_EQ(hide("<" + text + ">"), "<****>") << c.url << " / " << text;
        }
        for (const auto& text : c.kept) {
            EXPECT_EQ(hide(text), text) << c.url;
        }
    }
}

TEST_F(KnownSecretsTest, ReadsTheProxyVariablesLibcurlReads) {
    // The variables are the process's: each is restored afterwards.
    // The last is refused by libcurl, which quotes it whole: it is read up to its last "@".
    const char* names[] = {"http_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
    const char* values[] = {"http://hu:http-pass1@p:1", "hsu:https-pass2@p",
                            "socks5://a:all-pass3@p", "http://pu:pa/ss#word@[bad"};
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    for (size_t i = 0; i < std::size(names); ++i) {
        const char* before = std::getenv(names[i]);
        saved.emplace_back(names[i], before ? std::optional<std::string>(before) : std::nullopt);
        setenv(names[i], values[i], 1);
    }
    remember_proxy_settings();
    for (auto& [name, value] : saved) {
        if (value) {
            setenv(name.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
    EXPECT_EQ(hide("http-pass1 https-pass2 all-pass3 'http://pu:pa/ss#word@[bad'"),
              "**** **** **** 'http://****@[bad'");
}

// A URL parser drops tabs and line breaks inside a URL and encodes a quote: the password is known
// as typed, as the parser reads it and as the normalised URL writes it.
TEST_F(KnownSecretsTest, KnowsAPasswordAsTypedAndAsTheParserWritesIt) {
    const struct {
        std::string url;
        std::vector<std::string> hidden;
    } cases[] = {
        {"https://u:Tab\tPass\n99x@h.example/x", {"Tab\tPass\n99x", "TabPass99x", "u:TabPass99x"}},
        {"  http://u:Qu\"ote77w@h.example/", {"Qu\"ote77w", "Qu%22ote77w", "u:Qu%22ote77w"}},
        {"http://u:Sp ace\t88@h.example/", {"Sp ace\t88", "Sp%20ace88", "Sp ace88"}},
    };
    for (const auto& c : cases) {
        forget_all_for_tests();
        remember_url_userinfo(c.url);
        for (const auto& text : c.hidden) {
            EXPECT_EQ(hide("<" + text + ">"), "<****>") << c.url << " / " << text;
        }
    }
}

// The forms encoders write: JSON's escapes (quoted again by the debug form), percent-encoding in
// mixed case of hex, "+" for a blank, U+FFFD for a byte that is not UTF-8; and the debug form of
// each.
TEST_F(KnownSecretsTest, HidesTheFormsEncodersWrite) {
    remember("Zq7\"Wv8\\Kx9/J\xc3\xa9 Yp6\xffRm5");
    remember("ctl-user:s%C3%A9cret%2Bplus");
    remember("33333%%%%aaaaaaaQ%% kra33Ozl2QPa");
    remember("Wq\\fK9-mixed-depth");
    remember("%%t\\u\xc3\xa9&%41%%t\\u\xc3\xa9&%41Lq%5Cabc");
    remember("Kp\xf0\x9f\x94\x91x\xf0\x9f\x94\x91-pair-depth");
    remember("Rf%%%%Lq-last-reference");
    remember("Gh%4;u>Lqfx\\u");
    remember("Lq\\\\\\\\x\\30\xc3\xa9&&-cut-short");
    remember("333aaa};;;+re");
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {R"({"pw":"Zq7\"Wv8\\Kx9\/J\u00e9 Yp6\ufffdRm5"})", R"({"pw":"****"})"},
        {R"({"pw":"Zq7\"Wv8\\Kx9\/J\u00E9 Yp6\uFFFDRm5"})", R"({"pw":"****"})"},
        {R"(body: "{\"pw\":\"Zq7\\\"Wv8\\\\Kx9\\/J\\u00e9 Yp6\\ufffdRm5\"}")",
         R"(body: "{\"pw\":\"****\"}")"},
        {"x Zq7%22Wv8%5cKx9%2FJ%c3%A9%20Yp6%FFRm5 y", "x **** y"},
        {"pw=Zq7%22Wv8%5CKx9%2FJ%C3%A9+Yp6%FFRm5&a=b", "pw=****&a=b"},
        {"Zq7\"Wv8\\Kx9/J\xc3\xa9 Yp6\xef\xbf\xbdRm5", "****"},
        {"Zq7\"Wv8\\Kx9/J\xc3\xa9 Yp6\xef\xbf\xbd\xef\xbf\xbdRm5", "****"},
        {R"("Zq7\"Wv8\\Kx9/J\u{e9} Yp6\x{ff}Rm5")", R"("****")"},
        // A user name's ":" and an encoded "+" and "é", however written.
        {"ctl-user%3as%c3%a9cret%2bplus", "****"},
        {"ctl-user:s\u00e9cret+plus", "****"},
        {"ctl-user:sécret+plus / ctl-user:sécret plus / ctl-user:s%E9cret",
         "**** / **** / ctl-user:s%E9cret"},
        // Every byte but letters and digits written as a reference, behind a numeric reference
        // begun that takes the leading digits in (with or without leading zeros, decimal or
        // hex, written once or twice over): hidden with that reference.
        {"key=&#033333&#x00025;&#00037;&#00037;&#X25;aaaaaaaQ&#X00025;&#X00025;&#X20;kra33Ozl2QPa",
         "key=****"},
        {"&#&#33333&amp;#x00025;&amp;#00037;&amp;#00037;&amp;#X25;aaaaaaaQ"
         "&amp;#X00025;&amp;#X00025;&amp;#X20;kra33Ozl2QPa",
         "&#****"},
        {"&#X33333&#37;&#37;&#37;&#37;aaaaaaaQ&#37;&#37;&#32;kra33Ozl2QPa", "****"},
        // A backslash written as a byte escape, the escape of the letter after it percent-encoded
        // once more: still the secret's own escape.
        {"x Wq\\x5c%255Cx66K9-mixed-depth y", "x **** y"},
        {"x Wq\\u005c%255Cu0066K9-mixed-depth y", "x **** y"},
        // Its "\\u" before a byte escape and a "&", both escaped once more and quoted by JSON.
        {R"(x %%t\\\\u\\xe9&%41%%t\\\\u\\xe9&%41Lq%5Cabc y)", "x **** y"},
        // A surrogate pair's low half, its "u" and a digit percent-encoded once more than its
        // backslash.
        {R"(x Kp\uD83D%5C%2575%2544D11x\uD83D\uDD11-pair-depth y)", "x **** y"},
        // Its "%" written as references without their ";", each before another "%".
        {"x Rf&#x0025%&#37%Lq-last-reference y", "x **** y"},
        // Its last "\\u" and four hex digits after it read as one character: found without
        // it, which shows with what follows.
        {"x Gh%4;u&gt;Lqfx\\\\ue941 y", "x ****\\\\ue941 y"},
        // Written with code-point escapes: its octal escape cut short before the escape of its
        // "\u00e9" reads as it stands, as does the "\\x" that waited for it.
        {R"(x Lq\\\\\\\\x\\30\xe9&&-cut-short y)", "x **** y"},
        // Written by an HTML writer twice over (every character but letters and digits, with
        // leading zeros and without ";"), after a percent escape that a second reading completes.
        {"%%333aaa&#00038&#35;000125&#00038&#35;59&#00038;&#X23;00059&#X00026;&#00035;X0003b"
         "&#X0003b;&#00038;&#X23;00043&#X0003b;re x",
         "**** x"},
        // Near misses stay.
        {"Zq7\"Wv8\\Kx9/J\xc3\xa9 Yp6Rm5", "Zq7\"Wv8\\Kx9/J\xc3\xa9 Yp6Rm5"},
        {"s%C3%A9cret-plus", "s%C3%A9cret-plus"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hide(c.text), c.shown) << c.text;
    }
}

// Copies of a secret that ends in a backslash in a row, percent-encoded: each copy's backslash
// reads with the next copy's first character as one escape, which leaves an escape of the copy
// ("\\2" before "&") for a reading that may complete it. Where none comes, it reads as it stands,
// so every copy is found at once, however many stand in a row. So is a secret whose last escaped
// byte and the next copy's first read as one character ("%cD%AD" as U+036D).
TEST_F(KnownSecretsTest, HidesCopiesInARowHoweverMany) {
    const struct {
        const char* secret;
        const char* copy;
    } cases[] = {
        {"&#ux\\2\\", "%26#ux%5C2%5C"},
        {"&a\\3#x\\3", "%26a%5C3#x%5C3"},
        {"\\a&;b\\u\\3", "%5Ca%26;b%5Cu%5C3"},
        {"%b&;1\\uf\\a", "%25b%26;1%5Cuf%5Ca"},
        {"%AD03Rr\\3%0%aaaaaa@5[D-5%cD", R"(%AD03Rr\\\\3%0%aaaaaa@5[D-5%cD)"},
    };
    for (const auto& c : cases) {
        forget_all_for_tests();
        remember(c.secret);
        for (const int copies : {20, 200}) {
            std::string text = "<";
            for (int i = 0; i < copies; ++i) {
                text += c.copy;
            }
            text += ">";
            const std::string hidden = hide(text);
            EXPECT_EQ(hidden.find_first_not_of('*', 1), hidden.size() - 1)
                << c.secret << " x" << copies << ": " << hidden.substr(0, 80);
            EXPECT_EQ(hidden.front(), '<') << c.secret;
            EXPECT_EQ(hide(hidden), hidden) << c.secret;
        }
    }
}

// Two escapes before a secret, the first waiting for what the second reads as, take that and more
// of the secret's first characters into one ("\\u\\u0033" and "3aa" read as U+33AA): the secret is
// found without them.
TEST_F(KnownSecretsTest, HidesASecretBehindTwoEscapesThatReadAsOne) {
    const struct {
        const char* secret;
        const char* text;
        const char* shown;
    } cases[] = {
        {"333aaaaOTusry.           m$wfkTy", R"(\u\u00333aaaaOTusry.+++++++++++m%24wfkTy)", "****"},
        {"333aaaaOTusry.           m$wfkTy", R"(\u\x333aaaaOTusry.           m$wfkTy x)",
         R"(\u\x**** x)"},
        {"333aaaaOTusry.           m$wfkTy", R"(&#x&#x333aaaaOTusry.           m$wfkTy)",
         "&#x&#x****"},
        {"33;333%!'%F%aaa  aaaaaZU a%k33&&&&&&", R"(&#x&#x33;333%!\'%F%aaa  aaaaaZU a%k33&&&&&&)",
         "****"},
        {"33aaaa%U E%+3`&&A&{F&&&&&&&&&&&$&&&x",
         R"(&#x\u003%33%61aaa%25U%20%45%25+3`&&A%26%7bF&&&&&%26%26&&&&$&%26%26x)", "****"},
        {"33aaaa%U a%+3`&&A&{FJJJJ&&&&&&&$&&&&",
         R"(&#x%33aaaa%U a%+3`\u0026\u0026A\u0026{FJJJJ\u0026\u0026\u0026\u0026\u0026\u0026)"
         R"(\u0026$\u0026\u0026\u0026\u0026)",
         "****"},
        // A reference without its ";" that takes the secret's first ";", inside one begun.
        {R"(;\%41b%;\%41b%Lq7abc)", "&#x&#x41%3B%5C%2541b%25%3B%5C%2541b%25Lq7abc", "****"},
        // Two or three escapes, each waiting for what the next reads as.
        {"33;33ET%jE%e%j8jF#FFFPah 4w!!wh'/%@%",
         "+&#&#x33%3B33ET%25jE%25e%25j8jF%23FFFPah+4w%21%21wh%27%2F%25%40%25", "+****"},
        {"333aaa}}}}}}}}}}jfku    0      m",
         R"(\u{\u{%333aaa%7d%7d%7d%7d%7d%7d%7d%7d%7d%7djfku++++0++++++m)", R"(\u{****)"},
        {"333aaaa/Wusr`uacccUcaaaaaa maa,'",
         R"(&#x\u00\u00333%61%61%61a/Wus%72%60%75acccU%63%61%61aaaa%20%6d%61%61,\\u0027)", "****"},
        {"33}}3!K ccaaa  !   `a7_] _aaaa@R",
         R"(\u{\u{\u{33%7d%7d3%21K+ccaaa++%21+++%60a7_%5d+_aaaa%40R)", R"(\u{****)"},
        // A backslash that reads with the secret's first letter as a digit, which a reference
        // begun before it takes with those after it.
        {"x3333335Upaaaaaaaaaaaaaa&&99m5Rt,m", "&#\\x%2533%25333335Upaaaaaaaaaaaaaa&&99m5Rt,m x",
         "**** x"},
        {"u0033aaaa-secret-pass", "&#x\\%75%30%30%33%33aaaa-secret-pass", "****"},
        // An escape of eight hex digits, five of them the secret's.
        {"5E6Af1-secret-words", R"(\U000%35%45%36%41%66%31%2Dsecret-words)", "****"},
        // A braced escape begun before the secret that its first "}" ends.
        {R"(}N\         %b!'       H iCCCCCC)",
         R"(&#X\u{e9}%4e%5c%20%20%20%20%20%20%20%20%20%25b%21'%20%20%20%20%20%20%20H%20%69C%43%43C%43C)",
         R"(&#X****)"},
        // A reference begun before the secret that takes its digits, where an encoder wrote the
        // secret's ";" as a reference too: the reference is hidden with the rest.
        {R"(000000000000000000000033;33339a\M$sa)",
         "&#000000000000000000000033&#X3b;33339a&#x0005C;M&#00036;sa", "****"},
        // A byte that an escape before the secret names ("%d3") and the secret's own escaped
        // byte after it ("%a3", alone no UTF-8) read as one character.
        {"d3%a3OZ%b!  shade", "%%d3%25a3OZ%25b!  shade", "%****"},
        {"d3%a3OZ%b!  shade", R"(%4%\d3%25a3OZ%25b!  shade)", "%4****"},
        {"d3%a3OZ%b!  '     3%   3    3z3S", R"(%4%\d3%a3OZ%b!  &amp;#39;     3%   3    3z3S)",
         "%4****"},
    };
    for (const auto& c : cases) {
        forget_all_for_tests();
        remember(c.secret);
        EXPECT_EQ(hide(c.text), c.shown) << c.text;
    }
}

// A reference that a secret holds, quoted by three writers one after another (an HTML writer's
// "&amp;", then one that writes every other character as a numeric reference, then "\xHH" for
// every byte), reads as the secret does: a long chain of references, each of its characters a
// reference written four bytes to the byte, and still within what one character may stand for.
TEST_F(KnownSecretsTest, HidesAReferenceItHoldsQuotedByThreeWriters) {
    const auto html = [](std::string_view text) {
        std::string out;
        for (const char c : text) {
            out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : std::string(1, c);
        }
        return out;
    };
    const auto every_other = [](std::string_view text, const char* form) {
        std::string out;
        for (const char c : text) {
            if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
                out += c;
            } else {
                char reference[16];
                std::snprintf(reference, sizeof reference, form, static_cast<unsigned char>(c));
                out += reference;
            }
        }
        return out;
    };
    const auto bytes = [](std::string_view text) {
        std::string out;
        for (const char c : text) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(c));
            out += escape;
        }
        return out;
    };
    for (const char* secret : {"Lq&#x41b%417/Kw9Zt", "Rt&lt;&#x41bK9pW2&#33"}) {
        for (const char* form : {"&#%d;", "&#0%d;", "&#x%02X;", "&#X0%x;"}) {
            forget_all_for_tests();
            remember(secret);
            const std::string written = bytes(every_other(html(secret), form));
            EXPECT_EQ(hide("x " + written + " y"), "x **** y") << secret << " " << form;
        }
    }
}

// A chain of overlapping copies longer than any one form moves the cut back to its start. A
// secret's bytes that are not UTF-8 are found however a decoder replaced them.
TEST_F(KnownSecretsTest, ACutMovesBeforeAChainOfCopiesHoweverLong) {
    remember("abcdefghab");
    std::string chain;
    for (int i = 0; i < 200; ++i) {
        chain += "abcdefgh";
    }
    chain += "ab and more";
    EXPECT_EQ(cut_before_secrets(chain, 1024, true), 0u);
    EXPECT_EQ(bound_outside_text(chain), "... [1611 bytes left out]");

    remember("bad\xff\xc0\x80utf");
    EXPECT_EQ(hide("<bad\xef\xbf\xbdutf>"), "<****>");
    EXPECT_EQ(hide("<bad\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdutf>"), "<****>");
}

// A secret's own backslashes at its ends read as escaping what stands beside it: they are hidden
// with it, written plain or percent-encoded.
TEST_F(KnownSecretsTest, HidesTheBackslashesAtASecretsEnds) {
    remember("\\\\pass-word\\");
    EXPECT_EQ(hide(" \\\\pass-word\\ "), " **** ");
    EXPECT_EQ(hide(" %5C%5cpass-word%5C "), " **** ");
    EXPECT_EQ(hide(R"({"pw":"\\\\\\\\pass-word\\\\"})"), R"({"pw":"****"})");
    // A backslash the secret writes as an escape, read as one once decoded twice.
    forget_all_for_tests();
    remember("\xff#pass-word%255C");
    EXPECT_EQ(hide(" %ff%23pass-word%25%35%43 "), " **** ");
    EXPECT_EQ(hide(" %ff%23pass-word%255C "), " **** ");
}

// A cut moves back to the start of any secret that would stand across it. Where a library cut
// the text short, a start of a secret at its end counts too; where the text goes on, what follows
// the cut decides.
TEST_F(KnownSecretsTest, ACutKeepsNoStartOfASecret) {
    remember("pa secret");
    remember("Vq3xS0bC9mZ2kL7n");
    remember("abab");  // repeats its own start
    const struct {
        std::string text;
        size_t cut;
        bool complete;
        size_t kept;
    } cases[] = {
        // Cut short by a library: the end is the cut.
        {"quoting 'pu:pa sec", 18, false, 12},
        {"quoting 'pu:p", 13, false, 12},
        {"quoting pa%20s", 14, false, 8},  // the start of the encoded form
        {"quoting Vq3xS0bC9mZ2kL7", 23, false, 8},
        {"quoting pa secret", 17, false, 17},  // a whole secret stays, for the pipeline to hide
        {"quoting xxab", 12, false, 10},
        {"quoting xxaba", 13, false, 10},
        {"nothing", 7, false, 7},
        {"", 0, false, 0},
        // A cut inside a known text: only a secret that stands across it moves it.
        {"quoting pa secret and more", 12, true, 8},
        {"quoting pa secrets", 17, true, 17},  // whole before the cut: hidden later
        {"quoting pa seconds", 12, true, 12},  // starts like the secret, but is none
        {"quoting pppp", 10, true, 10},        // each "p" could start it; none does
        {"x ababab y", 6, true, 2},            // moved twice: the second "abab" starts at 4
        {"x abab y", 4, true, 2},
        {"quoting Vq3xS0bC9mZ2kL7n", 10, true, 8},
        {"quoting Vq3x", 10, true, 10},  // a text that ends first holds no secret there
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cut_before_secrets(c.text, c.cut, c.complete), c.kept)
            << c.text << " cut at " << c.cut;
    }
}

TEST_F(KnownSecretsTest, OutsideTextIsCutBeforeTheStartOfASecret) {
    remember("Vq3xS0bC9mZ2kL7n");
    std::string text(kOutsideTextBound - 5, 'a');
    text += "Vq3xS0bC9mZ2kL7n and more";
    const std::string bounded = bound_outside_text(text);
    EXPECT_EQ(bounded, std::string(kOutsideTextBound - 5, 'a') + "... [25 bytes left out]");
}

TEST_F(KnownSecretsTest, ShownTextHidesBeforeItEscapes) {
    remember("pa\tsecret");
    remember("plain-secret");
    EXPECT_EQ(shown("a pa\tsecret b\n"), "a **** b\\n");
    EXPECT_EQ(shown("plain-secret\x1b[2J"), "****\\u{1b}[2J");
    std::string line = "x plain-secret\ny";
    make_shown(line);
    EXPECT_EQ(line, "x ****\\ny");
}

// A secret as long as a configuration may make it, repeating its own start: found whole, and
// a text holding only a part of it keeps that part.
TEST_F(KnownSecretsTest, HidesALongSecretThatRepeatsItself) {
    const std::string secret = std::string(64 * 1024, 'a') + "%21b";
    remember(secret);
    EXPECT_EQ(hide("x" + secret + "y"), "x****y");
    EXPECT_EQ(hide("x" + std::string(64 * 1024, 'a') + "!by"), "x****y");  // decoded
    const std::string part = std::string(1000, 'a') + "!b";
    EXPECT_EQ(hide(part), part);
}

// Hiding finds the secrets in the text as given: a mask and the text beside it are no new
// occurrence, so a password that ends in stars hides one run, however long the text.
TEST_F(KnownSecretsTest, APasswordEndingInStarsHidesOneRun) {
    remember("a***");
    const std::string run = std::string(20, 'a') + "***";
    EXPECT_EQ(hide(run), std::string(19, 'a') + "****");
    EXPECT_EQ(hide("/" + run + "/" + run),
              "/" + std::string(19, 'a') + "****/" + std::string(19, 'a') + "****");
    std::string path;
    std::string shown;
    while (path.size() < 16 * 1024) {
        path += run + "/";
        shown += std::string(19, 'a') + "****/";
    }
    EXPECT_EQ(hide(path), shown);
}

// A secret that a mask and its neighbours seem to hold is no occurrence of it, but a secret inside
// that stretch, apart from the mask, is one: it is hidden, whether the stretch takes in part of
// a run of stars at its start, at its end, or at both.
TEST_F(KnownSecretsTest, ASecretInsideAStretchBesideStarsIsHidden) {
    remember("inner-secret");
    remember("**ab-inner-secret-cd");
    remember("ab-inner-secret-cd**");
    remember("**a-inner-secret-b-inner-secret-c**");
    const struct {
        std::string text;
        std::string hidden;
    } cases[] = {
        {"xx****ab-inner-secret-cd", "xx****ab-****-cd"},
        {"ab-inner-secret-cd****yy", "ab-****-cd****yy"},
        {"******a-inner-secret-b-inner-secret-c******", "******a-****-b-****-c******"},
        {"****a-inner-secret-b-inner-secret-c**", "****a-****-b-****-c**"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hide(c.text), c.hidden) << c.text;
        EXPECT_EQ(hide(c.hidden), c.hidden) << c.text;
    }
}

// Secrets added one at a time, each followed by a search, as networks joined one by one: every
// secret known before a search is hidden by it, through the indexes of recent additions and
// their joining into larger ones.
TEST_F(KnownSecretsTest, SecretsAddedOneAtATimeAreEachHidden) {
    std::vector<std::string> known;
    for (int i = 0; i < 700; ++i) {
        known.push_back("one-by-one-" + std::to_string(i * 104729) + "-pw");
        remember(known.back());
        if (i % 7 == 0 || i < 70) {
            for (const std::string& secret : known) {
                ASSERT_EQ(hide("<" + secret + ">"), "<****>") << i << ": " << secret;
            }
        } else {
            ASSERT_EQ(hide("<" + known.back() + ">"), "<****>") << i;
        }
    }
    EXPECT_EQ(hide("one-by-one-7-pw"), "one-by-one-7-pw");
}

// Memory grows with the secrets alone: what one secret costs does not depend on how many others
// came before, nor on a set known earlier and forgotten.
TEST_F(KnownSecretsTest, MemoryGrowsWithTheSecretsAlone) {
    remember("first-secret-1234");
    const size_t one = memory_bytes();
    EXPECT_GT(one, 0u);
    // Its forms' index and those of its readings beside escapes ("\\f" reads its "f"), each with
    // the fixed tables an index has.
    EXPECT_LT(one, 12u * 1024) << "one secret";
    for (int i = 0; i < 10000; ++i) {
        remember_url_userinfo("https://user:pass-word-" + std::to_string(i * 7919) + "@h.example/");
    }
    const size_t many = memory_bytes();
    EXPECT_LT(many / 20000, 2u * 1024) << many << " bytes for 20,000 secrets";
    forget_all_for_tests();
    remember("first-secret-1234");
    EXPECT_LE(memory_bytes(), one);
}

// A secret whose base64 starts with eight hex digits, which escapes of several lengths before it
// take a different number of: "%4" one, "%" and "\\x" two, "\\u" four. What each escape leaves
// is found behind it, the escape hidden with it; the same bytes behind no escape, or behind one
// whose own digits differ from the base64's where the escape does not reach, are no form of it.
TEST_F(KnownSecretsTest, HidesBase64BehindEscapesThatTakeItsFirstBytes) {
    remember("tN7tNtEgYd73");
    const std::string base64 = "dE43dE50RWdZZDcz";
    struct Row {
        std::string text;
        std::string shown;
    };
    const std::vector<Row> rows = {
        // Whole, it is found as it stands, and the escape before it is none of it.
        {"key=%4" + base64 + " end", "key=%4**** end"},
        {"key=%" + base64 + " end", "key=%**** end"},
        {"key=\\u" + base64 + " end", "key=\\u**** end"},
        // The escape's own digits are none of the base64's: what it leaves is found all the same.
        {"key=%4A" + base64.substr(1) + " end", "key=**** end"},
        {"key=%41" + base64.substr(2) + " end", "key=**** end"},
        {"key=\\x41" + base64.substr(2) + " end", "key=**** end"},
        {"key=\\u0041" + base64.substr(4) + " end", "key=**** end"},
        // Behind no escape, or behind one that leaves other bytes than the base64's before the
        // stretch read behind the longest escape.
        {"key=x" + base64.substr(1) + " end", "key=x" + base64.substr(1) + " end"},
        {"key=x" + base64.substr(2) + " end", "key=x" + base64.substr(2) + " end"},
        {"key=x" + base64.substr(4) + " end", "key=x" + base64.substr(4) + " end"},
        {"key=\\xdE44" + base64.substr(4) + " end", "key=\\xdE44" + base64.substr(4) + " end"},
        {"key=%4d" + base64.substr(1, 2) + "x" + base64.substr(4) + " end",
         "key=%4d" + base64.substr(1, 2) + "x" + base64.substr(4) + " end"},
        // Cut short at its end: no form.
        {"key=%" + base64.substr(0, 12) + " end", "key=%" + base64.substr(0, 12) + " end"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(hide(row.text), row.shown) << row.text;
    }
}

// What escapes take of a secret's base64 holds however often its level is indexed again, as
// secrets come one at a time and levels are rebuilt and joined.
TEST_F(KnownSecretsTest, Base64BehindEscapesStaysFoundAsSecretsCome) {
    remember("tN7tNtEgYd73");
    const std::string base64 = "dE43dE50RWdZZDcz";
    const std::string behind_escapes[] = {"key=%41" + base64.substr(2) + " end",
                                          "key=\\u0041" + base64.substr(4) + " end"};
    for (int i = 0; i < 300; ++i) {
        remember("one-by-one-" + std::to_string(i * 104729) + "-pw");
        for (const std::string& text : behind_escapes) {
            ASSERT_EQ(hide(text), "key=**** end") << i << ": " << text;
        }
    }
    const std::string behind_none = "key=x" + base64.substr(2) + " end";
    EXPECT_EQ(hide(behind_none), behind_none);
}

// A long secret's base64 is found behind escapes by a few bytes of each of its forms, not by a
// copy of each form less what each escape takes: its readings beside escapes cost little beside
// its forms (about 34 bytes per byte of password in all; 42 with a copy for each escape's take).
TEST_F(KnownSecretsTest, ALongSecretsBase64BesideEscapesCostsNoCopies) {
    std::string password;
    for (int i = 0; password.size() < 4096; ++i) {
        password += "Kq8Wz3Tn-" + std::to_string(i * 7919) + "-";
    }
    password.resize(4096);
    remember_url_userinfo("https://net-user:" + password + "@h.example/net");
    const double per_byte = static_cast<double>(memory_bytes()) / 4096;
    EXPECT_LT(per_byte, 38.0) << memory_bytes();
}

// Threads hide while another adds secrets: a secret known before a hide began is always hidden
// by it, and nothing races (the ThreadSanitizer build runs this too).
TEST_F(KnownSecretsTest, HidingWhileSecretsAreAddedSeesEachSecretKnownBefore) {
    constexpr int kSecrets = 200;
    auto secret = [](int i) { return "secret-number-" + std::to_string(i) + "-x"; };
    std::atomic<int> known{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (known.load() < kSecrets && !failed.load()) {
                const int before = known.load();
                if (before == 0) {
                    continue;
                }
                const std::string text = "a " + secret(before - 1) + " b";
                if (hide(text) != "a **** b") {
                    failed = true;
                }
            }
        });
    }
    for (int i = 0; i < kSecrets; ++i) {
        remember(secret(i));
        known.store(i + 1);
    }
    for (auto& reader : readers) {
        reader.join();
    }
    EXPECT_FALSE(failed.load());
    EXPECT_EQ(hide(secret(0) + secret(kSecrets - 1)), "********");
}

}  // namespace
}  // namespace quorvel::secrets
