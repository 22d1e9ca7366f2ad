// Named threads: system names, stop and join by the owner.
#include "base/thread.h"

#include <gtest/gtest.h>

#include <atomic>

namespace varo {
namespace {

TEST(NamedThread, SystemNamesAreCutTo15Bytes) {
  struct Case {
    const char* given;
    const char* shown;
  };
  // "varopane-encode" is exactly 15 bytes and stays whole; "varopane-encoder", at 16, loses its
  // last letter.
  for (auto c : {Case{"varopane-link", "varopane-link"}, Case{"varopane-encode", "varopane-encode"},
                 Case{"varopane-encoder", "varopane-encode"},
                 Case{"varopane-decoder-hdr", "varopane-decode"}, Case{"", ""}}) {
    EXPECT_EQ(os_thread_name(c.given), c.shown) << c.given;
    std::string seen;
    NamedThread t(c.given, [&](std::stop_token) { seen = current_thread_name(); });
    // The join finishes the thread's write to seen before it is read below.
    t.join();
    if (*c.given) {
      EXPECT_EQ(seen, c.shown) << c.given;
    }
    EXPECT_EQ(t.name(), c.given);
  }
}

TEST(NamedThread, OwnerStopsAndJoins) {
  std::atomic<bool> stopped{false};
  {
    // The body returns only on a stop request, so the end of this block would hang if the
    // destructor joined without asking.
    NamedThread t("varopane-test", [&](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::yield();
      stopped = true;
    });
    EXPECT_TRUE(t.joinable());
  }
  EXPECT_TRUE(stopped);

  // Moving a new thread into an owner stops and joins the old one first.
  std::atomic<int> ended{0};
  auto spin = [&](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::yield();
    ++ended;
  };
  NamedThread a("varopane-a", spin);
  a = NamedThread("varopane-b", spin);
  // Exactly 1: the first spin ended within the assignment, while the second still runs.
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(a.name(), "varopane-b");
  // Nothing else asks this thread to stop, so join() must do so itself or spin never returns.
  a.join();
  EXPECT_EQ(ended, 2);
  EXPECT_FALSE(a.joinable());
}

}  // namespace
}  // namespace varo
