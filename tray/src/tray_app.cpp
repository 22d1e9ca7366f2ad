// The running tray on a window loop: events in, rules of tray_state applied, actions run.
#include "tray/tray_app.h"

#include <cairo.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/thread.h"
#include "tray/program_stamp.h"
#include "tray/tray_command.h"
#include "tray/tray_menu.h"
#include "update/feed.h"

namespace varopane::tray {

using varoplatform::LoopEvent;
using varoplatform::WindowId;
using draw::PaneAction;

// ---- the ask thread: one command at a time, a state poll when nothing else waits

struct TrayApp::Asker {
  // Guards `requests`, `results` and `closed`, which the window thread and the ask thread share.
  // `pane_visible` is atomic instead, so the window thread sets it without the lock.
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<host::control::Command> requests;
  std::deque<AskResult> results;
  bool closed = false;
  std::atomic<bool> pane_visible{false};
  varo::NamedThread thread;

  void send(host::control::Command c) {
    {
      std::lock_guard lock(mutex);
      requests.push_back(std::move(c));
    }
    wake.notify_one();
  }
  // Empties the whole queue at once. One wake-up may therefore bring several answers, and a later
  // one may find none left.
  std::vector<AskResult> take() {
    std::lock_guard lock(mutex);
    std::vector<AskResult> out(std::make_move_iterator(results.begin()), std::make_move_iterator(results.end()));
    results.clear();
    return out;
  }
  // A waiting thread wakes and returns; one in the middle of an ask returns after it and drops the
  // answer. Commands still queued are not sent.
  void close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    wake.notify_all();
  }
};

// ---- the host watch: posts Close to the tray window when the host process ends

struct TrayApp::Watch {
  // Watch owns both descriptors. `stop_fd` is what ends the thread, because its poll has no
  // timeout and does not look at the stop token.
  int pidfd = -1;
  int stop_fd = -1;
  varo::NamedThread thread;
  ~Watch() {
    if (stop_fd >= 0) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(stop_fd, &one, sizeof one);
    }
    // The thread is let go before the descriptors are closed, as its poll works on both.
    thread = {};
    if (pidfd >= 0) ::close(pidfd);
    if (stop_fd >= 0) ::close(stop_fd);
  }
};

// ---- problems reported from other threads (an administrator's step that failed)

struct TrayApp::Problems {
  std::mutex mutex;
  std::deque<std::string> texts;
  std::shared_ptr<varoplatform::LoopPoster> poster;
  WindowId window = 0;
};

// The reporter holds the shared Problems and not `this`, so a thread that reports late still finds
// a valid queue and mutex. Until start() has set the poster, a text is queued without a wake-up.
std::function<void(std::string)> TrayApp::problem_reporter() {
  return [problems = problems_](std::string text) {
    std::lock_guard lock(problems->mutex);
    problems->texts.push_back(std::move(text));
    if (problems->poster) problems->poster->post(problems->window, message::problem);
  };
}

// ---- panes

struct TrayApp::Pane {
  PaneKind kind;
  WindowId window = 0;
  // The dpi that `fonts` was made for; layout_pane and paint make new fonts when the window's dpi
  // differs.
  std::uint32_t fonts_dpi = 0;
  std::unique_ptr<draw::Fonts> fonts;
  // Kept as actions and not as pointers into `buttons`, because each paint replaces that list.
  std::optional<PaneAction> hover, pressed;
  std::vector<draw::PaneButton> buttons;
  std::optional<std::int32_t> max_view_height;
  // Pixels: the part shown, the whole content, and the offset between them, which layout and wheel
  // keep from 0 to content_height - view_height. A view_height of 0 means not laid out yet, so the
  // next layout places the window.
  std::int32_t view_height = 0, content_height = 0, scroll = 0;
};

namespace {
double scale_for(std::uint32_t dpi) { return draw::scale_of_dpi(dpi); }
}  // namespace

// One bad word refuses the whole list. "--pairing" passes; an empty word, or one with a space,
// quote, dot or slash, does not, so no word here can be split or read as a path.
varo::Status check_elevated_args(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    bool ok = !a.empty() && std::all_of(a.begin(), a.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
    if (!ok) return varo::fail("not something to start an administrator's window with");
  }
  return varo::ok();
}

