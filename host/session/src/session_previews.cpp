// Small pictures for the client's pickers: every display's picture again and again while the
// client wants them (only those that changed), and one window's picture per request. Each
// pass also refreshes the display list, so a moved or renamed monitor reaches the client.
#include <map>

#include <fmt/core.h>

#include "base/log.h"
#include "host/session/session.h"
#include "host/desktop/toplevel.h"
#include "host/desktop/toplevel_windows.h"
#include "host/system/desktop.h"
#include "platform/x11/windows.h"
#include "protocol/window_previews.h"

namespace varopane::host::session {

namespace {

constexpr const char* kTarget = "varopane::host::session";

using Pictures = std::map<uint32_t, std::vector<uint8_t>>;

// Takes s.mu itself; the callers here hold no lock when they call it.
void add_preview_bytes(HostSession& s, size_t n) {
  std::lock_guard lk(s.mu);
  s.state.preview_bytes += n;
}

}  // namespace

// The RGB pictures last sent, by display id, come in by value and go back to the caller for the
// next pass. The display list is sent even when no previews are wanted.
Pictures send_display_previews(HostSession& s, std::optional<PreviewSettings> settings, Pictures previous) {
  send_display_list(s, false);
  if (!settings || !s.neighbours.display_capture) return previous;
  auto listed = s.neighbours.services->list_displays();
  // A failed listing counts as no displays: the remembered pictures are dropped, and the next good
  // pass sends each one again.
  std::vector<HostDisplay> displays = listed ? std::move(*listed) : std::vector<HostDisplay>{};
  for (auto it = previous.begin(); it != previous.end();) {
    bool there = std::any_of(displays.begin(), displays.end(), [&](auto& d) { return d.id == it->first; });
    it = there ? std::next(it) : previous.erase(it);
  }
  for (auto& d : displays) {
    toplevel::Rect r{d.left, d.top, d.right, d.bottom};
    const auto size = varoproto::displays::preview_size(settings->width, {d.width(), d.height()});
    const uint32_t width = uint32_t(size.width), height = uint32_t(size.height);
    auto rgb = toplevel::copy_display(*s.neighbours.display_capture, r, width, height);
    // One display that cannot be copied does not stop the others, and its remembered picture
    // stays.
    if (!rgb) {
      VARO_DEBUG(kTarget, "preview: display {}: {}", d.id, rgb.error().text());
      continue;
    }
    auto before = previous.find(d.id);
    // Compared as raw RGB before encoding, so an unchanged display costs a copy but no JPEG.
    if (before != previous.end() && !toplevel::picture_changed(before->second, *rgb)) continue;
    auto jpeg = toplevel::encode_jpeg(*rgb, width, height, varoproto::displays::kPreviewJpegQuality);
    if (!jpeg) continue;
    add_preview_bytes(s, jpeg->size());
    varoproto::DisplayPreview preview{d.id, width, height, std::move(*jpeg)};
    send_control(s, varoproto::ControlMessage(std::move(preview)));
    // Stored only after sending, so later passes compare with what was last sent: slow changes add
    // up, and a failed encoding is tried again.
    previous[d.id] = std::move(*rgb);
  }
  return previous;
}

varo::awaitable<void> run_display_previews(std::shared_ptr<HostSession> session) {
  auto& s = *session;
  auto previous = std::make_shared<Pictures>();
  uint64_t seen_changes = 0;
  for (;;) {
    if (s.ended.load()) co_return;
    // Read before the settings, so that the wait below is given the epoch from before they were
    // copied.
    uint64_t epoch = s.wakeup.epoch();
    std::optional<PreviewSettings> settings;
    bool offered;
    uint64_t changes;
    {
      std::lock_guard lk(s.mu);
      settings = s.state.previews;
      offered = s.state.displays_offered;
      changes = s.state.preview_changes;
    }
    // A new count means the pictures sent so far no longer serve, so the next pass sends each
    // display whether it changed or not.
    if (changes != seen_changes) {
      seen_changes = changes;
      previous->clear();
    }
    if (offered) {
      // The lambda holds its own shared pointers, which keep the session and the map alive while
      // it runs on another thread. The loop awaits it before touching the map again, so the map
      // needs no lock.
      auto pass = [session, settings, previous] {
        try {
          *previous = send_display_previews(*session, settings, std::move(*previous));
        } catch (...) {
          // The map was moved from before the throw; clearing it gives it a known state and makes
          // the next pass send everything.
          previous->clear();
        }
      };
      co_await varo::run_blocking(std::move(pass));
    }
    // Without preview settings the loop still runs every 2.5 seconds, for the display list alone.
    auto interval = settings ? settings->interval : std::chrono::milliseconds(2500);
    auto woken = s.wakeup.wait(epoch);
    auto timer = s.clock().sleep_for(interval);
    co_await varo::race(std::move(woken), std::move(timer));
  }
}

// Failure is told by an answer that has the request's id and no JPEG.
WindowPreviewAnswer make_window_preview(HostSession& s, const varoproto::WindowPreviewRequest& request) {
  desktop::follow_input_desktop();
  WindowPreviewAnswer out;
  out.id = request.id;
  const auto edge = uint32_t(varoproto::window_previews::max_edge(request.maxEdge));
  std::optional<toplevel::WindowPicture> picture;
  {
    // The lock covers the capture only; the JPEG is encoded after it is released.
    std::lock_guard lk(s.windows_mu);
    if (s.windows) picture = toplevel::window_picture(*s.windows, request.id, edge);
  }
  if (!picture) return out;
  auto jpeg = toplevel::window_preview_jpeg(picture->rgb, picture->width, picture->height);
  if (!jpeg) return out;
  out.width = picture->width;
  out.height = picture->height;
  out.jpeg = std::move(*jpeg);
  return out;
}

// Requests are served one at a time, in the order received, until the channel yields nothing more.
varo::awaitable<void> serve_window_previews(std::shared_ptr<HostSession> session,
                                            varo::Channel<varoproto::WindowPreviewRequest> requests) {
  auto& s = *session;
  for (;;) {
    auto next = requests.receive();
    auto request = co_await std::move(next);
    if (!request) co_return;
    auto job = [session, r = *request] {
      try {
        return make_window_preview(*session, r);
      } catch (const std::exception&) {
        // An exception becomes an empty answer, so the client still gets a reply for this id and
        // the loop goes on.
        return WindowPreviewAnswer{r.id, 0, 0, std::nullopt};
      }
    };
    auto answer = co_await varo::run_blocking(std::move(job));
    varoproto::WindowPreview preview;
    preview.id = answer.id;
    // Without a JPEG the message carries the id alone, and nothing is added to the byte count.
    if (answer.jpeg) {
      add_preview_bytes(s, answer.jpeg->size());
      preview.width = answer.width;
      preview.height = answer.height;
      preview.jpeg = std::move(answer.jpeg);
    }
    send_control(s, varoproto::ControlMessage(std::move(preview)));
  }
}

}  // namespace varopane::host::session
