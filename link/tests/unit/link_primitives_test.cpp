// Hex, hashes, derivations, back-off, trimming and the link error's texts.
#include "link/identity/error.h"
#include "link/identity/labels.h"
#include "link/identity/hex.h"
#include "link/identity/digest.h"
#include "link/identity/secret.h"
#include "link/identity/random.h"
#include "link/identity/backoff.h"
#include "link/identity/derived_ids.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>

#include "testkit/testkit.h"

using namespace varolink;
using namespace std::chrono_literals;

namespace {

// Checks the small building blocks of a link against fixed answers and bounds: hex text, hashes
// and the ids derived from them, random bytes, reconnect delays, secrets and error wording.
// Derived values are built by one helper and then read back or recomputed through another, so hex,
// hash and derivation code vouch for each other. Repeatable 32-byte keys count up from a first
// byte and wrap past 255; from 0xA0 they end at 0xBF, which puts letters in the hex text for the
// upper-case checks. The random source is also driven through replaceable calls and files, to
// reach failures a healthy system does not show.
std::array<std::uint8_t, 32> key_of(std::uint8_t first) {
  std::array<std::uint8_t, 32> k{};
  for (int i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(first + i);
  return k;
}

}  // namespace

TEST(Hex, WritesLowerCaseTwoDigitsAByte) {
  EXPECT_EQ(hex::to_hex(Bytes{0x00, 0xAB, 0xFF}), "00abff");
  EXPECT_EQ(hex::to_hex(Bytes{}), "");
}

TEST(Hex, ReadersRequireExactLengthAndDigits) {
  std::string lower = hex::to_hex(key_of(0xA0));
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  ASSERT_TRUE(hex::hex32(lower));
  EXPECT_EQ(*hex::hex32(upper), *hex::hex32(lower));
  EXPECT_EQ(*hex::hex32(lower), key_of(0xA0));
  // The last three non-empty strings keep the length at 64, so it is the digit check that must
  // refuse them; a lenient number parser would take the leading space or plus sign.
  for (const std::string& bad : {lower.substr(1), lower + "0", " " + lower.substr(1),
                                 "g" + lower.substr(1), "+" + lower.substr(1), std::string()}) {
    EXPECT_FALSE(hex::hex32(bad)) << bad;
  }
  EXPECT_FALSE(hex::hex_decode("abc"));  // an odd length is refused whole, not cut
  // Empty text is a successful decode to no bytes, not a refusal like the odd length above.
  EXPECT_EQ(hex::hex_decode("")->size(), 0u);
  EXPECT_EQ(*hex::hex_u32("0A1b2C3d"), (std::array<std::uint8_t, 4>{0x0a, 0x1b, 0x2c, 0x3d}));
  EXPECT_FALSE(hex::hex_u32("0a1b2c3"));
  EXPECT_TRUE(hex::hex16(std::string(32, 'f')));
  EXPECT_FALSE(hex::hex16(std::string(33, 'f')));
  EXPECT_TRUE(hex::hex64(std::string(128, '0')));
  // 126 digits are an even count of valid digits, so only the exact length can refuse them.
  EXPECT_FALSE(hex::hex64(std::string(126, '0')));
}

TEST(Hashes, MatchKnownAnswersWhateverTheSplit) {
  // SHA-256("abc"), fed as label "a" and parts "b", "c".
  EXPECT_EQ(hex::to_hex(crypto::labelled_hash("a", {as_bytes("b"), as_bytes("c")})),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test case 2.
  const char* want = "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843";
  EXPECT_EQ(hex::to_hex(crypto::hmac_sha256(as_bytes("Jefe"), {as_bytes("what do ya want for nothing?")})),
            want);
  // An empty part in the middle adds nothing to the hash.
  EXPECT_EQ(hex::to_hex(crypto::hmac_sha256(as_bytes("Jefe"),
                                           {as_bytes("what do "), as_bytes(""), as_bytes("ya want for nothing?")})),
            want);
  // Parts are joined with no separator or length, so where one ends leaves no trace: both calls
  // hash "ABC". Whoever needs the boundary to count must put it into the bytes.
  EXPECT_EQ(crypto::hmac_sha256(as_bytes("k"), {as_bytes("A"), as_bytes("BC")}),
            crypto::hmac_sha256(as_bytes("k"), {as_bytes("AB"), as_bytes("C")}));
}

TEST(Hashes, RoomWakeAndPairCodeDerivations) {
  auto host = key_of(1), client = key_of(100);
  std::string room = derived::room_id(host);
  EXPECT_EQ(room.size(), 32u);
  EXPECT_EQ(room, hex::to_hex(derived::room_id_bytes(host)));
  // The room id is the first 32 hex digits, 16 bytes, of the labelled hash of the host's key.
  EXPECT_EQ(hex::hex16(room), hex::hex16(hex::to_hex(crypto::labelled_hash(labels::room_id, {ByteView(host)}))
                                               .substr(0, 32)));
  EXPECT_NE(room, derived::room_id(client));

  std::string token = derived::wake_token(host);
  EXPECT_EQ(token.size(), 64u);
  std::string upper = token;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  auto id = derived::wake_id(token);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 32u);
  // The spelling of the token must not matter, or two ends writing the same token in different
  // case would arrive at different ids.
  EXPECT_EQ(*derived::wake_id(upper), *id);
  // 62 digits would still decode to 31 whole bytes, so the refusal has to come from the length
  // rule.
  auto bad = derived::wake_id(token.substr(0, 62));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), LinkError::invalid("a wake token is 64 hex digits"));
  EXPECT_FALSE(derived::wake_id(" " + token));

  std::string code = derived::pair_code(host, client);
  ASSERT_EQ(code.size(), 6u);
  for (char c : code) EXPECT_TRUE(c >= '0' && c <= '9');
  // The order of the keys is part of the code: both ends must put the host first to see the same
  // six digits.
  EXPECT_NE(code, derived::pair_code(client, host));
  // The text form trims white space around an id before reading it, unlike wake_id, which has just
  // refused a leading space.
  auto via_text = derived::pair_code_hex(" " + hex::to_hex(host) + "\n", hex::to_hex(client));
  ASSERT_TRUE(via_text);
  EXPECT_EQ(*via_text, code);
  auto refused = derived::pair_code_hex(hex::to_hex(host), hex::to_hex(client).substr(1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "invalid: a device id is 64 hex digits");
}