TrayApp::TrayApp(TrayServices services, std::string pipe, TrayMode mode, std::vector<std::string> window_options)
    : services_(std::move(services)), problems_(std::make_shared<Problems>()) {
  state_.pipe = std::move(pipe);
  state_.mode = std::move(mode);
  // The one-shot modes leave the window options empty.
  if (state_.mode.kind == TrayMode::Kind::Normal) state_.window_options = std::move(window_options);
}

TrayApp::~TrayApp() {
  // The watch and ask threads go first, since both post to the tray window that is destroyed
  // below.
  watch_.reset();
  if (asker_) {
    asker_->close();
    asker_->thread = {};
  }
  for (auto& p : panes_) services_.loop->destroy(p->window);
  if (tray_window_) services_.loop->destroy(tray_window_);
}

// Null when this mode made no such pane, as with Status in a Pairing tray. Layout, show and paint
// then do nothing, so actions may name a pane without checking the mode.
TrayApp::Pane* TrayApp::pane(PaneKind kind) {
  for (auto& p : panes_)
    if (p->kind == kind) return p.get();
  return nullptr;
}
const TrayApp::Pane* TrayApp::pane(PaneKind kind) const {
  for (auto& p : panes_)
    if (p->kind == kind) return p.get();
  return nullptr;
}
WindowId TrayApp::pane_window(PaneKind kind) const {
  auto* p = pane(kind);
  return p ? p->window : 0;
}
const std::vector<draw::PaneButton>& TrayApp::buttons(PaneKind kind) const {
  // Static, so that the reference returned for a missing pane stays valid.
  static const std::vector<draw::PaneButton> none;
  auto* p = pane(kind);
  return p ? p->buttons : none;
}
std::int32_t TrayApp::scroll(PaneKind kind) const {
  auto* p = pane(kind);
  return p ? p->scroll : 0;
}

