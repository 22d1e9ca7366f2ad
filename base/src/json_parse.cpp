// Parsing JSON text into a Value through nlohmann's SAX interface, so that integers stay apart
// from floats, an object keeps a key given twice for the record reader to judge, and depth and
// trailing text are checked here rather than left to nlohmann's defaults.
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"

namespace varo::json {
namespace {

class Builder {
 public:
  using json = nlohmann::json;

  Builder(int max_depth, std::size_t max_text) : max_depth_(max_depth), max_text_(max_text) {}

  bool null() { return put(Value()); }
  bool boolean(bool b) { return put(Value(b)); }
  bool number_integer(json::number_integer_t i) { return put(Value(i)); }
  bool number_unsigned(json::number_unsigned_t u) { return put(Value(u)); }
  bool number_float(json::number_float_t d, const json::string_t&) { return put(Value(d)); }
  bool string(json::string_t& s) {
    if (s.size() > max_text_) return too_long(s.size(), true);
    return put(Value(std::move(s)));
  }
  bool binary(json::binary_t&) {
    error_ = "binary values are not JSON";
    return false;
  }
  bool start_object(std::size_t) { return open(Value::object()); }
  bool key(json::string_t& k) {
    if (k.size() > max_text_) return too_long(k.size(), false);
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    if (!error_.empty()) return false;
    // nlohmann's text reads "[json.exception.parse_error.101] parse error at line 1,
    // column 4: syntax error while parsing value - ..."; keep what follows the position.
    std::string text = e.what();
    if (done_) {
      error_ = "trailing characters";
    } else if (text.find("unexpected end of input") != std::string::npos) {
      error_ = "EOF while parsing a value";
    } else {
      std::size_t colon = text.find(": ");
      error_ = colon == std::string::npos ? text : text.substr(colon + 2);
      // nlohmann ends with "; last read: '<the bytes it read>'": those bytes may be a secret
      // (a token cut short) or anything a file held, so the message keeps the place only.
      if (std::size_t last = error_.find("; last read: "); last != std::string::npos) error_.resize(last);
    }
    error_ += place_of(text);
    return false;
  }

  // " at line L column C" from nlohmann's "parse error at line L, column C: ...", so that a
  // person can find the fault in a file ("{} at line {} column {}"); empty when it gives none.
  static std::string place_of(const std::string& text) {
    const std::size_t at = text.find("at line ");
    if (at == std::string::npos) return {};
    const std::size_t comma = text.find(", column ", at);
    if (comma == std::string::npos) return {};
    const std::string line = text.substr(at + 8, comma - (at + 8));
    std::size_t end = comma + 9;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    const std::string column = text.substr(comma + 9, end - (comma + 9));
    if (line.empty() || column.empty()) return {};
    return " at line " + line + " column " + column;
  }

  Value take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  // Places a finished value where the open container (or the root) expects it.
  Value* place(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value* top = stack_.back();
    if (Value::Array* a = top->if_array()) {
      a->push_back(std::move(v));
      return &a->back();
    }
    Value::Object* o = top->if_object();
    o->emplace_back(std::move(key_), std::move(v));
    return &o->back().second;
  }
  bool put(Value v) {
    place(std::move(v));
    if (stack_.empty()) done_ = true;
    return true;
  }
  bool open(Value v) {
    if (static_cast<int>(stack_.size()) >= max_depth_) {
      error_ = "recursion limit exceeded";
      return false;
    }
    stack_.push_back(place(std::move(v)));
    return true;
  }
  // A text over the limit; a value names its member's key, never its own bytes.
  bool too_long(std::size_t size, bool value) {
    error_ = (value ? "a text of " : "a key of ") + std::to_string(size) + " bytes";
    if (value && !stack_.empty() && stack_.back()->if_object()) error_ += " in `" + varo::shown(key_) + "`";
    error_ += ", longer than the " + std::to_string(max_text_) + " a text may have here";
    return false;
  }
  bool close() {
    stack_.pop_back();
    if (stack_.empty()) done_ = true;
    return true;
  }

  int max_depth_;
  std::size_t max_text_;
  Value root_;
  // Open containers, outermost first. Pointers stay valid: only the innermost container grows.
  std::vector<Value*> stack_;
  std::string key_;
  std::string error_;
  bool done_ = false;
};

}  // namespace

Result<Value> parse(std::string_view text, const ReadOptions& options) {
  // nlohmann skips a byte order mark; JSON on the wire never carries one.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("expected value");
  Builder builder(options.max_depth, options.max_text);
  bool good = false;
  try {
    good = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                     /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (!good) return fail(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  return builder.take();
}

}  // namespace varo::json
