// Texts: quoting for error messages and debug forms, the one way a text from outside is cut and
// escaped before it is shown, logged or printed, and the Unicode rules (white space, lower case)
// by which typed names and pasted links are compared.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace varo {

// A text quoted the way error messages show outside input: in double quotes, with quotes and
// backslashes escaped, line feed, carriage return, tab and NUL as \n \r \t \0, the other
// controls (C0, DEL, C1) and the direction and line controls (see is_steering) as "\u{XX}", and
// each byte that is no UTF-8 as "\xNN", so nothing a peer sent can move the cursor, turn the text
// around or fake a line. The text is quoted whole: for outside input, quote() cuts it first.
std::string debug_quote(std::string_view s);

// ---- Texts from outside: a peer, the signalling service, a state file, the control pipe, the
// command line. Each is cut and escaped here, and only here, before it is drawn, logged or printed.

// How many characters of a text from outside an error, a log line, the console or the window shows.
inline constexpr std::size_t kQuotedChars = 60;

// The control characters (U+0000 to U+001F, U+007F to U+009F) and the direction marks,
// embeddings, overrides and isolates (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069):
// what a peer's name loses when it is cleaned.
bool is_control_or_direction(char32_t c);
// Whether a code point may steer whoever shows it rather than be read: a control or direction
// character, or the line or paragraph separator (U+2028, U+2029).
bool is_steering(char32_t c);

// The longest prefix of at most `max_chars` characters; a byte that is no UTF-8 counts as one.
std::string_view cut_chars(std::string_view text, std::size_t max_chars);

// The text with what could steer a terminal, a log or the window written as escapes: C0 controls
// and DEL as "\xNN" (line feeds and tabs kept when `keep_lines`: the program's own texts have
// them), every other steering character as "\u{XXXX}", each byte that is no UTF-8 as "\xNN".
// The rest is kept as it is, so a clean text comes back unchanged.
std::string escape_steering(std::string_view text, bool keep_lines = false);

// A text from outside as it stands inside a sentence: escaped as escape_steering does, at most
// `max_chars` characters of it (an escape counts as long as it is, and is never split), and "…"
// after it when some of the text was left out.
std::string shown(std::string_view text, std::size_t max_chars = kQuotedChars);

// A text from outside quoted: as debug_quote, with at most `max_chars` characters between the
// quotes (counted as shown() counts them), and after a cut "... (N bytes)" with the whole
// text's length.
std::string quote(std::string_view text, std::size_t max_chars = kQuotedChars);

// Words from outside as a list: each quoted as quote() does, joined by ", ", the first `most` of
// them and then "and N more".
std::string quote_list(std::span<const std::string> words, std::size_t most = 32);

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
