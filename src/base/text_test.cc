/*
 * Table-driven tests of the text helpers: each test walks an array of inputs and expected results
 * and reports a failing input through quote, so quote's escaping is also what keeps other failures
 * readable. Trim and isBlank share one table, since a text is blank exactly when its trimmed form
 * is empty, and toLower and quote reuse the same pair of strings. Many rows hold invalid or
 * truncated UTF-8 to pin the rule that such bytes are never white space and pass through
 * unchanged.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

// A pair of input and expected text, used by the trim, toLower and quote tables alike.
struct TrimCase {
  std::string in;
  std::string want;
};

TEST(Text, TrimRemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  // The last rows check that white space at an end counts only when fully encoded: a leading whole
  // character is removed, while a truncated one at the end stops the trimming and stays.
  const TrimCase cases[] = {
      {"", ""},
      {"   ", ""},
      {"  a  ", "a"},
      {"\t\n\v\f\r a b \r\n", "a b"},
      {"\u0085x\u00a0", "x"},
      {"\u1680\u2000\u2005\u200a y \u2028\u2029\u202f\u205f\u3000", "y"},
      {"\u00a0in\u00a0side\u3000", "in\u00a0side"},
      {"\u200bz\u200b", "\u200bz\u200b"},    // zero-width space is no white space
      {"\ufeffz", "\ufeffz"},                // neither is the byte order mark
      {" \xc2 ", "\xc2"},                    // a truncated sequence is kept
      {"\xa0x\xa0", "\xa0x\xa0"},            // a lone continuation byte is no U+00A0
      {"x\xe2\x80\x80", "x"},                // U+2000
      {"\x80\xe2\x80\x80", "\x80"},          // invalid byte before U+2000
      {"\xe2\x80\x8b", "\xe2\x80\x8b"},      // U+200B, just past the space range
      {"\xe2\x80\x80\xe2\x80", "\xe2\x80"},  // truncated U+2000 at the end is kept
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.in), c.want) << quote(c.in);
    // isBlank must agree with trim on every row, so each row whose expected text is empty doubles
    // as a blank case.
    EXPECT_EQ(isBlank(c.in), c.want.empty()) << quote(c.in);
  }
}

TEST(Text, SplitFieldsCutsAtRunsOfUnicodeWhiteSpace) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  // The non-breaking space and the line separator split fields, but the lone byte in the last row
  // does not, because it is not a whole character.
  const Case cases[] = {
      {"", {}},
      {" \t\u3000 ", {}},
      {"a", {"a"}},
      {"  a  b\tc\n", {"a", "b", "c"}},
      {"a\u00a0b\vc\u2028d", {"a", "b", "c", "d"}},
      {"x\xa0y", {"x\xa0y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitFields(c.in), c.want) << quote(c.in);
}

TEST(Text, ToLowerUsesTheSimpleCaseMapping) {
  const TrimCase cases[] = {
      {"", ""},
      {"ABC xyz 09 @[`{", "abc xyz 09 @[`{"},
      {"ÀÉÎÕÜÞ ÷ ×", "àéîõüþ ÷ ×"},
      {"ĀĂĆŁŸŹŽ", "āăćłÿźž"},
      {"İ", "i"},
      {"ƁƆǄǅǱȺɃ", "ɓɔǆǆǳⱥƀ"},
      {"ΑΒΓ ΣΩ Ά", "αβγ σω ά"},
      {"ДЖЁЯ Ѐ Ѡ", "джёя ѐ ѡ"},
      {"ԱՖ", "աֆ"},
      {"ႠჅ", "ⴀⴥ"},
      {"ḀẞỸ", "ḁßỹ"},
      {"ΩKÅ", "ωkå"},  // Ohm, Kelvin and Angstrom signs
      {"ＡＺ", "ａｚ"},
      {"\U00010400", "\U00010428"},  // Deseret
      {"ß ǆ ω", "ß ǆ ω"},
      {"A\xff"
       "B\xc3",
       "a\xff"
       "b\xc3"},
  };
  // Invalid bytes, as in the last row, are copied as they are while the letters around them still
  // change.
  for (const auto& c : cases) EXPECT_EQ(toLower(c.in), c.want) << quote(c.in);
}

TEST(Text, QuoteEscapesLikeGo) {
  // The expected texts are raw strings, so each backslash in them is a literal character of the
  // output; code points above U+FFFF take the eight-digit form in lower-case hex.
  const TrimCase cases[] = {
      {"", R"("")"},
      {"abc 123", R"("abc 123")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"\xff\xc3(\xed\xa0\x80", R"("\xff\xc3(\xed\xa0\x80")"},
      {"\xe2\x80", R"("\xe2\x80")"},
      {"héllo ☺ 日本 ✓ \U0001F600", "\"héllo ☺ 日本 ✓ \U0001F600\""},
      {"\u0085 \u00a0 \u2028 \ufeff \u200b", R"("\u0085 \u00a0 \u2028 \ufeff \u200b")"},
      {"\U000E0001", R"("\U000e0001")"},
      {"\U0010FFFD", R"("\U0010fffd")"},
      {"\ufffd", "\"\ufffd\""},
      {"'", R"("'")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want);
}

TEST(Text, FormatListPrintsSpaceSeparatedInBrackets) {
  EXPECT_EQ(formatList({}), "[]");
  EXPECT_EQ(formatList({"a"}), "[a]");
  // An empty item still gets its separator, which gives two spaces in a row, and items are not
  // quoted, so a space inside an item looks like a separator.
  EXPECT_EQ(formatList({"--threads=4", "", "-w /a b"}), "[--threads=4  -w /a b]");
}

TEST(Text, FirstLineTrimmedTakesTheFirstLineWithoutMarkOrSpace) {
  struct Case {
    // Only the first line counts, even when it is empty and a later line holds text.
    std::string_view contents, want;
  } cases[] = {
      {"s3cret\n", "s3cret"},
      {"  s3cret \r\nsecond line\n", "s3cret"},
      {"\xEF\xBB\xBFs3cret", "s3cret"},
      {"\n\ns3cret\n", ""},
      {" \t\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(firstLineTrimmed(c.contents), c.want) << quote(c.contents);
}

TEST(Text, DecodeRuneRejectsInvalidSequencesByteByByte) {
  struct Case {
    std::string in;
    char32_t rune;
    size_t size;
  };
  // Each rejected sequence reports a size of 1, so a caller steps past one byte and tries again at
  // the next.
  const Case cases[] = {
      {"a", 'a', 1},
      {"\xc2\xa0", 0xA0, 2},
      {"\xe2\x82\xac", 0x20AC, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xc0\x80", 0xFFFD, 1},          // overlong
      {"\xe0\x80\x80", 0xFFFD, 1},      // overlong
      {"\xed\xa0\x80", 0xFFFD, 1},      // surrogate
      {"\xf4\x90\x80\x80", 0xFFFD, 1},  // past U+10FFFF
      {"\xf5\x80\x80\x80", 0xFFFD, 1},
      {"\xe2\x82", 0xFFFD, 1},
      {"\x80", 0xFFFD, 1},
  };
  for (const auto& c : cases) {
    DecodedRune d = decodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << quote(c.in);
    EXPECT_EQ(d.size, c.size) << quote(c.in);
  }
}

}  // namespace
}  // namespace corvane
