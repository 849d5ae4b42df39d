#include "util/debug_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <string>

#include "util/json_read.h"
#include "util/unicode.h"

namespace quorvel {
namespace {

// Both forms escape the same control characters alike; only the quoted one escapes quotes and
// backslashes, so that its text reads back.
TEST(DebugTextTest, EscapesControlCharactersAlikeInBothForms) {
    struct Case {
        std::string text;
        const char* escaped;
        const char* quoted;
    };
    const Case cases[] = {
        {"", "", "\"\""},
        {"plain text", "plain text", "\"plain text\""},
        {"a\nb\r\n\tc", "a\\nb\\r\\n\\tc", "\"a\\nb\\r\\n\\tc\""},
        {std::string("\0\x01\x1f\x7f", 4), "\\0\\u{1}\\u{1f}\\u{7f}",
         "\"\\0\\u{1}\\u{1f}\\u{7f}\""},
        {"\x1b[2J\x1b]0;t\x07", "\\u{1b}[2J\\u{1b}]0;t\\u{7}", "\"\\u{1b}[2J\\u{1b}]0;t\\u{7}\""},
        // U+0080 to U+009F are controls; U+00A0 and on are not, stray bytes are escaped as bytes.
        {"\xc2\x80\xc2\x9b\xc2\x9f", "\\u{80}\\u{9b}\\u{9f}", "\"\\u{80}\\u{9b}\\u{9f}\""},
        {"\xc2\xa0\xc3\xa9\xc2", "\xc2\xa0\xc3\xa9\\x{c2}", "\"\xc2\xa0\xc3\xa9\\x{c2}\""},
        {"\x9b\xc2\xc2\x85", "\\x{9b}\\x{c2}\\u{85}", "\"\\x{9b}\\x{c2}\\u{85}\""},
        {"say \"hi\" \\ there", "say \"hi\" \\ there", "\"say \\\"hi\\\" \\\\ there\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escape_controls(c.text), c.escaped) << debug_quoted(c.text);
        EXPECT_EQ(debug_quoted(c.text), c.quoted) << debug_quoted(c.text);
        std::string appended = "> ";
        append_escaping_controls(appended, c.text);
        EXPECT_EQ(appended, std::string("> ") + c.escaped);
    }
}

// Text is read 32 bytes at a step: a character to escape is found wherever it stands, a C1
// control split across two steps among them.
TEST(DebugTextTest, FindsEveryControlAtEveryOffset) {
    struct Control {
        std::string text;
        std::string escaped;
    };
    const Control controls[] = {{"\n", "\\n"},
                                {std::string(1, '\0'), "\\0"},
                                {"\x1f", "\\u{1f}"},
                                {"\x7f", "\\u{7f}"},
                                {"\xc2\x9b", "\\u{9b}"},
                                {"\xc2\x80", "\\u{80}"},
                                {"\xe2\x80\xae", "\\u{202e}"},
                                {"\xd8\x9c", "\\u{61c}"}};
    for (size_t length : {size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{23}, size_t{40}}) {
        for (size_t at = 0; at <= length; ++at) {
            for (const auto& control : controls) {
                std::string text(length, 'x');
                text.insert(at, control.text);
                std::string expected(length, 'x');
                expected.insert(at, control.escaped);
                EXPECT_EQ(escape_controls(text), expected) << debug_quoted(text);
                expected.insert(at + control.escaped.size(), "\"");
                text.insert(at + control.text.size(), "\"");
                EXPECT_EQ(
                    debug_quoted(text),
                    "\"" + std::string(expected).insert(at + control.escaped.size(), "\\") + "\"")
                    << debug_quoted(text);
            }
        }
    }
    // Bytes of 0x80 and above that are no C1 control, in every position of a step: characters
    // stay, stray bytes are escaped.
    const std::string high = "\xff\xc3\xa9\xc2\xa0\x80\x9b\xe2\x82\xac\xc2";
    const std::string shown = "\\x{ff}\xc3\xa9\xc2\xa0\\x{80}\\x{9b}\xe2\x82\xac\\x{c2}";
    EXPECT_EQ(escape_controls(high + high), shown + shown);
}

// Every byte that is no part of a well-formed UTF-8 sequence is escaped on its own, in both forms;
// well-formed characters stay, the C1 controls among them escaped as code points. What follows an
// ill-formed byte is judged afresh, so a character right after a broken one stays.
TEST(DebugTextTest, EscapesEveryByteOutsideWellFormedUtf8) {
    struct Case {
        const char* what;
        std::string text;
        std::string escaped;
    };
    const Case cases[] = {
        {"lone continuation bytes", "\x80\xbf", "\\x{80}\\x{bf}"},
        {"continuation between letters",
         "a\x80"
         "b",
         "a\\x{80}b"},
        {"8-bit CSI",
         "\x9b"
         "31m",
         "\\x{9b}31m"},
        {"UTF-8 CSI",
         "\xc2\x9b"
         "31m",
         "\\u{9b}31m"},
        {"control then 8-bit CSI", "\x1b\x9b", "\\u{1b}\\x{9b}"},
        {"overlong line feed, 2 bytes", "\xc0\x8a", "\\x{c0}\\x{8a}"},
        {"overlong, 2 bytes, highest", "\xc1\xbf", "\\x{c1}\\x{bf}"},
        {"overlong line feed, 3 bytes", "\xe0\x80\x8a", "\\x{e0}\\x{80}\\x{8a}"},
        {"overlong U+07FF, 3 bytes", "\xe0\x9f\xbf", "\\x{e0}\\x{9f}\\x{bf}"},
        {"overlong line feed, 4 bytes", "\xf0\x80\x80\x8a", "\\x{f0}\\x{80}\\x{80}\\x{8a}"},
        {"overlong U+FFFF, 4 bytes", "\xf0\x8f\xbf\xbf", "\\x{f0}\\x{8f}\\x{bf}\\x{bf}"},
        {"first surrogate", "\xed\xa0\x80", "\\x{ed}\\x{a0}\\x{80}"},
        {"last surrogate", "\xed\xbf\xbf", "\\x{ed}\\x{bf}\\x{bf}"},
        {"U+D7FF before the surrogates", "\xed\x9f\xbf", "\xed\x9f\xbf"},
        {"U+E000 after the surrogates", "\xee\x80\x80", "\xee\x80\x80"},
        {"U+110000", "\xf4\x90\x80\x80", "\\x{f4}\\x{90}\\x{80}\\x{80}"},
        {"U+10FFFF", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
        {"F5 lead", "\xf5\x80\x80\x80", "\\x{f5}\\x{80}\\x{80}\\x{80}"},
        {"F7 lead", "\xf7\xbf\xbf\xbf", "\\x{f7}\\x{bf}\\x{bf}\\x{bf}"},
        {"5-byte form", "\xf8\x88\x80\x80\x80", "\\x{f8}\\x{88}\\x{80}\\x{80}\\x{80}"},
        {"FE and FF", "\xfe\xff", "\\x{fe}\\x{ff}"},
        {"truncated 2 bytes at the end", "ab\xc3", "ab\\x{c3}"},
        {"truncated 3 bytes at the end", "ab\xe2\x82", "ab\\x{e2}\\x{82}"},
        {"truncated 4 bytes at the end", "ab\xf0\x9f\x98", "ab\\x{f0}\\x{9f}\\x{98}"},
        {"truncated C1 at the end", "ab\xc2", "ab\\x{c2}"},
        {"truncated in the middle", "\xe2\x82x", "\\x{e2}\\x{82}x"},
        {"truncated before a character", "\xf0\x9f\x98\xc3\xa9", "\\x{f0}\\x{9f}\\x{98}\xc3\xa9"},
        {"lead before a whole character", "\xe2\xe2\x82\xac", "\\x{e2}\xe2\x82\xac"},
        {"lead before ASCII",
         "\xc2"
         "A",
         "\\x{c2}A"},
        {"lead before a control", "\xc3\n", "\\x{c3}\\n"},
        {"lead before a lead", "\xc3\xc3\xa9", "\\x{c3}\xc3\xa9"},
        {"Latin and CJK", "B\xc3\xbcro \xe6\x9d\xb1\xe4\xba\xac",
         "B\xc3\xbcro \xe6\x9d\xb1\xe4\xba\xac"},
        {"emoji", "\xf0\x9f\x98\x80\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd",
         "\xf0\x9f\x98\x80\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd"},
        {"first and last of each length",
         "\xc2\xa0\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80",
         "\xc2\xa0\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(escape_controls(c.text), c.escaped);
        EXPECT_EQ(debug_quoted(c.text), "\"" + c.escaped + "\"");
        EXPECT_EQ(needs_escaping(c.text), c.escaped != c.text);
    }
    // Text that reads like an escaped byte is left as it is; quoted, its backslash is escaped.
    EXPECT_EQ(escape_controls("\\x{9b}"), "\\x{9b}");
    EXPECT_FALSE(needs_escaping("\\x{9b}"));
    EXPECT_EQ(debug_quoted("\\x{9b}\x9b"), "\"\\\\x{9b}\\x{9b}\"");
}

// The invisible characters that reorder a line or break it in some viewers, as the log and the
// report must not show them.
constexpr char32_t kInvisibleControls[] = {0x061c, 0x200e, 0x200f, 0x2028, 0x2029, 0x202a, 0x202b,
                                           0x202c, 0x202d, 0x202e, 0x2066, 0x2067, 0x2068, 0x2069};

std::string utf8_of(char32_t code_point) {
    std::string out;
    append_utf8(out, code_point);
    return out;
}

// The invisible characters that change how a line displays are escaped as their code point in
// both forms, as the C0 and C1 controls are, alone and among those and ill-formed bytes; the
// characters next to them, and those sharing the last byte of their UTF-8, are shown as they are.
TEST(DebugTextTest, EscapesInvisibleControlsButNotTheirNeighbours) {
    struct Case {
        const char* what;
        std::string text;
        std::string escaped;
    };
    const Case cases[] = {
        {"ARABIC LETTER MARK", "\xd8\x9c", "\\u{61c}"},
        {"LEFT-TO-RIGHT MARK", "\xe2\x80\x8e", "\\u{200e}"},
        {"RIGHT-TO-LEFT MARK", "\xe2\x80\x8f", "\\u{200f}"},
        {"LINE SEPARATOR", "\xe2\x80\xa8", "\\u{2028}"},
        {"PARAGRAPH SEPARATOR", "\xe2\x80\xa9", "\\u{2029}"},
        {"LEFT-TO-RIGHT EMBEDDING", "\xe2\x80\xaa", "\\u{202a}"},
        {"RIGHT-TO-LEFT EMBEDDING", "\xe2\x80\xab", "\\u{202b}"},
        {"POP DIRECTIONAL FORMATTING", "\xe2\x80\xac", "\\u{202c}"},
        {"LEFT-TO-RIGHT OVERRIDE", "\xe2\x80\xad", "\\u{202d}"},
        {"RIGHT-TO-LEFT OVERRIDE", "\xe2\x80\xae", "\\u{202e}"},
        {"LEFT-TO-RIGHT ISOLATE", "\xe2\x81\xa6", "\\u{2066}"},
        {"RIGHT-TO-LEFT ISOLATE", "\xe2\x81\xa7", "\\u{2067}"},
        {"FIRST STRONG ISOLATE", "\xe2\x81\xa8", "\\u{2068}"},
        {"POP DIRECTIONAL ISOLATE", "\xe2\x81\xa9", "\\u{2069}"},

        {"U+061B before the letter mark", "\xd8\x9b", "\xd8\x9b"},
        {"U+061D after it", "\xd8\x9d", "\xd8\x9d"},
        {"ZERO WIDTH JOINER before the marks", "\xe2\x80\x8d", "\xe2\x80\x8d"},
        {"HYPHEN after them", "\xe2\x80\x90", "\xe2\x80\x90"},
        {"U+2027 before the separators", "\xe2\x80\xa7", "\xe2\x80\xa7"},
        {"NARROW NO-BREAK SPACE after the overrides", "\xe2\x80\xaf", "\xe2\x80\xaf"},
        {"U+2065 before the isolates", "\xe2\x81\xa5", "\xe2\x81\xa5"},
        {"U+206A after them", "\xe2\x81\xaa", "\xe2\x81\xaa"},
        {"U+071C, the letter mark's last byte", "\xdc\x9c", "\xdc\x9c"},
        {"REGISTERED SIGN, the override's last byte after 0xC2", "\xc2\xae", "\xc2\xae"},
        {"U+20AE, the override's last byte in the next block", "\xe2\x82\xae", "\xe2\x82\xae"},
        {"U+22AE, the override's last byte further on", "\xe2\x8a\xae", "\xe2\x8a\xae"},
        {"U+0E2E, the override's last byte after another lead", "\xe0\xb8\xae", "\xe0\xb8\xae"},

        {"a file name made to read backwards",
         "invoice\xe2\x80\xae"
         "fdp.exe",
         "invoice\\u{202e}fdp.exe"},
        {"among C0, C1 and ill-formed bytes",
         "a\x1b\xe2\x80\xae"
         "b\xc2\x9b\xff\xe2\x81\xa6\xd8\x9c\n",
         "a\\u{1b}\\u{202e}b\\u{9b}\\x{ff}\\u{2066}\\u{61c}\\n"},
        {"between Arabic letters", "\xd8\xa7\xd8\x9c\xd8\xa8", "\xd8\xa7\\u{61c}\xd8\xa8"},
        {"two in a row between typographic quotes",
         "\xe2\x80\x9c\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\x9d",
         "\xe2\x80\x9c\\u{2028}\\u{2029}\xe2\x80\x9d"},
        {"override cut short", "\xe2\x80", "\\x{e2}\\x{80}"},
        {"override cut short before a whole one", "\xe2\x80\xe2\x80\xae",
         "\\x{e2}\\x{80}\\u{202e}"},
        {"letter mark's lead before ASCII",
         "\xd8"
         "x",
         "\\x{d8}x"},
        {"overlong form of U+202E", "\xf0\x82\x80\xae", "\\x{f0}\\x{82}\\x{80}\\x{ae}"},
        {"stray last byte of an override", "\xae", "\\x{ae}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(escape_controls(c.text), c.escaped);
        EXPECT_EQ(debug_quoted(c.text), "\"" + c.escaped + "\"");
        EXPECT_EQ(needs_escaping(c.text), c.escaped != c.text);
        std::string appended = "> ";
        append_escaping_controls(appended, c.text);
        EXPECT_EQ(appended, "> " + c.escaped);
    }
}

// Every character from U+0080 to U+FFFF, surrounded by ASCII, against a plain list of what is
// escaped: the C1 controls and the invisible controls as their code point, nothing else.
TEST(DebugTextTest, EscapesExactlyTheListedCharactersOfTheFirstPlane) {
    std::string expected;
    for (char32_t c = 0x80; c <= 0xffff; ++c) {
        if (c >= 0xd800 && c <= 0xdfff) {
            continue;
        }
        const bool escaped =
            c <= 0x9f || std::find(std::begin(kInvisibleControls), std::end(kInvisibleControls),
                                   c) != std::end(kInvisibleControls);
        const std::string text = "a" + utf8_of(c) + "b";
        char code_point[16];
        std::snprintf(code_point, sizeof code_point, "a\\u{%x}b", static_cast<unsigned>(c));
        ASSERT_EQ(escape_controls(text), escaped ? std::string(code_point) : text)
            << std::hex << static_cast<unsigned>(c);
        ASSERT_EQ(needs_escaping(text), escaped) << std::hex << static_cast<unsigned>(c);
    }
}

// Characters of every length, controls and ill-formed sequences, placed at every offset around the
// end of the first 32-byte step and of the second, are found and judged whole when a step ends
// inside them.
TEST(DebugTextTest, JudgesSequencesAcrossStepBoundaries) {
    struct Piece {
        std::string text;
        std::string escaped;
    };
    const Piece pieces[] = {
        {"\xc3\xa9", "\xc3\xa9"},
        {"\xe2\x82\xac", "\xe2\x82\xac"},
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
        {"\xc2\x85", "\\u{85}"},
        {"\xe2\x80\xa8", "\\u{2028}"},
        {"\xe2\x81\xa9", "\\u{2069}"},
        {"\xd8\x9c", "\\u{61c}"},
        {"\xe2\x80\xa2", "\xe2\x80\xa2"},
        {"\x9b", "\\x{9b}"},
        {"\xc0\x8a", "\\x{c0}\\x{8a}"},
        {"\xed\xa0\x80", "\\x{ed}\\x{a0}\\x{80}"},
        {"\xf4\x90\x80\x80", "\\x{f4}\\x{90}\\x{80}\\x{80}"},
        {"\xf0\x9f\x98", "\\x{f0}\\x{9f}\\x{98}"},
    };
    for (size_t length : {size_t{40}, size_t{72}}) {
        for (size_t at = 24; at <= 40; ++at) {
            for (size_t second : {at, at + 32}) {
                if (second > length) {
                    continue;
                }
                for (const auto& piece : pieces) {
                    std::string text(length, 'x');
                    std::string expected(length, 'x');
                    text.insert(second, piece.text);
                    expected.insert(second, piece.escaped);
                    if (second != at) {
                        // One in each of the first two steps' ends.
                        text.insert(at, piece.text);
                        expected.insert(at, piece.escaped);
                    }
                    EXPECT_EQ(escape_controls(text), expected) << debug_quoted(text);
                    EXPECT_EQ(debug_quoted(text), "\"" + expected + "\"");
                    EXPECT_EQ(needs_escaping(text), expected != text) << debug_quoted(text);
                    // Cut short by the end of the text: no head of a piece is a whole
                    // character, so each of its bytes is escaped.
                    std::string head(at, 'x');
                    std::string head_shown(at, 'x');
                    for (size_t cut = 0; cut + 1 < piece.text.size(); ++cut) {
                        head.push_back(piece.text[cut]);
                        char byte[8];
                        std::snprintf(byte, sizeof byte, "\\x{%02x}",
                                      static_cast<unsigned char>(piece.text[cut]));
                        head_shown += byte;
                        EXPECT_EQ(escape_controls(head), head_shown);
                        EXPECT_TRUE(needs_escaping(head)) << head_shown;
                    }
                }
            }
        }
    }
}

// Reads a `debug_quoted` form back: the bytes escaped as bytes, the code points as their UTF-8.
std::optional<std::string> read_quoted(std::string_view quoted) {
    if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') {
        return std::nullopt;
    }
    std::string out;
    for (size_t i = 1; i + 1 < quoted.size(); ++i) {
        if (quoted[i] == '"') {
            return std::nullopt;
        }
        if (quoted[i] != '\\') {
            out.push_back(quoted[i]);
            continue;
        }
        const char kind = quoted[++i];
        const std::map<char, char> simple = {{'"', '"'},  {'\\', '\\'}, {'n', '\n'},
                                             {'r', '\r'}, {'t', '\t'},  {'0', '\0'}};
        if (const auto found = simple.find(kind); found != simple.end()) {
            out.push_back(found->second);
            continue;
        }
        const size_t close = quoted.find('}', i);
        if ((kind != 'u' && kind != 'x') || quoted[i + 1] != '{' || close == std::string::npos) {
            return std::nullopt;
        }
        const std::string digits(quoted.substr(i + 2, close - i - 2));
        if (digits.empty() || (kind == 'x' && digits.size() != 2)) {
            return std::nullopt;
        }
        const unsigned long value = std::stoul(digits, nullptr, 16);
        if (kind == 'x') {
            out.push_back(static_cast<char>(value));
        } else {
            append_utf8(out, static_cast<uint32_t>(value));
        }
        i = close;
    }
    return out;
}

// Fails at the first C0 byte, DEL, C1 code point or invisible control of `text`.
::testing::AssertionResult holds_no_control(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool c1 = c == 0xc2 && i + 1 < text.size() &&
                        static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9f;
        if (c < 0x20 || c == 0x7f || c1) {
            return ::testing::AssertionFailure() << "byte " << static_cast<int>(c) << " at " << i;
        }
    }
    for (const char32_t c : kInvisibleControls) {
        if (const size_t at = text.find(utf8_of(c)); at != std::string_view::npos) {
            return ::testing::AssertionFailure()
                   << "U+" << std::hex << static_cast<unsigned>(c) << std::dec << " at " << at;
        }
    }
    return ::testing::AssertionSuccess();
}

// Random texts built of ASCII, controls, arbitrary bytes, characters of every length and
// sequences cut short: the shown form is well-formed UTF-8 without a control, is the text itself
// when that is well-formed and holds no control, and the quoted form reads back to the text.
TEST(DebugTextTest, AnyBytesShowAsWellFormedUtf8WithoutControls) {
    std::mt19937 random(20261208);
    auto below = [&](uint32_t n) {
        return std::uniform_int_distribution<uint32_t>(0, n - 1)(random);
    };
    auto encode = [](uint32_t cp) {
        std::string out;
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
        } else {
            out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
        }
        return out;
    };
    size_t well_formed_plain = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        const uint32_t pieces = below(24);
        const bool clean = round % 4 == 0;  // mostly well-formed, printable texts
        for (uint32_t p = 0; p < pieces; ++p) {
            switch (clean ? 1 + below(2) * 2 : below(7)) {
                case 0:
                    text.push_back(static_cast<char>(below(256)));
                    break;
                case 1:
                    text.append(below(40), static_cast<char>(0x20 + below(0x5f)));
                    break;
                case 2:
                    text.push_back(static_cast<char>(below(0x20)));
                    break;
                case 3: {
                    // Any scalar value from U+00A0 up, past the surrogates.
                    const uint32_t ranges[][2] = {
                        {0xa0, 0x800}, {0x800, 0xd800}, {0xe000, 0x10000}, {0x10000, 0x110000}};
                    const auto& range = ranges[below(4)];
                    text += encode(range[0] + below(range[1] - range[0]));
                    break;
                }
                case 4:
                    text += encode(0x80 + below(0x20));
                    break;
                case 5: {
                    // An invisible control or a character next to one.
                    const char32_t c = kInvisibleControls[below(std::size(kInvisibleControls))];
                    text += encode(c - 1 + below(3));
                    break;
                }
                default: {
                    // Any character, a surrogate or a value past U+10FFFF, cut short or whole.
                    const std::string whole = encode(0x80 + below(0x13ff80));
                    text += whole.substr(0, 1 + below(static_cast<uint32_t>(whole.size())));
                    break;
                }
            }
        }
        const std::string shown = escape_controls(text);
        const std::string quoted = debug_quoted(text);
        ASSERT_TRUE(is_valid_utf8(shown)) << quoted;
        ASSERT_TRUE(is_valid_utf8(quoted)) << quoted;
        ASSERT_TRUE(holds_no_control(shown)) << quoted;
        ASSERT_TRUE(holds_no_control(quoted)) << quoted;
        ASSERT_EQ(read_quoted(quoted), text) << quoted;
        const bool plain = is_valid_utf8(text) && holds_no_control(text);
        well_formed_plain += plain ? 1 : 0;
        if (plain) {
            ASSERT_EQ(shown, text);
        }
        ASSERT_EQ(needs_escaping(text), shown != text) << quoted;
        std::string appended = "> ";
        append_escaping_controls(appended, text);
        ASSERT_EQ(appended, "> " + shown);
    }
    // Both kinds came up often.
    EXPECT_GT(well_formed_plain, 4000u);
    EXPECT_LT(well_formed_plain, 16000u);
}

// The JSON reader's message quotes what it read last, which may be a URL with its password.
TEST(DebugTextTest, JsonMessagesShowNoPassword) {
    const auto parsed = parse_json("[\"https://u:s3cret@ctl.example/x");
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.error().to_string().find("last read: '\"https://****:****@ctl.example/x'"),
              std::string::npos)
        << parsed.error().to_string();
    EXPECT_EQ(parsed.error().to_string().find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace quorvel
