// X connections whose server goes away: the thread that meets the loss returns, and another
// thread can still close the connection (Xlib keeps a lock for an exit that does not come).
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <memory>
#include <thread>

#include "platform/x11/x11_display.h"
#include "testkit/xvfb.h"

#include <X11/Xlib.h>

namespace varoplatform {
namespace {

using namespace std::chrono_literals;

TEST(X11Display, AConnectionWhoseServerWentAwayClosesOnAnotherThread) {
  std::string why;
  auto x = varo::testkit::Xvfb::start(320, 240, &why);
  ASSERT_TRUE(x) << why;
  auto opened = x11::open_display(x->display());
  ASSERT_TRUE(opened) << opened.error().text();
  Display* d = opened->get();
  XSelectInput(d, DefaultRootWindow(d), PropertyChangeMask);
  XFlush(d);

  // The closer is a thread apart from the reader, alive before the reader ends (a thread made
  // later may take the reader's id, which Xlib's lock would take for its holder), and it runs
  // the close so that a hang fails the test instead of stopping it.
  struct Marks {
    std::atomic<bool> reader_back{false}, closed{false};
  };
  auto marks = std::make_shared<Marks>();
  std::thread closer([marks, connection = std::move(*opened)]() mutable {
    while (!marks->reader_back.load()) std::this_thread::sleep_for(1ms);
    connection.reset();
    marks->closed = true;
  });
  // The reader waits on the connection and reads what comes, as the clipboard's owner thread
  // does, and meets the loss.
  std::thread reader([marks, d] {
    while (!x11::connection_lost(d)) {
      while (XPending(d)) {
        XEvent e;
        XNextEvent(d, &e);
      }
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      ::poll(&p, 1, 100);
    }
    marks->reader_back = true;
  });
  x->kill();
  reader.join();
  const bool in_time = varo::testkit::wait_until([&] { return marks->closed.load(); }, 10s);
  if (in_time) {
    closer.join();
  } else {
    closer.detach();  // it waits for ever on Xlib's lock
  }
  EXPECT_TRUE(in_time) << "XCloseDisplay waited for the lock the lost connection kept";
}

}  // namespace
}  // namespace varoplatform
