// Tests of the option parser, the number syntax, quoting and the host rule.
#include "cli/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "cli/quote.h"

namespace vantor {
namespace {

// Pins the text rules of the command line: number and switch syntax, escaping for messages, host
// names, and an option set run as a whole. Most tests walk a table of inputs. In the number tables
// a row that must succeed compares the value, and a row that must fail compares the message with
// one of the two reasons below, so a syntax error cannot pass for an overflow. The last test
// spells out a complete message, so it also notices a change in the wording of the reason.
constexpr std::string_view kParse = kParseErrorReason;
constexpr std::string_view kRange = kOutOfRangeReason;

// A leading 0 selects octal, so 017 is 1 * 8 + 7 = 15. Both ends of the range appear in decimal
// and in hexadecimal, and the magnitude 2^63 fits only with a minus sign.
TEST(ParseInteger, ReadsEveryBaseSignAndSeparator) {
  static const struct {
    std::string_view text;
    std::int64_t want;
  } kCases[] = {
      {"0", 0},
      {"-0", 0},
      {"+7", 7},
      {"30", 30},
      {"0x1e", 30},
      {"0X1E", 30},
      {"-0x10", -16},
      {"0o17", 15},
      {"0O17", 15},
      {"017", 15},
      {"0b101", 5},
      {"0B11", 3},
      {"1_000", 1000},
      {"0x_1f", 31},
      {"0b_1_0", 2},
      {"0_7", 7},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"0x7fffffffffffffff", std::numeric_limits<std::int64_t>::max()},
      {"-0x8000000000000000", std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& c : kCases) {
    auto got = parseInteger(c.text);
    // ASSERT leaves the test at the first bad row, so the value below is read only from a success.
    // The streamed text is evaluated only when the check fails, which is when error() applies.
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// 08 fails because the leading 0 has already chosen base 8, where 8 is no digit. The range rows
// start one past each limit; 18446744073709551616 and 0x10000000000000000 are both 2^64, which
// would wrap to 0 in an unchecked 64-bit sum.
TEST(ParseInteger, RefusesBadSyntaxAndOverflowWithTheirReasons) {
  static const struct {
    std::string_view text;
    std::string_view reason;
  } kCases[] = {
      {"", kParse},
      {"+", kParse},
      {"-", kParse},
      {"abc", kParse},
      {" 1", kParse},
      {"1 ", kParse},
      {"1.0", kParse},
      {"1e3", kParse},
      {"0x", kParse},
      {"0b", kParse},
      {"0x1g", kParse},
      {"0b102", kParse},
      {"08", kParse},
      {"0o8", kParse},
      {"_1", kParse},
      {"1_", kParse},
      {"1__0", kParse},
      {"0x__1", kParse},
      {"-_1", kParse},
      {"+-1", kParse},
      {"--1", kParse},
      {"１", kParse},  // a full-width digit
      {"9223372036854775808", kRange},
      {"-9223372036854775809", kRange},
      {"18446744073709551616", kRange},
      {"0x10000000000000000", kRange},
      {"99999999999999999999999", kRange},
      // An overflow is reported as soon as the digits read so far exceed the range, even when
      // junk follows.
      {"99999999999999999999x", kRange},
  };
  for (const auto& c : kCases) {
    auto got = parseInteger(c.text);
    ASSERT_FALSE(got.ok()) << c.text << " read as " << *got;
    EXPECT_EQ(got.error().message, c.reason) << c.text;
  }
}

// Leading zeros do not mean octal here: 007 is plain 7. In hexadecimal the p exponent is a power
// of two, so 0x1.8p1 is 1.5 * 2 = 3 and 0x.8p1 is 0.5 * 2 = 1.
TEST(ParseFloat, ReadsDecimalHexadecimalAndWords) {
  const double inf = std::numeric_limits<double>::infinity();
  static const struct {
    std::string_view text;
    double want;
  } kCases[] = {
      {"25", 25},
      {"0.1", 0.1},
      {"+.5", 0.5},
      {"5.", 5},
      {"-2.5e1", -25},
      {"1E2", 100},
      {"1e+2", 100},
      {"2500e-2", 25},
      {"007", 7},
      {"1_000", 1000},
      {"1_000.000_1", 1000.0001},
      {"1e1_0", 1e10},
      {"0x1p-2", 0.25},
      {"0X1P-2", 0.25},
      {"0x1.8p1", 3},
      {"0x.8p1", 1},
      {"0x_1p0", 1},
      {"0x1_9p0", 25},
      {"0x1.999999999999ap-4", 0.1},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"4.9406564584124654e-324", std::numeric_limits<double>::denorm_min()},
      {"inf", inf},
      {"+Inf", inf},
      {"-inf", -inf},
      {"INFINITY", inf},
      {"-Infinity", -inf},
  };
  for (const auto& c : kCases) {
    auto got = parseFloat(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message;
    // The comparison is exact, without a tolerance, so a result that is off by the last bit fails.
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ParseFloat, ReadsNotANumberZeroSignsAndUnderflow) {
  for (std::string_view text : {"nan", "NaN", "nAn", "NAN"}) {
    auto got = parseFloat(text);
    ASSERT_TRUE(got.ok()) << text;
    // NaN is unequal even to itself, so an equality check could not recognise it.
    EXPECT_TRUE(std::isnan(*got)) << text;
  }
  // A magnitude below the smallest denormal rounds to zero without an error.
  for (std::string_view text : {"1e-400", "-1e-400", "0x1p-1080", "0e99999999", "-0"}) {
    auto got = parseFloat(text);
    ASSERT_TRUE(got.ok()) << text << ": " << got.error().message;
    EXPECT_EQ(*got, 0.0) << text;
    // 0.0 and -0.0 compare equal, so the check above cannot see the sign; a negative text must
    // keep it even when its value rounds to zero.
    EXPECT_EQ(std::signbit(*got), text[0] == '-') << text;
  }
  // 1e-310 lies below the smallest normal double, about 2.2e-308, but is still representable as a
  // denormal. Flushing it to zero would fail here.
  auto denormal = parseFloat("1e-310");
  ASSERT_TRUE(denormal.ok());
  EXPECT_EQ(*denormal, 1e-310);
}

// Unlike parseInteger, junk after an overflowing number counts as a syntax error: 1e400x gives the
// parse reason, 1e400 the range reason. In 0x1e1 the e is a hexadecimal digit, so the p exponent
// is absent. A sign is allowed on infinity but not on nan.
TEST(ParseFloat, RefusesBadSyntaxAndOverflowWithTheirReasons) {
  static const struct {
    std::string_view text;
    std::string_view reason;
  } kCases[] = {
      {"", kParse},
      {"+", kParse},
      {"-", kParse},
      {".", kParse},
      {"abc", kParse},
      {" 1", kParse},
      {"1 ", kParse},
      {"1,5", kParse},
      {"1..5", kParse},
      {"1.5.", kParse},
      {"1e", kParse},
      {"1e+", kParse},
      {"1e_1", kParse},
      {"1e1_", kParse},
      {"1ee1", kParse},
      {"0x", kParse},
      {"0x1", kParse},  // a hexadecimal float needs its p exponent
      {"0x1e", kParse},
      {"0x1e1", kParse},
      {"0xp1", kParse},
      {"0x1p", kParse},
      {"0x1.8", kParse},
      {"_1", kParse},
      {"1_", kParse},
      {"1__0", kParse},
      {"1_.5", kParse},
      {"1._5", kParse},
      {"0x1_p0", kParse},
      {"in", kParse},
      {"infin", kParse},
      {"infinityy", kParse},
      {"infx", kParse},
      {"+nan", kParse},
      {"-NaN", kParse},
      {"nanx", kParse},
      {"1e400x", kParse},
      {"1e400", kRange},
      {"-1e400", kRange},
      {"1.7976931348623159e308", kRange},
      {"0x1p1024", kRange},
      {"-0x1p1024", kRange},
      {"1e99999999999999999999", kRange},
  };
  for (const auto& c : kCases) {
    auto got = parseFloat(c.text);
    ASSERT_FALSE(got.ok()) << c.text << " read as " << *got;
    EXPECT_EQ(got.error().message, c.reason) << c.text;
  }
}

TEST(ParseSwitchWord, AcceptsExactlyTheTwelveWords) {
  for (std::string_view word : {"1", "t", "T", "TRUE", "true", "True"}) {
    auto got = parseSwitchWord(word);
    ASSERT_TRUE(got.ok()) << word;
    EXPECT_TRUE(*got) << word;
  }
  for (std::string_view word : {"0", "f", "F", "FALSE", "false", "False"}) {
    auto got = parseSwitchWord(word);
    ASSERT_TRUE(got.ok()) << word;
    EXPECT_FALSE(*got) << word;
  }
  // Words are matched whole, without trimming, free mixing of case or reading as a number, so 01
  // is refused although 1 is accepted.
  for (std::string_view word : {"", "yes", "on", "tRUE", "TRue", "2", "01", " true", "true "}) {
    auto got = parseSwitchWord(word);
    ASSERT_FALSE(got.ok()) << word;
    EXPECT_EQ(got.error().message, kParse) << word;
  }
}

TEST(QuoteText, EscapesEverythingUnprintableAndKeepsPrintableText) {
  static const struct {
    std::string_view text;
    std::string_view want;
  } kCases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a b", R"("a b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\x", R"("C:\\x")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\0\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"中文：测速（上传）", R"("中文：测速（上传）")"},
      {"\u00e9\u20ac\U0001F600", "\"\u00e9\u20ac\U0001F600\""},
      {"\u0085\u00a0\u00ad\u2028\u3000\ufeff", R"("\u0085\u00a0\u00ad\u2028\u3000\ufeff")"},
      {"\U000E0001\U0010FFFF", R"("\U000e0001\U0010ffff")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD is printable
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},                        // a truncated sequence
      {"\xe4\xb8", R"("\xe4\xb8")"},                  // two bytes of a three-byte character
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // an overlong "/"
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // an encoded surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\x80中\xfe", R"("\x80中\xfe")"},
  };
  // A failure is labelled with the expected text, because the input can hold control characters
  // and invalid bytes.
  for (const auto& c : kCases) EXPECT_EQ(quoteText(c.text), c.want) << c.want;
}

// Because backslashes stay single, the result cannot be turned back: a line feed and a typed
// backslash followed by n both come out as \n.
TEST(EscapeText, LeavesPrintableTextAloneAndEscapesTheRest) {
  EXPECT_EQ(escapeText("foo-bar=\"x\"\\"), "foo-bar=\"x\"\\");
  EXPECT_EQ(escapeText("端口"), "端口");
  EXPECT_EQ(escapeText("\x1b[31mred\xff\n"), R"(\x1b[31mred\xff\n)");
}

TEST(ValidHostText, FollowsTheHostRule) {
  // 1 + 251 + 1 = 253 bytes, the longest host allowed; the refused list adds one more byte to it.
  const std::string longest = "a" + std::string(251, 'b') + "c";
  ASSERT_EQ(longest.size(), 253u);
  // Only the first byte has a stricter rule, so a trailing dot or dash passes.
  for (const std::string& host :
       {std::string("127.0.0.1"), std::string("a"), std::string("9"), std::string("example.com"),
        std::string("a-b.c-d"), std::string("a.."), std::string("a-"), longest}) {
    EXPECT_TRUE(validHostText(host)) << host;
  }
  for (const std::string& host :
       {std::string(""), longest + "d", std::string("-a"), std::string(".a"), std::string("a_b"),
        std::string("::1"), std::string("[::1]"), std::string("fe80::1"), std::string("a:80"),
        std::string("a\n"), std::string("a b"), std::string(" a"), std::string("例子.cn"),
        std::string("a\0b", 3), std::string("a/b")}) {
    EXPECT_FALSE(validHostText(host)) << quoteText(host);
  }
}

// A set with one option of each kind, as a generic user would build it.
struct Sample {
  // These initial values become the defaults when the constructor adds the options, so changing
  // one changes the expected listing.
  std::string name = "x";
  double rate = 1.5;
  std::int64_t count = 0;
  bool verbose = false;
  // Holds pointers to the fields above, so a copied Sample would still parse into the fields of
  // the one it came from.
  OptionSet set;

  Sample() {
    // The options are added out of byte order, so the listing test proves that the list is sorted.
    set.addText("name", &name, "a name");
    set.addFloat("rate", &rate, "a rate");
    set.addInteger("count", &count, "a count\nover two lines");
    set.addSwitch("v", &verbose, "talk more");
  }
};

TEST(OptionSet, ListsOptionsInByteOrderWithTypesAndNonZeroDefaults) {
  Sample sample;
  // A line feed inside a help text is followed by the same indent as the first line. The zero
  // count and the false switch show no default.
  EXPECT_EQ(sample.set.optionList(),
            "  -count int\n    \ta count\n    \tover two lines\n"
            "  -name string\n    \ta name (default \"x\")\n"
            "  -rate float\n    \ta rate (default 1.5)\n"
            "  -v\n    \ttalk more\n");
}

TEST(OptionSet, TakesValuesInEveryFormAndKeepsTheLast) {
  Sample sample;
  // Parsing ends at "rest", so the final -count 9 stays positional and count keeps 0x10 = 16 from
  // its second use.
  auto parsed = sample.set.parse({"-count", "3", "--count=0x10", "-name=", "--rate", "-2", "-v",
                                  "--name", "-v", "rest", "-count", "9"});
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  EXPECT_FALSE(parsed->helpRequested);
  EXPECT_EQ(sample.count, 16);
  EXPECT_EQ(sample.name, "-v");  // a value may look like an option
  EXPECT_EQ(sample.rate, -2);
  EXPECT_TRUE(sample.verbose);
  EXPECT_THAT(parsed->positional, testing::ElementsAre("rest", "-count", "9"));
}

TEST(OptionSet, HelpStopsParsingWithoutTouchingLaterArguments) {
  Sample sample;
  // Help wins even with a value attached. The unknown --bogus after it causes no error, and count
  // stays 2.
  auto parsed = sample.set.parse({"-count=2", "--help=no", "-count=3", "--bogus"});
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  EXPECT_TRUE(parsed->helpRequested);
  EXPECT_EQ(sample.count, 2);
}

TEST(OptionSet, LeavesAFailedValueUnset) {
  Sample sample;
  auto parsed = sample.set.parse({"-count=4", "-count=x"});
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().message, "invalid value \"x\" for flag -count: parse error");
  // A failed parse does not roll back: the value from the first argument stays in the variable.
  EXPECT_EQ(sample.count, 4);
}

}  // namespace
}  // namespace vantor
