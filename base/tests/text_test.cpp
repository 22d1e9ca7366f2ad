// Unicode white space and lower case as typed names and pasted links are compared by them.
#include "base/text.h"

#include <gtest/gtest.h>

namespace varo {
namespace {

TEST(UnicodeText, WhiteSpaceIsTheUnicodePropertyNotJustAscii) {
  struct Case {
    std::string in, trimmed, removed;
  };
  const Case cases[] = {
      {" \t\r\n\v\f", "", ""},
      // next line, no-break space, ideographic space, line separator around and inside
      {"\xC2\x85\xC2\xA0" "a b\xE3\x80\x80" "c\xE2\x80\xA8", "a b\xE3\x80\x80" "c", "abc"},
      // a zero-width space and a word joiner are no white space
      {"\xE2\x80\x8B" "x\xE2\x81\xA0", "\xE2\x80\x8B" "x\xE2\x81\xA0", "\xE2\x80\x8B" "x\xE2\x81\xA0"},
      // bytes that are no UTF-8 stay, and stop the trimming
      {" \xFF \xC3 ", "\xFF \xC3", "\xFF\xC3"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_white_space(c.in), c.trimmed) << debug_quote(c.in);
    EXPECT_EQ(remove_white_space(c.in), c.removed) << debug_quote(c.in);
  }
  EXPECT_TRUE(is_white_space(U'\u2029'));
  EXPECT_FALSE(is_white_space(U'\u180E'));  // the Mongolian vowel separator left the property
}

TEST(UnicodeText, LowerCaseIsFullAndTheSameInEveryLocale) {
  EXPECT_EQ(lower_case("Study PC"), "study pc");
  EXPECT_EQ(lower_case("\xC3\x89" "COLE \xCE\xA9"), "\xC3\xA9" "cole \xCF\x89");  // ÉCOLE Ω
  EXPECT_EQ(lower_case("\xC4\xB0"), "i\xCC\x87");  // İ grows to i and a combining dot
  EXPECT_EQ(lower_case("I"), "i");                 // not the Turkish dotless ı
  EXPECT_EQ(lower_case(std::string(3000, 'A') + "\xC4\xB0"), std::string(3000, 'a') + "i\xCC\x87");
}

TEST(UnicodeText, Utf8DecodesEachMalformedRunToOneReplacementAndCutsOnBoundaries) {
  struct Case {
    std::string_view in;
    std::u32string_view out;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"a\xFF" "b", U"a\uFFFDb"},
           {"\xE0\xA0", U"\uFFFD"},                  // a cut three-byte character is one
           {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},  // a surrogate is three bad bytes
           {"\xC3\xA9\xF0\x9F\x98\x80", U"\u00e9\U0001F600"},
       })
    EXPECT_EQ(utf8_decode(c.in), c.out) << debug_quote(std::string(c.in));
  EXPECT_EQ(utf8_encode(U"\u00e9\U0001F600"), "\xC3\xA9\xF0\x9F\x98\x80");
  std::string name = std::string(63, 'a') + "\xC3\xA9";  // é spans bytes 64 and 65
  EXPECT_EQ(utf8_cut(name, 64), std::string(63, 'a'));
  EXPECT_EQ(utf8_cut(name, 65), name);
}

}  // namespace
}  // namespace varo
