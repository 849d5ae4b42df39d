#include "util/toml_read.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "util/small_stack.h"

namespace quorvel {
namespace {

using toml_read::Fields;

struct Sample {
    std::string name;
    uint16_t port = 0;
    std::optional<bool> flag;
    int32_t level = 7;
};

Result<Sample, TomlError> read_sample(const toml::node& node) {
    return toml_read::read_struct<Sample>(node, "struct Sample", [](Fields& fields, Sample& out) {
        fields.required("name", out.name, toml_read::read_string);
        fields.required("port", out.port, toml_read::read_integer<uint16_t>);
        fields.optional("flag", out.flag, toml_read::read_bool);
        fields.defaulted("level", out.level, toml_read::read_integer<int32_t>);
    });
}

Result<Sample, TomlError> read_sample_text(std::string_view text) {
    auto root = parse_toml(text);
    if (!root) {
        return unexpected(root.error());
    }
    return read_sample(*root);
}

TEST(TomlReadTest, ReadsFieldsAndDefaults) {
    auto sample = read_sample_text("name = \"x\"\nport = 65535\nunknown = [1, 2]\n");
    ASSERT_TRUE(sample) << sample.error().to_string();
    EXPECT_EQ(sample->name, "x");
    EXPECT_EQ(sample->port, 65535);
    EXPECT_FALSE(sample->flag);
    EXPECT_EQ(sample->level, 7);

    sample = read_sample_text("name = \"x\"\nport = 0\nflag = false\nlevel = -3\n");
    ASSERT_TRUE(sample) << sample.error().to_string();
    EXPECT_EQ(sample->flag, std::optional<bool>(false));
    EXPECT_EQ(sample->level, -3);
}

TEST(TomlReadTest, ReportsTheSystemsMessages) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"", "missing field `name`"},
        {"port = 1", "missing field `name`"},
        {"name = \"x\"", "missing field `port`"},
        // A bad value wins over a missing field, whatever the order of the keys.
        {"port = \"abc\"", "invalid type: string \"abc\", expected u16"},
        {"name = \"x\"\nport = 65536", "invalid value: integer `65536`, expected u16"},
        {"name = \"x\"\nport = -1", "invalid value: integer `-1`, expected u16"},
        {"name = \"x\"\nport = 1.5", "invalid type: floating point `1.5`, expected u16"},
        {"name = \"x\"\nport = 2.0", "invalid type: floating point `2.0`, expected u16"},
        {"name = \"x\"\nport = 1e20",
         "invalid type: floating point `100000000000000000000.0`, expected u16"},
        {"name = \"x\"\nport = -1.25e-5",
         "invalid type: floating point `-0.0000125`, expected u16"},
        {"name = \"x\"\nport = 1.5e17",
         "invalid type: floating point `150000000000000000.0`, expected u16"},
        {"name = \"x\"\nport = -0.0", "invalid type: floating point `-0.0`, expected u16"},
        {"name = \"x\"\nport = nan", "invalid type: floating point `NaN`, expected u16"},
        {"name = \"x\"\nport = -inf", "invalid type: floating point `-inf`, expected u16"},
        {"name = \"x\"\nport = true", "invalid type: boolean `true`, expected u16"},
        {"name = 5\nport = 1", "invalid type: integer `5`, expected a string"},
        {"name = [\"a\"]\nport = 1", "invalid type: sequence, expected a string"},
        {"name = { a = 1 }\nport = 1", "invalid type: map, expected a string"},
        {"name = 1979-05-27\nport = 1", "invalid type: map, expected a string"},
        {"name = \"x\"\nport = 1\nflag = \"yes\"",
         "invalid type: string \"yes\", expected a boolean"},
        {"name = \"x\"\nport = 1\nlevel = 2147483648",
         "invalid value: integer `2147483648`, expected i32"},
    };
    for (const auto& c : cases) {
        auto sample = read_sample_text(c.text);
        ASSERT_FALSE(sample) << c.text;
        EXPECT_EQ(sample.error().message(), c.message) << c.text;
    }
}

TEST(TomlReadTest, StringsAreShownInDebugForm) {
    auto root = parse_toml("v = \"a\\\"b\\\\c\\n\\t\\u0001\\u007f\\u0085é\"");
    ASSERT_TRUE(root);
    EXPECT_EQ(toml_read::found_text(*root->get("v")),
              "string \"a\\\"b\\\\c\\n\\t\\u{1}\\u{7f}\\u{85}é\"");
}

