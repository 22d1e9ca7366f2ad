// Clipboard echo suppression: what either end sends and takes so that a text just received
// is not sent straight back. A plain value its owner changes under its own lock.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace varoproto {
// Keeps either end from echoing back the clipboard text it just received.
class ClipboardSync {
 public:
  static constexpr std::size_t kMaxText = 262144;  // bytes of UTF-8

  // The local clipboard text to send, or none (empty, too long, just received or just sent).
  // Sending forgets the last received text: it was superseded, so copying it again later is
  // a real change that must reach the peer.
  std::optional<std::string> outgoing(std::string_view text);
  // The received text to put on the local clipboard, or none. A text that is empty or too
  // long is ignored entirely; any other one is remembered as received.
  std::optional<std::string> incoming(std::string_view text, std::optional<std::string_view> local);

  const std::optional<std::string>& last_received() const { return received_; }
  const std::optional<std::string>& last_sent() const { return sent_; }

 private:
  std::optional<std::string> received_;
  std::optional<std::string> sent_;
};

}  // namespace varoproto
