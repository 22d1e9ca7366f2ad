// Writing Values as JSON text: compact for the wire, indented for state files; object keys in
// ascending byte order, so equal records always give equal texts, or in the order held.
#include <algorithm>
#include <cmath>
#include <functional>

#include "base/json.h"

namespace varo::json {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  return n;
}

void write_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t n = utf8_length(s, i);
      if (n == 0) {
        // Bytes that are no UTF-8 cannot travel in JSON; they become U+FFFD, one per byte.
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

// The members to write, the last of a repeated key only: in ascending byte order of their keys,
// or in the order held.
std::vector<const Value::Member*> members_to_write(const Value::Object& o, KeyOrder order) {
  std::vector<const Value::Member*> members;
  members.reserve(o.size());
  for (const Value::Member& m : o) members.push_back(&m);
  std::stable_sort(members.begin(), members.end(),
                   [](const Value::Member* a, const Value::Member* b) { return a->first < b->first; });
  std::vector<const Value::Member*> unique;
  unique.reserve(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1]->first == members[i]->first) continue;
    unique.push_back(members[i]);
  }
  if (order == KeyOrder::AsHeld) {
    // Members are elements of one vector, so their addresses give the order held.
    std::sort(unique.begin(), unique.end(), std::less<const Value::Member*>());
  }
  return unique;
}

void write_value(std::string& out, const Value& v, int indent, int level, KeyOrder order) {
  const auto newline = [&](int lvl) {
    if (indent < 0) return;
    out += '\n';
    out.append(static_cast<std::size_t>(indent * lvl), ' ');
  };
  switch (v.kind()) {
    case Value::Kind::Null: out += "null"; break;
    case Value::Kind::Bool: out += *v.if_bool() ? "true" : "false"; break;
    case Value::Kind::Signed: out += std::to_string(*v.if_signed()); break;
    case Value::Kind::Unsigned: out += std::to_string(*v.if_unsigned()); break;
    case Value::Kind::Float: {
      double d = *v.if_number();
      out += std::isfinite(d) ? format_double(d) : "null";
      break;
    }
    case Value::Kind::String: write_string(out, *v.if_string()); break;
    case Value::Kind::Array: {
      const Value::Array& a = *v.if_array();
      out += '[';
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (i) out += ',';
        newline(level + 1);
        write_value(out, a[i], indent, level + 1, order);
      }
      if (!a.empty()) newline(level);
      out += ']';
      break;
    }
    case Value::Kind::Object: {
      std::vector<const Value::Member*> members = members_to_write(*v.if_object(), order);
      out += '{';
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i) out += ',';
        newline(level + 1);
        write_string(out, members[i]->first);
        out += indent < 0 ? ":" : ": ";
        write_value(out, members[i]->second, indent, level + 1, order);
      }
      if (!members.empty()) newline(level);
      out += '}';
      break;
    }
  }
}

}  // namespace

std::string write(const Value& value, const WriteOptions& options) {
  std::string out;
  write_value(out, value, -1, 0, options.keys);
  return out;
}

std::string write_pretty(const Value& value, const WriteOptions& options) {
  std::string out;
  write_value(out, value, 2, 0, options.keys);
  return out;
}

}  // namespace varo::json
