// Device identities, their certificates (checked by the openssl tool as an outside reader),
// the certificate reader's refusals, and the DER writer.
#include "link/identity/identity.h"
#include "link/identity/hex.h"

#include <gtest/gtest.h>
#include <testkit/testkit.h>

#include <fstream>
#include <unordered_set>

using namespace varolink;
namespace tk = varo::testkit;

namespace {

// RFC 8032, section 7.1, test 1.
constexpr const char* kSecret = "9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f";
// A device id is the public key itself, so this is also the expected id text.
constexpr const char* kPublic = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// The signature over an empty message.
constexpr const char* kEmptySig =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b";

// Gives the same key on each call, so ids and signatures can be compared with the constants above.
// Certificates made from it still differ, because each has a new serial.
Identity fixed_identity() { return std::move(Identity::from_secret(*hex::hex_decode(kSecret)).value()); }

// Binary mode keeps the DER bytes unchanged for the openssl tool to read.
void write_file(const std::filesystem::path& p, ByteView bytes) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Rebuilds a SEQUENCE from its members (so tests can remove or change one and keep the
// enclosing lengths right).
struct Der {
  std::uint8_t tag;
  // Holds the value without tag and length; the length is worked out again when the element is
  // written.
  Bytes content;
};
// Splits a run of elements one level deep; to go further down, call it again on an element's
// content. It expects well-formed DER with one-byte tags, such as the certificates made here.
std::vector<Der> members(ByteView der) {
  std::vector<Der> out;
  std::size_t pos = 0;
  while (pos < der.size()) {
    std::uint8_t tag = der[pos];
    std::size_t len = der[pos + 1], header = 2;
    // In the long form the low seven bits count the length bytes that follow, highest byte first.
    // For 82 01 00, n is 2, len becomes 256 and the header takes 4 bytes.
    if (len & 0x80) {
      std::size_t n = len & 0x7F;
      len = 0;
      for (std::size_t i = 0; i < n; ++i) len = len << 8 | der[pos + 2 + i];
      header = 2 + n;
    }
    out.push_back({tag, Bytes(der.begin() + pos + header, der.begin() + pos + header + len)});
    pos += header + len;
  }
  return out;
}
// Writes each member anew and then wraps them, so this level's lengths fit after an edit.
// Enclosing elements must be rebuilt by the caller, from the inside out.
Bytes rebuild(std::uint8_t tag, const std::vector<Der>& parts) {
  Bytes content;
  for (const auto& p : parts) {
    Bytes e = identity::der_element(p.tag, p.content);
    content.insert(content.end(), e.begin(), e.end());
  }
  return identity::der_element(tag, content);
}

}  // namespace

TEST(Identity, Rfc8032VectorGivesThePublicKeyAndSignature) {
  Identity id = fixed_identity();
  EXPECT_EQ(id.device_id().hex(), kPublic);
  EXPECT_EQ(hex::to_hex(id.sign({})), kEmptySig);
  EXPECT_EQ(*identity::device_id_of_secret(*hex::hex_decode(kSecret)), kPublic);
  // Same secret, same id, every time; a fresh identity is another one.
  EXPECT_EQ(fixed_identity().device_id(), id.device_id());
  Identity fresh = Identity::generate();
  EXPECT_NE(fresh.device_id(), id.device_id());
  // The exported secret is enough to restore the same identity.
  EXPECT_EQ(Identity::from_secret(fresh.secret().view())->device_id(), fresh.device_id());
  EXPECT_EQ(fresh.secret().view().size(), 32u);
}

TEST(Identity, SecretMustBe32Bytes) {
  // An empty secret and the sizes just below and above 32.
  for (std::size_t n : {0, 31, 33}) {
    Bytes secret(n, 7);
    auto r = Identity::from_secret(secret);
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error(), LinkError::invalid("an identity secret is 32 bytes"));
    EXPECT_FALSE(identity::device_id_of_secret(secret));
  }
}