// The order matters: the tray window and its poster come first because the threads, timers and
// callbacks set up later all aim at them, and the panes come before the first ShowPane. A pane
// that cannot be made ends the start before the ask thread exists. Call run() afterwards.
varo::Status TrayApp::start(std::optional<std::uint32_t> host_pid) {
  auto& loop = *services_.loop;
  tray_window_ = loop.create_message_window([this](const LoopEvent& e) { tray_event(e); });
  poster_ = loop.poster();
  {
    std::lock_guard lock(problems_->mutex);
    problems_->poster = poster_;
    problems_->window = tray_window_;
  }
  bool normal = state_.mode.kind == TrayMode::Kind::Normal;

  // Forget and Privacy leave this empty: they have no pane and speak through message boxes.
  std::vector<PaneKind> kinds;
  if (normal) kinds = {PaneKind::Status, PaneKind::Pairing};
  if (state_.mode.kind == TrayMode::Kind::Pairing) kinds = {PaneKind::Pairing};
  // The panes are drawn in the desktop's theme (unknown: light).
  theme_ = services_.shell->theme();
  // The window's own dpi can be asked for once it exists, so it is created for 96 and layout_pane
  // sizes it again with the real value.
  double scale = scale_for(96);
  for (PaneKind kind : kinds) {
    varoplatform::PaneOptions pane;
    pane.title = kind == PaneKind::Status ? "Varo Pane Host" : "Varo Pane Host: pairing";
    pane.width = std::int32_t(std::trunc((kind == PaneKind::Status ? 520 : 600) * scale));
    pane.height = std::int32_t(std::trunc(200 * scale));
    pane.topmost = kind == PaneKind::Pairing;
    pane.tool_window = kind == PaneKind::Pairing && normal;
    for (std::uint32_t n : {16u, 32u}) pane.icons.emplace_back(n, draw::icon_pixels(n, draw::IconKind::Idle, 0x2B88D8));
    auto window = loop.create_pane(pane, [this, kind](const LoopEvent& e) { pane_event(kind, e); });
    if (!window) return std::move(window.error());
    loop.set_dark_frame(*window, theme_.dark_apps);
    auto p = std::make_unique<Pane>();
    p->kind = kind;
    p->window = *window;
    panes_.push_back(std::move(p));
  }

  asker_ = std::make_shared<Asker>();
  // Normal and Privacy both begin by asking for the state; Pairing and Forget send their own
  // command at once.
  host::control::Command first = host::control::command::State{};
  if (state_.mode.kind == TrayMode::Kind::Pairing) first = host::control::command::BeginPairing{};
  if (state_.mode.kind == TrayMode::Kind::Forget) first = host::control::command::Forget{state_.mode.device_id};
  {
    // The thread gets copies and shared pointers, not `this`, so `state_` is touched by the window
    // thread alone and needs no lock.
    auto asker = asker_;
    auto ask = services_.ask;
    auto poster = poster_;
    WindowId window = tray_window_;
    std::string pipe = state_.pipe;
    auto hidden = services_.poll_hidden, shown = services_.poll_shown;
    asker_->thread = varo::NamedThread(
        "varopane-tray-ask", [asker, ask, poster, window, pipe, hidden, shown, first](std::stop_token) mutable {
          std::optional<host::control::Command> pending = std::move(first);
          for (;;) {
            if (!pending) {
              std::unique_lock lock(asker->mutex);
              // The interval is chosen at the start of each wait, so showing or hiding a pane
              // changes the pace from the next wait on.
              auto wait = asker->pane_visible.load() ? shown : hidden;
              // A queued command ends the wait early and goes before the poll; when the time runs
              // out with nothing queued, a State command is sent instead.
              asker->wake.wait_for(lock, wait, [&] { return asker->closed || !asker->requests.empty(); });
              if (asker->closed) return;
              if (!asker->requests.empty()) {
                pending = std::move(asker->requests.front());
                asker->requests.pop_front();
              } else {
                pending = host::control::command::State{};
              }
            }
            // No lock is held during the ask, so the window thread can go on queuing commands
            // while the host is slow to answer.
            auto answer = ask ? ask(pipe, *pending) : varo::Result<host::control::Answer>(varo::Error("no host asker"));
            AskResult result{*pending, answer ? varo::Result<host::control::Reply>(std::move(answer->reply))
                                              : varo::Result<host::control::Reply>(std::move(answer.error()))};
            {
              std::lock_guard lock(asker->mutex);
              // close() may have come during the ask; the answer is then dropped and nothing is
              // posted to a window about to be destroyed.
              if (asker->closed) return;
              asker->results.push_back(std::move(result));
            }
            poster->post(window, message::answers);
            pending.reset();
          }
        });
  }

  varoplatform::TrayShell::Handlers handlers;
  handlers.theme_changed = [this] { theme_check(); };
  if (normal) {
    handlers.icon = [this](varoplatform::TrayShell::IconEvent e) { icon_event(e); };
    handlers.taskbar_created = [this] {
      // A new taskbar does not hold the old icon. Clearing the flag makes update_icon add it again
      // where it would otherwise modify it.
      icon_added_ = false;
      update_icon();
    };
  }
  services_.shell->set_handlers(std::move(handlers));
  if (normal) {
    update_icon();
    if (services_.start_self_update) {
      auto poster = poster_;
      WindowId window = tray_window_;
      // The callback does no more than post, so the restart itself runs on the window thread
      // whichever thread reports the update.
      self_update_ = services_.start_self_update([poster, window] { poster->post(window, message::update_done); });
    }
  } else if (state_.mode.kind == TrayMode::Kind::Pairing) {
    run_actions({action::ShowPane{PaneKind::Pairing, true}});
  } else {
    // Ends a Forget or Privacy tray whose host does not answer in 5 seconds.
    services_.loop->set_timer(tray_window_, timer::close, std::chrono::milliseconds(5000));
  }

  if (host_pid) {
    // A pidfd stays bound to this one process, so a later process given the same number is not
    // mistaken for the host. If it cannot be opened, the tray runs on without a watch.
    int pidfd = int(::syscall(SYS_pidfd_open, pid_t(*host_pid), 0));
    if (pidfd >= 0) {
      watch_ = std::make_unique<Watch>();
      watch_->pidfd = pidfd;
      watch_->stop_fd = ::eventfd(0, EFD_CLOEXEC);
      auto poster = poster_;
      WindowId window = tray_window_;
      int stop = watch_->stop_fd;
      watch_->thread = varo::NamedThread("varopane-tray-host", [pidfd, stop, poster, window](std::stop_token) {
        // The first descriptor becomes readable when the host process ends, the second when ~Watch
        // writes to it. Just the first leads to a close message.
        pollfd fds[2] = {{pidfd, POLLIN, 0}, {stop, POLLIN, 0}};
        // A signal can interrupt poll before either descriptor is ready, so the wait starts over.
        while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
        }
        if (fds[0].revents) poster->post(window, message::close);
      });
    }
  }
  return varo::ok();
}

