// Pairing links: the host's own link reads back, and every refusal of the reader in order.
#include "link/roles/pairing.h"

#include "link/identity/identity.h"
#include "link/identity/secret.h"
#include "link/identity/random.h"

#include <gtest/gtest.h>
#include <base/log.h>

using namespace varolink;

namespace {

// Checks that a pairing link written by the host is read back unchanged, then feeds hand-made
// links to the reader to fix which variants it takes and which refusal it gives first. The
// constants form one complete valid link, and the two builders wrap a query around them so that a
// case shows little more than what it varies. Refusals are compared by their whole text, so a
// changed word or a changed order of checks fails here. The refusal cases also run under a log
// capture, since a link carries a secret.
const std::string kHost = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
const std::string kSecret = "00112233445566778899aabbccddeeff";
const std::string kSvc = "https%3A%2F%2Fsignal.example.com";

// Encodes nothing: a case brings its own percent-encoding, which is also what lets it carry a
// broken one.
std::string link(const std::string& query) { return "varopane://pair?" + query; }
std::string full(const std::string& extra = "") {
  return link("v=1&host=" + kHost + "&secret=" + kSecret + "&svc=" + kSvc + extra);
}

// Heads the refusals of the link as such; those for a malformed device id or a service URL that is
// not allowed come without it.
const std::string kPrefix = "not a Varo Pane pairing link: ";

}  // namespace

TEST(PairingLink, TheHostsOwnLinkReadsBack) {
  Identity host = Identity::generate();
  crypto::Secret<16> secret(crypto::random_bytes<16>());
  // The space, the non-ASCII letters, the "&" and the "=" would each break the link or split the
  // field if written unencoded.
  const std::string name = "B\xC3\xBCro PC \xE2\x80\x94 Nr.1 & co=2";
  std::string text = pairing::link_text(host.device_id(), secret, "https://signal.example.com/svc?x=1", name);
  EXPECT_EQ(text.find(' '), std::string::npos);
  // The writer uses %20 for a space, not "+", though the reader takes both.
  EXPECT_NE(text.find("&svc=https%3A%2F%2Fsignal.example.com%2Fsvc%3Fx%3D1&name=B%C3%BCro%20PC"), std::string::npos);
  // White space around the whole link is trimmed, as pasted text often has it; a space inside
  // makes the link unreadable.
  auto r = pairing::parse_link("  " + text + "\n");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->host_id, host.device_id());
  EXPECT_EQ(r->secret, secret);
  EXPECT_EQ(r->service_url, "https://signal.example.com/svc?x=1");
  EXPECT_EQ(r->name, name);
}

