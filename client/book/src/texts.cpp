// The window's texts from outside, cut and escaped in one place.
#include "client/book/texts.h"

#include <fmt/format.h>

#include <utility>

#include "base/text.h"

namespace varodesktop::texts {

std::string drawable(std::string_view text) {
  const std::string_view cut = varo::cut_chars(text, kMostDrawnChars);
  std::string out(cut);
  if (cut.size() < text.size()) out += "\u2026";
  return out;
}

std::string shown_host_name(const HostEntry& entry) { return varo::shown(shown_name(entry)); }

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

namespace {
std::string no_longer_paired(const std::string& host_name) {
  return fmt::format("This computer is no longer paired with {}: pair it again.", host_name);
}
}  // namespace

std::string connect_error_text(const varolink::LinkError& error, const std::string& host_name) {
  if (error.kind() == varolink::LinkError::Kind::Rejected && error.detail() == "not_paired")
    return no_longer_paired(host_name);
  return drawable(error.text());
}

std::string could_not_connect(std::string_view failure) { return drawable("Could not connect: " + std::string(failure)); }

std::string ended_text(const std::string& reason, const std::string& host_name) {
  if (reason == "not_paired") return no_longer_paired(host_name);
  if (reason == "replaced") return "The session went to another window of this computer.";
  if (reason == "host_shutdown") return fmt::format("{} stopped hosting.", host_name);
  if (reason == "closed_by_peer") return fmt::format("{} ended the session.", host_name);
  if (reason == "closed") return "The session ended.";
  if (reason == "timed_out") return fmt::format("The connection to {} was lost.", host_name);
  return fmt::format("The session ended with an error ({}).", varo::shown(reason));
}

std::string host_ended_text(std::string_view words) { return "The host ended the session: " + varo::shown(words); }

std::string no_such_host_text(std::string_view typed) {
  return fmt::format("No paired host, or more than one, is called {}.", varo::shown(typed));
}

namespace {
std::string_view platform_mark(const std::optional<std::string>& platform) {
  if (platform == "windows") return " (PC)";
  if (platform == "macos") return " (Mac)";
  if (platform == "linux") return " (Linux)";
  return "";
}
}  // namespace

std::string connect_label(const HostEntry& entry) {
  return fmt::format("Connect to {}{}", shown_host_name(entry), platform_mark(entry.platform));
}

}  // namespace varodesktop::texts