void TrayApp::run() {
  // If the tray has closed already, its quit() came before the loop began, and entering the loop
  // now could wait with nothing left to end it.
  if (!closed_) services_.loop->run();
}

// Reached from the host watch, the close timer and the Close action, perhaps more than once;
// `closed_` lets the first call count. Windows and threads live on until the destructor, which is
// why methods that late events can reach test `closed_`.
void TrayApp::destroy_tray() {
  if (closed_) return;
  closed_ = true;
  if (icon_added_) {
    services_.shell->delete_icon();
    icon_added_ = false;
  }
  services_.loop->quit();
}

void TrayApp::tray_event(const LoopEvent& e) {
  using Kind = LoopEvent::Kind;
  if (e.kind == Kind::Close || (e.kind == Kind::Posted && e.message == message::close)) {
    destroy_tray();
    return;
  }
  if (e.kind == Kind::Timer) {
    if (e.timer == timer::repaint_pairing) {
      // Killed first so that one arming leads to one repaint.
      services_.loop->kill_timer(tray_window_, timer::repaint_pairing);
      run_actions({action::RepaintPane{PaneKind::Pairing}});
    } else if (e.timer == timer::icon_retry) {
      update_icon();
    } else if (e.timer == timer::close) {
      destroy_tray();
    }
    return;
  }
  if (e.kind == Kind::Posted && e.message == message::answers) {
    std::vector<TrayAction> actions;
    {
      // While this is set, pane_event returns at once, so no pane message reads or changes
      // `state_` halfway through a step.
      borrowed_ = true;
      actions = process_answers(state_, asker_->take());
      borrowed_ = false;
    }
    // Commands are queued before the actions run, so the ask thread can start on them without
    // waiting for windows or message boxes.
    send_outbox();
    run_actions(std::move(actions));
    // A waiting update goes in without asking while the host has nobody connected.
    if (self_update_)
      self_update_->may_install = state_.last && !state_.last->session && state_.last->sessions == 0;
    // Needs the snapshot just processed, which carries the stamp of the program the host runs.
    restart_check();
    return;
  }
  if (e.kind == Kind::Posted && e.message == message::update_done) update_restart();
  if (e.kind == Kind::Posted && e.message == message::problem) {
    std::deque<std::string> texts;
    {
      std::lock_guard lock(problems_->mutex);
      // Swapped out under the lock, so reporting threads are not held up while the pane is laid
      // out.
      texts.swap(problems_->texts);
    }
    if (texts.empty()) return;
    // The newest report replaces any earlier one. Reporters leave off the full stop, which is
    // added here.
    state_.problem = texts.back() + ".";
    layout_pane(PaneKind::Status);
  }
}

// After the self-updater put a new program in place: a host of the user's own starts again on
// it (and with it a tray of the new program); otherwise this tray starts its new program.
void TrayApp::update_restart() {
  if (closed_) return;
  // The icon's lock goes first: the host's new tray must find it free, whether or not this one
  // has ended by then.
  if (services_.release_lock) services_.release_lock();
  // A host that is not a service is asked to restart, and this tray stays open meanwhile. With a
  // service, or before the first snapshot, the tray restarts itself and closes.
  if (state_.last && !state_.last->as_service) {
    asker_->send(host::control::command::Restart{});
    return;
  }
  if (services_.restart) (void)services_.restart();
  destroy_tray();
}

// Once per process: the program file was replaced and the host already runs the new one.
void TrayApp::restart_check() {
  static std::atomic<bool> begun{false};
  if (closed_ || !services_.start_stamp || !services_.restart || !state_.last) return;
  // With stamp A at the start, a host reporting B and B on disk, the tray restarts. If the disk
  // holds C by then, it does not, and the next answers are compared afresh.
  if (!same_program(*services_.start_stamp, state_.last->program, services_.program_file)) return;
  // Set before the attempt and shared by the whole process, so a restart that fails is not tried
  // again with every answer.
  if (begun.exchange(true)) return;
  if (services_.restart()) destroy_tray();
}

void TrayApp::icon_event(varoplatform::TrayShell::IconEvent e) {
  if (e == varoplatform::TrayShell::IconEvent::ContextMenu)
    show_menu();
  else
    run_actions({action::FocusWindow{}});
}

