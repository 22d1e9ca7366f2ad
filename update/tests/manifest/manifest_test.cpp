// The manifest's signature, format, records and file rules, and the downloaded file's check.
#include <gtest/gtest.h>

#include <fstream>

#include "base/json.h"
#include "testkit/testkit.h"
#include "link/identity/identity.h"
#include "update/digest.h"
#include "update/manifest.h"

namespace {

using varoupdate::FeedError;

// Builds manifests as JSON text, signs them with a fixed test identity and checks what
// verify_manifest makes of them, comparing refusals by their exact error text. Signer supplies the
// key and signature in base64, manifest_with the usual text, and outcome turns a result into one
// string. Most manifests are signed just as they stand, so that a malformed one gets past the
// signature and is refused for its content. The last test leaves manifests aside and gives
// verify_download real files with an expected digest and size.
const std::string kSha = std::string(64, 'a');

// The secret is 32 equal bytes, so every Signer has the same key unless a test replaces id. The
// signature covers the exact bytes of the text, so a test must sign the very string it passes on.
struct Signer {
  varolink::Identity id = *varolink::Identity::from_secret(varo::Bytes(32, 7));
  std::string key() const { return varo::json::base64_encode(id.device_id().bytes()); }
  std::string sign(std::string_view text) const {
    auto sig = id.sign(varo::as_bytes(text));
    return varo::json::base64_encode(sig);
  }
};

// The extras are pasted in as raw JSON, so the commas are the caller's job: artifact_extra follows
// the size and must begin with one, top_extra stands before "artifacts" and must end with one.
std::string manifest_with(std::string_view artifact_extra = "", std::string_view top_extra = "") {
  return R"({"format":1,"version":"0.3.0","build":13,"channel":"release",)" + std::string(top_extra) +
         R"("artifacts":{"linux-x64":{"file":"varopane-0.3.0_x64","sha256":")" + kSha + R"(","size":10)" +
         std::string(artifact_extra) + "}}}";
}

std::string outcome(const varo::Result<varoupdate::Manifest, FeedError>& r) { return r ? "ok" : r.error().text(); }

TEST(Manifest, SignedManifestIsReadWithItsArtifacts) {
  Signer s;
  // A null plist counts as absent here, whereas a null notes is refused in Refusals.
  const std::string text = manifest_with(R"(,"sig":"varopane.sig","plist":null)", R"("notes":"faster","published":"x",)");
  // White space around the signature and the key is tolerated, as when either is read from a text
  // file with a line end.
  auto m = varoupdate::verify_manifest(text, s.sign(text) + "\r\n", " " + s.key() + "\n", "release");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->version, "0.3.0");
  EXPECT_EQ(m->build, 13u);
  EXPECT_EQ(m->notes, "faster");
  ASSERT_EQ(m->artifacts.count("linux-x64"), 1u);
  const varoupdate::Artifact& a = m->artifacts.at("linux-x64");
  EXPECT_EQ(a, (varoupdate::Artifact{"varopane-0.3.0_x64", kSha, 10, std::nullopt, "varopane.sig"}));
}

TEST(Manifest, DefaultsAndALaterDuplicatePlatform) {
  Signer s;
  // Just the three required fields. The missing channel counts as release, so the same text is
  // refused when dev is asked for.
  const std::string bare = R"({"format":1,"version":"1","build":2})";
  auto m = varoupdate::verify_manifest(bare, s.sign(bare), s.key(), "release");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->channel, "release");
  EXPECT_TRUE(m->artifacts.empty());
  EXPECT_EQ(m->notes, "");
  EXPECT_EQ(outcome(varoupdate::verify_manifest(bare, s.sign(bare), s.key(), "dev")),
            "the update manifest is of the release channel, not the one asked for");

  // Platforms are map keys, so a repeated one replaces the earlier entry and file "b" wins. A
  // repeated struct field such as version is an error instead.
  const std::string twice = R"({"format":1,"version":"1","build":2,"artifacts":{)"
                            R"("linux-x64":{"file":"a","sha256":")" + kSha + R"(","size":1},)"
                            R"("linux-x64":{"file":"b","sha256":")" + kSha + R"(","size":2}}})";
  auto t = varoupdate::verify_manifest(twice, s.sign(twice), s.key(), "release");
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->artifacts.at("linux-x64").file, "b");
}

