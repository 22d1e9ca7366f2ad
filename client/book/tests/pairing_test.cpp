// Reading the pairing page: codes with their check digit, links cleaned out of what was pasted
// around them, and the refusals.
#include "client/book/pairing.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace varopane::client::book::pairing {
namespace {

// Checks how text typed or pasted on the pairing page is sorted into a code, a link or a refusal.
// One table drives parse_input, which has to tell the three apart; the second test calls
// parse_code directly, which answers with a code or a refusal about codes. kLink is the complete
// link that the table wraps, quotes and surrounds with words, and that must come back byte for
// byte.
const std::string kLink = "varopane://pair?v=1&host=0c87ed81&secret=00112233445566778899aabbccddeeff&svc=https%3A%2F%2Fs.example&name=Study";

// The accepted codes are twelve digits: six for the first number, five for the second and a check
// digit, so 123456789015 gives 123456, 78901 and 5. They fit the Luhn sum: doubling every second
// digit of 12345678901 from the right adds up to 45, and 5 more makes 50.
TEST(PairingInput, CodesLinksAndRefusals) {
  struct Case {
    const char* what;
    std::string text;
    PairingInput result;
  };
  // The wrapped rows break kLink inside a value: offset 60 falls after 19 of the secret's 32
  // digits, offset 30 after five of the host's eight. A parser that ended the link at the first
  // blank would lose the rest.
  const Case cases[] = {
      {"twelve digits together", "123456789015", Code{123456, 78901}},
      {"groups of four and dashes", "1234-5678-9015", Code{123456, 78901}},
      {"groups of three, spaces around", "  123 456 789 015 \n", Code{123456, 78901}},
      {"dashes and spaces anywhere", "--1 2-3456789015- ", Code{123456, 78901}},
      {"leading zeros", "000000000000", Code{0, 0}},
      {"leading zeros kept apart", "000042 00007 5", Code{42, 7}},
      {"a wrong check digit", "123456789010", Refusal::CodeCheck},
      {"eleven digits", "12345678901", Refusal::CodeLength},
      {"thirteen digits", "1234567890150", Refusal::CodeLength},
      {"dashes only", "---", Refusal::CodeLength},
      {"a letter after the digits", "123456789015a", Refusal::NotALink},
      {"groups parted by tabs", "1234\t5678\t9015", Refusal::NotALink},
      {"nothing", "", Refusal::Empty},
      {"spaces and line breaks", " \r\n \t\xC2\xA0\xE2\x80\xA8", Refusal::Empty},
      {"the link as it is", kLink, Link{kLink}},
      {"wrapped inside the secret", kLink.substr(0, 60) + "\r\n   " + kLink.substr(60), Link{kLink}},
      {"wrapped with Unicode line breaks and spaces", kLink.substr(0, 30) + "\xE2\x80\xA8\xC2\x85\xE3\x80\x80" + kLink.substr(30),
       Link{kLink}},
      {"in angle brackets with words around", "Pair with <" + kLink + "> today, thanks", Link{kLink}},
      {"at the end of a remark in parentheses", "(the link is " + kLink + ")", Link{kLink}},
      {"in quotes", "'" + kLink + "' or \"" + kLink + "\"", Link{kLink}},
      {"in a chat's code marks", "`" + kLink + "`", Link{kLink}},
      {"in square brackets", "[" + kLink + "]", Link{kLink}},
      {"starting inside a word", "see:" + kLink, Link{kLink}},
      {"the host parameter first after the question mark", "varopane://pair?host=x", Link{"varopane://pair?host=x"}},
      {"an empty host parameter", "varopane://pair?v=1&host=&secret=00", Refusal::NotALink},
      {"no host parameter", "varopane://pair?v=1&hostname=x&&", Refusal::NotALink},
      {"a longer path", "varopane://pairing?host=x", Refusal::NotALink},
      {"the scheme in capitals", "VAROPANE://pair?host=x", Refusal::NotALink},
      {"a bracket before the question mark", "varopane://pair>?host=x", Refusal::NotALink},
      {"no link at all", "hello there", Refusal::NotALink},
  };
  // The input is quoted because some rows hold line breaks and blanks that would not show in a
  // failure message.
  for (const Case& c : cases) EXPECT_EQ(parse_input(c.text), c.result) << c.what << ": " << varo::debug_quote(c.text);
}

TEST(PairingInput, ParseCodeTakesAnyText) {
  EXPECT_EQ(parse_code("1234 5678 9015"), CodeInput(Code{123456, 78901}));
  EXPECT_EQ(parse_code("1234_5678_9015"), CodeInput(Refusal::CodeLength));  // other characters
  // The same text is Refusal::Empty to parse_input; here it merely has the wrong number of digits.
  EXPECT_EQ(parse_code(""), CodeInput(Refusal::CodeLength));
  // Every check digit but the right one is refused.
  for (char last = '0'; last <= '9'; ++last) {
    const CodeInput r = parse_code(std::string("99999999999") + last);
    // Doubling turns six of the eleven nines into 18, which counts as 1 + 8 = 9, and the other
    // five stay 9: 99 in all, so only a last digit of 1 reaches a multiple of ten.
    EXPECT_EQ(r, last == '1' ? CodeInput(Code{999999, 99999}) : CodeInput(Refusal::CodeCheck)) << last;
  }
}

}  // namespace
}  // namespace varopane::client::book::pairing