namespace {
varoplatform::ShellMenuItem shell_item(const MenuEntry& e) {
  varoplatform::ShellMenuItem out;
  // Converted by number: both enums must list their kinds in the same order, and a kind added to
  // one has to go in the same place in the other.
  out.kind = varoplatform::ShellMenuItem::Kind(int(e.kind));
  out.text = e.text;
  out.id = e.id;
  out.checked = e.checked;
  // Recursion carries submenus over to whatever depth they have.
  for (const auto& inner : e.entries) out.items.push_back(shell_item(inner));
  return out;
}
}  // namespace

void TrayApp::show_menu() {
  std::vector<HostItem> hosts;
  if (state_.mode.kind == TrayMode::Kind::Normal) hosts = host_items(load_hosts(state_.window_options));
  // Rebuilt together with the menu, because a host entry's id is read as a position in this list:
  // with ids from 100, 102 means the third host. A list from an earlier menu could name another
  // host.
  state_.host_ids.clear();
  for (const auto& h : hosts) state_.host_ids.push_back(h.host_id);
  MenuExtras extras{std::nullopt, false, services_.version_line};
  if (self_update_) {
    if (auto line = varopane::update::feed::status_line(*self_update_)) {
      extras.update_line = line->text;
      extras.update_offers_install = line->offer;
    }
  }
  auto entries = build_entries(state_.mode, state_.last, hosts, extras);
  std::vector<varoplatform::ShellMenuItem> items;
  for (const auto& e : entries) items.push_back(shell_item(e));
  std::uint32_t id = services_.shell->track_menu(items);
  // Greyed entries carry id 0 as well, so 0 cannot stand for a choice.
  if (id == 0) return;
  // Handled here and not in menu_chosen, since the self-updater is no part of TrayState.
  if (id == menu_id::update) {
    if (self_update_) self_update_->install_requested = true;
    return;
  }
  auto actions = menu_chosen(state_, id);
  send_outbox();
  run_actions(std::move(actions));
}

void TrayApp::send_outbox() {
  for (auto& c : state_.outbox) asker_->send(std::move(c));
  state_.outbox.clear();
}

// The desktop's theme changed: the panes are drawn again in it, with frames to match, and the icon
// in its colour.
void TrayApp::theme_check() {
  if (closed_) return;
  theme_ = services_.shell->theme();
  // update_icon compares the kind but not the theme; emptying the list is what makes it draw the
  // same kind in the new colour.
  icon_pictures_.clear();
  for (auto& p : panes_) {
    services_.loop->set_dark_frame(p->window, theme_.dark_apps);
    services_.loop->invalidate(p->window);
  }
  if (state_.mode.kind == TrayMode::Kind::Normal) update_icon();
}

void TrayApp::update_icon() {
  if (closed_) return;
  auto look = icon_look(state_.last);
  // A picture is drawn only when the kind or the theme changes; the tooltip alone changes
  // without drawing. Dark grey on a desktop that says it is light, else white.
  if (icon_kind_ != int(look.kind) || icon_pictures_.empty()) {
    icon_pictures_.clear();
    const std::uint32_t colour = theme_.light_taskbar ? 0x202020 : 0xFFFFFF;
    for (std::uint32_t n : {16u, 20u, 22u, 24u, 32u, 48u, 64u})
      icon_pictures_.emplace_back(n, draw::icon_pixels(n, look.kind, colour));
    icon_kind_ = int(look.kind);
  }
  varoplatform::ShellIcon icon;
  icon.tooltip = look.tooltip;
  icon.pictures = icon_pictures_;
  if (icon_added_) {
    services_.shell->modify_icon(icon);
    return;
  }
  if (services_.shell->add_icon(icon)) {
    icon_added_ = true;
    services_.loop->kill_timer(tray_window_, timer::icon_retry);
  } else {
    // Each failed add sets the timer again and the first success kills it, so the icon is retried
    // every 2 seconds until it has a place.
    services_.loop->set_timer(tray_window_, timer::icon_retry, std::chrono::milliseconds(2000));
  }
}