TEST(TomlReadTest, ErrorsCarryThePositionOfTheValue) {
    auto sample = read_sample_text("name = \"x\"\n\nport = \"abc\"\n");
    ASSERT_FALSE(sample);
    EXPECT_EQ(sample.error().line(), 3u);
    EXPECT_EQ(sample.error().to_string(),
              "invalid type: string \"abc\", expected u16 at line 3, column 8");

    auto root = parse_toml("[a]\nx = 1\n");
    ASSERT_TRUE(root);
    auto nested = read_sample(*root->get("a"));
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error().message(), "missing field `name`");
    EXPECT_EQ(nested.error().line(), 1u);
}

TEST(TomlReadTest, NonTablesAreNotStructs) {
    auto root = parse_toml("a = 3\nb = [1]\n");
    ASSERT_TRUE(root);
    EXPECT_EQ(read_sample(*root->get("a")).error().message(),
              "invalid type: integer `3`, expected struct Sample");
    EXPECT_EQ(read_sample(*root->get("b")).error().message(),
              "invalid type: sequence, expected struct Sample");
}

TEST(TomlReadTest, SyntaxErrorsAndRepeatedKeysFailToParse) {
    const char* texts[] = {
        "a = ",       "a = 1\na = 2",
        "[t]\n[t]",   "= 1",
        "a = \"x",    "a = [1, 2",
        "[[t]]\n[t]", "a = 99999999999999999999",
        "\xff = 1",   "a = { b = 1, b = 2 }",
    };
    for (const char* text : texts) {
        auto root = parse_toml(text);
        ASSERT_FALSE(root) << text;
        EXPECT_FALSE(root.error().message().empty()) << text;
        EXPECT_GT(root.error().line(), 0u) << text;
    }
}

// A syntax error names the kind of fault and where it is, and quotes no text of the document: a
// key, a value or a character the parser quotes may hold a password, written with blanks, quotes
// or tabs that no masking can tell from the message around them.
TEST(TomlReadTest, SyntaxErrorsQuoteNoTextOfTheDocument) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"[network.\"https://u:secret@ctl.example.com/net.toml\"]\n"
         "[network.\"https://u:secret@ctl.example.com/net.toml\"]\n",
         "duplicate key at line 2, column 1"},
        {"\"https://u:secret@h/x\" = 1\n\"https://u:secret@h/x\" = 2\n",
         "duplicate key at line 2, column 26"},
        {"[n.'u:secret@h']\n[n.'u:secret@h']\n", "duplicate key at line 2, column 1"},
        {"[n.\"abcdef\".\"xyz\"]\n[n.\"abcdef\".\"xyz\"]\n", "duplicate key at line 2, column 1"},
        {"[n.\"\"]\n[n.\"\"]\n", "duplicate key at line 2, column 1"},
        {"a.\"abc\".b = 1\na.\"abc\".b = 2\n", "duplicate key at line 2, column 13"},
        {"[n.abc]\n[n.abc]\n", "duplicate key at line 2, column 1"},
        {"x = 1\n[x]\n", "duplicate key at line 2, column 1"},
        {"a = { b = 1, b = 2 }\n", "duplicate key at line 1, column 18"},
        {"a = { b = 1 }\na.c = 2\n", "duplicate key at line 2, column 1"},
        // Passwords that masking read word by word, or up to a quote, showed in part.
        {"[network.\"https://u:pa ss@h/x\"]\n[network.\"https://u:pa ss@h/x\"]\n",
         "duplicate key at line 2, column 1"},
        {"[network.'https://u:pa\"ss@h/x']\n[network.'https://u:pa\"ss@h/x']\n",
         "duplicate key at line 2, column 1"},
        {"[network.\"https://u:pa\\\"ss word@h/x\"]\n[network.\"https://u:pa\\\"ss word@h/x\"]\n",
         "duplicate key at line 2, column 1"},
        {"[network.\"https://u:pa\tss@h/x\"]\n[network.\"https://u:pa\tss@h/x\"]\n",
         "duplicate key at line 2, column 1"},
        {"\"u:pa ss@h\" = 1\n\"u:pa ss@h\" = 2\n", "duplicate key at line 2, column 15"},
        {"password = \"pa ss\"\npassword = \"pa ss\"\n", "duplicate key at line 2, column 12"},
        // Other faults of the parser.
        {"password = \"hunter2 secret\nport = 1\n", "unterminated string at line 1, column 27"},
        {"password = \"hunter2 secret", "unterminated string at line 1, column 27"},
        {"password = 'hunter2 secret\n", "unterminated string at line 1, column 27"},
        {"password = 'hunter2 secret\r\n", "unterminated string at line 1, column 27"},
        {"password = \"\"\"hunter2 secret\n", "unterminated string at line 1, column 30"},
        {"p = \"\u00e9\u00e9\" \na = \"h\u00e9 secret\n",
         "unterminated string at line 2, column 15"},
        {"a = \"\x01 hunter2\"\n", "unescaped control character at line 1, column 6"},
        {"a = \"\\q hunter2\"\n", "invalid escape sequence at line 1, column 7"},
        {"port = pa ss\n", "invalid value at line 1, column 8"},
        {"hunter2 secret = 1\n", "expected `=` after a key at line 1, column 9"},
        {"[hunter2 secret]\n", "invalid table header at line 1, column 10"},
        {"a = 1979-13-01\n", "invalid date at line 1, column 12"},
        {"a = 99999999999999999999\n", "invalid decimal integer at line 1, column 25"},
        {"a = 1 hunter2\n", "invalid key-value pair at line 1, column 7"},
        {"= 1\n", "invalid root table at line 1, column 1"},
        {"a = [1, 2\n", "unexpected end of document at line 1, column 11"},
        {"\xff = 1\n", "invalid UTF-8 at line 1, column 1"},
    };
    for (const auto& c : cases) {
        auto root = parse_toml(c.text);
        ASSERT_FALSE(root) << c.text;
        EXPECT_EQ(root.error().to_string(), c.message) << c.text;
    }
}

