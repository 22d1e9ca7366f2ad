// The window's input operations on the translator: what reaches the host while input is held
// back and after, the toolkit's modifier flags, the pen, and Ctrl+Alt+Del.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/book/input.h"

namespace varopane::client::book::input {
namespace {

// Everything sent, one line each: "key 4 up 0", "button Left down 0", "pointer", "pen-state
// in=0 contact=0", "pen-sample".
class RecordingSink final : public InputSink {
 public:
  void send_pointer(const PointerDatagram&) override { sent.push_back("pointer"); }
  void send(varoproto::ControlMessage m) override {
    if (auto* k = m.get<varoproto::Kind::Key>()) {
      sent.push_back("key " + std::to_string(k->usage) + (k->down ? " down " : " up ") + std::to_string(k->modifiers));
    } else if (auto* b = m.get<varoproto::Kind::Button>()) {
      sent.push_back(std::string("button ") + std::to_string(int(b->button)) + (b->down ? " down " : " up ") +
                     std::to_string(b->modifiers));
    } else {
      sent.push_back(std::string(m.kind_text()));
    }
  }
  void send_pen_state(const PenSample& p, bool in_range) override {
    sent.push_back("pen-state in=" + std::to_string(in_range) + " contact=" + std::to_string(in_range && p.contact));
  }
  void send_pen_sample(const PenSample&) override { sent.push_back("pen-sample"); }
  std::vector<std::string> take() { return std::exchange(sent, {}); }
  std::vector<std::string> sent;
};

InputTranslator pc_translator() {
  InputTranslator t(KeyMapping::Position);
  HostCaps caps;
  caps.platform = HostPlatform::Windows;
  caps.inject = true;
  t.configure(caps);
  return t;
}

using Lines = std::vector<std::string>;

TEST(WindowInput, AKeyPressedWhileHeldBackNeverReachesTheHost) {
  InputTranslator t = pc_translator();
  RecordingSink sink;
  t.set_suspended(true, sink);
  EXPECT_TRUE(sink.take().empty());
  t.handle_key(4, true, sink);
  t.set_suspended(false, sink);
  t.handle_key(4, true, sink);  // its repeat after resuming
  t.handle_key(4, false, sink);
  EXPECT_TRUE(sink.take().empty());
  // Once released it is an ordinary key again.
  t.handle_key(4, true, sink);
  EXPECT_EQ(sink.take(), (Lines{"key 4 down 0"}));
}

TEST(WindowInput, LocalShortcutsComeBackWhileHeldBack) {
  InputTranslator t = pc_translator();
  RecordingSink sink;
  t.set_suspended(true, sink);
  t.handle_key(228, true, sink);
  t.handle_key(226, true, sink);
  EXPECT_EQ(t.handle_key(9, true, sink), LocalShortcut::FullScreen);
  EXPECT_TRUE(sink.take().empty());
}

TEST(WindowInput, HoldingBackReleasesKeysThenButtonsAndResumingSendsNothing) {
  InputTranslator t = pc_translator();
  RecordingSink sink;
  t.handle_key(4, true, sink);
  t.handle_button(MouseButton::Left, true, 10, 10, 0.5, 0.5, true, 1000, sink);
  sink.take();
  t.set_suspended(true, sink);
  EXPECT_EQ(sink.take(), (Lines{"key 4 up 0", "button 0 up 0"}));
  // A press while held back is ignored; so is the release of a button not held.
  t.handle_button(MouseButton::Right, true, 10, 10, 0.5, 0.5, true, 1100, sink);
  t.handle_button(MouseButton::Right, false, 10, 10, 0.5, 0.5, true, 1200, sink);
  t.set_suspended(false, sink);
  EXPECT_TRUE(sink.take().empty());
}

TEST(WindowInput, TheToolkitsModifierFlagsBecomeKeys) {
  struct Case {
    bool right_alt;
    Lines sent;
  };
  // Ctrl with right Alt down is AltGr: only right Alt goes to the host.
  for (const auto& c : {Case{true, {"key 230 down 4"}}, Case{false, {"key 224 down 2", "key 226 down 6"}}}) {
    InputTranslator t = pc_translator();
    RecordingSink sink;
    t.sync_toolkit_modifiers(true, true, false, false, c.right_alt, sink);
    EXPECT_EQ(sink.take(), c.sent) << c.right_alt;
    // The same flags again change nothing; letting go releases them.
    t.sync_toolkit_modifiers(true, true, false, false, c.right_alt, sink);
    EXPECT_TRUE(sink.take().empty());
    t.sync_toolkit_modifiers(false, false, false, false, c.right_alt, sink);
    EXPECT_EQ(sink.take().size(), c.sent.size());
  }
}

TEST(WindowInput, APenThatLeavesEndsItsContactOnce) {
  InputTranslator t = pc_translator();
  RecordingSink sink;
  PenSample touch{0.5, 0.5, 0.7f, 0, 0, 0, true, false, false};
  t.handle_pen(touch, sink);
  PenSample moved = touch;
  moved.x = 0.6;
  t.handle_pen(moved, sink);
  t.handle_pen(moved, sink);  // unchanged: nothing
  t.handle_pen(std::nullopt, sink);
  t.handle_pen(std::nullopt, sink);
  EXPECT_EQ(sink.take(), (Lines{"pen-state in=1 contact=1", "pen-sample", "pen-state in=0 contact=0"}));
}

// A welcome configures the translator afresh: the new host hears of the modifiers held and the
// pen in range again, as if they had just come.
TEST(WindowInput, ConfiguringForgetsTheModifiersAndThePenTheOldHostWasTold) {
  InputTranslator t = pc_translator();
  RecordingSink sink;
  t.sync_toolkit_modifiers(true, false, false, false, false, sink);
  PenSample hover{0.5, 0.5, 0, 0, 0, 0, false, false, false};
  t.handle_pen(hover, sink);
  EXPECT_EQ(sink.take(), (Lines{"key 226 down 4", "pen-state in=1 contact=0"}));
  HostCaps caps;
  caps.platform = HostPlatform::Windows;
  caps.inject = true;
  t.configure(caps);
  t.sync_toolkit_modifiers(true, false, false, false, false, sink);
  PenSample moved = hover;
  moved.x = 0.6;
  t.handle_pen(moved, sink);
  EXPECT_EQ(sink.take(), (Lines{"key 226 down 4", "pen-state in=1 contact=0"}));
}

TEST(WindowInput, CtrlAltDelIsSixKeysAndLeavesTheStateAlone) {
  InputTranslator t = pc_translator();
  RecordingSink sink;
  InputTranslator::send_ctrl_alt_del(sink);
  EXPECT_EQ(sink.take(), (Lines{"key 224 down 2", "key 226 down 6", "key 76 down 6", "key 76 up 6",
                                "key 226 up 2", "key 224 up 0"}));
  EXPECT_EQ(t.host_mods(), 0);
}

TEST(WindowInput, WheelBringsTheModifiersUpToDateFirst) {
  InputTranslator t = pc_translator();
  RecordingSink sink;
  t.handle_key(225, true, sink);
  sink.take();
  t.send_pointer(t.scroll(0, 1), true, sink);
  EXPECT_EQ(sink.take(), (Lines{"pointer"}));
  t.set_suspended(true, sink);
  sink.take();
  t.send_pointer(t.scroll(0, 1), true, sink);
  EXPECT_TRUE(sink.take().empty());
}

}  // namespace
}  // namespace varopane::client::book::input