// Measures the content at the window's present dpi, limits the height to the screen, corrects the
// scroll offset, and moves the window if its height changed. It ends by asking for a repaint, so
// callers need not do so themselves.
void TrayApp::layout_pane(PaneKind kind) {
  Pane* p = pane(kind);
  if (!p) return;
  auto& loop = *services_.loop;
  std::uint32_t dpi = loop.dpi(p->window);
  double scale = scale_for(dpi);
  if (!p->fonts || p->fonts_dpi != dpi) {
    p->fonts = std::make_unique<draw::Fonts>(scale);
    p->fonts_dpi = dpi;
  }
  std::int32_t width = draw::pane_width(kind, scale);
  auto ext = loop.frame_extents(p->window);
  std::int32_t margin = std::int32_t(std::trunc(16 * scale));
  auto work = loop.work_area();
  // With a work area 1040 high, a frame of 39 and scale 1, the limit is 1040 - 32 - 39 = 969. The
  // floor of 160 keeps a usable pane on a very low screen.
  p->max_view_height = std::max(work.height - 2 * margin - ext.height, std::int32_t(std::trunc(160 * scale)));

  // A one-pixel surface is enough: this pass is for the content height, and its picture is thrown
  // away.
  cairo_surface_t* one = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1);
  cairo_t* cr = cairo_create(one);
  auto view = pane_view(state_, kind, loop.clock().now());
  view.scroll = p->scroll;
  view.max_view_height = p->max_view_height;
  std::int32_t content = draw::draw_pane(cr, false, scale, *p->fonts, draw::palette(theme_.dark_apps), view)
                             .content_height;
  cairo_destroy(cr);
  cairo_surface_destroy(one);

  std::int32_t view_height = std::min(*p->max_view_height, content);
  std::int32_t old = p->view_height;
  p->view_height = view_height;
  p->content_height = content;
  // Content may have shrunk since the last layout: with a view of 600 and a scroll of 300, a drop
  // from 900 to 700 pulls the scroll back to 100. The outer max keeps the upper bound from going
  // below 0.
  p->scroll = std::clamp(p->scroll, 0, std::max(0, content - view_height));
  // With the height unchanged the window is not placed again, so a pane the user has moved stays
  // where it is through ordinary updates.
  if (view_height != old) {
    auto frame = loop.frame_rect(p->window);
    std::int32_t new_w = width + ext.width, new_h = view_height + ext.height;
    std::int32_t x, y;
    if (kind == PaneKind::Pairing && state_.mode.kind == TrayMode::Kind::Normal) {
      // The lower right corner stays fixed and the pane grows up and to the left: a frame at y 700
      // with height 300 that becomes 400 high moves to y 600.
      x = frame.x + frame.width - new_w;
      y = frame.y + frame.height - new_h;
    } else {
      x = frame.x;
      // The top stays put unless the bottom would pass the margin. In a work area from 0 to 1040
      // with margin 16, a frame at y 500 that becomes 700 high moves to 1040 - 716 = 324; it does
      // not go above the area's top.
      y = std::max(std::min(frame.y, work.y + work.height - (new_h + margin)), work.y);
    }
    // The position is that of the frame, while the size is that of the inside, without the frame's
    // extents.
    loop.place(p->window, x, y, width, view_height);
  }
  loop.invalidate(p->window);
}

void TrayApp::show_pane(PaneKind kind, bool activate) {
  Pane* p = pane(kind);
  if (!p) return;
  auto& loop = *services_.loop;
  // Laid out before placing, because the position below is worked out from the frame's final size.
  layout_pane(kind);
  // A pane that is already open is not moved. A hidden one goes to the lower right corner in a
  // Normal tray, and to the middle of the work area in a Pairing tray.
  if (!loop.visible(p->window) && kind == PaneKind::Pairing) {
    double scale = scale_for(loop.dpi(p->window));
    std::int32_t margin = std::int32_t(std::trunc(16 * scale));
    auto work = loop.work_area();
    auto frame = loop.frame_rect(p->window);
    auto ext = loop.frame_extents(p->window);
    std::int32_t x, y;
    if (state_.mode.kind == TrayMode::Kind::Normal) {
      x = work.x + work.width - frame.width - margin;
      y = work.y + work.height - frame.height - margin;
    } else {
      x = work.x + (work.width - frame.width) / 2;
      y = work.y + (work.height - frame.height) / 2;
    }
    loop.place(p->window, x, y, frame.width - ext.width, frame.height - ext.height);
  }
  loop.show(p->window, activate);
  state_.pane_visible[int(kind)] = true;
  // Lets the ask thread switch to the polling interval for a shown pane.
  asker_->pane_visible = state_.any_pane_visible();
  // Placing and showing may have changed the window's dpi, so the layout is checked again; if
  // nothing differs, this just asks for a repaint.
  layout_pane(kind);
}

