// The CLIPBOARD selection. One thread ("varopane-xsel") owns what we write, on a connection
// and an unmapped window of its own, and hands it out as UTF8_STRING or STRING, in INCR chunks
// of 64 KiB when it is larger. Reads convert the selection on a second connection and window,
// first asking for the targets (a password manager's hint means hands off), then for
// UTF8_STRING, taking INCR transfers, and never taking more than the limit + 1 bytes. XFixes
// tells that second connection of every change of owner, which raises the sequence number.
// Our headers come first: Xlib defines macros (Status, None, Bool) that would clash with them.
#include "platform/x11/clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"
#include "base/text.h"
#include "platform/x11/x11_display.h"

namespace varoplatform {
namespace {

constexpr const char* kTarget = "varoplatform::clipboard";
constexpr size_t kChunk = 65536;
constexpr auto kReplyWait = std::chrono::seconds(2);

struct Atoms {
  Atom clipboard, targets, utf8, incr, property, hint, timestamp;
  explicit Atoms(Display* d)
      : clipboard(XInternAtom(d, "CLIPBOARD", False)),
        targets(XInternAtom(d, "TARGETS", False)),
        utf8(XInternAtom(d, "UTF8_STRING", False)),
        incr(XInternAtom(d, "INCR", False)),
        property(XInternAtom(d, "VAROPANE_CLIPBOARD", False)),
        hint(XInternAtom(d, kPasswordHintTarget, False)),
        timestamp(XInternAtom(d, "TIMESTAMP", False)) {}
};

Window unmapped_window(Display* d) {
  XSetWindowAttributes a{};
  a.event_mask = PropertyChangeMask;
  return XCreateWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                       CWEventMask, &a);
}

// Latin-1 for the STRING target: what it cannot show becomes '?'.
std::string latin1_of(const std::string& utf8) {
  std::string out;
  for (char32_t c : varo::utf8_decode(utf8)) out += c < 0x100 ? char(c) : '?';
  return out;
}

// A requestor's INCR transfer in progress.
struct Transfer {
  Window requestor;
  Atom property;
  Atom type;
  std::string data;
  size_t offset = 0;
  bool done = false;  // the closing empty chunk was written
};

class X11Clipboard final : public Clipboard {
 public:
  X11Clipboard(x11::DisplayPtr reader, x11::DisplayPtr owner, int fixes_event)
      : d_(std::move(reader)), od_(std::move(owner)), atoms_(d_.get()), owner_atoms_(od_.get()),
        fixes_event_(fixes_event) {
    w_ = unmapped_window(d_.get());
    ow_ = unmapped_window(od_.get());
    XFixesSelectSelectionInput(d_.get(), w_, atoms_.clipboard,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    XSync(d_.get(), False);
    XSync(od_.get(), False);
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    owner_thread_ = varo::NamedThread("varopane-xsel", [this](std::stop_token stop) { serve(stop); });
  }

  ~X11Clipboard() override {
    stopping_.store(true);
    poke();
    owner_thread_ = varo::NamedThread();
    if (wake_[0] >= 0) close(wake_[0]);
    if (wake_[1] >= 0) close(wake_[1]);
  }

  uint32_t sequence() override {
    std::lock_guard lock(mu_);
    drain(std::chrono::steady_clock::now());
    return sequence_;
  }

  std::optional<std::string> read_text(size_t limit) override {
    std::lock_guard lock(mu_);
    Display* d = d_.get();
    drain(std::chrono::steady_clock::now());
    const Window owner = XGetSelectionOwner(d, atoms_.clipboard);
    if (owner == None) return std::nullopt;
    if (owner == ow_) {
      std::lock_guard own(owner_mu_);
      if (!text_ || text_->size() > limit) return std::nullopt;
      return text_;
    }
    if (auto targets = convert(atoms_.targets, 64 * 1024)) {
      const auto* atoms = reinterpret_cast<const Atom*>(targets->data());
      const size_t n = targets->size() / sizeof(Atom);
      for (size_t i = 0; i < n; ++i)
        if (atoms[i] == atoms_.hint) return std::nullopt;  // a password manager's: not for sending
    }
    auto text = convert(atoms_.utf8, limit);
    if (!text || text->empty()) return std::nullopt;
    // What the owner called UTF-8 need not be: malformed bytes become U+FFFD.
    if (!varo::valid_utf8(*text)) *text = varo::utf8_encode(varo::utf8_decode(*text));
    if (text->size() > limit) return std::nullopt;
    return text;
  }

  varo::Result<void> write_text(const std::string& text) override {
    Display* d = od_.get();
    {
      std::lock_guard own(owner_mu_);
      text_ = text;
      transfers_.clear();
    }
    XSetSelectionOwner(d, owner_atoms_.clipboard, ow_, CurrentTime);
    const bool owned = XGetSelectionOwner(d, owner_atoms_.clipboard) == ow_;
    poke();  // events read with that reply wait in Xlib's queue: the owner thread looks again
    if (!owned) {
      std::lock_guard own(owner_mu_);
      text_.reset();
      return varo::fail("the X server did not give us the clipboard");
    }
    return varo::ok();
  }

 private:
  void poke() {
    if (wake_[1] >= 0) {
      const char byte = 1;
      (void)!write(wake_[1], &byte, 1);
    }
  }

  // ---- Reading, on d_ under mu_

  // Handles the events queued or arriving until `until`; true when `want` matched one (it is
  // copied to `out`).
  template <class Want>
  bool drain(std::chrono::steady_clock::time_point until, Want want, XEvent* out) {
    Display* d = d_.get();
    for (;;) {
      while (XPending(d)) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == fixes_event_ + XFixesSelectionNotify) {
          ++sequence_;
          continue;
        }
        if (want(e)) {
          *out = e;
          return true;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || x11::connection_lost(d)) return false;
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      poll(&p, 1, int(left.count()));
    }
  }
  void drain(std::chrono::steady_clock::time_point until) {
    XEvent ignored;
    drain(until, [](const XEvent&) { return false; }, &ignored);
  }

