// The clipboard watcher and the client's texts.
#include "host/input/clipboard.h"

#include <thread>

#include "base/log.h"
#include "base/process_scope.h"
#include "base/thread.h"
#include "base/text.h"

namespace varopane::host::clipboard {
namespace {

// The watcher polls a sequence number for changes, and texts in both directions pass through one
// `ClipboardSync`, which hands back the text to forward or nothing. Each direction reads the board
// before taking `shared.mu` and sends or writes after releasing it, so the lock covers only the
// sync's decision and never a slow clipboard or send.
constexpr const char* kTarget = "varopane::host::clipboard";
constexpr auto kPoll = std::chrono::milliseconds(250);

size_t characters(const std::string& text) { return varo::utf8_decode(text).size(); }

// Sleeps on the clock from a plain thread: the real clock sleeps; a virtual one is polled
// until a test moves it past the deadline.
void sleep_on(varo::Clock& clock, varo::Clock::duration d) {
  if (&clock == &varo::real_clock()) {
    std::this_thread::sleep_for(d);
    return;
  }
  const auto until = clock.now() + d;
  while (clock.now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

void watch(const std::atomic<bool>& ended, Shared& shared, const std::function<void(varoproto::ControlMessage)>& send,
           varoplatform::Clipboard& board, varo::Clock& clock) {
  // Whatever is on the clipboard when the watch starts is not sent, because only a number that
  // differs from this one counts as a change.
  uint32_t seen = board.sequence();
  while (!ended.load()) {
    sleep_on(clock, kPoll);
    // The session may have ended during the sleep; without this second check one more text could
    // still go out.
    if (ended.load()) break;
    const uint32_t now = board.sequence();
    if (now == seen) continue;
    // Recorded before the read, so a change without readable text, or one the sync holds back, is
    // not tried again at each poll.
    seen = now;
    auto text = board.read_text(kLimit);
    if (!text) continue;
    std::optional<std::string> outgoing;
    {
      std::lock_guard lock(shared.mu);
      outgoing = shared.sync.outgoing(*text);
    }
    if (!outgoing) continue;
    VARO_INFO(kTarget, "clipboard: sending {} character(s) to the client", characters(*outgoing));
    send(varoproto::ControlMessage::make<varoproto::Kind::Clipboard>({std::move(*outgoing)}));
  }
}

void start_watcher(std::shared_ptr<std::atomic<bool>> ended, std::shared_ptr<Shared> shared,
                   std::function<void(varoproto::ControlMessage)> send,
                   std::shared_ptr<varoplatform::Clipboard> board) {
  // The process's scope joins it: it ends soon after its session does.
  bool started = varo::ProcessScope::start_thread("varopane-clipboard", [ended, shared, send = std::move(send), board] {
    // The captured shared pointers keep the flag, the sync and the board alive for as long as
    // `watch` uses its references to them.
    watch(*ended, *shared, send, *board, varo::real_clock());
  });
  if (!started && !varo::ProcessScope::ending()) VARO_WARN(kTarget, "clipboard: no thread to watch it on");
}

void set_from_client(Shared& shared, varoplatform::Clipboard& board, const std::string& text, InputMode mode) {
  const auto local = board.read_text(kLimit);
  std::optional<std::string> apply;
  {
    std::lock_guard lock(shared.mu);
    apply = shared.sync.incoming(text, local ? std::optional<std::string_view>(*local) : std::nullopt);
  }
  if (!apply) return;
  // The mode is looked at only after the sync has decided, so a text it drops is not logged as a
  // would-be write either.
  if (mode != InputMode::inject) {
    VARO_INFO(kTarget, "input ({}, not injected): clipboard text of {} character(s)", input_mode_word(mode),
              characters(*apply));
    return;
  }
  if (auto written = board.write_text(*apply); !written) {
    VARO_WARN(kTarget, "clipboard: {}", written.error().text());
    return;
  }
  VARO_INFO(kTarget, "clipboard: took {} character(s) from the client", characters(*apply));
}

}  // namespace varopane::host::clipboard
