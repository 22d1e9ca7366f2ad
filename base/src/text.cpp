// Quoting texts for error messages and debug forms; white space and lower case by ICU.
#include "base/text.h"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>
#include <memory>

namespace varo {

namespace {

// The well-formed UTF-8 sequence at s[i] (no overlong forms, surrogates or values past
// U+10FFFF): its length and code point; length 0 when the byte starts none.
struct Sequence {
  std::size_t length;
  char32_t c;
};
Sequence sequence_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {1, b};
  std::size_t n = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return {0, 0};
  const auto second = static_cast<unsigned char>(s[i + 1]);
  const unsigned char lo = b == 0xE0 ? 0xA0 : b == 0xF0 ? 0x90 : 0x80;
  const unsigned char hi = b == 0xED ? 0x9F : b == 0xF4 ? 0x8F : 0xBF;
  if (second < lo || second > hi) return {0, 0};
  char32_t c = b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return {0, 0};
    c = c << 6 | (cc & 0x3F);
  }
  return {n, c};
}

// How a text's steering characters are written.
enum class Style {
  Plain,      // C0 and DEL as "\xNN", the other steering characters as "\u{XXXX}"
  KeepLines,  // the same, with line feeds and tabs kept
  Quoted,     // debug_quote's: \" \\ \n \r \t \0, every other steering character as "\u{XX}"
};

std::string hex_byte(unsigned char b) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "\\x%02X", b);
  return hex;
}

std::string code_point(char32_t c) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "\\u{%x}", unsigned(c));
  return hex;
}

// What one character (or one byte that is no UTF-8) is written as; empty when it stays itself.
std::string escape_of(const Sequence& q, unsigned char byte, Style style) {
  if (q.length == 0) return hex_byte(byte);
  if (style == Style::Quoted) {
    switch (q.c) {
      case '"': return "\\\"";
      case '\\': return "\\\\";
      case '\n': return "\\n";
      case '\r': return "\\r";
      case '\t': return "\\t";
      case '\0': return "\\0";
      default: return is_steering(q.c) ? code_point(q.c) : std::string();
    }
  }
  if (style == Style::KeepLines && (q.c == '\n' || q.c == '\t')) return {};
  if (q.c <= 0x1F || q.c == 0x7F) return hex_byte(static_cast<unsigned char>(q.c));
  return is_steering(q.c) ? code_point(q.c) : std::string();
}

// Appends the text, escaped, for as long as it fits in `room` characters of output (an escape is
// as many characters as it is long, and is never split); gives how many bytes of `text` it took.
std::size_t escape_into(std::string& out, std::string_view text, Style style, std::size_t room) {
  std::size_t i = 0;
  while (i < text.size()) {
    const Sequence q = sequence_at(text, i);
    const std::string escape = escape_of(q, static_cast<unsigned char>(text[i]), style);
    const std::size_t width = escape.empty() ? 1 : escape.size();
    if (width > room) break;
    room -= width;
    if (escape.empty()) out.append(text.substr(i, q.length));
    else out += escape;
    i += q.length ? q.length : 1;
  }
  return i;
}

constexpr std::size_t kWhole = std::numeric_limits<std::size_t>::max();

}  // namespace

bool is_control_or_direction(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool is_steering(char32_t c) { return is_control_or_direction(c) || c == 0x2028 || c == 0x2029; }

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  out.reserve(s.size() + 2);
  escape_into(out, s, Style::Quoted, kWhole);
  out += '"';
  return out;
}

std::string_view cut_chars(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < max_chars && i < text.size(); ++n) {
    const Sequence q = sequence_at(text, i);
    i += q.length ? q.length : 1;
  }
  return text.substr(0, i);
}

std::string escape_steering(std::string_view text, bool keep_lines) {
  std::string out;
  out.reserve(text.size());
  escape_into(out, text, keep_lines ? Style::KeepLines : Style::Plain, kWhole);
  return out;
}

std::string shown(std::string_view text, std::size_t max_chars) {
  std::string out;
  if (escape_into(out, text, Style::Plain, max_chars) < text.size()) out += "\u2026";
  return out;
}