TEST(Hashes, PairCodesAreZeroPaddedSixDigits) {
  // Across many key pairs every code is six digits, and leading zeros occur and are kept.
  bool saw_leading_zero = false;
  // The cast wraps at 256, so round 256 uses the same key as round 0. The keys are fixed, so the
  // outcome is the same on each run; with evenly spread codes about one in ten starts with a zero.
  for (int i = 0; i < 400; ++i) {
    std::string code = derived::pair_code(key_of(static_cast<std::uint8_t>(i)), key_of(7));
    ASSERT_EQ(code.size(), 6u);
    saw_leading_zero |= code[0] == '0';
  }
  EXPECT_TRUE(saw_leading_zero);
}

TEST(Random, FillsWholeBuffersWithFreshBytes) {
  std::set<std::string> seen;
  // The set drops duplicates, so a single repeated draw leaves fewer than eight entries.
  for (int i = 0; i < 8; ++i) seen.insert(hex::to_hex(crypto::random_bytes<16>()));
  EXPECT_EQ(seen.size(), 8u);
  Bytes big(100000, 0);
  crypto::fill_random(big);
  std::size_t zeros = 0;
  for (auto b : big) zeros += b == 0;
  EXPECT_LT(zeros, 1000u);  // about 390 expected; an unfilled tail would leave many
}

// Stand-ins for getrandom: one that is missing altogether, one that hands out 8 bytes of 0xAB
// and then is forbidden, as a sandbox might.
ssize_t getrandom_missing(void*, std::size_t, unsigned) {
  errno = ENOSYS;
  return -1;
}
ssize_t getrandom_eight_then_forbidden(void* buf, std::size_t len, unsigned) {
  // Remembers between calls that the 8 bytes were given. The refusal clears it again, so the next
  // fill on this thread starts afresh, provided the caller stops at the first error.
  static thread_local bool gave = false;
  if (gave || len < 8) {
    gave = false;
    errno = EPERM;
    return -1;
  }
  gave = true;
  std::memset(buf, 0xAB, 8);
  return 8;
}

TEST(Random, FallsBackToTheDeviceFileAndFailsOnlyWhenBothFail) {
  varo::testkit::TempDir dir;
  const auto sevens = dir / "sevens";
  const auto short_file = dir / "short";
  {
    // Each stream is a temporary that closes at the end of its statement, so the bytes are on file
    // before anything reads them.
    std::ofstream(sevens) << std::string(64, '\x07');
    std::ofstream(short_file) << std::string(5, '\x07');
  }
  struct Case {
    const char* what;
    crypto::RandomCall first;
    std::string second;
    // On failure this is the errno of the first source: the absent file has an error of its own,
    // yet ENOSYS is what must come back.
    int result;
    Bytes filled;  // checked when not empty
  };
  // 8 bytes from the call, then 16 from the file: the fallback must continue after what was
  // already filled, neither overwriting it nor starting over.
  Bytes eight_then_sevens(8, 0xAB);
  eight_then_sevens.resize(24, 0x07);
  const Case cases[] = {
      {"no getrandom: the device fills it all", getrandom_missing, sevens.string(), 0, Bytes(24, 0x07)},
      {"getrandom stops midway: the device fills the rest", getrandom_eight_then_forbidden, sevens.string(), 0,
       eight_then_sevens},
      {"no device either", getrandom_missing, (dir / "absent").string(), ENOSYS, {}},
      {"a device that runs dry", getrandom_missing, short_file.string(), ENOSYS, {}},
  };
  for (const Case& c : cases) {
    // A fresh zeroed buffer for each case keeps the bytes of an earlier one from passing as a
    // fill.
    Bytes out(24, 0);
    EXPECT_EQ(crypto::fill_random_from(out, c.first, c.second.c_str()), c.result) << c.what;
    if (!c.filled.empty()) EXPECT_EQ(out, c.filled) << c.what;
  }
  Bytes from_device(64, 0);
  ASSERT_EQ(crypto::fill_random_from(from_device, getrandom_missing, "/dev/urandom"), 0);
  EXPECT_NE(from_device, Bytes(64, 0));
}