void TrayApp::paint(PaneKind kind) {
  Pane* p = pane(kind);
  if (!p) return;
  auto& loop = *services_.loop;
  std::uint32_t dpi = loop.dpi(p->window);
  double scale = scale_for(dpi);
  if (!p->fonts || p->fonts_dpi != dpi) {
    p->fonts = std::make_unique<draw::Fonts>(scale);
    p->fonts_dpi = dpi;
  }
  // view_height is 0 until the first layout, hence at least one row.
  std::int32_t width = draw::pane_width(kind, scale), height = std::max(1, p->view_height);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return;
  }
  auto pal = draw::palette(theme_.dark_apps);
  cairo_t* cr = cairo_create(surface);
  std::uint32_t bg = pal.colour[0];
  // Splits 0xRRGGBB into cairo's 0 to 1 range: 0x2B88D8 gives 43, 136 and 216, each divided by
  // 255.
  cairo_set_source_rgb(cr, ((bg >> 16) & 0xFF) / 255.0, ((bg >> 8) & 0xFF) / 255.0, (bg & 0xFF) / 255.0);
  cairo_paint(cr);
  auto view = pane_view(state_, kind, loop.clock().now());
  view.hover = p->hover;
  view.pressed = p->pressed;
  view.scroll = p->scroll;
  view.max_view_height = p->max_view_height;
  // The buttons come from the very drawing that is presented, so later clicks are matched with
  // what the user sees, scroll included.
  p->buttons = draw::draw_pane(cr, true, scale, *p->fonts, pal, view).buttons;
  cairo_destroy(cr);
  // Cairo may still hold back drawing, so it is flushed before the pixels are read directly. They
  // belong to the surface, which must outlive present().
  cairo_surface_flush(surface);
  loop.present(p->window, reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(surface)), width, height,
               cairo_image_surface_get_stride(surface));
  cairo_surface_destroy(surface);
}

void TrayApp::pane_event(PaneKind kind, const LoopEvent& e) {
  using Kind = LoopEvent::Kind;
  Pane* p = pane(kind);
  // A message that arrives while an outer step holds the state finds it busy.
  if (!p || borrowed_) return;
  auto& loop = *services_.loop;
  switch (e.kind) {
    case Kind::Paint: paint(kind); return;
    case Kind::Close: run_actions(pane_closed(state_, kind)); send_outbox(); return;
    case Kind::Wheel: {
      double scale = scale_for(loop.dpi(p->window));
      std::int32_t step = std::int32_t(std::trunc(48 * scale));
      // A wheel value of -120 with a step of 48 scrolls down by 48, and +120 up by 48. Multiplying
      // first keeps small turns: -30 gives -1440 / -120 = 12, where dividing first would give 0.
      std::int32_t offset = p->scroll + (e.wheel * step) / -120;
      p->scroll = std::clamp(offset, 0, std::max(0, p->content_height - p->view_height));
      loop.invalidate(p->window);
      return;
    }
    case Kind::DpiChanged:
      // Forgetting the height forces layout_pane to place the window even if the new height
      // happens to equal the old one.
      p->view_height = 0;
      layout_pane(kind);
      return;
    case Kind::MouseMove:
    case Kind::LeftDown:
    case Kind::LeftUp:
    case Kind::MouseLeave: {
      // The old values, compared below so that moving within one button causes no repaint.
      auto hover = p->hover, pressed = p->pressed;
      const draw::PaneButton* hit =
          e.kind == Kind::MouseLeave ? nullptr : draw::hit(p->buttons, e.x, e.y);
      std::optional<PaneAction> hit_action;
      if (hit) hit_action = hit->action;
      std::optional<PaneAction> click;
      if (e.kind == Kind::MouseMove) p->hover = hit_action;
      if (e.kind == Kind::LeftDown) p->pressed = hit_action;
      if (e.kind == Kind::LeftUp) {
        auto was = p->pressed;
        p->pressed.reset();
        // A click needs press and release on the same action; releasing elsewhere cancels it.
        // Leaving the pane clears the hover but not the press, so coming back to the button before
        // releasing still counts.
        if (was && hit_action && *was == *hit_action) click = was;
      }
      if (e.kind == Kind::MouseLeave) p->hover.reset();
      if (hover != p->hover || pressed != p->pressed) loop.invalidate(p->window);
      if (click) {
        auto actions = pane_clicked(state_, *click, loop.clock().now());
        send_outbox();
        run_actions(std::move(actions));
      }
      return;
    }
    default: return;
  }
}

