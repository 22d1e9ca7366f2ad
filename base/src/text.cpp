// Quoting texts for error messages and debug forms; white space and lower case by ICU.
#include "base/text.h"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>

namespace varo {

std::string debug_quote(const std::string& s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default: {
        unsigned cp = 0;
        // C1 controls arrive as the two bytes C2 80..C2 9F.
        if (c < 0x20 || c == 0x7f) cp = c;
        else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F &&
                 static_cast<unsigned char>(s[i + 1]) >= 0x80)
          cp = static_cast<unsigned char>(s[++i]);
        if (cp) {
          char hex[16];
          std::snprintf(hex, sizeof hex, "\\u{%x}", cp);
          out += hex;
        } else {
          out += static_cast<char>(c);
        }
      }
    }
  }
  out += '"';
  return out;
}

namespace {

std::string cut_mark(std::string_view text, std::size_t limit) {
  return text.size() > limit ? "... (" + std::to_string(text.size()) + " bytes)" : std::string();
}

}  // namespace

std::string cut_text(std::string_view text, std::size_t limit) {
  return std::string(utf8_cut(text, limit)) + cut_mark(text, limit);
}

std::string quote_cut(std::string_view text, std::size_t limit) {
  return debug_quote(std::string(utf8_cut(text, limit))) + cut_mark(text, limit);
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

std::string remove_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    CodePoint p = next_code_point(text, i);
    if (p.c < 0 || !is_white_space(static_cast<char32_t>(p.c))) out.append(text.substr(i, p.end - i));
    i = p.end;
  }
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
