// Texts: quoting for error messages and debug forms, and the Unicode rules (white space, lower
// case) by which typed names and pasted links are compared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varo {

// A text quoted the way error messages show outside input: in double quotes, with quotes,
// backslashes and control characters (C0, DEL and C1) escaped, so nothing a peer sent can
// move the cursor or fake a line.
std::string debug_quote(const std::string& s);

// A text from outside (a command line, a file, a peer) as a message shows it: at most `limit`
// bytes of it, cut on a character, followed by "... (N bytes)" when it was longer, so that a
// word of any length gives a message of a line. quote_cut also debug-quotes the part it keeps.
inline constexpr std::size_t shown_text_limit = 60;
std::string cut_text(std::string_view text, std::size_t limit = shown_text_limit);
std::string quote_cut(std::string_view text, std::size_t limit = shown_text_limit);

// ---- Unicode (UTF-8 texts; bytes that are no UTF-8 are kept as they are and are never space)

// Whether a code point has the Unicode White_Space property: tab to carriage return, space,
// next line, no-break space, the Unicode spaces and the line and paragraph separators.
bool is_white_space(char32_t c);
// The text without the white space at either end.
std::string_view trim_white_space(std::string_view text);
// The text with every white space character dropped, wherever it stands.
std::string remove_white_space(std::string_view text);
// The Unicode full lower case of the text, the same in every locale.
std::string lower_case(std::string_view text);
// The code points of UTF-8 text; each malformed sequence (its longest valid start) gives U+FFFD.
std::u32string utf8_decode(std::string_view text);
std::string utf8_encode(std::u32string_view text);
// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string_view utf8_cut(std::string_view text, std::size_t max_bytes);
// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool valid_utf8(std::string_view s);

// ---- times

// Seconds since 1970 as people read them here, "Dec 1, 2026 03:59" in local time; none when
// the time cannot be shown.
std::optional<std::string> format_local_time(std::uint64_t seconds);

}  // namespace varo
