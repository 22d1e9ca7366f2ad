// The window's texts from outside, cut and escaped in one place.
#include "client/book/texts.h"

#include <fmt/format.h>

#include <utility>

#include "base/text.h"

namespace varopane::client::book::texts {

// The ellipsis is added after the cut and only when something was dropped, so a shortened text
// runs past kMostDrawnChars by that one character.
std::string drawable(std::string_view text) {
  const std::string_view cut = varo::cut_chars(text, kMostDrawnChars);
  std::string out(cut);
  if (cut.size() < text.size()) out += "\u2026";
  return out;
}

std::string shown_host_name(const HostEntry& entry) { return varo::shown(shown_name(entry)); }

// Only a rejection whose detail exactly equals a listed reason gets a fixed sentence. Other kinds,
// and rejections with an unlisted reason, fall through to the error's own text, cut by drawable.
std::string pairing_error_text(const varolink::LinkError& error) {
  if (error.kind() == varolink::LinkError::Kind::Rejected) {
    static const std::pair<const char*, const char*> kTexts[] = {
        {"bad_pairing", "That pairing link is not the host's current one. Show a new pairing code on the host."},
        {"pairing_closed",
         "That pairing link was already used, or it expired. Show a new pairing code on the host."},
        {"pairing_denied", "The host's owner did not allow this computer."},
        {"pairing_timeout", "The host's owner did not answer in time. Start pairing again."},
        {"pairing_contested",
         "Another device tried to use this pairing link, so it was cancelled. Start pairing again."},
    };
    for (auto [reason, text] : kTexts)
      if (error.detail() == reason) return text;
  }
  return drawable(error.text());
}

// The prefix goes in before the cut, so it counts toward the limit and a long failure loses its
// end.
std::string could_not_connect(std::string_view failure) { return drawable("Could not connect: " + std::string(failure)); }

// The reason is passed as an argument, not as part of the format string, so braces in it are not
// read as fields.
std::string ended_text(std::string_view reason) {
  return fmt::format("The session ended ({}).", varo::shown(reason));
}

std::string host_ended_text(std::string_view words) { return "The host ended the session: " + varo::shown(words); }

std::string no_such_host_text(std::string_view typed) {
  return fmt::format("No paired host, or more than one, is called {}.", varo::shown(typed));
}

namespace {
// An empty optional equals none of these strings, so a host without a platform gets no mark, just
// like one with an unlisted platform.
std::string_view platform_mark(const std::optional<std::string>& platform) {
  // Our own hosts say "linux" where hosts written for Windows say "windows": both are PCs.
  if (platform == "windows" || platform == "linux") return " (PC)";
  if (platform == "macos") return " (Mac)";
  return "";
}
}  // namespace

// The mark brings its own leading space, so a label without one ends right after the name.
std::string connect_label(const HostEntry& entry) {
  return fmt::format("Connect to {}{}", shown_host_name(entry), platform_mark(entry.platform));
}

}  // namespace varopane::client::book::texts
