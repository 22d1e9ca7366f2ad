// Pads and pens as evdev events: the frames as tables, and, where this machine's kernel has a
// uinput device, the events read back from the devices made; where it has none, nothing is
// claimed to be made.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <libevdev/libevdev.h>
#include <linux/input-event-codes.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "platform/input/evdev_frames.h"
#include "platform/input/pad_bus.h"
#include "platform/input/pen.h"
#include "testkit/testkit.h"

namespace varoplatform {
namespace {

using namespace std::chrono_literals;
namespace pf = penflag;

// (type, code) -> value of one frame, which must end with its synchronisation.
std::map<std::pair<uint16_t, uint16_t>, int32_t> values(const std::vector<EvdevEvent>& events) {
  EXPECT_FALSE(events.empty());
  // back() on an empty vector is undefined, and EXPECT_FALSE above does not stop the function,
  // hence the second test.
  if (!events.empty()) EXPECT_EQ(events.back(), (EvdevEvent{EV_SYN, SYN_REPORT, 0}));
  std::map<std::pair<uint16_t, uint16_t>, int32_t> out;
  // A code sent twice in one frame keeps its last value.
  for (const EvdevEvent& e : events)
    if (e.type != EV_SYN) out[{e.type, e.code}] = e.value;
  return out;
}

PenInput pen(uint32_t pointer_flags, uint32_t pen_flags, uint32_t pressure, int32_t x = 100, int32_t y = 200) {
  PenInput p;
  p.pointer_flags = pointer_flags;
  p.pen_flags = pen_flags;
  p.pressure = pressure;
  p.x = x, p.y = y;
  p.tilt_x = -30, p.tilt_y = 45;
  return p;
}

// Each row gives one frame and the full state expected from it. The leave row passes pressure 625
// in and expects 0 out, with both tools off. The last row lies outside a 1920x1080 desktop: x -5
// is held to 0 and y 5000 to 1079, the last row of pixels.
TEST(EvdevFrames, PenFramesGiveToolTouchButtonAndAxes) {
  struct Case {
    const char* name;
    PenInput frame;
    int tool_pen, rubber, touch, stylus, pressure, x, y;
  } cases[] = {
      {"hover", pen(0x20002, 0, 0), 1, 0, 0, 0, 0, 100, 200},
      {"touch", pen(0x10006, 0, 1024), 1, 0, 1, 0, 1024, 100, 200},
      {"barrel while touching", pen(0x20006, pf::kBarrel, 512), 1, 0, 1, 1, 512, 100, 200},
      {"lift", pen(0x40002, 0, 0), 1, 0, 0, 0, 0, 100, 200},
      {"eraser hovering", pen(0x20002, pf::kInverted, 0), 0, 1, 0, 0, 0, 100, 200},
      {"eraser touching", pen(0x10006, pf::kInverted | pf::kEraser, 625), 0, 1, 1, 0, 625, 100, 200},
      {"leave keeps its last pressure out", pen(0x20000, 0, 625), 0, 0, 0, 0, 0, 100, 200},
      {"outside the desktop", pen(0x20002, 0, 0, -5, 5000), 1, 0, 0, 0, 0, 0, 1079},
  };
  for (const Case& c : cases) {
    auto v = values(pen_events(c.frame, 1920, 1080));
    // operator[] yields 0 for a code the frame did not carry, so an expected 0 accepts both a sent
    // zero and a missing event.
    EXPECT_EQ((v[{EV_KEY, BTN_TOOL_PEN}]), c.tool_pen) << c.name;
    EXPECT_EQ((v[{EV_KEY, BTN_TOOL_RUBBER}]), c.rubber) << c.name;
    EXPECT_EQ((v[{EV_KEY, BTN_TOUCH}]), c.touch) << c.name;
    EXPECT_EQ((v[{EV_KEY, BTN_STYLUS}]), c.stylus) << c.name;
    EXPECT_EQ((v[{EV_ABS, ABS_PRESSURE}]), c.pressure) << c.name;
    EXPECT_EQ((v[{EV_ABS, ABS_X}]), c.x) << c.name;
    EXPECT_EQ((v[{EV_ABS, ABS_Y}]), c.y) << c.name;
    EXPECT_EQ((v[{EV_ABS, ABS_TILT_X}]), -30) << c.name;
    EXPECT_EQ((v[{EV_ABS, ABS_TILT_Y}]), 45) << c.name;
  }
}

TEST(EvdevFrames, PadReportsAsAWiredPadsDriverGivesThem) {
  PadReport r;
  r.buttons = 0x1000 | 0x0100 | 0x0020 | 0x0001 | 0x0008;  // A, LB, Back, Up, Right
  r.lt = 255;
  r.lx = -32768;
  r.ly = 32767;  // up
  r.rx = 1000;
  r.ry = -32768;  // down
  auto v = values(pad_events(r));
  for (auto [code, want] : std::vector<std::pair<uint16_t, int>>{{BTN_A, 1},
                                                                 {BTN_B, 0},
                                                                 {BTN_TL, 1},
                                                                 {BTN_TR, 0},
                                                                 {BTN_SELECT, 1},
                                                                 {BTN_START, 0},
                                                                 {BTN_MODE, 0}})
    EXPECT_EQ((v[{EV_KEY, code}]), want) << code;
  // Right (0x0008) gives +1 on the horizontal hat and Up (0x0001) gives -1 on the vertical one.
  EXPECT_EQ((v[{EV_ABS, ABS_HAT0X}]), 1);
  EXPECT_EQ((v[{EV_ABS, ABS_HAT0Y}]), -1);
  EXPECT_EQ((v[{EV_ABS, ABS_X}]), -32768);
  EXPECT_EQ((v[{EV_ABS, ABS_Y}]), -32768) << "the pad's up is the device's minus";
  EXPECT_EQ((v[{EV_ABS, ABS_RX}]), 1000);
  // The full range has to survive the flip: -32768 becomes 32767, since plain negation would give
  // 32768, one past the 16-bit range. In the same way 32767 became -32768 above.
  EXPECT_EQ((v[{EV_ABS, ABS_RY}]), 32767);
  EXPECT_EQ((v[{EV_ABS, ABS_Z}]), 255);
  EXPECT_EQ((v[{EV_ABS, ABS_RZ}]), 0);
  // Replaces the whole button field, so the earlier buttons are released and both hat axes must
  // change sign.
  r.buttons = 0x0004 | 0x0002;  // Left, Down
  v = values(pad_events(r));
  EXPECT_EQ((v[{EV_ABS, ABS_HAT0X}]), -1);
  EXPECT_EQ((v[{EV_ABS, ABS_HAT0Y}]), 1);
}

// Builds a request buffer from 32-bit words, low byte first: 8 becomes 08 00 00 00. The first word
// of a request is its size in bytes, so five words start with 20.
std::vector<uint8_t> words(std::initializer_list<uint32_t> ws) {
  std::vector<uint8_t> out;
  for (uint32_t w : ws)
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(w >> (8 * i)));
  return out;
}

// Why this machine cannot make uinput devices, or nothing.
struct NoUinput {
  int errnum;
  std::string why;
};
std::optional<NoUinput> no_uinput() {
  // Opening the node makes no device by itself, so this probe leaves nothing behind.
  const int fd = ::open("/dev/uinput", O_RDWR | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return std::nullopt;
  }
  // Saved at once, because later library calls may overwrite errno.
  const int e = errno;
  return NoUinput{e, fmt::format("/dev/uinput: {}", std::strerror(e))};
}

TEST(UinputDevices, WithoutUinputNoPadOrPenIsMade) {
  const auto missing = no_uinput();
  // The two device tests skip on opposite answers of no_uinput(), so a machine runs one or the
  // other.
  if (!missing) GTEST_SKIP() << "this machine has a uinput device; the read-back test covers it";
  uint32_t error = 0;
  auto bus = system_pad_bus();
  const auto paths = bus->interfaces(&error);
  // With EACCES the node is there but closed to this user: the bus is still listed, and it is the
  // opening that fails. With other errors no bus is listed at all.
  if (missing->errnum == EACCES) {
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_FALSE(bus->open(paths[0], &error));
    EXPECT_EQ(error, padbus::kErrorAccessDenied);
  } else {
    EXPECT_EQ(error, 0u);
    EXPECT_TRUE(paths.empty()) << "no bus where /dev/uinput is missing";
    EXPECT_FALSE(bus->open("/dev/uinput", &error));
  }
  auto made = system_pen_devices()->create(1920, 1080);
  // Has to be an ASSERT, as the next line reads the error, which exists only when creation failed.
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().text().find("/dev/uinput"), std::string::npos) << made.error().text();
}