TEST(DeviceIdText, ParsesTrimmedHexOfEitherCase) {
  std::string upper = kPublic;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  auto want = DeviceId(*hex::hex32(kPublic));
  // The last text starts with the UTF-8 bytes of U+3000, the ideographic space, so trimming covers
  // more than ASCII blanks.
  for (const std::string& ok : {std::string(kPublic), upper, "  " + upper + "  ", std::string(kPublic) + "\n",
                                "\xE3\x80\x80" + std::string(kPublic)}) {
    auto id = DeviceId::parse(ok);
    ASSERT_TRUE(id) << ok;
    EXPECT_EQ(*id, want);
  }
  std::string k = kPublic;
  // In order: 63 digits, 65 digits, 64 characters with one that is not hex, a blank inside the
  // digits, and nothing at all. Blanks are dropped at the ends only.
  for (const std::string& bad : {k.substr(1), k + "a", k.substr(1) + "g", k.substr(1) + " 0", std::string()}) {
    auto id = DeviceId::parse(bad);
    ASSERT_FALSE(id) << bad;
    EXPECT_EQ(id.error().text(), "invalid: a device id is 64 hex digits");
  }
  std::array<std::uint8_t, 32> b{1, 2, 3, 4, 5};
  // The debug form shows the first four bytes and an ellipsis; the fifth byte, 5, is left out.
  // Formatting with fmt gives all 64 digits.
  EXPECT_EQ(DeviceId(b).debug(), "DeviceId(01020304\xE2\x80\xA6)");
  EXPECT_EQ(fmt::format("id {}", want), "id " + std::string(kPublic));
  // The repeated id must collapse into one entry, which needs hash and equality to agree.
  std::unordered_set<DeviceId> ids{want, DeviceId(b), want};
  EXPECT_EQ(ids.size(), 2u);
}

// Reads the certificate with a second implementation, so an error shared by the writer and the
// reader here cannot go unnoticed. Skipped where the tool is not installed.
TEST(Certificate, OpensslReadsItAndVerifiesItsSelfSignature) {
  if (!tk::have_program("openssl")) GTEST_SKIP() << "no openssl command";
  tk::TempDir dir;
  Identity id = fixed_identity();
  DeviceCertificate cert = identity::self_signed_certificate(id);
  write_file(dir / "cert.der", cert.certificate);
  write_file(dir / "key.der", cert.private_key.view());

  auto text = tk::run_command("openssl x509 -inform DER -in " + (dir / "cert.der").string() + " -noout -text");
  ASSERT_EQ(text.code, 0) << text.output;
  for (const char* part : {"Version: 3 (0x2)", "Signature Algorithm: ED25519", "Issuer: CN = varopane",
                           "Subject: CN = varopane", "Not Before: Jan  1 00:00:00 1975 GMT",
                           "Not After : Dec 31 23:59:59 9999 GMT", "DNS:varopane", "d7:5a:98:01"}) {
    EXPECT_NE(text.output.find(part), std::string::npos) << part << "\n" << text.output;
  }
  // No extension may be marked critical.
  EXPECT_EQ(text.output.find("critical"), std::string::npos);

  auto pem = tk::run_command("openssl x509 -inform DER -in " + (dir / "cert.der").string() + " -out " +
                             (dir / "cert.pem").string());
  ASSERT_EQ(pem.code, 0) << pem.output;
  // OpenSSL does not check the signature of a trusted self-signed certificate unless -check_ss_sig
  // is given. The certificate serves as its own CA, so its signature is the thing under test.
  auto verify = tk::run_command("openssl verify -check_ss_sig -CAfile " + (dir / "cert.pem").string() + " " +
                                (dir / "cert.pem").string() + " 2>&1");
  EXPECT_EQ(verify.code, 0) << verify.output;

  // The same check refuses the certificate once one byte of its signature changes.
  Bytes bad = cert.certificate;
  // The signature is the last member of the certificate, so this changes its value and leaves the
  // DER structure whole. The conversion below therefore still succeeds and only the verification
  // can refuse.
  bad.back() ^= 0x01;
  write_file(dir / "bad.der", bad);
  ASSERT_EQ(tk::run_command("openssl x509 -inform DER -in " + (dir / "bad.der").string() + " -out " +
                            (dir / "bad.pem").string())
                .code,
            0);
  auto refused = tk::run_command("openssl verify -check_ss_sig -CAfile " + (dir / "bad.pem").string() + " " +
                                 (dir / "bad.pem").string() + " 2>&1");
  EXPECT_NE(refused.code, 0) << refused.output;

  // The PKCS#8 private key is the same key as the certificate's.
  auto pub = tk::run_command("openssl pkey -inform DER -in " + (dir / "key.der").string() +
                             " -pubout -outform DER | od -An -tx1 -v | tr -d ' \\n'");
  ASSERT_EQ(pub.code, 0);
  // The prefix is the fixed header of an Ed25519 public key in DER: a sequence of 42 bytes, the
  // algorithm identifier, and a bit string with no unused bits. The 32 key bytes follow it.
  EXPECT_EQ(pub.output, std::string("302a300506032b6570032100") + kPublic);
}

