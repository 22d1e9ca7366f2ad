// The update feed's signed manifest: its records, the Ed25519 check of manifest.sig, the rules a
// verified manifest must pass, and the check of a downloaded file against its size and SHA-256.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/domain_error.h"
#include "base/json.h"

namespace varoupdate {

// One platform's program in a manifest.
struct Artifact {
  std::string file;    // below "files/" of the feed
  std::string sha256;  // 64 lower-case hex digits
  std::uint64_t size = 0;
  std::optional<std::string> plist;  // carried along, unused on this platform
  std::optional<std::string> sig;    // the service signature file below "files/"
  friend bool operator==(const Artifact&, const Artifact&) = default;
};
VARO_JSON_DECLARE(Artifact);

// manifest.json as read after its signature and format were checked.
struct Manifest {
  std::string version;
  std::uint64_t build = 0;
  std::string channel = "release";
  std::map<std::string, Artifact> artifacts;  // by platform name; a later duplicate wins
  std::string notes;
};

// The probe read before the manifest: which format the file is in.
struct Format {
  std::uint64_t format = 0;
};
VARO_JSON_DECLARE(Format);

enum class FeedErrorKind { Unset, BadSignature, Format, Channel, Invalid, Mismatch, Io };

// Why a manifest or a downloaded file was refused. An error of its own, without causes.
class FeedError : public varo::DomainError<FeedError, FeedErrorKind> {
 public:
  using DomainError::DomainError;

  static FeedError bad_signature() { return FeedError(Kind::BadSignature); }
  static FeedError format(std::uint64_t number) { return FeedError(Kind::Format, std::to_string(number)); }
  static FeedError channel(std::string channel) { return FeedError(Kind::Channel, std::move(channel)); }
  static FeedError invalid(std::string what) { return FeedError(Kind::Invalid, std::move(what)); }
  static FeedError mismatch(std::string what) { return FeedError(Kind::Mismatch, std::move(what)); }
  static FeedError io(std::string what) { return FeedError(Kind::Io, std::move(what)); }

  // `detail()` is what the kind carries: the format number, the channel or the description.
  // "the update manifest's signature is wrong", "unknown update manifest format 2", ...
  std::string describe() const;
};

// Checks the signature over the exact bytes, then the format, the records, the channel (byte
// for byte) and every artifact's file names and sha256; the first failure is the result.
// `signature` and `key` are base64 texts, trimmed of white space first.
[[nodiscard]] varo::Result<Manifest, FeedError> verify_manifest(std::string_view manifest, std::string_view signature,
                                                                std::string_view key, std::string_view channel);

// Hashes the file through one 64 KiB buffer, stopping as soon as it runs past `size`. Mismatch
// "its size is not {} bytes" or "its SHA-256 is not the manifest's" (digests compared without
// regard to letter case); Io with the system's text.
[[nodiscard]] varo::Result<void, FeedError> verify_download(const std::filesystem::path& file, std::string_view sha256,
                                                            std::uint64_t size);

// A name below "files/": not empty, no leading ".", only ASCII letters, digits, "-", "." and "_".
bool is_feed_file_name(std::string_view name);
// Exactly 64 characters from 0-9 and a-f.
bool is_lower_hex_sha256(std::string_view text);

}  // namespace varoupdate
