// Unicode white space and lower case as typed names and pasted links are compared by them.
#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
      // stray bytes that the removal joins into white space go too: the result holds none
      {"a\xC2\r\xA0" "b", "a\xC2\r\xA0" "b", "ab"},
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

// Texts from outside are shown, quoted and logged through one rule: what could steer a terminal
// or the window becomes an escape, and a long text is cut on a character.
TEST(OutsideText, SteeringCharactersAreEscapedAndTheRestKept) {
  struct Case {
    std::string in, escaped, lines_kept, quoted;
  };
  const Case cases[] = {
      {"plain caf\xC3\xA9 \xF0\x9F\x98\x80", "plain caf\xC3\xA9 \xF0\x9F\x98\x80", "plain caf\xC3\xA9 \xF0\x9F\x98\x80",
       "\"plain caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      // A terminal title, a bell and a screen clear from a device name.
      {"ev\x1b]0;pwned\x07\x1b[2Jil", "ev\\x1B]0;pwned\\x07\\x1B[2Jil", "ev\\x1B]0;pwned\\x07\\x1B[2Jil",
       "\"ev\\u{1b}]0;pwned\\u{7}\\u{1b}[2Jil\""},
      // A right-to-left override and an isolate turn what follows around; a C1 CSI is ESC [.
      {"il\xE2\x80\xAEman\xE2\x81\xA6\xC2\x9B", "il\\u{202e}man\\u{2066}\\u{9b}", "il\\u{202e}man\\u{2066}\\u{9b}",
       "\"il\\u{202e}man\\u{2066}\\u{9b}\""},
      // Line breaks fake lines; a log keeps its own line feeds and tabs.
      {"a\nb\tc\rd\xE2\x80\xA8", "a\\x0Ab\\x09c\\x0Dd\\u{2028}", "a\nb\tc\\x0Dd\\u{2028}", "\"a\\nb\\tc\\rd\\u{2028}\""},
      // Bytes that are no UTF-8 (a stray byte, an overlong slash, a surrogate) are shown as bytes.
      {"\xFF/\xC0\xAF\xED\xA0\x80", "\\xFF/\\xC0\\xAF\\xED\\xA0\\x80", "\\xFF/\\xC0\\xAF\\xED\\xA0\\x80",
       "\"\\xFF/\\xC0\\xAF\\xED\\xA0\\x80\""},
      {std::string("q\"b\\\0", 5), "q\"b\\\\x00", "q\"b\\\\x00", "\"q\\\"b\\\\\\0\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escape_steering(c.in), c.escaped) << debug_quote(c.in);
    EXPECT_EQ(escape_steering(c.in, true), c.lines_kept) << debug_quote(c.in);
    EXPECT_EQ(debug_quote(c.in), c.quoted) << debug_quote(c.in);
    EXPECT_EQ(shown(c.in, 1000), c.escaped) << debug_quote(c.in);
  }
}

TEST(OutsideText, LongTextsAreCutOnACharacterAndSaySo) {
  const std::string host(20000, 'h');
  EXPECT_EQ(shown(host), std::string(60, 'h') + "\u2026");
  EXPECT_EQ(quote(host), "\"" + std::string(60, 'h') + "\"... (20000 bytes)");
  EXPECT_EQ(shown(std::string(60, 'h')), std::string(60, 'h'));
  EXPECT_EQ(quote(std::string(60, 'h')), "\"" + std::string(60, 'h') + "\"");
  // Characters, not bytes: sixty accented letters are 120 bytes and are not cut.
  std::string accents;
  for (int i = 0; i < 61; ++i) accents += "\xC3\xA9";
  EXPECT_EQ(cut_chars(accents, 60), accents.substr(0, 120));
  EXPECT_EQ(shown(accents), accents.substr(0, 120) + "\u2026");
  // A byte that is no UTF-8 counts as one character; the cut never splits a sequence.
  EXPECT_EQ(cut_chars("\xFF\xFF\xE2\x80\xAE", 3), "\xFF\xFF\xE2\x80\xAE");
  EXPECT_EQ(cut_chars("ab\xE2\x80", 3), "ab\xE2");
  EXPECT_EQ(cut_chars("", 5), "");
  // An escape counts as long as it is and is never split: the cut is of what is shown.
  EXPECT_EQ(shown(std::string(100, '\x1b'), 9), "\\x1B\\x1B\u2026");
  EXPECT_EQ(shown(std::string(100, '\x1b')), [] {
    std::string fifteen;
    for (int i = 0; i < 15; ++i) fifteen += "\\x1B";
    return fifteen + "\u2026";
  }());
  EXPECT_EQ(quote("ab\xE2\x80\xAE", 9), "\"ab\"... (5 bytes)");
  EXPECT_EQ(quote("ab\xE2\x80\xAE", 10), "\"ab\\u{202e}\"");
  const std::vector<std::string> words = {"a", "b\x1b", host};
  EXPECT_EQ(quote_list(words), "\"a\", \"b\\u{1b}\", \"" + std::string(60, 'h') + "\"... (20000 bytes)");
  EXPECT_EQ(quote_list(words, 1), "\"a\", and 2 more");
}

}  // namespace
}  // namespace varo