// The reading messages quote values: a URL as its masked normalised text, and a long one bounded.
TEST(TomlReadTest, ReadingMessagesQuoteValuesMaskedAndBounded) {
    auto sample = read_sample_text("name = \"x\"\nport = \"https://u:secret@h/x u:secret@g\"\n");
    ASSERT_FALSE(sample);
    EXPECT_EQ(sample.error().to_string(),
              "invalid type: string \"https://****:****@h/x%20****:****@g\", expected u16 at line "
              "2, column 8");

    // Cut to the bound, then masked: a URL whose "@" the cut keeps shows masked.
    const std::string long_value = "https://u:secret@h/" + std::string(4000, 'p');
    sample = read_sample_text("name = \"x\"\nport = \"" + long_value + "\"\n");
    ASSERT_FALSE(sample);
    const std::string masked = "https://****:****@h/" + std::string(4000, 'p');
    EXPECT_EQ(sample.error().to_string(), "invalid type: string \"" + masked.substr(0, 1024) +
                                              "... [" + std::to_string(masked.size() - 1024) +
                                              " bytes left out]\", expected u16 at line 2, "
                                              "column 8");
    // One whose "@" the cut leaves out keeps nothing before it, as masking the whole would show
    // nothing of it.
    const std::string password_last = "u:" + std::string(2000, 's') + "@h";
    sample = read_sample_text("name = \"x\"\nport = \"" + password_last + "\"\n");
    ASSERT_FALSE(sample);
    EXPECT_EQ(sample.error().message(),
              "invalid type: string \"... [2004 bytes left out]\", expected u16");
    const std::string user_last = "https//" + std::string(1500, 'u') + "@h";
    sample = read_sample_text("name = \"x\"\nport = \"" + user_last + "\"\n");
    ASSERT_FALSE(sample);
    EXPECT_EQ(sample.error().message(),
              "invalid type: string \"... [1509 bytes left out]\", expected u16");

    // A value's own parser may quote it whole.
    auto root = parse_toml("a = \"" + std::string(3000, 'v') + "\"\n");
    ASSERT_TRUE(root);
    auto quoting = toml_read::read_from_str(*root->get("a"), "anything",
                                            [](std::string_view text) -> Result<int, std::string> {
                                                return unexpected("refused: " + std::string(text));
                                            });
    ASSERT_FALSE(quoting);
    EXPECT_EQ(quoting.error().message(), "refused: " + std::string(1024 - 9, 'v') + "... [" +
                                             std::to_string(3009 - 1024) + " bytes left out]");
}

TEST(TomlReadTest, FromStrValuesShowTheParsersMessage) {
    auto parse_even = [](std::string_view text) -> Result<int, std::string> {
        if (text == "2") {
            return 2;
        }
        return unexpected(std::string("not even: ") + std::string(text));
    };
    auto root = parse_toml("a = \"2\"\nb = \"3\"\nc = 3\n");
    ASSERT_TRUE(root);
    auto a = toml_read::read_from_str(*root->get("a"), "an even number", parse_even);
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, 2);
    EXPECT_EQ(
        toml_read::read_from_str(*root->get("b"), "an even number", parse_even).error().message(),
        "not even: 3");
    EXPECT_EQ(
        toml_read::read_from_str(*root->get("c"), "an even number", parse_even).error().message(),
        "invalid type: integer `3`, expected an even number");
}

