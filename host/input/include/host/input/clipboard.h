// The host's side of the shared clipboard: the "varopane-clipboard" thread that sends each new
// text of the host's clipboard to the client, and putting the client's texts on it. The echo
// and size rules are the session's `ClipboardSync`, shared with the control loop under a lock.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "host/neighbours/neighbours.h"
#include "platform/x11/clipboard.h"
#include "protocol/control.h"
#include "protocol/clipboard_sync.h"

namespace varopane::host::clipboard {

inline constexpr size_t kLimit = varoproto::ClipboardSync::kMaxText;

struct Shared {
  std::mutex mu;
  varoproto::ClipboardSync sync;
};

// Starts "varopane-clipboard", which watches `board` until `ended` is set and hands each text to
// send to `send`. Without a thread the session goes on without it (a warning says so).
void start_watcher(std::shared_ptr<std::atomic<bool>> ended, std::shared_ptr<Shared> shared,
                   std::function<void(varoproto::ControlMessage)> send,
                   std::shared_ptr<varoplatform::Clipboard> board);
// The thread's body: every 250 ms (slept on `clock`), a changed sequence number reads the text.
void watch(const std::atomic<bool>& ended, Shared& shared, const std::function<void(varoproto::ControlMessage)>& send,
           varoplatform::Clipboard& board, varo::Clock& clock);
// A text from the client: put on the clipboard unless it echoes, or only logged in move-only
// and dry-run.
void set_from_client(Shared& shared, varoplatform::Clipboard& board, const std::string& text, InputMode mode);

}  // namespace varopane::host::clipboard