// An event device of this process, found by its phys text, opened to read.
struct EventNode {
  int fd = -1;
  libevdev* dev = nullptr;
  // libevdev_free does not close the descriptor, so it is closed here, after the libevdev object
  // that uses it is gone.
  ~EventNode() {
    if (dev) libevdev_free(dev);
    if (fd >= 0) ::close(fd);
  }
  static std::unique_ptr<EventNode> find(const std::string& phys) {
    for (const auto& entry : std::filesystem::directory_iterator("/dev/input")) {
      // The folder also holds other entries, such as mouse nodes and subfolders, which are not
      // evdev nodes.
      if (!entry.path().filename().string().starts_with("event")) continue;
      auto node = std::make_unique<EventNode>();
      // Non-blocking, so that frame() gets -EAGAIN when nothing is queued and can keep to its
      // deadline.
      node->fd = ::open(entry.path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      // A node that cannot be opened or read is passed over; the unique_ptr frees whatever was
      // acquired.
      if (node->fd < 0 || libevdev_new_from_fd(node->fd, &node->dev) != 0) continue;
      // A device may have no phys text, in which case this is null.
      const char* p = libevdev_get_phys(node->dev);
      if (p && phys == p) return node;
    }
    return nullptr;
  }
  // The values of the next frame, waiting for it at most `limit`.
  std::map<std::pair<uint16_t, uint16_t>, int32_t> frame(std::chrono::milliseconds limit) {
    std::map<std::pair<uint16_t, uint16_t>, int32_t> out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      input_event ev{};
      const int rc = libevdev_next_event(dev, LIBEVDEV_READ_FLAG_NORMAL, &ev);
      if (rc == -EAGAIN) {
        // Sleeps at most 100 ms before the deadline is looked at again, so a call may overrun its
        // limit by about that much.
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      // Errors end the wait, and so does the sync status libevdev gives after dropped events.
      if (rc != LIBEVDEV_READ_STATUS_SUCCESS) break;
      if (ev.type == EV_SYN && ev.code == SYN_REPORT) return out;
      out[{ev.type, ev.code}] = ev.value;
    }
    // A frame cut short is thrown away, so the caller gets an empty map and not half of the
    // values.
    return {};
  }
};

std::unique_ptr<EventNode> wait_for_node(const std::string& phys) {
  std::unique_ptr<EventNode> node;
  // The result of the wait can be ignored: each try assigns node, so after 20 seconds without a
  // match it is null, which callers must check.
  varo::testkit::wait_until([&] { return (node = EventNode::find(phys)) != nullptr; }, 20s);
  return node;
}

TEST(UinputDevices, PadAndPenEventsReadBackThroughLibevdev) {
  if (auto missing = no_uinput())
    GTEST_SKIP() << "no uinput device on this machine (" << missing->why << "): pads and pens cannot be made here";
  uint32_t error = 0;
  auto bus = system_pad_bus();
  auto paths = bus->interfaces(&error);
  // Stops the test here if the list is empty, since paths[0] is used next.
  ASSERT_EQ(paths.size(), 1u);
  auto pad_bus = bus->open(paths[0], &error);
  ASSERT_TRUE(pad_bus) << error;
  ASSERT_EQ(pad_bus->request(padbus::kVersion, words({8, 1})), 0u);
  // A serial far from the host's own search, so a host running here cannot hold it.
  const uint32_t serial = 0xF00D;
  // The last word holds the vendor in its low half and the product in its high half: 0x028E045E is
  // vendor 0x045E and product 0x028E, read back from the device below.
  ASSERT_EQ(pad_bus->request(padbus::kPlugIn, words({16, serial, 0, 0x028E045Eu})), 0u);
  EXPECT_EQ(pad_bus->request(padbus::kPlugIn, words({16, serial, 0, 0x028E045Eu})), padbus::kErrorAlreadyExists);
  EXPECT_EQ(pad_bus->request(padbus::kWaitReady, words({8, serial})), 0u);
  // The process id keeps pads made by another process from matching.
  const std::string pad_phys = fmt::format("varopane/pad-{}-{}", ::getpid(), serial);
  auto pad = wait_for_node(pad_phys);
  ASSERT_TRUE(pad) << "no event device with phys " << pad_phys;
  EXPECT_EQ(libevdev_get_id_vendor(pad->dev), 0x045E);
  EXPECT_EQ(libevdev_get_id_product(pad->dev), 0x028E);
  // A, Up, lt 200, left stick fully up.
  ASSERT_EQ(pad_bus->request(padbus::kReport, words({20, serial, 0x1000u | 0x0001u | 200u << 16, 0x7FFFu << 16, 0})),
            0u);
  // The node was opened before the report was sent; evdev queues events only for readers that
  // already have it open.
  auto v = pad->frame(10s);
  EXPECT_EQ((v[{EV_KEY, BTN_A}]), 1);
  EXPECT_EQ((v[{EV_ABS, ABS_HAT0Y}]), -1);
  EXPECT_EQ((v[{EV_ABS, ABS_Z}]), 200);
  EXPECT_EQ((v[{EV_ABS, ABS_Y}]), -32768);
  EXPECT_EQ(pad_bus->request(padbus::kUnplug, words({8, serial})), 0u);
  // Removal is waited for by searching anew, as the node may take a moment to vanish after the
  // unplug is answered.
  EXPECT_TRUE(varo::testkit::wait_until([&] { return EventNode::find(pad_phys) == nullptr; }, 20s))
      << "an unplugged pad's device goes";
  // The serial is no longer known, so a late report is refused.
  EXPECT_EQ(pad_bus->request(padbus::kReport, words({20, serial, 0, 0, 0})), padbus::kErrorDevNotExist);

  auto made = system_pen_devices()->create(1920, 1080);
  ASSERT_TRUE(made) << made.error().text();
  std::unique_ptr<EventNode> pen_node;
  // The pen's number is not returned by create, so numbers 1 to 63 are tried in each round. A
  // timeout leaves pen_node null for the assertion that follows.
  varo::testkit::wait_until(
      [&] {
        for (uint32_t n = 1; n < 64 && !pen_node; ++n)
          pen_node = EventNode::find(fmt::format("varopane/pen-{}-{}", ::getpid(), n));
        return pen_node != nullptr;
      },
      20s);
  ASSERT_TRUE(pen_node);
  EXPECT_TRUE(libevdev_has_property(pen_node->dev, INPUT_PROP_DIRECT));
  // Axis maxima are inclusive, so a width of 1920 ends at 1919.
  EXPECT_EQ(libevdev_get_abs_maximum(pen_node->dev, ABS_X), 1919);
  EXPECT_EQ(libevdev_get_abs_maximum(pen_node->dev, ABS_PRESSURE), 1024);
  ASSERT_TRUE((*made)->inject(pen(0x10006, pf::kBarrel, 700, 640, 360)));
  // The kernel passes on only values that changed, and a missing one would read as 0 here. The
  // values checked below are all nonzero, so each must really have arrived.
  auto p = pen_node->frame(10s);
  EXPECT_EQ((p[{EV_KEY, BTN_TOOL_PEN}]), 1);
  EXPECT_EQ((p[{EV_KEY, BTN_TOUCH}]), 1);
  EXPECT_EQ((p[{EV_KEY, BTN_STYLUS}]), 1);
  EXPECT_EQ((p[{EV_ABS, ABS_PRESSURE}]), 700);
  EXPECT_EQ((p[{EV_ABS, ABS_X}]), 640);
  EXPECT_EQ((p[{EV_ABS, ABS_Y}]), 360);
  EXPECT_EQ((p[{EV_ABS, ABS_TILT_X}]), -30);
}

}  // namespace
}  // namespace varoplatform
