// Clipboard echo suppression.
#include "protocol/clipboard_sync.h"

namespace varoproto {

// Each direction's record clears the other, so only a repeat of the latest text is held back:
// after A is sent and B received, A can be sent again.
std::optional<std::string> ClipboardSync::outgoing(std::string_view text) {
  if (text.empty() || text.size() > kMaxText) return std::nullopt;
  if (received_ && *received_ == text) return std::nullopt;
  if (sent_ && *sent_ == text) return std::nullopt;
  sent_ = std::string(text);
  received_.reset();
  return sent_;
}

std::optional<std::string> ClipboardSync::incoming(std::string_view text,
                                                   std::optional<std::string_view> local) {
  if (text.empty() || text.size() > kMaxText) return std::nullopt;
  received_ = std::string(text);
  sent_.reset();
  // The text is already recorded here, so outgoing still recognises it later.
  if (local && *local == text) return std::nullopt;
  return received_;
}

}  // namespace varoproto
