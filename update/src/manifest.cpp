// Reading and checking the feed's manifest. The signature is checked before any member is
// looked at, so a damaged or foreign manifest is always "signature is wrong", never "invalid".
#include "update/manifest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/text.h"
#include "link/identity/wire.h"
#include "update/digest.h"

namespace varoupdate {

VARO_JSON_OBJECT_RECORD(Artifact, field("file", &Artifact::file), field("sha256", &Artifact::sha256),
                        field("size", &Artifact::size), field("plist", &Artifact::plist),
                        field("sig", &Artifact::sig))

VARO_JSON_OBJECT_RECORD(Format, field("format", &Format::format))

namespace wire_form {
// The manifest as the JSON reader sees it; the artifacts' object is read by hand so that its
// entries end up sorted by platform with a later duplicate replacing the earlier.
struct Manifest {
  std::string version;
  std::uint64_t build = 0;
  std::string channel;
  varo::json::Value artifacts;
  std::string notes;
};
VARO_JSON_DECLARE(Manifest);
// A manifest without a channel counts as "release", and one without artifacts or notes gets an
// empty map or empty text. No such default is given for version and build.
VARO_JSON_OBJECT_RECORD(Manifest, field("version", &Manifest::version), field("build", &Manifest::build),
                        field("channel", &Manifest::channel).when_missing(std::string("release")),
                        field("artifacts", &Manifest::artifacts).when_missing(varo::json::Value::object()),
                        field("notes", &Manifest::notes).when_missing(std::string()))
}  // namespace wire_form

// detail() carries what the kind alone cannot say, such as the format number or the channel that
// was found. Unset leaves the switch and ends as "no result".
std::string FeedError::describe() const {
  const std::string& detail_ = detail();
  switch (kind()) {
    case Kind::Unset: break;
    case Kind::BadSignature: return "the update manifest's signature is wrong";
    case Kind::Format: return "unknown update manifest format " + detail_;
    case Kind::Channel: return "the update manifest is of the " + detail_ + " channel, not the one asked for";
    case Kind::Invalid: return "invalid update manifest: " + detail_;
    case Kind::Mismatch: return "the update file is wrong: " + detail_;
    case Kind::Io: return "the update file could not be read: " + detail_;
  }
  return "no result";
}

// Tells whether a name can stand as a single path component: a slash does not get through, and
// refusing a leading dot also shuts out "." and "..". So "pane-1.2_a.tar" passes, while "../pane"
// and ".pane" fail.
bool is_feed_file_name(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  for (char c : name) {
    // The ranges are compared by hand, so the locale has no say, and the bytes of non-ASCII UTF-8
    // are refused.
    const bool fine = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_';
    if (!fine) return false;
  }
  return true;
}

bool is_lower_hex_sha256(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

namespace {

// Key and signature come as base64 text, perhaps with white space around it such as a final line
// end. Text that does not decode gives false just like a wrong signature, so the caller has one
// failure to report. The signature covers the manifest's bytes exactly as given: even indenting
// the JSON anew breaks it.
bool signature_verifies(std::string_view manifest, std::string_view signature, std::string_view key) {
  auto key_bytes = varo::json::base64_decode(varo::trim_white_space(key));
  auto sig_bytes = varo::json::base64_decode(varo::trim_white_space(signature));
  // The lengths must be settled before the copies below, which write as many bytes as were decoded
  // into arrays of 32 and 64.
  if (!key_bytes || !sig_bytes || key_bytes->size() != 32 || sig_bytes->size() != 64) return false;
  std::array<std::uint8_t, 32> k{};
  std::array<std::uint8_t, 64> s{};
  std::copy(key_bytes->begin(), key_bytes->end(), k.begin());
  std::copy(sig_bytes->begin(), sig_bytes->end(), s.begin());
  return varolink::wire::verify_signature(varolink::DeviceId(k), varo::as_bytes(manifest), s);
}

}  // namespace

// Works in stages: signature, JSON, format, members, channel, then file names and digests. The
// first stage that fails decides the error.
varo::Result<Manifest, FeedError> verify_manifest(std::string_view manifest, std::string_view signature,
                                                  std::string_view key, std::string_view channel) {
  if (!signature_verifies(manifest, signature, key)) return FeedError::bad_signature();

  varo::Result<varo::json::Value> value = varo::json::parse(manifest);
  if (!value) return FeedError::invalid(value.error().text());
  // The format number is read by itself before the rest, so a manifest of another format is
  // reported as such even when its other members do not fit wire_form::Manifest.
  varo::Result<Format> format = varo::json::from_value<Format>(*value);
  if (!format) return FeedError::invalid(format.error().text());
  if (format->format != 1) return FeedError::format(format->format);

  varo::Result<wire_form::Manifest> read = varo::json::from_value<wire_form::Manifest>(*value);
  if (!read) return FeedError::invalid(read.error().text());
  Manifest out;
  out.version = std::move(read->version);
  out.build = read->build;
  out.channel = std::move(read->channel);
  out.notes = std::move(read->notes);
  // The member was kept as a raw value, so it may still be something other than a map. An absent
  // one was filled in with an empty map and passes.
  const varo::json::Value::Object* artifacts = read->artifacts.if_object();
  if (artifacts == nullptr) return FeedError::invalid(varo::json::invalid_type(read->artifacts, "a map").text());
  for (const auto& [platform, entry] : *artifacts) {
    varo::Result<Artifact> artifact = varo::json::from_value<Artifact>(entry);
    if (!artifact) return FeedError::invalid(artifact.error().text());
    out.artifacts[platform] = std::move(*artifact);
  }

  // A rightly signed manifest can still belong to another channel: with "release" asked for, one
  // that says "beta" stops here.
  if (out.channel != channel) return FeedError::channel(out.channel);
  for (const auto& [platform, artifact] : out.artifacts) {
    // plist and sig may be absent, so file is wrapped in an optional too and one loop can check
    // the three; an absent name is passed over.
    for (const std::optional<std::string>& name :
         {std::optional<std::string>(artifact.file), artifact.plist, artifact.sig}) {
      if (name && !is_feed_file_name(*name)) return FeedError::invalid("file name " + *name);
    }
    if (!is_lower_hex_sha256(artifact.sha256)) return FeedError::invalid("sha256 of " + artifact.file);
  }
  return out;
}

// Hashes the file in pieces of up to 64 KiB, so memory use does not grow with its size. A file
// that cannot be opened gives Io; a size or digest that differs gives Mismatch.
varo::Result<void, FeedError> verify_download(const std::filesystem::path& file, std::string_view sha256,
                                              std::uint64_t size) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FeedError::io(std::strerror(errno));
  Sha256 digest;
  std::vector<std::uint8_t> buffer(65536);
  std::uint64_t count = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) break;
      // close may change errno, so the reason is kept first.
      const int e = errno;
      ::close(fd);
      return FeedError::io(std::strerror(e));
    }
    if (n == 0) break;
    count += static_cast<std::uint64_t>(n);
    if (count > size) break;  // no need to read a file that is already too long
    digest.update(varo::ByteView(buffer.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  // Decided before the digest is used, because a file that is too long ends the loop with its last
  // piece not hashed. With size 100000 and a longer file, two reads of 65536 bring count to 131072
  // and the loop stops there.
  if (count != size) return FeedError::mismatch("its size is not " + std::to_string(size) + " bytes");
  const std::string got = hex_digest(digest.finish());
  // Equal lengths are required first, which keeps sha256[i] within range in the loop.
  bool same = got.size() == sha256.size();
  for (std::size_t i = 0; same && i < got.size(); ++i) {
    char c = sha256[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    same = got[i] == c;
  }
  if (!same) return FeedError::mismatch("its SHA-256 is not the manifest's");
  return varo::Result<void, FeedError>::success();
}

}  // namespace varoupdate