  // The selection converted to `target` into our property: its bytes, or none when the owner
  // refused, did not answer, or sent more than `limit` bytes.
  std::optional<std::string> convert(Atom target, size_t limit) {
    Display* d = d_.get();
    XDeleteProperty(d, w_, atoms_.property);
    XConvertSelection(d, atoms_.clipboard, target, atoms_.property, w_, CurrentTime);
    XFlush(d);
    XEvent e;
    const auto until = std::chrono::steady_clock::now() + kReplyWait;
    auto notified = [&](const XEvent& ev) {
      return ev.type == SelectionNotify && ev.xselection.requestor == w_ && ev.xselection.selection == atoms_.clipboard;
    };
    if (!drain(until, notified, &e) || e.xselection.property == None) return std::nullopt;
    Atom type = None;
    auto first = take_property(limit, &type);
    if (!first) return std::nullopt;
    if (type != atoms_.incr) return first;
    // INCR: each deletion of the property asks for the next chunk; an empty one ends it.
    std::string all;
    for (;;) {
      auto new_value = [&](const XEvent& ev) {
        return ev.type == PropertyNotify && ev.xproperty.window == w_ && ev.xproperty.atom == atoms_.property &&
               ev.xproperty.state == PropertyNewValue;
      };
      if (!drain(std::chrono::steady_clock::now() + kReplyWait, new_value, &e)) return std::nullopt;
      auto chunk = take_property(limit - std::min(limit, all.size()), &type);
      if (!chunk) {
        XDeleteProperty(d, w_, atoms_.property);
        return std::nullopt;
      }
      if (chunk->empty()) return all;
      all += *chunk;
      if (all.size() > limit) {
        XDeleteProperty(d, w_, atoms_.property);
        return std::nullopt;
      }
    }
  }

  // Reads and deletes our property; none when it holds more than `limit` bytes.
  std::optional<std::string> take_property(size_t limit, Atom* type) {
    Display* d = d_.get();
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    const long longs = long((limit + 1 + 3) / 4);
    if (XGetWindowProperty(d, w_, atoms_.property, 0, longs, True, AnyPropertyType, type, &format, &items, &after,
                           &data) != Success)
      return std::nullopt;
    std::optional<std::string> out;
    if (after == 0) {
      // Xlib hands 32-bit items as longs.
      const size_t unit = format == 32 ? sizeof(long) : size_t(format / 8);
      const size_t bytes = items * unit;
      if (format == 32 || bytes <= limit) out = std::string(reinterpret_cast<const char*>(data), bytes);
    }
    if (data) XFree(data);
    return out;
  }

