#include "util/debug_text.h"

#include <gtest/gtest.h>

#include <string>

#include "util/json_read.h"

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
        // U+0080 to U+009F are controls; U+00A0 and on, and stray bytes, are not.
        {"\xc2\x80\xc2\x9b\xc2\x9f", "\\u{80}\\u{9b}\\u{9f}", "\"\\u{80}\\u{9b}\\u{9f}\""},
        {"\xc2\xa0\xc3\xa9\xc2", "\xc2\xa0\xc3\xa9\xc2", "\"\xc2\xa0\xc3\xa9\xc2\""},
        {"\x9b\xc2\xc2\x85", "\x9b\xc2\\u{85}", "\"\x9b\xc2\\u{85}\""},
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

// Text is read eight bytes at a step: a character to escape is found wherever it stands, a C1
// control split across two steps among them.
TEST(DebugTextTest, FindsEveryControlAtEveryOffset) {
    struct Control {
        std::string text;
        std::string escaped;
    };
    const Control controls[] = {{"\n", "\\n"},           {std::string(1, '\0'), "\\0"},
                                {"\x1f", "\\u{1f}"},     {"\x7f", "\\u{7f}"},
                                {"\xc2\x9b", "\\u{9b}"}, {"\xc2\x80", "\\u{80}"}};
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
    // Bytes of 0x80 and above that are no C1 control, in every position of a step.
    const std::string high = "\xff\xc3\xa9\xc2\xa0\x80\x9b\xe2\x82\xac\xc2";
    EXPECT_EQ(escape_controls(high + high), high + high);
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