TEST(Backoff, FollowsTheTableWithBoundedJitter) {
  std::uint64_t attempt = 0;
  // The attempt counter is taken by reference and moved on by one. The first delay is 0.25 s times
  // a factor from 0.75 to 1.2495, hence 187.5 to 312.375 ms.
  auto first = reconnect::backoff_delay(attempt);
  EXPECT_EQ(attempt, 1u);
  EXPECT_GE(first, 187500us);
  EXPECT_LE(first, 312375us);
  // Far past the end of the table the last base, 10 s, stays in force, and the counter still goes
  // up.
  attempt = 1000;
  auto late = reconnect::backoff_delay(attempt);
  EXPECT_EQ(attempt, 1001u);
  EXPECT_GE(late, 7500ms);
  EXPECT_LE(late, 12495ms);

  // Base delays in seconds by attempt number; the factors carry 1e9 because the counts are
  // nanoseconds. With no jitter attempt 2 waits 1 s * 0.75 = 750,000,000 ns.
  const double base[] = {0.25, 0.5, 1, 1, 2, 2, 3, 5, 5, 10, 10};
  for (std::uint64_t n = 0; n < 11; ++n) {
    EXPECT_EQ(reconnect::backoff_delay_with(n, 0).count(), static_cast<std::int64_t>(base[n] * 0.75e9)) << n;
    // The jitter is taken modulo 1000: 1999 acts as 999, the largest factor 1.2495.
    EXPECT_EQ(reconnect::backoff_delay_with(n, 1999).count(), static_cast<std::int64_t>(base[n] * 1.2495e9))
        << n;
  }
}

TEST(Secret, ComparesByContentAndKeepsItsBytes) {
  crypto::Secret<16> a(crypto::random_bytes<16>());
  crypto::Secret<16> b = a;
  EXPECT_EQ(a, b);
  // Flipping one bit of the last byte makes the comparison go to the end, and shows that b is a
  // copy with its own storage: with shared bytes the two would still be equal.
  b.bytes()[15] ^= 1;
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(crypto::equal_constant_time(as_bytes("abc"), as_bytes("abc")));
  EXPECT_FALSE(crypto::equal_constant_time(as_bytes("abc"), as_bytes("abd")));
  EXPECT_FALSE(crypto::equal_constant_time(as_bytes("abc"), as_bytes("ab")));
}

TEST(LinkErrorText, DisplayAndDebugForms) {
  struct Case {
    LinkError e;
    const char* display;
    const char* debug;
  };
  // The display form passes the detail through raw, line break included, while the debug form
  // quotes and escapes it. An empty detail keeps its colon and space.
  const Case cases[] = {
      {LinkError::host_offline(), "the host is offline", "HostOffline"},
      {LinkError::rejected("not_paired"), "rejected by the host: not_paired", "Rejected(\"not_paired\")"},
      {LinkError::service_unreachable("x"), "the service is unreachable: x", "ServiceUnreachable(\"x\")"},
      {LinkError::timed_out(), "timed out", "TimedOut"},
      {LinkError::closed("replaced"), "closed: replaced", "Closed(\"replaced\")"},
      {LinkError::invalid(""), "invalid: ", "Invalid(\"\")"},
      {LinkError::invalid("say \"hi\"\n"), "invalid: say \"hi\"\n", "Invalid(\"say \\\"hi\\\"\\n\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.text(), c.display);
    EXPECT_EQ(c.e.debug(), c.debug);
  }
  EXPECT_EQ(LinkError::rejected("a").debug_alternate(), "Rejected(\n    \"a\",\n)");
  // An I/O error has no kind of its own: it becomes Invalid, with the system's message behind
  // "I/O: ".
  auto io = LinkError::from_io(std::make_error_code(std::errc::connection_refused));
  EXPECT_EQ(io.text(), "invalid: I/O: Connection refused");
  EXPECT_EQ(fmt::format("{}", LinkError::rejected("kicked")), "rejected by the host: kicked");
  // Turning a LinkError into the general error keeps its display text, and context goes in front
  // of it.
  varo::Error general = LinkError::timed_out();
  EXPECT_EQ(general.context("could not connect").text(), "could not connect: timed out");
}
