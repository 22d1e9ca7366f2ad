// Quoting texts for error messages and debug forms.
#include "base/text.h"

#include <cstdio>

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

}  // namespace varo
