// The clipboard on a private Xvfb, against xclip and a password manager's stand-in: what other
// programs copy reaches the session once, what the client sends reads back byte for byte
// (large texts through INCR), and nothing flows where it must not.
#include <gtest/gtest.h>

// Our headers come first: Xlib defines macros (Status, None, Bool) that would clash with them.
#include "base/log.h"
#include "host/input/clipboard.h"
#include "testkit/xvfb.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <stdio.h>

#include <condition_variable>
#include <thread>

namespace varopane::host {
namespace {

using namespace std::chrono_literals;

// Copies `text` with xclip, which then serves it in the background until someone else owns
// the clipboard.
void xclip_copy(const std::string& display, const std::string& text) {
  const std::string cmd = "DISPLAY=" + display + " xclip -selection clipboard -i";
  FILE* p = popen(cmd.c_str(), "w");
  ASSERT_TRUE(p) << "xclip is needed";
  fwrite(text.data(), 1, text.size(), p);
  ASSERT_EQ(pclose(p), 0) << "xclip is needed";
}

std::string xclip_paste(const std::string& display) {
  const std::string cmd = "DISPLAY=" + display + " xclip -selection clipboard -o";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "(no xclip)";
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// A password manager's copy: it owns the clipboard and offers a hint beside its text.
class HintedOwner {
 public:
  explicit HintedOwner(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
    w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(d_, "CLIPBOARD", False);
    XSetSelectionOwner(d_, clipboard_, w_, CurrentTime);
    XSync(d_, False);
    thread_ = std::thread([this] { serve(); });
  }
  ~HintedOwner() {
    stop_ = true;
    thread_.join();
    XCloseDisplay(d_);
  }

 private:
  void serve() {
    const Atom targets = XInternAtom(d_, "TARGETS", False), utf8 = XInternAtom(d_, "UTF8_STRING", False),
               hint = XInternAtom(d_, "x-kde-passwordManagerHint", False);
    while (!stop_) {
      if (!XPending(d_)) {
        pollfd p{ConnectionNumber(d_), POLLIN, 0};
        poll(&p, 1, 20);
        continue;
      }
      XEvent e;
      XNextEvent(d_, &e);
      if (e.type != SelectionRequest) continue;
      auto& r = e.xselectionrequest;
      XSelectionEvent reply{SelectionNotify, 0, True, d_, r.requestor, r.selection, r.target, None, r.time};
      if (r.target == targets) {
        Atom offered[] = {targets, utf8, hint};
        XChangeProperty(d_, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(offered), 3);
        reply.property = r.property;
      } else if (r.target == utf8 || r.target == hint) {
        const char secret[] = "hunter2";
        XChangeProperty(d_, r.requestor, r.property, r.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(secret), 7);
        reply.property = r.property;
      }
      XSendEvent(d_, r.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
      XFlush(d_);
    }
  }
  Display* d_;
  Window w_;
  Atom clipboard_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct XClipboardTest : ::testing::Test {
  void SetUp() override {
    std::string why;
    x = varo::testkit::Xvfb::start(640, 480, &why);
    ASSERT_TRUE(x) << why;
    auto opened = varoplatform::open_x11_clipboard(x->display());
    ASSERT_TRUE(opened) << opened.error().text();
    board = std::move(*opened);
    watcher = std::thread([this] {
      clipboard::watch(ended, *shared, [this](varoproto::ControlMessage m) {
        std::lock_guard lock(mu);
        if (auto* c = m.get<varoproto::Kind::Clipboard>()) sent.push_back(c->text);
        cv.notify_all();
      }, *board, varo::real_clock());
    });
  }
  void TearDown() override {
    ended = true;
    if (watcher.joinable()) watcher.join();
  }
  // Copies with xclip and waits until the clipboard tells of its new owner: xclip's own
  // process may still be on its way to owning it when the command returns.
  void copy(const std::string& text) {
    const uint32_t before = board->sequence();
    xclip_copy(x->display(), text);
    for (int i = 0; i < 500 && board->sequence() == before; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_NE(board->sequence(), before) << "xclip never owned the clipboard";
  }
  // Waits until `count` texts were sent, then a further 600 ms for any that should not come.
  std::vector<std::string> sent_after(size_t count) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 5s, [&] { return sent.size() >= count; });
    lock.unlock();
    std::this_thread::sleep_for(600ms);
    lock.lock();
    return sent;
  }
  std::unique_ptr<varo::testkit::Xvfb> x;
  std::shared_ptr<varoplatform::Clipboard> board;
  std::shared_ptr<clipboard::Shared> shared = std::make_shared<clipboard::Shared>();
  std::atomic<bool> ended{false};
  std::thread watcher;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> sent;
  varo::log::Capture log;
};

TEST_F(XClipboardTest, ACopyOnTheHostIsSentOnceAndOurOwnWriteNotAtAll) {
  copy("copied on the host");
  copy("copied on the host");
  EXPECT_EQ(sent_after(1), std::vector<std::string>{"copied on the host"});
  EXPECT_TRUE(log.has("clipboard: sending 18 character(s) to the client"));

  clipboard::set_from_client(*shared, *board, "from the client", InputMode::inject);
  EXPECT_EQ(xclip_paste(x->display()), "from the client");
  EXPECT_EQ(sent_after(1).size(), 1u) << "our own write is no news for the client";

  { HintedOwner manager(x->display());
    EXPECT_EQ(board->read_text(clipboard::kLimit), std::nullopt);
    EXPECT_EQ(sent_after(1).size(), 1u) << "a password manager's text is never sent";
  }
}

TEST_F(XClipboardTest, ClientTextsReadBackByteForByteUpToTheLimit) {
  const std::string accents = "h\xc3\xa9llo w\xc3\xb6rld \xf0\x9f\x98\x80";
  std::string large(clipboard::kLimit - 4, 'a');
  large += "\xf0\x9f\x98\x80";  // the limit exactly, ending in a character of four bytes
  for (const std::string& text : {accents, large}) {
    clipboard::set_from_client(*shared, *board, text, InputMode::inject);
    const std::string back = xclip_paste(x->display());
    EXPECT_EQ(back.size(), text.size());
    EXPECT_TRUE(back == text);
  }

  // Read from another owner: the limit through INCR, one byte more is not read.
  copy(large);
  EXPECT_TRUE(board->read_text(clipboard::kLimit) == large);
  copy(large + "b");
  EXPECT_EQ(board->read_text(clipboard::kLimit), std::nullopt);
}

TEST_F(XClipboardTest, DryRunLeavesTheClipboardAlone) {
  copy("old text");
  clipboard::set_from_client(*shared, *board, "h\xc3\xa9llo", InputMode::dry_run);
  EXPECT_TRUE(log.has("input (dry-run, not injected): clipboard text of 5 character(s)"));
  EXPECT_EQ(xclip_paste(x->display()), "old text");
}

}  // namespace
}  // namespace varopane::host