TEST(Manifest, Refusals) {
  Signer s, other;
  other.id = *varolink::Identity::from_secret(varo::Bytes(32, 9));
  const std::string good = manifest_with();
  struct Case {
    const char* what;
    std::string text;
    std::string sig;  // empty: signed by `s`
    std::string key;  // empty: s.key()
    std::string channel;
    std::string expect;
  };
  std::string changed = good;
  // Turns version 0.3.0 into 1.3.0. The text is still a well-formed manifest, so nothing but the
  // signature can give the change away.
  changed[changed.find("0.3.0")] = '1';
  std::string sig = s.sign(good);
  // A wrong signature, a damaged one and a key of the wrong length share one message. For trailing
  // text the column counts from 1: the added blank is at size + 1 and the x at size + 2.
  const Case cases[] = {
      {"a changed byte", changed, sig, "", "release", "the update manifest's signature is wrong"},
      {"another key's signature", good, other.sign(good), "", "release", "the update manifest's signature is wrong"},
      {"a blank inside the signature", good, sig.substr(0, 10) + " " + sig.substr(10), "", "release",
       "the update manifest's signature is wrong"},
      {"a key of 31 bytes", good, "", varo::json::base64_encode(varo::Bytes(31, 1)), "release",
       "the update manifest's signature is wrong"},
      {"no format", R"({"version":"1","build":2})", "", "", "release", "invalid update manifest: missing field `format`"},
      {"format 2", R"({"format":2,"version":"1","build":2})", "", "", "release", "unknown update manifest format 2"},
      {"format as text", R"({"format":"1","version":"1","build":2})", "", "", "release",
       "invalid update manifest: invalid type: string \"1\", expected u64"},
      {"not an object", "[1]", "", "", "release", "invalid update manifest: invalid type: sequence, expected struct Format"},
      {"trailing text", good + " x", "", "", "release", "invalid update manifest: trailing characters at line 1 column " + std::to_string(good.size() + 2)},
      {"version twice", R"({"format":1,"version":"1","version":"2","build":2})", "", "", "release",
       "invalid update manifest: duplicate field `version`"},
      {"no build", R"({"format":1,"version":"1"})", "", "", "release", "invalid update manifest: missing field `build`"},
      {"artifacts not a map", R"({"format":1,"version":"1","build":2,"artifacts":[]})", "", "", "release",
       "invalid update manifest: invalid type: sequence, expected a map"},
      {"the dev channel asked for release", R"({"format":1,"version":"1","build":2,"channel":"dev"})", "", "", "release",
       "the update manifest is of the dev channel, not the one asked for"},
      {"a channel in other case", R"({"format":1,"version":"1","build":2,"channel":"Dev"})", "", "", "dev",
       "the update manifest is of the Dev channel, not the one asked for"},
      {"upper-case sha256", manifest_with().replace(manifest_with().find(kSha), 64, std::string(64, 'A')), "", "",
       "release", "invalid update manifest: sha256 of varopane-0.3.0_x64"},
      {"63 digits", manifest_with().replace(manifest_with().find(kSha), 64, std::string(63, 'a')), "", "", "release",
       "invalid update manifest: sha256 of varopane-0.3.0_x64"},
      {"a null notes", manifest_with("", R"("notes":null,)"), "", "", "release",
       "invalid update manifest: invalid type: null, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Signing the case's own text lets the parser's message show; with a signature of another
    // text, each of these cases would end at the signature error.
    const std::string signature = c.sig.empty() ? s.sign(c.text) : c.sig;
    EXPECT_EQ(outcome(varoupdate::verify_manifest(c.text, signature, c.key.empty() ? s.key() : c.key, c.channel)),
              c.expect);
  }
}

TEST(Manifest, FileNames) {
  Signer s;
  for (const char* name : {"varopane-0.2.9_x64.exe", "a", "A.b-c_d"}) {
    const std::string text = R"({"format":1,"version":"1","build":2,"artifacts":{"linux-x64":{"file":")" +
                             std::string(name) + R"(","sha256":")" + kSha + R"(","size":1}}})";
    EXPECT_TRUE(varoupdate::verify_manifest(text, s.sign(text), s.key(), "release")) << name;
  }
  // The three fields name files and follow the same rule, down to the same message.
  for (const char* field : {"file", "sig", "plist"}) {
    // The four backslashes are two in the JSON text and one in the decoded name. The last name
    // ends in a two-byte UTF-8 letter, which is refused although it is a letter.
    for (const char* name : {"", ".hidden", "a/b", "a\\\\b", "a b", "caf\xC3\xA9"}) {
      std::string artifact = R"({"file":"ok","sha256":")" + kSha + R"(","size":1)";
      // Leaves out the valid file name, so that the name under test is not a second "file" in the
      // same object.
      if (std::string_view(field) == "file") artifact = R"({"sha256":")" + kSha + R"(","size":1)";
      artifact += R"(,")" + std::string(field) + R"(":")" + name + R"("})";
      const std::string text = R"({"format":1,"version":"1","build":2,"artifacts":{"linux-x64":)" + artifact + "}}";
      std::string shown = name;
      // The message shows the decoded name, with its single backslash.
      if (shown == "a\\\\b") shown = "a\\b";
      EXPECT_EQ(outcome(varoupdate::verify_manifest(text, s.sign(text), s.key(), "release")),
                "invalid update manifest: file name " + shown)
          << field << " " << name;
    }
  }
}

