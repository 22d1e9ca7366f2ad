// The update key's text form and the signature file's strict four-line form.
#include "update/signature_file.h"

#include <optional>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "link/identity/wire.h"
#include "update/manifest.h"

namespace varopane::update {

std::string UpdateError::describe() const {
  switch (kind()) {
    case Kind::Unset: break;
    case Kind::Malformed: return detail();
    case Kind::TooLarge: return "it is larger than " + std::to_string(most_) + " bytes";
    case Kind::Old:
      return "it is not newer than what is installed (its number is " + std::to_string(seq_) +
             ", and the last one here is " + std::to_string(last_) + "): sign it again";
    case Kind::Hash: return "the signature is for another program (the SHA-256 differs)";
    case Kind::Signature: return "the signature is not by this PC's update key";
    case Kind::Io: return detail();
  }
  return "no result";
}

std::string UpdateError::debug() const {
  switch (kind()) {
    case Kind::Unset: return "Unset";
    case Kind::Malformed: return "Malformed(" + varo::debug_quote(detail()) + ")";
    case Kind::TooLarge: return "TooLarge { most: " + std::to_string(most_) + " }";
    case Kind::Old: return "Old { seq: " + std::to_string(seq_) + ", last: " + std::to_string(last_) + " }";
    case Kind::Hash: return "Hash";
    case Kind::Signature: return "Signature";
    case Kind::Io: return "Io(" + varo::debug_quote(detail()) + ")";
  }
  return "Unset";
}

varo::Result<UpdateKey> update_key_from_base64(std::string_view text) {
  auto bytes = varo::json::base64_decode(varo::trim_white_space(text));
  // Exactly 32 bytes must come out, or the copy below would overrun key or leave part of it zero.
  if (!bytes || bytes->size() != 32) return varo::fail("an update key is 32 bytes in base64 (an Ed25519 public key: README shows how to make one)");
  UpdateKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

// The text the signature is made over: label, seq and digest joined by "\n", with no line end
// after the digest. A signer has to match it byte for byte. Since seq and digest are both in it,
// changing either one breaks the signature.
std::string SignatureFile::signed_text(std::uint64_t seq, std::string_view sha256) {
  return std::string(kSignedLabel) + "\n" + std::to_string(seq) + "\n" + std::string(sha256);
}

namespace {

// Splits into lines, each without its "\n" or "\r\n"; a final line without a line end counts,
// an empty remainder after the last line end does not.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into text and are valid as long as it is. "a\r\nb" gives "a" and "b", while
  // "a\n\n" gives "a" and an empty line.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = lf == std::string_view::npos ? text : text.substr(0, lf);
    // A "\r" is dropped only ahead of a "\n"; at the very end of the text it stays part of the
    // line.
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
  }
  return lines;
}

// Accepts one spelling per number, without sign, spaces or leading zeros: "0" and "7" pass, "07"
// does not. The bound of 20 is the digit count of UINT64_MAX.
std::optional<std::uint64_t> plain_decimal(std::string_view s) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  if (s.size() > 1 && s[0] == '0') return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Asks ahead whether n * 10 + d would overflow. For 18446744073709551615 the last step has n =
    // 1844674407370955161 and d = 5; the bound is that same n, so it passes. A last digit of 6
    // lowers the bound by one, and the number is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace

// Checks the form alone and leaves the signature itself to verify, so the update command can use
// it without a key.
varo::Result<SignatureFile, UpdateError> SignatureFile::parse(std::string_view bytes) {
  if (bytes.size() > kMaxSignatureFile) return UpdateError::too_large(kMaxSignatureFile);
  if (!varo::valid_utf8(bytes)) return UpdateError::malformed("the signature file is not text");
  const std::vector<std::string_view> lines = lines_of(bytes);
  if (lines.empty() || lines[0] != "varopane-update-v1")
    return UpdateError::malformed("the signature file is not a Varo Pane update's (its first line is not varopane-update-v1)");
  static constexpr std::string_view keys[] = {"seq ", "sha256 ", "sig "};
  std::string_view values[3];
  for (std::size_t i = 0; i < 3; ++i) {
    // The count is tested first, so lines[i + 1] exists when it is read. The order is fixed too: a
    // sha256 line ahead of the seq line is refused.
    if (lines.size() <= i + 1 || !lines[i + 1].starts_with(keys[i]))
      return UpdateError::malformed("the signature file has not the three lines seq, sha256 and sig");
    // Nothing is trimmed: with two spaces after "seq" the value begins with a space, and
    // plain_decimal refuses it.
    values[i] = lines[i + 1].substr(keys[i].size());
  }
  // A line end after the sig line is allowed; anything after it, even a blank line, is not.
  if (lines.size() > 4) return UpdateError::malformed("the signature file has more in it than a signature");
  SignatureFile out;
  const std::optional<std::uint64_t> seq = plain_decimal(values[0]);
  if (!seq) return UpdateError::malformed("the signature file's seq is not a number");
  out.seq = *seq;
  if (!varoupdate::is_lower_hex_sha256(values[1]))
    return UpdateError::malformed("the signature file's sha256 is not 64 lowercase hex digits");
  out.sha256 = std::string(values[1]);
  auto sig = varo::json::base64_decode(values[2]);
  if (!sig || sig->size() != 64)
    return UpdateError::malformed("the signature file's sig is not a signature (64 bytes in base64)");
  std::copy(sig->begin(), sig->end(), out.sig.begin());
  return out;
}

varo::Result<SignatureFile, UpdateError> SignatureFile::verify(const UpdateKey& key, std::string_view bytes,
                                                               std::uint64_t last) {
  auto parsed = parse(bytes);
  if (!parsed) return parsed;
  // Built anew from the parsed values: the file may use "\n" or "\r\n", and both lead to the same
  // signed text.
  const std::string message = signed_text(parsed->seq, parsed->sha256);
  if (!varolink::wire::verify_signature(varolink::DeviceId(key), varo::as_bytes(message), parsed->sig))
    return UpdateError::signature();
  // Comes after the signature, so Old is reported for rightly signed files alone. An equal number
  // is refused as well: with last 7, a file with seq 7 is old and one with 8 is accepted.
  if (!(last < parsed->seq)) return UpdateError::old(parsed->seq, last);
  return parsed;
}

}  // namespace varopane::update
