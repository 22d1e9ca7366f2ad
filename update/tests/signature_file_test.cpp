// The update key's text and the signature file: its strict form, its signature and its number.
#include <gtest/gtest.h>

#include "base/json.h"
#include "update/signature_file.h"
#include "link/identity/identity.h"

namespace {

using varopane::update::SignatureFile;
using varopane::update::UpdateError;

// This is 64 lowercase hex digits, the only form parse takes. Dropping the first digit with
// substr(1) gives the 63-digit case in Form.
const std::string kSha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A signing key and the files it signs. The secret is fixed, so each run gives the same key, and
// both key() and sig_of() read id when called: replacing id changes the public key and the
// signatures together.
struct Key {
  varolink::Identity id = *varolink::Identity::from_secret(varo::Bytes(32, 3));
  varopane::update::UpdateKey key() const { return id.device_id().bytes(); }
  // The signature covers the text that signed_text builds from the two values, not the lines of
  // the file itself.
  std::string sig_of(std::uint64_t seq, std::string_view sha) const {
    return varo::json::base64_encode(id.sign(varo::as_bytes(SignatureFile::signed_text(seq, sha))));
  }
  // The signature is made for the same seq and digest that the lines state, so the file verifies
  // under key(). The end is a parameter so that Form can leave out the final line end or add more
  // after it.
  std::string file(std::uint64_t seq, std::string_view sha = kSha, std::string_view end = "\n") const {
    return "varopane-update-v1\nseq " + std::to_string(seq) + "\nsha256 " + std::string(sha) + "\nsig " +
           sig_of(seq, sha) + std::string(end);
  }
};

// Success and failure become one string, so a table row can state either in its expect field.
std::string outcome(const varo::Result<SignatureFile, UpdateError>& r) { return r ? "ok" : r.error().text(); }

TEST(UpdateKey, TextForm) {
  const std::string good = varo::json::base64_encode(varo::Bytes(32, 5));
  // 32 bytes are ten groups of three, giving 40 characters, and two bytes over, giving three
  // characters and one "=": 44 in all.
  ASSERT_EQ(good.size(), 44u);
  EXPECT_TRUE(varopane::update::update_key_from_base64(good + "\r\n"));
  EXPECT_TRUE(varopane::update::update_key_from_base64("  " + good));
  std::string stray = good;
  // Index 42 is the character before the "=". It carries four bits of data and two spare ones; 'B'
  // is 000001 in base64, so its spare bits are 01 instead of 00.
  stray[42] = 'B';  // the last character's unused bits set: not the canonical text of any key
  const std::string refused = "an update key is 32 bytes in base64 (an Ed25519 public key: README shows how to make one)";
  // 31, 32 and 33 bytes all encode to 44 characters, so the text's length alone cannot tell a key
  // from its neighbours; the decoded size has to be checked.
  for (const std::string& bad : {good.substr(0, 43), good + "=", varo::json::base64_encode(varo::Bytes(31, 5)),
                                 varo::json::base64_encode(varo::Bytes(33, 5)), stray, std::string()}) {
    auto r = varopane::update::update_key_from_base64(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), refused);
  }
}

TEST(SignatureFile, Form) {
  Key k;
  const std::string sig = k.sig_of(7, kSha);
  // The signature stays the one made for seq 7 and kSha, whatever seq and sha are passed. Rows
  // such as seq 0 can still expect "ok" because parse judges only the form, and verify checks the
  // signature. An empty s means the good signature.
  auto with = [&](std::string seq, std::string sha = kSha, std::string s = "") {
    return "varopane-update-v1\nseq " + seq + "\nsha256 " + sha + "\nsig " + (s.empty() ? sig : s) + "\n";
  };
  std::string crlf = k.file(7);
  // After the insert, the line feed has moved to at + 1, so the search resumes at at + 2. Starting
  // any earlier would find the same line feed again and never end.
  for (std::size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2)) crlf.insert(at, "\r");
  const std::string not_number = "the signature file's seq is not a number";
  struct Case {
    const char* what;
    std::string bytes;
    std::string expect;
  };
  // One final line end may be present or absent, but nothing may follow it. The number must be
  // plain decimal that fits 64 bits: 18446744073709551615 passes and one more is refused. The last
  // row also lacks its sha256 and sig lines, yet expects "not text", so that check has to come
  // before the one on the lines.
  const Case cases[] = {
      {"line feeds", k.file(7), "ok"},
      {"carriage returns and line feeds", crlf, "ok"},
      {"no final line end", k.file(7, kSha, ""), "ok"},
      {"a trailing blank line", k.file(7, kSha, "\n\n"), "the signature file has more in it than a signature"},
      {"a further line", k.file(7, kSha, "\nnote x\n"), "the signature file has more in it than a signature"},
      {"empty", "", "the signature file is not a Varo Pane update's (its first line is not varopane-update-v1)"},
      {"another first line", "varopane-update-v2\n",
       "the signature file is not a Varo Pane update's (its first line is not varopane-update-v1)"},
      {"a missing sig line", "varopane-update-v1\nseq 7\nsha256 " + kSha + "\n",
       "the signature file has not the three lines seq, sha256 and sig"},
      {"lines out of order", "varopane-update-v1\nsha256 " + kSha + "\nseq 7\nsig " + sig + "\n",
       "the signature file has not the three lines seq, sha256 and sig"},
      {"upper-case key word", "varopane-update-v1\nSEQ 7\nsha256 " + kSha + "\nsig " + sig + "\n",
       "the signature file has not the three lines seq, sha256 and sig"},
      {"a plus sign", with("+7"), not_number},
      {"a leading zero", with("07"), not_number},
      {"nothing after the blank", with(""), not_number},
      {"two blanks", with(" 7"), not_number},
      {"beyond 64 bits", with("18446744073709551616"), not_number},
      {"seq 0 parses", with("0"), "ok"},
      {"the largest seq", with("18446744073709551615"), "ok"},
      {"63 digits", with("7", kSha.substr(1)), "the signature file's sha256 is not 64 lowercase hex digits"},
      {"upper-case hex", with("7", std::string(64, 'A')), "the signature file's sha256 is not 64 lowercase hex digits"},
      {"a short signature", with("7", kSha, varo::json::base64_encode(varo::Bytes(63, 1))),
       "the signature file's sig is not a signature (64 bytes in base64)"},
      {"not UTF-8", "varopane-update-v1\nseq 7\xFF\n", "the signature file is not text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(outcome(SignatureFile::parse(c.bytes)), c.expect);
  }
  // The table shows only that parsing succeeded, so the values that come out are checked here.
  auto parsed = SignatureFile::parse(k.file(7));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->seq, 7u);
  EXPECT_EQ(parsed->sha256, kSha);
}