void TrayApp::start_window(const std::optional<std::string>& host_id) {
  auto st = services_.start_program(window_args(host_id, state_.window_options));
  if (!st) {
    auto error = std::move(st.error()).context("the Varo Pane window could not be started");
    services_.shell->message_box(error.text() + ".", "Varo Pane");
  }
}

// Runs the actions in order and stops once one has closed the tray. Call it after the rule that
// made them has returned, because some actions change `state_` themselves.
void TrayApp::run_actions(std::vector<TrayAction> actions) {
  auto& loop = *services_.loop;
  // Takes visibility from the windows themselves, so `state_` and the polling pace follow what is
  // really on the screen.
  auto refresh_visible = [&] {
    for (auto& p : panes_) state_.pane_visible[int(p->kind)] = loop.visible(p->window);
    asker_->pane_visible = state_.any_pane_visible();
  };
  for (auto& a : actions) {
    if (closed_) return;
    std::visit(
        [&](auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, action::RefreshIcon>) {
            update_icon();
          } else if constexpr (std::is_same_v<T, action::ShowPane>) {
            show_pane(x.pane, x.activate);
            refresh_visible();
          } else if constexpr (std::is_same_v<T, action::HidePane>) {
            if (Pane* p = pane(x.pane)) loop.hide(p->window);
            refresh_visible();
          } else if constexpr (std::is_same_v<T, action::LayoutPane>) {
            layout_pane(x.pane);
          } else if constexpr (std::is_same_v<T, action::RepaintPane>) {
            if (Pane* p = pane(x.pane)) loop.invalidate(p->window);
          } else if constexpr (std::is_same_v<T, action::CopyText>) {
            loop.set_clipboard(x.text);
          } else if constexpr (std::is_same_v<T, action::StartElevated>) {
            // The words are checked before anything starts. A refused word and a failed start both
            // end as the status pane's problem line.
            auto st = check_elevated_args(x.args);
            if (st) st = services_.start_elevated(x.args);
            if (!st) {
              state_.problem = st.error().text() + ".";
              layout_pane(PaneKind::Status);
            }
          } else if constexpr (std::is_same_v<T, action::StartTimer>) {
            loop.set_timer(tray_window_, x.id, std::chrono::milliseconds(x.ms));
          } else if constexpr (std::is_same_v<T, action::ShowWarning>) {
            warnings_.push_back(x.text);
            // The one-shot step's 5 s limit is for a host that never answers, not for the user
            // reading why the step failed: the tray closes once the warning is closed.
            loop.kill_timer(tray_window_, timer::close);
            services_.shell->message_box(x.text, "Varo Pane Host");
          } else if constexpr (std::is_same_v<T, action::OpenWindow>) {
            start_window(x.host_id);
          } else if constexpr (std::is_same_v<T, action::FocusWindow>) {
            // An open client window of this program comes to the front; otherwise one starts,
            // unless one was started in the last 5 seconds (it may not have shown yet).
            if (services_.shell->bring_own_window_to_front("Varo Pane")) return;
            // A return in here leaves the visitor alone, so any actions after this one still run.
            auto now = loop.clock().now();
            if (last_window_start_ && now - *last_window_start_ < std::chrono::seconds(5)) return;
            auto st = services_.start_program(window_args(std::nullopt, state_.window_options));
            if (!st) {
              auto error = std::move(st.error()).context("the Varo Pane window could not be started");
              services_.shell->message_box(error.text() + ".", "Varo Pane");
            } else {
              // Noted after a successful start and not after a failed one, so the user can try
              // again at once.
              last_window_start_ = now;
            }
          } else if constexpr (std::is_same_v<T, action::Close>) {
            destroy_tray();
          }
        },
        a);
  }
  if (closed_) return;
  // Comes after the actions so that a request's pane is already shown when its waiting time
  // begins.
  auto armed = arm_approve(state_, loop.clock().now());
  for (auto& a : armed)
    if (auto* t = std::get_if<action::StartTimer>(&a)) loop.set_timer(tray_window_, t->id, std::chrono::milliseconds(t->ms));
}

}  // namespace varopane::tray