std::string quote(std::string_view text, std::size_t max_chars) {
  std::string out = "\"";
  const std::size_t taken = escape_into(out, text, Style::Quoted, max_chars);
  out += '"';
  if (taken < text.size()) out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}

std::string quote_list(std::span<const std::string> words, std::size_t most) {
  std::string out;
  for (std::size_t i = 0; i < words.size() && i < most; ++i) out += (i ? ", " : "") + quote(words[i]);
  if (words.size() > most) out += ", and " + std::to_string(words.size() - most) + " more";
  return out;
}

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    unsigned min;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, min = 0x10000;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    unsigned cp = c & (0x3F >> n);
    for (size_t k = 1; k <= n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace varo

// ---- Unicode, through ICU ----------------------------------------------------------------------

namespace varo {
namespace {

// The code point at text[i] and the index after it; a byte that starts no valid sequence is
// taken alone and reported as U_SENTINEL (-1), which has no property.
struct CodePoint {
  UChar32 c;
  std::size_t end;
};
CodePoint next_code_point(std::string_view text, std::size_t i) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  auto at = static_cast<std::int32_t>(i);
  UChar32 c = 0;
  U8_NEXT(bytes, at, length, c);
  return {c, static_cast<std::size_t>(at)};
}

}  // namespace

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    CodePoint p = next_code_point(text, begin);
    if (p.c < 0 || !is_white_space(static_cast<char32_t>(p.c))) break;
    begin = p.end;
  }
  // The end of the last code point that is not white space.
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    CodePoint p = next_code_point(text, i);
    if (p.c < 0 || !is_white_space(static_cast<char32_t>(p.c))) end = p.end;
    i = p.end;
  }
  return text.substr(begin, end - begin);
}

namespace {

std::string remove_white_space_once(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    CodePoint p = next_code_point(text, i);
    if (p.c < 0 || !is_white_space(static_cast<char32_t>(p.c))) out.append(text.substr(i, p.end - i));
    i = p.end;
  }
  return out;
}

}  // namespace

std::string remove_white_space(std::string_view text) {
  // Stray bytes on either side of white space that goes can join into a character that is
  // white space itself ("\xC2 \xA0" becomes a no-break space): again until none is left, so
  // that the result has none and a second pass changes nothing.
  std::string out = remove_white_space_once(text);
  for (std::string again; (again = remove_white_space_once(out)).size() != out.size();) out = std::move(again);
  return out;
}

std::string lower_case(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  // The root locale: no Turkish or Lithuanian special cases, so every client agrees.
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), &ucasemap_close);
  if (U_FAILURE(status) || text.size() > static_cast<std::size_t>(INT32_MAX / 2)) return std::string(text);
  // Lower case rarely grows a text (U+0130 is two bytes and becomes three); when it outgrows
  // the first guess, ICU says by how much.
  std::string out(text.size() + text.size() / 2 + 4, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    const auto written = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<std::int32_t>(out.size()),
                                              text.data(), static_cast<std::int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(written));
      continue;
    }
    if (U_FAILURE(status)) break;
    out.resize(static_cast<std::size_t>(written));
    return out;
  }
  return std::string(text);
}

std::u32string utf8_decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    CodePoint p = next_code_point(text, i);
    out.push_back(p.c < 0 ? U'\uFFFD' : static_cast<char32_t>(p.c));
    i = p.end;
  }
  return out;
}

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

std::string_view utf8_cut(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  // Step back over continuation bytes so the cut never splits a character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::optional<std::string> format_local_time(std::uint64_t seconds) {
  if (seconds > std::uint64_t(INT64_MAX)) return std::nullopt;
  std::time_t t = std::time_t(seconds);
  std::tm local{};
  if (!localtime_r(&t, &local)) return std::nullopt;
  char date[80], time[40];
  if (std::strftime(date, sizeof date, "%b %-d, %Y", &local) == 0) return std::nullopt;
  if (std::strftime(time, sizeof time, "%H:%M", &local) == 0) return std::nullopt;
  return std::string(date) + " " + time;
}

}  // namespace varo