TEST(SignatureFile, SizeLimit) {
  Key k;
  // Padding the file with line-end bytes inside the limit keeps it exactly at the size asked for.
  auto of_size = [&](std::size_t n) {
    std::string f = k.file(7, kSha, "");
    // The blanks go at the end of the first line. The unpadded file has 189 bytes, so a size of
    // 4096 takes 3907 blanks; n must not be below f.size(), or the unsigned subtraction wraps.
    f.insert(f.find("\nseq"), std::string(n - f.size(), ' '));
    return f;
  };
  // At exactly 4096 bytes the size is accepted and the padded first line is what gets refused. One
  // byte more fails on size, so the limit is inclusive.
  EXPECT_EQ(outcome(SignatureFile::parse(of_size(4096))),
            "the signature file is not a Varo Pane update's (its first line is not varopane-update-v1)");
  auto too_large = SignatureFile::parse(of_size(4097));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().text(), "it is larger than 4096 bytes");
  EXPECT_EQ(too_large.error().debug(), "TooLarge { most: 4096 }");
}

TEST(SignatureFile, Verify) {
  Key k, other;
  other.id = *varolink::Identity::from_secret(varo::Bytes(32, 4));
  std::string moved = k.file(8);
  // Only the number line changes. Its claim of 9 is newer than the last number, 7, so the
  // signature alone must stop it.
  moved.replace(moved.find("seq 8"), 5, "seq 9");  // signed for 8, claims 9
  struct Case {
    const char* what;
    std::string bytes;
    std::uint64_t last;
    std::string expect;
  };
  // The number must be strictly greater than last: 8 passes after 7 but not after 8. Seq 0 can
  // therefore never verify, even where last is 0, although parse accepts it.
  const Case cases[] = {
      {"newer than the last", k.file(8), 7, "ok"},
      {"another key", other.file(8), 7, "the signature is not by this PC's update key"},
      {"a seq it was not signed for", moved, 7, "the signature is not by this PC's update key"},
      {"the same seq as the last",
       k.file(8), 8, "it is not newer than what is installed (its number is 8, and the last one here is 8): sign it again"},
      {"seq 0", k.file(0), 0,
       "it is not newer than what is installed (its number is 0, and the last one here is 0): sign it again"},
      {"a malformed file", "x", 0,
       "the signature file is not a Varo Pane update's (its first line is not varopane-update-v1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(outcome(SignatureFile::verify(k.key(), c.bytes, c.last)), c.expect);
  }
}

}  // namespace

#include "feed_fixture.h"

namespace {

// The signing recipe of the README, run with the openssl tool, makes files this PC accepts.
TEST(SignatureFile, MadeWithTheOpensslTool) {
  varo::testkit::TempDir dir;
  varopane::update::test::OpensslKey key(dir / "update-key.pem");
  auto pc_key = varopane::update::update_key_from_base64(key.public_b64());
  ASSERT_TRUE(pc_key) << key.public_b64();
  const std::string sha = varopane::update::test::sha_of("a program");
  // The tool signs these bytes, while verify has only the seq and digest from the file to rebuild
  // them, so the two texts must agree byte for byte.
  varopane::update::test::write_file(dir / "signed.txt", SignatureFile::signed_text(1700000001, sha));
  const std::string file = "varopane-update-v1\nseq 1700000001\nsha256 " + sha + "\nsig " +
                           key.sign_file(dir / "signed.txt") + "\n";
  // The last number is one below the file's, the smallest step that counts as newer.
  auto verified = SignatureFile::verify(*pc_key, file, 1700000000);
  ASSERT_TRUE(verified) << verified.error().text();
  EXPECT_EQ(verified->seq, 1700000001u);
  EXPECT_EQ(std::string(varopane::update::kSignedLabel), "varopane update signature v1");
}

}  // namespace
