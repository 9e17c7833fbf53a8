// The JSON scanner: validity against JSONTestSuite, nesting limits, members, strings, indenting.
#include "json/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace vantor::json {
namespace {

namespace fs = std::filesystem;

// Exercises the scanner through its public functions, first over a directory of sample files and
// then with tables and literal inputs. The suite test ties validation and re-indenting together:
// both must agree on what is valid, and re-indented output must validate again. The later tests
// pin down exact results for depth limits, members, decoded strings and layout. Many expectations
// are spelled as raw UTF-8 bytes, so they do not depend on the encoding of the source.
std::string readFile(const fs::path& path) {
  // Binary mode keeps the bytes as stored, without line ending translation. A file that cannot be
  // opened reads as empty text, which isValid refuses.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string lowered(std::string s) {
  // The parameter is unsigned char because std::tolower is undefined for negative values other
  // than EOF, and a plain char may be negative.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Every y_ case is accepted and every n_ case refused. Of the i_ cases, only the ones that are
// not UTF-8 at all (UTF-16 text, a byte order mark) are refused: invalid UTF-8 inside strings,
// lone surrogate escapes and huge numbers are valid JSON text here.
TEST(Json, JSONTestSuite) {
  const fs::path dir = fs::path(VANTOR_TESTDATA_DIR) / "JSONTestSuite";
  ASSERT_TRUE(fs::is_directory(dir)) << "test data missing: " << dir;
  int accepted = 0, refused = 0, implementationDefined = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".json") continue;
    const std::string text = readFile(entry.path());
    const bool valid = isValid(text);
    std::string indented;
    // Both functions get every file, so re-indenting cannot accept a text that validation refuses,
    // or the other way round.
    EXPECT_EQ(appendIndented(indented, text, 0).ok(), valid) << name;
    if (name.starts_with("y_")) {
      EXPECT_TRUE(valid) << name;
      ++accepted;
    } else if (name.starts_with("n_")) {
      EXPECT_FALSE(valid) << name;
      ++refused;
    } else if (name.starts_with("i_")) {
      // The expected outcome is taken from the file name, in lower case so that the spelling of
      // the encoding does not matter.
      const std::string n = lowered(name);
      const bool notUtf8 = n.find("utf16") != std::string::npos ||
                           n.find("utf-16") != std::string::npos ||
                           n.find("bom") != std::string::npos;
      EXPECT_EQ(valid, !notUtf8) << name;
      ++implementationDefined;
    }
    if (valid) {
      // Re-indenting keeps a valid value valid.
      EXPECT_TRUE(isValid(indented)) << name;
    }
  }
  // Without these lower bounds, an empty or partly copied directory would let the loop pass having
  // checked little or nothing.
  EXPECT_GT(accepted, 90);
  EXPECT_GT(refused, 150);
  EXPECT_GT(implementationDefined, 10);
}

TEST(Json, NestingIsBoundedWithoutExhaustingTheStack) {
  const auto nested = [](int depth, char open, char close) {
    return std::string(static_cast<std::size_t>(depth), open) +
           std::string(static_cast<std::size_t>(depth), close);
  };
  // The limit itself is accepted and one level more is refused, which fixes the comparison in
  // scanValue at both sides.
  EXPECT_TRUE(isValid(nested(kMaxDepth, '[', ']')));
  EXPECT_FALSE(isValid(nested(kMaxDepth + 1, '[', ']')));
  std::string objects;
  // Objects take a different path through the scanner than arrays, with a name and colon before
  // each level. The innermost value 1 adds no depth.
  for (int i = 0; i < kMaxDepth; ++i) objects += "{\"a\":";
  objects += "1" + std::string(kMaxDepth, '}');
  EXPECT_TRUE(isValid(objects));
  // The array around the objects is level 10001, showing that both kinds of container count
  // towards one limit.
  EXPECT_FALSE(isValid("[" + objects + "]"));
  // A million brackets that are never closed: the scan gives up at the depth limit and does not
  // read to the end.
  EXPECT_FALSE(isValid(std::string(1'000'000, '[')));
  // A lower bound of the caller's.
  EXPECT_TRUE(isValid(nested(16, '[', ']'), 16));
  EXPECT_FALSE(isValid(nested(17, '[', ']'), 16));
  // The object takes the first of the 16 levels, leaving 15 for 16 nested arrays.
  EXPECT_FALSE(isValid("{\"a\":" + nested(16, '[', ']') + "}", 16));
  EXPECT_TRUE(isValid("[1]", 1));
  EXPECT_FALSE(isValid("[[]]", 1));
  std::string out;
  EXPECT_FALSE(appendIndented(out, std::string(1'000'000, '['), 0).ok());
  EXPECT_EQ(out, "");
}