TEST(Certificate, EachHasAFreshPositiveSixteenByteSerial) {
  Identity id = Identity::generate();
  std::set<Bytes> serials;
  for (int i = 0; i < 64; ++i) {
    DeviceCertificate cert = identity::self_signed_certificate(id);
    // Goes down two levels, from the certificate to its tbsCertificate, whose first two members
    // are the version and the serial.
    auto tbs = members(members(cert.certificate)[0].content)[0].content;
    Der serial = members(tbs)[1];
    ASSERT_EQ(serial.tag, 0x02);
    ASSERT_EQ(serial.content.size(), 16u);
    // The lowest bit of the first byte is set, so that byte is never zero and the serial keeps its
    // full 16 bytes.
    EXPECT_EQ(serial.content[0] & 1, 1);
    // DER integers are signed, so a first byte of 0x80 or more would make the serial negative.
    EXPECT_LT(serial.content[0], 0x80);
    serials.insert(serial.content);
    EXPECT_EQ(identity::device_id_of_cert(cert.certificate), id.device_id());
  }
  EXPECT_EQ(serials.size(), 64u);
}

// The variants keep the signature of the unedited certificate, so they test how the reader finds
// the key, not whether the signature fits.
TEST(Certificate, ReaderTakesTheKeyFromVariantsItMustAccept) {
  Identity id = fixed_identity();
  Bytes cert = identity::self_signed_certificate(id).certificate;
  auto outer = members(members(cert)[0].content);  // tbsCertificate, algorithm, signature
  auto tbs = members(outer[0].content);

  // Without the version element, lengths adjusted.
  auto no_version = tbs;
  // The version is optional in X.509. Without it the serial comes first and every later member
  // moves up one place, so the reader cannot count on fixed positions.
  no_version.erase(no_version.begin());
  Bytes tbs_element = rebuild(0x30, no_version);
  // The algorithm and signature are written once here and used by both variants.
  Bytes rest;
  for (std::size_t i = 1; i < outer.size(); ++i) {
    Bytes e = identity::der_element(outer[i].tag, outer[i].content);
    rest.insert(rest.end(), e.begin(), e.end());
  }
  Bytes content = tbs_element;
  content.insert(content.end(), rest.begin(), rest.end());
  EXPECT_EQ(identity::device_id_of_cert(identity::der_element(0x30, content)), id.device_id());

  // A long-form length where the short form would do: the signature algorithm's as 81 05.
  Bytes long_form;
  for (std::size_t i = 0; i < tbs.size(); ++i) {
    Bytes e = identity::der_element(tbs[i].tag, tbs[i].content);
    // Member 2 is the signature algorithm, after version and serial. Putting 81 before its length
    // turns 30 05 into 30 81 05: the same length, one byte longer.
    if (i == 2) {
      ASSERT_EQ(e[1], 0x05);
      e.insert(e.begin() + 1, 0x81);
    }
    long_form.insert(long_form.end(), e.begin(), e.end());
  }
  // Wrapped after the extra byte went in, so the enclosing length counts it.
  Bytes c2 = identity::der_element(0x30, long_form);
  c2.insert(c2.end(), rest.begin(), rest.end());
  EXPECT_EQ(identity::device_id_of_cert(identity::der_element(0x30, c2)), id.device_id());
}