std::string repeated(std::string_view piece, size_t times, std::string_view separator = "") {
    std::string out;
    for (size_t i = 0; i < times; ++i) {
        if (i > 0) {
            out += separator;
        }
        out += piece;
    }
    return out;
}

// Deep documents are refused before the parser recurses: on a 512 KiB stack, as a secondary
// thread of the mobile host has, each of these crashed the thread.
TEST(TomlReadTest, DeepNestingIsRefusedOnASmallStack) {
    struct Case {
        std::string text;
        uint32_t line;
    };
    const std::string deep_key = repeated("a", 2000, ".");
    const std::string half_key = repeated("a", 65, ".");
    const Case refused[] = {
        {deep_key + " = 1\n", 1},
        {"x = 1\n[" + deep_key + "]\n", 2},
        {"[[" + deep_key + "]]\n", 1},
        {"[t]\n" + deep_key + " = { b = 1 }\n", 2},
        {"a = " + repeated("[", 20000) + repeated("]", 20000) + "\n", 1},
        {"a = " + repeated("{ b = ", 2000) + "1" + repeated(" }", 2000) + "\n", 1},
        {"a = [" + repeated("{ b.c.d = [", 200) + "\n", 1},
        // Levels add up across a header, a dotted key and inline values.
        {"[" + half_key + "]\n" + half_key + " = 1\n", 2},
        {"[" + repeated("a", 120, ".") + "]\nk = [[[[[[[[[[1]]]]]]]]]]\n", 2},
        // Nested arrays of tables put an array and a table on each level.
        {[] {
             std::string text;
             for (int n = 1; n <= 70; ++n) {
                 text += "[[" + repeated("a", static_cast<size_t>(n), ".") + "]]\n";
             }
             return text;
         }(),
         64},
        // Malformed further on: the partial tree would be released just as deep.
        {deep_key + " = \n", 1},
        {"[" + deep_key + "\n", 1},
    };
    for (const auto& c : refused) {
        testing::run_on_small_stack([&] {
            auto root = parse_toml(c.text);
            ASSERT_FALSE(root) << c.text.substr(0, 60);
            EXPECT_EQ(root.error().message(), "document nested deeper than 128 levels");
            EXPECT_EQ(root.error().line(), c.line) << c.text.substr(0, 60);
        });
    }
}

TEST(TomlReadTest, NestingUpToTheBoundAndDotsOutsideKeysAreAccepted) {
    const std::string at_bound = repeated("a", kMaxTomlDepth, ".");
    const std::string texts[] = {
        at_bound + " = 1\n",
        "[" + at_bound + "]\n",
        "[" + repeated("a", kMaxTomlDepth - 1, ".") + "]\nk = 1\n",
        "[[" + repeated("a", (kMaxTomlDepth - 1) / 2, ".") + "]]\n",
        "[[a]]\n[[a.b]]\n[a.b.c]\nd.e = [{ f = 1 }]\n[[node]]\nk = 1\n",
        "a = " + repeated("[", kMaxTomlDepth) + repeated("]", kMaxTomlDepth) + "\n",
        // Dots and brackets inside strings, comments and values are not nesting.
        "\"" + repeated("a", 500, ".") + "\" = 1\n",
        "'" + repeated("[", 500) + "' = 1\n",
        "s = \"\"\"" + repeated("[{", 500) + "\n\\\"\"\"" + repeated("]", 500) + "\"\"\"\"\n",
        "s = '''" + repeated("{.", 500) + "''''\nt = 1\n",
        "# " + repeated("[a.", 500) + "\nv = 1.5e3\nw = 1979-05-27T07:32:00.999Z\n",
        "e = \"\\\"" + repeated("[", 500) + "\"\nx = 1\n",
        "a = [\n  1.5, # " + repeated("[", 500) + "\n  2.5,\n]\n",
    };
    for (const auto& text : texts) {
        testing::run_on_small_stack([&] {
            auto root = parse_toml(text);
            EXPECT_TRUE(root) << text.substr(0, 60) << ": " << root.error().to_string();
        });
    }
}

}  // namespace
}  // namespace quorvel