// Cases that contain a zero byte give their length explicitly, since a view built from a plain
// literal would stop at that byte. DEL (0x7f) is accepted inside a string because only characters
// below 0x20 are barred, while a form feed before a value is refused.
TEST(Json, ValidityTable) {
  static const struct {
    std::string_view text;
    bool valid;
  } kCases[] = {
      {" \t\r\n0 \t\r\n", true},
      {"-0.0e+0", true},
      {"1E-2", true},
      {"\"\xff\xfe invalid bytes\"", true},
      {"\"\\ud800\"", true},
      {std::string_view("\"\x7f\"", 3), true},
      {"{\"a\":1,\"a\":2}", true},
      {"", false},
      {" ", false},
      {"1 2", false},
      {"[1,]", false},
      {"{\"a\" 1}", false},
      {"\"tab\there\"", false},
      {std::string_view("\"\0\"", 3), false},
      {std::string_view("[1]\0", 4), false},
      {"\f1", false},
      {"truee", false},
      {"nul", false},
      {"01", false},
      {"1.", false},
      {".5", false},
      {"+1", false},
      {"\"\\u12\"", false},
      {"\"\\x41\"", false},
      {"\"unterminated", false},
      {"\"ends in backslash\\", false},
  };
  for (const auto& c : kCases) {
    // PrintToString shows control characters and invalid bytes as escapes, so a failing case can
    // be told apart in the output.
    EXPECT_EQ(isValid(c.text), c.valid) << testing::PrintToString(std::string(c.text));
  }
}

TEST(Json, ObjectMembersKeepOrderDuplicatesAndRawValues) {
  // The name "end" appears twice at the top level and once more inside a nested object. Only the
  // top-level ones may be listed, which makes four members.
  const auto members = objectMembers(
      " {\"end\": {\"x\": [1, {\"end\": 0}]}, \"error\" : \"a\\u0062c\",\n"
      "  \"end\": 2.50E+1 , \"\\u00e9\\n\": null} ");
  ASSERT_TRUE(members.has_value());
  ASSERT_EQ(members->size(), 4u);
  EXPECT_EQ((*members)[0].name, "end");
  // White space inside a value is kept; only the white space around it is cut off, as the 2.50E+1
  // member shows.
  EXPECT_EQ((*members)[0].value, "{\"x\": [1, {\"end\": 0}]}");
  EXPECT_EQ((*members)[1].name, "error");
  EXPECT_EQ((*members)[1].value, "\"a\\u0062c\"");
  EXPECT_EQ((*members)[2].value, "2.50E+1");
  EXPECT_EQ((*members)[3].name, "\xc3\xa9\n");
  EXPECT_EQ((*members)[3].value, "null");

  EXPECT_EQ(lastMember(*members, "end"), "2.50E+1");
  EXPECT_EQ(lastMember(*members, "error"), "\"a\\u0062c\"");
  EXPECT_EQ(lastMember(*members, "missing"), std::nullopt);

  // An empty object gives an empty list, which differs from the missing result for text that is
  // not an object.
  EXPECT_EQ(objectMembers("{}")->size(), 0u);
  EXPECT_FALSE(objectMembers("[{\"a\":1}]").has_value());
  // A string whose content looks like an object is still a string at the top level.
  EXPECT_FALSE(objectMembers("\"{}\"").has_value());
  EXPECT_FALSE(objectMembers("{\"a\":1").has_value());
  EXPECT_FALSE(objectMembers("{\"a\":1} x").has_value());
}