TEST(Certificate, ReaderRefusesMalformedInput) {
  Identity id = fixed_identity();
  Bytes cert = identity::self_signed_certificate(id).certificate;
  auto outer = members(members(cert)[0].content);  // tbsCertificate, algorithm, signature
  auto tbs = members(outer[0].content);
  // Puts an edited tbsCertificate back into a certificate with matching lengths, so a case is
  // refused for its own change and not for a wrong outer length.
  auto with_tbs = [&](const std::vector<Der>& t) {
    Bytes content = rebuild(0x30, t);
    for (std::size_t i = 1; i < outer.size(); ++i) {
      Bytes e = identity::der_element(outer[i].tag, outer[i].content);
      content.insert(content.end(), e.begin(), e.end());
    }
    return identity::der_element(0x30, content);
  };
  // The unedited members must still give the id; otherwise the refusals below would prove nothing.
  ASSERT_EQ(identity::device_id_of_cert(with_tbs(tbs)), id.device_id());

  std::vector<std::pair<std::string, Bytes>> cases;
  cases.push_back({"empty", {}});
  cases.push_back({"one byte", {0x30}});
  Bytes trailing = cert;
  trailing.push_back(0);
  cases.push_back({"trailing byte", trailing});
  auto other_key = tbs;
  // Member 6 holds the public key. Its content starts 30 05 06 03 2B 65 70, so index 6 is the last
  // byte of the algorithm's OID.
  other_key[6].content[6] = 0x71;  // OID 1.3.101.113: Ed448
  cases.push_back({"not Ed25519", with_tbs(other_key)});
  auto longer_key = tbs;
  // The added byte lies inside the key element and is counted by its length, unlike the trailing
  // byte above, which lies outside the certificate.
  longer_key[6].content.push_back(0);
  cases.push_back({"key element too long", with_tbs(longer_key)});
  auto no_serial = tbs;
  no_serial.erase(no_serial.begin() + 1);
  cases.push_back({"no serial", with_tbs(no_serial)});
  auto cut = tbs;
  // Keeps members 0 to 5, version to subject, so the next one, the key, is absent.
  cut.resize(6);
  cases.push_back({"ends before the key", with_tbs(cut)});
  auto only_version = tbs;
  only_version.resize(1);
  cases.push_back({"only a version", with_tbs(only_version)});
  Bytes zero_length_bytes = cert;
  zero_length_bytes[1] = 0x80;  // long form with no length bytes
  cases.push_back({"0 length bytes", zero_length_bytes});
  // The five length bytes give 3, which matches the three bytes after them, so the outer length
  // itself does not overrun.
  Bytes five = {0x30, 0x85, 0, 0, 0, 0, 3, 0x30, 0x01, 0x00};
  cases.push_back({"5 length bytes", five});
  // The outer element holds four bytes. The inner header takes two of them and claims five more,
  // but two are left.
  Bytes overrun = {0x30, 0x04, 0x30, 0x05, 0x02, 0x00};
  cases.push_back({"inner runs past outer", overrun});
  Bytes empty_tbs = {0x30, 0x02, 0x30, 0x00};
  cases.push_back({"empty tbs", empty_tbs});
  for (const auto& [name, der] : cases) EXPECT_FALSE(identity::device_id_of_cert(der)) << name;
}

TEST(Der, WritesShortAndLongLengths) {
  struct Case {
    std::size_t size;
    Bytes header;
  };
  // Sizes on both sides of each change in form: 127 is the last that fits the short form, 128
  // needs one length byte, 256 two and 65536 three.
  const Case cases[] = {{0, {0x04, 0x00}},
                        {127, {0x04, 0x7F}},
                        {128, {0x04, 0x81, 0x80}},
                        {255, {0x04, 0x81, 0xFF}},
                        {256, {0x04, 0x82, 0x01, 0x00}},
                        {65536, {0x04, 0x83, 0x01, 0x00, 0x00}}};
  for (const auto& c : cases) {
    Bytes content(c.size, 0xAA);
    Bytes e = identity::der_element(0x04, content);
    // Checks the total first, so that the slice of the header below stays inside the result.
    ASSERT_EQ(e.size(), c.header.size() + c.size);
    EXPECT_EQ(Bytes(e.begin(), e.begin() + static_cast<long>(c.header.size())), c.header) << c.size;
  }
}

TEST(HostAuthorization, HasTheFixedFormAndBindsEveryPart) {
  Identity host = fixed_identity();
  std::string auth = identity::host_authorization(host, 1765000000);
  // The parts are the prefix "VaroPane ", the key as 64 hex digits, a dot, the ten-digit time, a
  // dot, and the signature as 128 hex digits.
  ASSERT_EQ(auth.size(), 9 + 64 + 1 + 10 + 1 + 128);
  EXPECT_EQ(auth.substr(0, 9 + 64 + 12), std::string("VaroPane ") + kPublic + ".1765000000.");
  DeviceId key;
  std::uint64_t seconds = 0;
  ASSERT_TRUE(identity::verify_host_authorization(auth, &key, &seconds));
  EXPECT_EQ(key, host.device_id());
  EXPECT_EQ(seconds, 1765000000u);
  // The time is not padded, so the text is shorter for small values and the signature has no fixed
  // offset.
  EXPECT_EQ(identity::host_authorization(host, 0).substr(9 + 64, 3), ".0.");

  Identity other = Identity::generate();
  std::string other_key = auth;
  other_key.replace(9, 64, other.device_id().hex());
  std::string other_time = auth;
  // Offset 74 is the first digit of the time, so 1765000000 becomes 2765000000 while the form
  // stays valid.
  other_time[9 + 64 + 1] = '2';
  std::string other_sig = auth;
  // Swaps in another hex digit, so the text still reads as a signature but is no longer the right
  // one.
  other_sig.back() = other_sig.back() == '0' ? '1' : '0';
  // The first three keep the form and fail on the signature; the last two break the form at the
  // start and at the end.
  for (const auto& bad : {other_key, other_time, other_sig, auth.substr(1), auth + "0"})
    EXPECT_FALSE(identity::verify_host_authorization(bad, nullptr, nullptr)) << bad;
}
