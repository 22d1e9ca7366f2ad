// Hex, hashes, HMAC, room/wake/pairing-code derivations, randomness and back-off of the link.
#include "varolink/util.h"

#include "varolink/labels.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fmt/core.h>

namespace varolink::util {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

// Accepts both letter cases, while to_hex writes lower case only. The value is 0 to 15, so -1 lets
// callers spot a bad digit by its sign: 'b' gives 11, 'g' gives -1.
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> hex_fixed(std::string_view text) {
  // The exact length check keeps both index reads below inside the text. For N = 4 only 8
  // characters pass, so a prefix, a space or a missing leading zero is refused.
  if (text.size() != 2 * N) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "3f" gives 3 << 4 | 15 = 63.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

// Ends the process instead of returning, so no caller can go on with a partly filled buffer.
[[noreturn]] void random_failed(int err) {
  std::fprintf(stderr, "the system random generator works no more: %s\n", std::strerror(err));
  std::abort();
}

// HMAC through the OpenSSL 3 MAC interface; the algorithm is fetched once per process.
EVP_MAC* hmac_algorithm() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

}  // namespace

std::string to_hex(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// The output size follows the text. Empty text is valid and gives empty bytes, not nullopt; an odd
// length would leave half a byte and is refused.
std::optional<Bytes> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::optional<std::array<std::uint8_t, 16>> hex16(std::string_view t) { return hex_fixed<16>(t); }
std::optional<std::array<std::uint8_t, 32>> hex32(std::string_view t) { return hex_fixed<32>(t); }
std::optional<std::array<std::uint8_t, 64>> hex64(std::string_view t) { return hex_fixed<64>(t); }
// Gives four bytes in the order of the text, not an integer; the byte order is the caller's
// choice.
std::optional<std::array<std::uint8_t, 4>> hex_u32(std::string_view t) { return hex_fixed<4>(t); }

// The parts are fed as one run of bytes, so the split does not matter: "ab" and "c" give the same
// MAC as "abc".
Digest hmac_sha256(ByteView key, std::span<const ByteView> parts) {
  Digest out{};
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(hmac_algorithm());
  // A writable array because the parameter constructor takes a non-const char pointer; the size 0
  // passed with it makes OpenSSL measure the string itself.
  char digest_name[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                         OSSL_PARAM_construct_end()};
  // OpenSSL refuses a null key pointer even for an empty key.
  static const std::uint8_t empty = 0;
  bool ok = ctx != nullptr &&
            EVP_MAC_init(ctx, key.empty() ? &empty : key.data(), key.size(), params) == 1;
  for (ByteView p : parts) {
    if (!ok) break;
    if (!p.empty()) ok = EVP_MAC_update(ctx, p.data(), p.size()) == 1;
  }
  std::size_t len = 0;
  ok = ok && EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1 && len == out.size();
  // Freed before the result is checked, so success and failure share one release; a null context
  // is accepted.
  EVP_MAC_CTX_free(ctx);
  // Only an allocation failure inside OpenSSL can get here; a wrong MAC must never pass.
  if (!ok) std::abort();
  return out;
}

// SHA-256 over the label followed directly by the parts, with no separator added. The label keeps
// ids made from the same key apart, so changing a label or the order of parts changes every value
// derived through it.
Digest labelled_hash(std::string_view label, std::span<const ByteView> parts) {
  Digest out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, label.data(), label.size()) == 1;
  for (ByteView p : parts) {
    if (!ok) break;
    ok = EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
  }
  unsigned len = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, out.data(), &len) == 1 && len == out.size();
  EVP_MD_CTX_free(ctx);
  // Returning here would hand out a digest that looks like a valid id.
  if (!ok) std::abort();
  return out;
}