  // ---- Owning, on od_ in the owner thread

  void serve(std::stop_token stop) {
    Display* d = od_.get();
    while (!stop.stop_requested() && !stopping_.load() && !x11::connection_lost(d)) {
      while (XPending(d)) {
        XEvent e;
        XNextEvent(d, &e);
        handle(e);
      }
      pollfd p[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      poll(p, wake_[0] >= 0 ? 2 : 1, 1000);
      if (p[1].revents & POLLIN) {
        char buf[64];
        while (read(wake_[0], buf, sizeof buf) > 0) {
        }
      }
    }
  }

  void handle(const XEvent& e) {
    Display* d = od_.get();
    std::lock_guard own(owner_mu_);
    if (e.type == SelectionClear && e.xselectionclear.selection == owner_atoms_.clipboard) {
      text_.reset();  // another program's now
      return;
    }
    if (e.type == PropertyNotify && e.xproperty.state == PropertyDelete) {
      for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
        if (it->requestor != e.xproperty.window || it->property != e.xproperty.atom) continue;
        next_chunk(*it);
        if (it->done) {
          XSelectInput(d, it->requestor, NoEventMask);
          transfers_.erase(it);
        }
        break;
      }
      XFlush(d);
      return;
    }
    if (e.type != SelectionRequest) return;
    const XSelectionRequestEvent& r = e.xselectionrequest;
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = d;
    reply.requestor = r.requestor;
    reply.selection = r.selection;
    reply.target = r.target;
    reply.time = r.time;
    reply.property = None;
    const Atom property = r.property == None ? r.target : r.property;  // an obsolete requestor
    if (text_ && r.selection == owner_atoms_.clipboard) {
      if (r.target == owner_atoms_.targets) {
        const Atom offered[] = {owner_atoms_.targets, owner_atoms_.utf8, XA_STRING};
        XChangeProperty(d, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(offered), 3);
        reply.property = property;
      } else if (r.target == owner_atoms_.utf8 || r.target == XA_STRING) {
        std::string data = r.target == XA_STRING ? latin1_of(*text_) : *text_;
        if (data.size() > kChunk) {
          XSelectInput(d, r.requestor, PropertyChangeMask);
          const long size = long(data.size());
          XChangeProperty(d, r.requestor, property, owner_atoms_.incr, 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(&size), 1);
          transfers_.push_back({r.requestor, property, r.target, std::move(data)});
        } else {
          XChangeProperty(d, r.requestor, property, r.target, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(data.data()), int(data.size()));
        }
        reply.property = property;
      }
    }
    XSendEvent(d, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(d);
  }

  void next_chunk(Transfer& t) {
    const size_t n = std::min(kChunk, t.data.size() - t.offset);
    XChangeProperty(od_.get(), t.requestor, t.property, t.type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(t.data.data() + t.offset), int(n));
    if (n == 0) t.done = true;
    t.offset += n;
  }

  std::mutex mu_;  // the reading side
  x11::DisplayPtr d_;
  x11::DisplayPtr od_;
  Atoms atoms_;
  Atoms owner_atoms_;
  const int fixes_event_;
  Window w_ = 0, ow_ = 0;
  uint32_t sequence_ = 1;

  std::mutex owner_mu_;  // what the owner hands out
  std::optional<std::string> text_;
  std::vector<Transfer> transfers_;

  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  varo::NamedThread owner_thread_;
};

}  // namespace

varo::Result<std::unique_ptr<Clipboard>> open_x11_clipboard(const std::string& display_name) {
  auto reader = x11::open_display(display_name);
  if (!reader) return reader.error();
  int fixes_event = 0, fixes_error = 0;
  if (!XFixesQueryExtension(reader.value().get(), &fixes_event, &fixes_error))
    return varo::fail("the X server has no XFixes extension");
  auto owner = x11::open_display(display_name);
  if (!owner) return owner.error();
  VARO_DEBUG(kTarget, "clipboard: on the CLIPBOARD selection of {}", DisplayString(reader.value().get()));
  return std::unique_ptr<Clipboard>(
      std::make_unique<X11Clipboard>(std::move(reader.value()), std::move(owner.value()), fixes_event));
}

}  // namespace varoplatform
