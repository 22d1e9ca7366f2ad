// The XTest sink on a private Xvfb, read back by a focused full-screen window of the test.
#include <gtest/gtest.h>

#include "platform/x11/input.h"
#include "testkit/x11_recorder.h"
#include "testkit/xvfb.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace varoplatform {
namespace {

using namespace std::chrono_literals;
using Kind = varo::testkit::XInputEvent::Kind;
using varo::testkit::X11Recorder;
using varo::testkit::XInputEvent;

// Checks the X input sink from both ends: records go in through the sink, and a recorder on the
// same private display reports the events that came out. The fixture starts the server first, then
// opens the recorder and the sink on its display, and a failed step ends the setup with its
// reason. Tests send a batch, take the events within a time limit and compare kinds, keysyms,
// button numbers or positions. The scan code table is tested without a display.
struct XSinkTest : ::testing::Test {
  void SetUp() override {
    std::string why;
    x = varo::testkit::Xvfb::start(1920, 1080, &why);
    ASSERT_TRUE(x) << why;
    recorder = X11Recorder::open(x->display(), &why);
    ASSERT_TRUE(recorder) << why;
    auto opened = open_x11_input(x->display());
    ASSERT_TRUE(opened) << opened.error().text();
    sink = std::move(*opened);
  }
  void send(const std::vector<InputRecord>& records) {
    // Expects the whole batch to be taken, so a test of a batch that stops early has to call the
    // sink itself.
    SendOutcome out = sink->send(records);
    EXPECT_EQ(out.taken, records.size());
    EXPECT_EQ(out.error, 0);
  }
  // Members are destroyed in reverse order, so the sink and the recorder go before the server
  // object whose display they use. Keep x first.
  std::unique_ptr<varo::testkit::Xvfb> x;
  std::unique_ptr<X11Recorder> recorder;
  std::unique_ptr<InputSink> sink;
};

InputRecord key(uint16_t scan, uint32_t flags) { return InputRecord::key(scan, flags | keyflag::kScanCode); }

// Plain keys keep their number: scan code 0x1E is 30, and 30 + 8 gives 38. The extended flag picks
// another key for the same scan code, so 0x1D is 37 without it and 105 with it. The last three
// cases have no key and must give 0.
TEST(XKeycodes, ScanCodesGiveEvdevCodesPlusEight) {
  struct Case {
    uint16_t scan;
    bool ext;
    uint32_t keycode;
  } cases[] = {
      {0x1E, false, 38},   // A
      {0x1D, false, 37},   // left Ctrl
      {0x1D, true, 105},   // right Ctrl
      {0x1C, true, 104},   // keypad Enter
      {0x53, true, 119},   // Delete
      {0x5B, true, 133},   // left Windows
      {0x45, false, 77},   // Num Lock
      {0x58, false, 96},   // F12
      {0x64, false, 191},  // F13
      {0x6E, false, 201},  // F23
      {0x76, false, 202},  // F24
      {0x00, false, 0},    {0x59, false, 0}, {0x10, true, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(x_keycode_of_scan(c.scan, c.ext), c.keycode) << std::hex << c.scan << " " << c.ext;
}

TEST_F(XSinkTest, CtrlAArrivesAsControlAndA) {
  // Ctrl is released before A, so the events must keep the order of the records and not be paired
  // up by key. The letter is expected as the lower-case keysym, because Ctrl does not shift it.
  send({key(0x1D, 0), key(0x1E, 0), key(0x1D, keyflag::kKeyUp), key(0x1E, keyflag::kKeyUp)});
  auto got = recorder->take(4, 3s);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].kind, Kind::key_down);
  EXPECT_EQ(got[0].keysym, uint64_t(XK_Control_L));
  EXPECT_EQ(got[1].kind, Kind::key_down);
  EXPECT_EQ(got[1].keysym, uint64_t(XK_a));
  EXPECT_EQ(got[2].kind, Kind::key_up);
  EXPECT_EQ(got[2].keysym, uint64_t(XK_Control_L));
  EXPECT_EQ(got[3].kind, Kind::key_up);
}

// The records a host types a text with: Unicode units, surrogates apart, tab and line feed by
// scan code.
std::vector<InputRecord> text_records(const std::u16string& text) {
  std::vector<InputRecord> r;
  // Goes by UTF-16 unit, so U+1F600 becomes the halves D83D and DE00, each with a press and a
  // release of its own. Joining them again is the sink's work.
  for (char16_t u : text) {
    if (u == u'\t' || u == u'\n') {
      uint16_t scan = u == u'\t' ? 0x0F : 0x1C;
      r.push_back(key(scan, 0));
      r.push_back(key(scan, keyflag::kKeyUp));
    } else {
      r.push_back(InputRecord::key(uint16_t(u), keyflag::kUnicode));
      r.push_back(InputRecord::key(uint16_t(u), keyflag::kUnicode | keyflag::kKeyUp));
    }
  }
  return r;
}

TEST_F(XSinkTest, TextReadsBackUnchangedAndTheKeymapIsRestored) {
  // The test reads the keyboard map over its own connection, so it sees what the server holds and
  // still can after the sink is gone.
  Display* d = XOpenDisplay(x->display().c_str());
  ASSERT_TRUE(d);
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(d, &min, &max);
  auto mapping = [&] {
    KeySym* m = XGetKeyboardMapping(d, KeyCode(min), max - min + 1, &per);
    // The server's reply holds per keysyms for each keycode, so the length is known only after the
    // call has filled in per. The copy is made before XFree releases the reply.
    std::vector<KeySym> v(m, m + (max - min + 1) * per);
    XFree(m);
    return v;
  };
  const auto before = mapping();

  // Keys first: the listener has read the keyboard map before the text rebinds keycodes.
  send({key(0x1E, 0), key(0x1E, keyflag::kKeyUp)});
  ASSERT_EQ(recorder->take(2, 3s).size(), 2u);
  send(text_records(u"h\u00e9llo\tw\u00f6rld\U0001F600\n"));
  // The text has 13 characters, and each gives a press and a release. The emoji is two UTF-16
  // units but counts once here, as the sink has to type it as one key.
  const auto got = recorder->take(2 * 13, 5s);
  EXPECT_EQ(X11Recorder::text_of(got), "h\xc3\xa9llo\tw\xc3\xb6rld\xf0\x9f\x98\x80\n");

  // The sink must be gone before the map is read again, as the keycodes are given back when it
  // ends.
  sink.reset();  // gives back the keycodes it bound
  EXPECT_EQ(mapping(), before);
  XCloseDisplay(d);
}

TEST_F(XSinkTest, ButtonsWheelsAndMoves) {
  using namespace mouseflag;
  // Puts the pointer at the top left corner and drains the events, so the lists taken later start
  // empty.
  send({InputRecord::mouse(0, 0, 0, kMove | kAbsolute | kVirtualDesk)});
  recorder->take_all(200ms);
  send({
      InputRecord::mouse(0, 0, 0, kLeftDown), InputRecord::mouse(0, 0, 0, kLeftUp),
      InputRecord::mouse(0, 0, 0, kRightDown | kRightUp), InputRecord::mouse(0, 0, 1, kXDown),
      InputRecord::mouse(0, 0, 1, kXUp), InputRecord::mouse(0, 0, 2, kXDown | kXUp),
      InputRecord::mouse(0, 0, 240, kWheel),
      InputRecord::mouse(0, 0, 60, kHWheel),  // half a click: kept
      InputRecord::mouse(0, 0, -180, kHWheel), // with the half, one click left
      InputRecord::mouse(0, 0, -60, kWheel),   // half a click the other way: kept
  });
  // A wheel click is 120 units and arrives as a press and a release. Vertical 240 gives button 4
  // twice. Horizontal 60 gives nothing yet, and -180 brings the sum to -120, one click of button
  // 6. The final -60 stays below a click and must not show up. The extra buttons 1 and 2 arrive as
  // 8 and 9.
  std::vector<std::pair<Kind, uint32_t>> want = {
      {Kind::button_down, 1}, {Kind::button_up, 1}, {Kind::button_down, 3}, {Kind::button_up, 3},
      {Kind::button_down, 8}, {Kind::button_up, 8}, {Kind::button_down, 9}, {Kind::button_up, 9},
      {Kind::button_down, 4}, {Kind::button_up, 4}, {Kind::button_down, 4}, {Kind::button_up, 4},
      {Kind::button_down, 6}, {Kind::button_up, 6},
  };
  auto got = recorder->take_all(400ms);
  std::vector<std::pair<Kind, uint32_t>> seen;
  for (const XInputEvent& e : got)
    if (e.kind != Kind::motion) seen.push_back({e.kind, e.code});
  EXPECT_EQ(seen, want);

  // Absolute positions undo the 0..65535 normalisation; relative ones move by pixels.
  send({InputRecord::mouse(65535, 32768, 0, kMove | kAbsolute | kVirtualDesk)});
  // 65535 is the last column, 1919, and 32768, just past the middle of the range, is row 540. The
  // relative move after it adds to that: 1919 - 19 is 1900 and 540 + 10 is 550.
  EXPECT_EQ(sink->cursor_position(), (InputPoint{1919, 540}));
  send({InputRecord::mouse(-19, 10, 0, kMove)});
  EXPECT_EQ(sink->cursor_position(), (InputPoint{1900, 550}));
  auto moved = recorder->take_all(200ms);
  // Stops the test here when nothing moved, since back() on an empty list is undefined.
  ASSERT_FALSE(moved.empty());
  EXPECT_EQ(moved.back().kind, Kind::motion);
  EXPECT_EQ(moved.back().x, 1900);
}

TEST_F(XSinkTest, AKeyWithoutKeycodeStopsTheBatchThere) {
  // Scan code 0x59 has no keycode, so the third record cannot be sent. The count must say 2, which
  // tells the caller where the batch stopped, and the error must not be zero.
  SendOutcome out = sink->send(std::vector<InputRecord>{key(0x1E, 0), key(0x1E, keyflag::kKeyUp), key(0x59, 0)});
  EXPECT_EQ(out.taken, 2u);
  EXPECT_NE(out.error, 0);
  EXPECT_FALSE(sink->clip());
  EXPECT_EQ(sink->virtual_screen().width, 1920);
}

}  // namespace
}  // namespace varoplatform