TEST(PairingLink, AcceptsTheVariantsItMust) {
  struct Case {
    std::string text;
    // A link without a name is accepted and reads as an empty one.
    std::string name = "";
  };
  std::string upper_secret = kSecret;
  for (char& c : upper_secret) c = static_cast<char>(std::toupper(c));
  // The scheme and the secret's digits may be in either case, fields may come in any order, and
  // empty pairs are skipped. Unknown keys may even repeat, unlike the link's own. The
  // right-to-left override U+202E, %E2%80%AE, is dropped from a name, so "x", override, "y" reads
  // as "xy". The string literal is split after \xBC because the "c" that follows would otherwise
  // count as another hex digit of the escape.
  const Case cases[] = {
      {full()},
      {"VAROPANE://pair?v=1&host=" + kHost + "&secret=" + kSecret + "&svc=" + kSvc},
      {link("v=1&host=" + kHost + "&secret=" + upper_secret + "&svc=" + kSvc)},
      {link("v=1&host=" + kHost + "&secret=" + kSecret + "&svc=http%3A%2F%2F127.0.0.1%3A8080")},
      {full("&name=a+b"), "a b"},
      {full("&name=x%E2%80%AEy"), "xy"},
      {full("&zz=1&zz=2&&")},
      {link("name=Office&svc=" + kSvc + "&secret=" + kSecret + "&host=" + kHost + "&v=1"), "Office"},
      {full("&name=K%C3%BCche%20PC"), "K\xC3\xBC" "che PC"},
      // A key that is no UTF-8 is no key of the link's, and is passed over like any other.
      {full("&%C0%AF=1&name=vm"), "vm"},
  };
  for (const auto& c : cases) {
    auto r = pairing::parse_link(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().text();
    EXPECT_EQ(r->name, c.name) << c.text;
    EXPECT_EQ(r->host_id.hex(), kHost);
  }
  auto http = pairing::parse_link(link("v=1&host=" + kHost + "&secret=" + kSecret + "&svc=http%3A%2F%2F127.0.0.1%3A8080"));
  EXPECT_EQ(http->service_url, "http://127.0.0.1:8080");
}

TEST(PairingLink, RefusesInTheReadersOrder) {
  struct Case {
    std::string text;
    std::string error;  // the whole detail of Invalid
  };
  // The refusal quotes the URL after percent-decoding, so the expected text is the plain form of
  // what the link carries.
  const std::string svc_192 = "http://192.0.2.1";
  // Many cases have several faults, and the expected text says which is found first. Two v fields
  // give "a repeated field", not "no host", so repeats are found before missing fields; a short
  // host is reported although the secret is missing too. The version is compared as text, so "01"
  // is not 1. Unlike the scheme, the word "pair" must match exactly, with neither capitals nor
  // percent-encoding.
  const Case cases[] = {
      {"", kPrefix + "unreadable"},
      {"not a link", kPrefix + "unreadable"},
      {"varopane://pa ir?v=1", kPrefix + "unreadable"},
      // Only what strict URL syntax allows: no byte is quietly encoded on the reader's side.
      {full("&name=K%C3%BCche PC"), kPrefix + "unreadable"},
      {full("&name=K\xC3\xBC" "che"), kPrefix + "unreadable"},
      {full("&name=100%"), kPrefix + "unreadable"},
      {full("&name=50%2"), kPrefix + "unreadable"},
      {"varopane://PAIR?v=1", kPrefix + "expected varopane://pair"},
      {"https://pair?v=1", kPrefix + "expected varopane://pair"},
      {"varopane:pair?v=1", kPrefix + "expected varopane://pair"},
      {"varopane://p%61ir?v=1", kPrefix + "expected varopane://pair"},
      {link(""), kPrefix + "unsupported version"},
      {link("v=2"), kPrefix + "unsupported version"},
      {link("v=01&host=" + kHost), kPrefix + "unsupported version"},
      {link("v=1&v=1"), kPrefix + "a repeated field"},
      // A field's bytes must be strict UTF-8: an overlong "/", a surrogate, a stray byte, a cut
      // sequence and a value past U+10FFFF make the link unreadable, not a name with U+FFFD.
      {full("&name=v%C0%AFm"), kPrefix + "a field that is not UTF-8"},
      {full("&name=v%ED%A0%80m"), kPrefix + "a field that is not UTF-8"},
      {full("&name=%FF"), kPrefix + "a field that is not UTF-8"},
      {full("&name=%E2%80"), kPrefix + "a field that is not UTF-8"},
      {full("&name=%F4%90%80%80"), kPrefix + "a field that is not UTF-8"},
      {link("v=1&host=" + kHost + "&secret=" + kSecret + "&svc=https%3A%2F%2Fex%C0%AFample.com"),
       kPrefix + "a field that is not UTF-8"},
      {link("v=1&host=" + kHost + "&secret=" + kSecret + "&secret=" + kSecret), kPrefix + "a repeated field"},
      {link("v=1"), kPrefix + "no host"},
      {link("v=1&host=" + kHost.substr(1)), "a device id is 64 hex digits"},
      {link("v=1&host=" + kHost), kPrefix + "no secret"},
      {link("v=1&host=" + kHost + "&secret=" + kSecret.substr(1)), kPrefix + "the secret is 32 hex digits"},
      {link("v=1&host=" + kHost + "&secret=" + kSecret + "0"), kPrefix + "the secret is 32 hex digits"},
      {link("v=1&host=" + kHost + "&secret=" + kSecret), kPrefix + "no service URL"},
      {link("v=1&host=" + kHost + "&secret=" + kSecret + "&svc=http%3A%2F%2F192.0.2.1"),
       "the service URL must be https:// (http:// only to this computer): " + svc_192},
  };
  // Must exist before the first parse, so that whatever the reader logs in the loop is collected
  // for the check at the end.
  varo::log::Capture logs;
  for (const auto& c : cases) {
    auto r = pairing::parse_link(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), LinkError::invalid(c.error)) << c.text;
    // Neither the secret nor its upper-case spelling ever shows in an error.
    EXPECT_EQ(r.error().text().find(kSecret.substr(0, 16)), std::string::npos);
  }
  // Searching for the first 16 digits also catches a message that shows the secret cut short.
  for (const auto& e : logs.events()) EXPECT_EQ(e.message.find(kSecret.substr(0, 16)), std::string::npos);
}
