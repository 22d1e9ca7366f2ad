// The window's texts from outside: a host's name, a connect's error that quotes a service
// address, the host's own words, a name typed on the command line; each cut and escaped.
#include "client/book/texts.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "link/signal/signal.h"

namespace varopane::client::book::texts {
namespace {

// Checks that outside text shown in the window is shortened and has its control characters made
// visible. This helper builds a host entry with just the fields the labels depend on, and the
// first test compares finished texts with what a user should read. Two limits are at work: quoted
// outside words stop after 60 characters, while drawable and could_not_connect stop a whole text
// at kMostDrawnChars. The ellipsis that marks a cut comes on top of either limit.
HostEntry host(std::string name, std::optional<std::string> nickname = std::nullopt,
               std::optional<std::string> platform = std::nullopt) {
  HostEntry e;
  e.host_id = std::string(64, 'a');
  e.name = std::move(name);
  e.nickname = std::move(nickname);
  e.platform = std::move(platform);
  return e;
}

TEST(WindowTexts, WhatComesFromOutsideIsCutAndEscaped) {
  const std::string long_name(256, 'N');
  // Holds a terminal's set-title sequence (ESC ] 0 ; to BEL) and U+202E, which reverses the
  // direction of the text after it. Each must come out as a readable escape, not as the character
  // itself.
  const std::string sneaky = "ev\x1b]0;x\x07il\xE2\x80\xAEman";
  struct Case {
    std::string what, text, expected;
  } cases[] = {
      {"a host's name", shown_host_name(host("Desk")), "Desk"},
      {"a nickname of blanks", shown_host_name(host("Desk", "   ")), "Desk"},
      {"a name as long as hosts.json keeps", shown_host_name(host(long_name)), std::string(60, 'N') + "\u2026"},
      {"a name that steers", shown_host_name(host(sneaky)), "ev\\x1B]0;x\\x07il\\u{202e}man"},
      {"the button", connect_label(host("Desk", std::nullopt, "windows")), "Connect to Desk (PC)"},
      {"a Mac's button", connect_label(host("mini", "Studio", "macos")), "Connect to Studio (Mac)"},
      {"a long name's button", connect_label(host(long_name, std::nullopt, "linux")),
       "Connect to " + std::string(60, 'N') + "\u2026 (PC)"},
      {"a typed name", no_such_host_text(std::string(20000, 'A')),
       "No paired host, or more than one, is called " + std::string(60, 'A') + "\u2026."},
      {"the host's words", host_ended_text("bye\x1b[2J" + std::string(100, 'w')),
       "The host ended the session: bye\\x1B[2J" + std::string(50, 'w') + "\u2026"},
      {"an end reason", ended_text("timed_out"), "The session ended (timed_out)."},
      {"an end reason no one knows", ended_text(std::string(100, 'r')),
       "The session ended (" + std::string(60, 'r') + "\u2026)."},
      {"a host's refusal", could_not_connect(varolink::LinkError::rejected(std::string(5000, 'x')).text()),
       "Could not connect: rejected by the host: " + std::string(60, 'x') + "\u2026"},
      {"a pairing's refusal", pairing_error_text(varolink::LinkError::rejected("pairing_denied")),
       "The host's owner did not allow this computer."},
      {"a service address refused",
       could_not_connect(varolink::signal::check_service_url("http://" + std::string(20000, 'h')).error().text()),
       "Could not connect: invalid: the service URL must be https:// (http:// only to this computer): http://" +
           std::string(53, 'h') + "\u2026"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, c.expected) << c.what;
}

TEST(WindowTexts, NoTextReachesTheToolkitLongerThanItDraws) {
  EXPECT_EQ(drawable("short"), "short");
  // A text exactly at the limit stays whole, without an ellipsis.
  EXPECT_EQ(drawable(std::string(kMostDrawnChars, 'x')), std::string(kMostDrawnChars, 'x'));
  EXPECT_EQ(drawable(std::string(1 << 20, 'x')), std::string(kMostDrawnChars, 'x') + "\u2026");
  // On a character: a thousand three-byte characters and one more.
  std::string wide;
  for (std::size_t i = 0; i <= kMostDrawnChars; ++i) wide += "\xE2\x82\xAC";
  // The limit counts characters, not bytes: each euro sign takes three bytes, so the part kept is
  // three times kMostDrawnChars long. A cut by bytes could split a sign and leave invalid UTF-8.
  EXPECT_EQ(drawable(wide), wide.substr(0, 3 * kMostDrawnChars) + "\u2026");
  // A failure of any length, as a connect reports it, comes to a text the toolkit draws.
  EXPECT_EQ(could_not_connect(std::string(1 << 20, 'f')), "Could not connect: " + std::string(kMostDrawnChars - 19, 'f') + "\u2026");
}

}  // namespace
}  // namespace varopane::client::book::texts