// Only the contents are compared in constant time; a difference in length returns at once and is
// therefore not hidden.
bool equal_constant_time(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Keeps the first 16 of the 32 digest bytes, so room_id is 32 hex digits and the same host key
// gives the same room each time.
std::array<std::uint8_t, 16> room_id_bytes(const std::array<std::uint8_t, 32>& host_key) {
  Digest d = labelled_hash(labels::room_id, {ByteView(host_key)});
  std::array<std::uint8_t, 16> out{};
  std::memcpy(out.data(), d.data(), out.size());
  return out;
}

std::string room_id(const std::array<std::uint8_t, 32>& host_key) {
  return to_hex(room_id_bytes(host_key));
}

std::string wake_token(const std::array<std::uint8_t, 32>& host_secret) {
  Digest d = labelled_hash(labels::wake_token, {ByteView(host_secret)});
  std::string out = to_hex(d);
  // The digest is the token in binary form, so it is cleared once encoded. The returned string is
  // left to the caller.
  wipe(d.data(), d.size());
  return out;
}

// Hashes the decoded bytes, not the text, so a token in upper case gives the same id as in lower
// case. The id is the first half of the digest, 32 hex digits.
LinkResult<std::string> wake_id(std::string_view token) {
  auto bytes = hex32(token);
  if (!bytes) return LinkError::invalid("a wake token is 64 hex digits");
  Digest d = labelled_hash(labels::wake_id, {ByteView(*bytes)});
  wipe(bytes->data(), bytes->size());
  return to_hex(ByteView(d.data(), 16));
}

// The order of the keys matters: host first, then client, after a zero byte that follows the
// label. Both sides must keep to it to see the same code.
std::string pair_code(const std::array<std::uint8_t, 32>& host_key,
                      const std::array<std::uint8_t, 32>& client_key) {
  static const std::uint8_t nul = 0;
  Digest d = labelled_hash(labels::pair_code,
                           {ByteView(&nul, 1), ByteView(host_key), ByteView(client_key)});
  // Reads the first 8 digest bytes as a big-endian number and keeps its last six decimal digits,
  // padded with zeros: a remainder of 4217 becomes "004217".
  return fmt::format("{:06}", varo::from_be<std::uint64_t>(std::span(d).first<8>()) % 1000000);
}

LinkResult<std::string> pair_code_hex(std::string_view host_id, std::string_view client_id) {
  // Trimmed first because hex32 takes exactly 64 characters, and a pasted id may carry a space or
  // newline.
  auto host = hex32(trim_white_space(host_id));
  auto client = hex32(trim_white_space(client_id));
  if (!host || !client) return LinkError::invalid("a device id is 64 hex digits");
  return pair_code(*host, *client);
}

namespace {

// Reads the rest of `out` from a random device file; false when it cannot be opened or read
// to the end.
bool read_random_file(std::span<std::uint8_t> out, const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // End of file also stops the loop; otherwise a read of 0 would repeat forever.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return done == out.size();
}

}  // namespace

// Returns 0 or an errno value. Bytes already obtained are kept: if the first source gives 20 of 32
// and then fails, the file supplies only the last 12.
int fill_random_from(std::span<std::uint8_t> out, RandomCall first, const char* second) {
  std::size_t done = 0;
  int err = 0;
  while (done < out.size()) {
    const ssize_t n = first(out.data() + done, out.size() - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A return of 0 sets no errno, so EIO stands in; an err of 0 would read as success.
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (done == out.size()) return 0;
  // A kernel without getrandom, or a sandbox that forbids it, may still offer the device.
  if (read_random_file(out.subspan(done), second)) return 0;
  // Reports why the first source failed, even though the file was the last one tried.
  return err;
}

void fill_random(std::span<std::uint8_t> out) {
  if (int err = fill_random_from(out, ::getrandom, "/dev/urandom"); err != 0) random_failed(err);
}

// Scales the base delay by 0.75 up to just under 1.25. Attempt 0 with jitter 0 gives 0.25 * 0.75 =
// 0.1875 s; from attempt 9 on the base stays at 10 s, so the delay lies between 7.5 and 12.5 s.
std::chrono::nanoseconds backoff_delay_with(std::uint64_t attempt, std::uint64_t jitter) {
  static constexpr double kBase[] = {0.25, 0.5, 1, 1, 2, 2, 3, 5, 5, 10};
  double base = kBase[attempt < 9 ? attempt : 9];
  double factor = 0.75 + 0.5 * static_cast<double>(jitter % 1000) / 1000.0;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(base * factor * 1e9));
}

// Uses the counter's old value for the delay and leaves it one higher, so a caller that sets it
// back to 0 starts again with the shortest delay.
std::chrono::nanoseconds backoff_delay(std::uint64_t& attempt) {
  std::uint64_t n = attempt;
  attempt = n + 1;
  auto jitter = random_bytes<8>();
  return backoff_delay_with(n, varo::from_be<std::uint64_t>(jitter));
}

// A plain memset on a buffer that is not read again may be optimised away; OPENSSL_cleanse is not.
void wipe(void* data, std::size_t size) {
  if (size != 0) OPENSSL_cleanse(data, size);
}

// The largest member is U+3000, three bytes in UTF-8; the backward walk in trim_white_space relies
// on that limit.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

namespace {

// Decodes one UTF-8 sequence at `i`; a malformed one gives U+FFFD and consumes one byte
// (or the maximal valid prefix, as decoders commonly do).
char32_t decode_at(std::string_view s, std::size_t& i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  // Needs i < s.size(). Every path moves i forward by at least one byte, which is what ends the
  // callers' loops.
  unsigned char c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int len;
  char32_t cp;
  // These bounds apply to the second byte only. They shut out overlong forms (E0 80), surrogates
  // (ED A0) and values above U+10FFFF (F4 90).
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) {
    len = 3; cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4; cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return 0xFFFD;
  }
  std::size_t j = i + 1;
  for (int k = 1; k < len; ++k, ++j) {
    if (j >= s.size()) { i = j; return 0xFFFD; }
    unsigned char x = b(j);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    // The offending byte is not consumed: E2 82 41 gives one U+FFFD for the first two bytes, then
    // 'A'.
    if (x < l || x > h) { i = j; return 0xFFFD; }
    cp = cp << 6 | (x & 0x3F);
  }
  i = j;
  return cp;
}

}  // namespace

std::u32string utf8_decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) out.push_back(decode_at(text, i));
  return out;
}

// The shifts bind tighter than the bitwise or: U+00E9 gives C0 | 3 = C3, then 80 | 29 = A9.
std::string utf8_encode(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    if (c < 0x80) out.push_back(static_cast<char>(c));
    else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | c >> 6));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | c >> 12));
      out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | c >> 18));
      out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// The result is a view into the argument, so it must not outlive that text. Text of white space
// alone gives an empty view.
std::string_view trim_white_space(std::string_view text) {
  // Leading: walk characters forward while they are white space.
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t j = start;
    char32_t c = decode_at(text, j);
    if (!is_white_space(c)) break;
    start = j;
  }
  // Trailing: the white-space characters are at most 3 bytes; walk back by whole characters.
  std::size_t end = text.size();
  while (end > start) {
    std::size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80 && end - k < 4) --k;
    std::size_t j = k;
    char32_t c = decode_at(text, j);
    // The decoded character must end exactly at the current end; a malformed tail fails this or
    // decodes to U+FFFD, and trimming stops there.
    if (j != end || !is_white_space(c)) break;
    end = k;
  }
  return text.substr(start, end - start);
}

// Looks at the first byte to be dropped: 61 C3 A9 cut to 2 sees A9, steps back to C3 and keeps
// only 61.
std::string_view utf8_cut(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  // Step back over continuation bytes so the cut never splits a character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace varolink::util