TEST(VerifyDownload, SizeDigestAndReadFailures) {
  varo::testkit::TempDir dir;
  const std::string content = "the program's bytes";
  const std::string sha = varoupdate::sha256_hex(varo::as_bytes(content));
  auto write = [&](const std::string& name, const std::string& bytes) {
    // The temporary stream closes at the end of this statement, so the bytes are on file before
    // the path is returned.
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return dir / name;
  };
  std::string upper = sha;
  // toupper is undefined for negative values, hence the cast to unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string flipped = content;
  // Flips one bit and keeps the length at 19 bytes, so the size check passes and the digest has to
  // catch it.
  flipped[3] ^= 1;
  struct Case {
    const char* what;
    std::filesystem::path file;
    std::string sha256;
    std::uint64_t size;
    std::string expect;
  };
  // An upper-case digest matches here, though verify_manifest refuses one in a manifest. The
  // shortened digest has 63 digits and must not pass as a partial match. "good" is written three
  // times with the same bytes, so the order of the cases does not matter.
  const Case cases[] = {
      {"the right file", write("good", content), sha, content.size(), "ok"},
      {"upper-case expectation", write("good", content), upper, content.size(), "ok"},
      {"one byte longer", write("long", content + "x"), sha, content.size(),
       "the update file is wrong: its size is not 19 bytes"},
      {"one byte shorter", write("short", content.substr(1)), sha, content.size(),
       "the update file is wrong: its size is not 19 bytes"},
      {"a changed byte", write("flipped", flipped), sha, content.size(),
       "the update file is wrong: its SHA-256 is not the manifest's"},
      {"a shorter expectation", write("good", content), sha.substr(1), content.size(),
       "the update file is wrong: its SHA-256 is not the manifest's"},
      {"no file", dir / "missing", sha, content.size(),
       "the update file could not be read: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = varoupdate::verify_download(c.file, c.sha256, c.size);
    EXPECT_EQ(r ? "ok" : r.error().text(), c.expect);
  }
}

}  // namespace
