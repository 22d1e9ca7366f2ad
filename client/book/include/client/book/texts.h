// The texts the window draws from what came from outside: host names from hosts.json or a
// pairing link, the errors of a connect or a pairing (which may quote a service address), the
// host's own words when a session ends. Each is cut and escaped here (varo::shown), and no text
// the window draws is longer than kMostDrawnChars, so a hostile link or file can neither steer
// the screen nor overflow the toolkit's vertex buffer (one text of 16,384 characters does).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "client/book/hosts.h"
#include "link/identity/error.h"

namespace varopane::client::book::texts {

// The most characters of one text the window draws; a longer text ends in "…".
inline constexpr std::size_t kMostDrawnChars = 1000;

// The text as the window may draw it: its first kMostDrawnChars characters, and "…" after a cut.
std::string drawable(std::string_view text);

// The entry's shown name (the nickname when it holds more than white space, else the name),
// cut to varo::kQuotedChars characters and escaped.
std::string shown_host_name(const HostEntry& entry);

// The texts of a pairing that failed, by the host's refusal reason or the error itself.
std::string pairing_error_text(const varolink::LinkError& error);

// The host list's line for a connect that failed: "Could not connect: {failure}".
std::string could_not_connect(std::string_view failure);

// What the end of a session says by the link's end reason: "The session ended ({reason})."
std::string ended_text(std::string_view reason);

// What the end of a session says when the host said why: "The host ended the session: {words}".
std::string host_ended_text(std::string_view words);

// The host list's notice for a typed name that names no single host.
std::string no_such_host_text(std::string_view typed);

// The host list's button for an entry: "Connect to {name}", with " (PC)" for the platforms
// "windows" and "linux" and " (Mac)" for "macos".
std::string connect_label(const HostEntry& entry);

}  // namespace varopane::client::book::texts