// In the case with two high halves before a low one, the first stands alone as U+FFFD and the
// second still forms a pair. Incomplete or forbidden UTF-8 gives one U+FFFD per byte, so E4 B8
// gives two and ED A0 80 three. The last rows must fail because they are not exactly one string
// token.
TEST(Json, DecodeString) {
  static const struct {
    std::string_view raw;
    std::optional<std::string> want;
  } kCases[] = {
      {"\"plain\"", "plain"},
      {"\"\"", ""},
      {"\"\\\" \\\\ \\/ \\b \\f \\n \\r \\t\"", "\" \\ / \b \f \n \r \t"},
      {"\"\\u0041\\u00e9\\u4e2D\"", "A\xc3\xa9\xe4\xb8\xad"},
      {"\"\\ud834\\udd1e\"", "\xf0\x9d\x84\x9e"},
      {"\"\\uD834\\uDD1E\"", "\xf0\x9d\x84\x9e"},
      {"\"\\ud834\"", "\xef\xbf\xbd"},
      {"\"\\udd1e\"", "\xef\xbf\xbd"},
      {"\"\\ud834x\"", "\xef\xbf\xbdx"},
      {"\"\\ud834\\u0041\"",
       "\xef\xbf\xbd"
       "A"},
      {"\"\\ud834\\ud834\\udd1e\"", "\xef\xbf\xbd\xf0\x9d\x84\x9e"},
      {"\"\\udd1e\\ud834\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"a\xff\xfe"
       "b\"",
       "a\xef\xbf\xbd\xef\xbf\xbd"
       "b"},
      {"\"\xe4\xb8\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\\u0000\"", std::string(1, '\0')},
      {"plain", std::nullopt},
      {" \"x\"", std::nullopt},
      {"\"x\" ", std::nullopt},
      {"\"x\"\"y\"", std::nullopt},
      {"\"\\q\"", std::nullopt},
      {"\"a\nb\"", std::nullopt},
      {"\"", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(decodeString(c.raw), c.want) << testing::PrintToString(std::string(c.raw));
  }
}

// iperf3's own layout goes; its member order, duplicates, number text, literals and escapes
// stay, with the characters unsafe in a web page escaped as well.
TEST(Json, AppendIndentedGolden) {
  const std::string_view input =
      "{\n\t\"start\":\t{\"connected\":[],  \"version\":\"iperf 3.16\",\"e\":{ }},\n"
      "\t\"n\": [1.50E+3, -0, true, false, null, [[]], [{}]],\n"
      "\t\"n\": \"dup\",\n"
      "\t\"s\": \"<a href=\\\"x\\\">&amp;</a> \\u003c \\/ \xe4\xb8\xad \xe2\x80\xa8\xe2\x80\xa9 "
      "\xe2\x80\xaa \xff\"\n}\n";
  // Text already in the output must survive, since the function appends.
  std::string out = "prefix: ";
  // At depth 1 the members are indented by four spaces and the closing brace by two, while the
  // opening brace follows the prefix directly.
  ASSERT_TRUE(appendIndented(out, input, 1).ok());
  // U+2028 and U+2029 come out as escapes, but their near neighbour U+202A is copied raw, so the
  // test would notice a range drawn too wide.
  EXPECT_EQ(out,
            "prefix: {\n"
            "    \"start\": {\n"
            "      \"connected\": [],\n"
            "      \"version\": \"iperf 3.16\",\n"
            "      \"e\": {}\n"
            "    },\n"
            "    \"n\": [\n"
            "      1.50E+3,\n"
            "      -0,\n"
            "      true,\n"
            "      false,\n"
            "      null,\n"
            "      [\n"
            "        []\n"
            "      ],\n"
            "      [\n"
            "        {}\n"
            "      ]\n"
            "    ],\n"
            "    \"n\": \"dup\",\n"
            "    \"s\": \"\\u003ca href=\\\"x\\\"\\u003e\\u0026amp;\\u003c/a\\u003e \\u003c \\/ "
            "\xe4\xb8\xad \\u2028\\u2029 \xe2\x80\xaa \xef\xbf\xbd\"\n"
            "  }");
}

// Each byte of a string that is not part of valid UTF-8 becomes U+FFFD; the rest is copied.
TEST(Json, AppendIndentedWritesOnlyValidUtf8) {
  // In the truncated case the "<" after the two bad bytes must still be seen and escaped, so
  // replacement may not swallow the byte behind them. F4 90 80 80 would lie above U+10FFFF and
  // gives four replacements. The last row checks that member names are repaired like values.
  static const struct {
    std::string_view in;
    std::string_view want;
  } kCases[] = {
      {"\"a\xff\xfe"
       "b\"",
       "\"a\xef\xbf\xbd\xef\xbf\xbd"
       "b\""},
      {"\"\xe4\xb8<\"", "\"\xef\xbf\xbd\xef\xbf\xbd\\u003c\""},          // cut short
      {"\"\xed\xa0\x80\"", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // a surrogate
      {"\"\xc0\xaf\"", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                  // overlong
      {"\"\xf4\x90\x80\x80\"", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"{\"\x80\":\"\xf0\x9f\x98\x80\xe2\x80\xa9\"}",
       "{\n  \"\xef\xbf\xbd\": \"\xf0\x9f\x98\x80\\u2029\"\n}"},
  };
  for (const auto& c : kCases) {
    std::string out;
    ASSERT_TRUE(appendIndented(out, c.in, 0).ok());
    EXPECT_EQ(out, c.want) << testing::PrintToString(std::string(c.in));
  }
}

TEST(Json, AppendIndentedScalarsAndFailures) {
  std::string out;
  // Depth 3 leaves no trace here: a scalar has a single line, and the first line is never
  // indented.
  ASSERT_TRUE(appendIndented(out, "  12.0e-1 ", 3).ok());
  EXPECT_EQ(out, "12.0e-1");
  out.clear();
  ASSERT_TRUE(appendIndented(out, "[ ]", 0).ok());
  EXPECT_EQ(out, "[]");
  out.clear();
  ASSERT_TRUE(appendIndented(out, "[\"a&b\"]", 0).ok());
  EXPECT_EQ(out, "[\n  \"a\\u0026b\"\n]");

  // Some of these begin with a complete value, such as the object followed by an extra brace. A
  // function that wrote while it scanned would have changed the output before noticing the error.
  for (std::string_view bad : {"", "{", "[1,]", "{\"a\":1}}", "\"a\" \"b\""}) {
    std::string kept = "kept";
    const Status err = appendIndented(kept, bad, 0);
    EXPECT_FALSE(err.ok()) << bad;
    EXPECT_EQ(kept, "kept") << bad;
  }
}

}  // namespace
}  // namespace vantor::json
