// The pages in the real window under Xvfb: one screenshot per page state, each checked through
// what the page recorded as drawn and by probing the screenshot's pixels where it drew. The
// pictures stay in $VARO_SCREENSHOTS when that names a folder.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "client/window/app.h"
#include "client/window/window_command.h"
#include "testkit/env.h"
#include "testkit/testkit.h"
#include "link/identity/identity.h"
#include "link/roles/pairing.h"
#include "link/identity/random.h"
#include "link/identity/secret.h"
#include "desktop_on_x.h"
#include "screenshot.h"

namespace varopane::client {
namespace {

using varo::testkit::TempDir;

// Adds a pixel probe to the decoded screenshot, so a test can take a rectangle from the page's
// record and ask whether a colour really reached the screen there.
struct Shot : varopane::client::testing::Screenshot {
  // Whether a pixel within the rectangle (points = pixels here) is close to the colour.
  bool has_colour(const DrawnItem& item, uint32_t rgb, int tolerance = 12) const {
    // The start is clamped to 0 and the end to the image, so an item partly outside reads no byte
    // beyond the buffer. Fractions are cut and the end is exclusive: y 10.5 with height 20 scans
    // rows 10 to 29.
    for (unsigned y = unsigned(std::max(0.f, item.y)); y < std::min<unsigned>(height, unsigned(item.y + item.height)); ++y)
      for (unsigned x = unsigned(std::max(0.f, item.x)); x < std::min<unsigned>(width, unsigned(item.x + item.width)); ++x) {
        // Rows lie one after another with four bytes per pixel: in a picture 1600 wide, pixel x 3,
        // y 2 starts at byte (2 * 1600 + 3) * 4 = 12812.
        const uint8_t* p = &rgba[(size_t(y) * width + x) * 4];
        // Each channel must be within the tolerance by itself; alpha is ignored. For 0xE6AA5A
        // (230, 170, 90) and tolerance 40, green must lie in 130 to 210, so pure white does not
        // match. The casts to int keep the differences signed, since `rgb` is unsigned.
        if (std::abs(int(p[0]) - int(rgb >> 16 & 0xFF)) <= tolerance && std::abs(int(p[1]) - int(rgb >> 8 & 0xFF)) <= tolerance &&
            std::abs(int(p[2]) - int(rgb & 0xFF)) <= tolerance)
          return true;
      }
    // Also the answer when the rectangle covers no pixel of the image.
    return false;
  }
};

// A hosting controller that stays in one state.
class FixedHosting final : public varoplatform::HostingControl {
 public:
  explicit FixedHosting(varoplatform::HostingState s) : state_(std::move(s)) {}
  varoplatform::HostingState state() const override { return state_; }
  // Requests are dropped, so nothing the page asks for can change the state under test.
  void act(varoplatform::HostingRequest) override {}
  // The callback need not be kept: the state never changes, so there is nothing to announce.
  void set_notify(std::function<void()>) override {}
  void look(bool) override {}

 private:
  varoplatform::HostingState state_;
};

// The App in the real window: on frame 8 its page record is kept and a screenshot asked for;
// two frames later the window closes.
class ShotApp final : public varoplatform::WindowApplication {
 public:
  ShotApp(std::unique_ptr<App> app, std::filesystem::path shot, PageRecord& record)
      : app_(std::move(app)), shot_(std::move(shot)), record_(record) {}
  void update(varoplatform::Frame& frame) override {
    // The app draws first, so the record copied below belongs to this frame and not to the one
    // before.
    app_->update(frame);
    if (frame.number() == 8) {
      record_ = app_->drawn();
      frame.command(varoplatform::window_command::Screenshot{shot_});
    }
    // Asked again on each later frame until the window ends.
    if (frame.number() >= 10) frame.command(varoplatform::window_command::Close{});
    // Asks for the next frame without waiting for input; the frame count has to reach 10 even when
    // the page itself stands still.
    frame.repaint_after(std::chrono::milliseconds(20));
  }

 private:
  std::unique_ptr<App> app_;
  std::filesystem::path shot_;
  // Refers to the caller's variable, which must outlive the window.
  PageRecord& record_;
};

class PagesOnX : public testing::DesktopOnX {
 protected:
  PagesOnX() : DesktopOnX(1600, 1000) {}

  void SetUp() override {
    DesktopOnX::SetUp();
    // A fatal failure inside the base's SetUp only returns from that function, so it has to be
    // looked for here before going on.
    if (HasFatalFailure()) return;
    if (const char* keep = std::getenv("VARO_SCREENSHOTS")) out_ = keep;
    else out_ = dir_.path();
    std::filesystem::create_directories(out_);
  }

  // Runs the window with the arguments and a state folder holding the host list; the record of
  // the shot's frame and the screenshot.
  std::pair<PageRecord, Shot> shoot(const std::string& name, std::vector<std::string> args, const std::string& hosts,
                                    std::shared_ptr<varoplatform::HostingControl> hosting = nullptr) {
    // Each name gets its own state folder and picture; using a name twice in one test would mix
    // their files.
    const auto state = dir_ / ("state-" + name);
    std::filesystem::create_directories(state);
    // Empty text writes no file at all. The temporary stream closes at the end of the statement,
    // so the list is complete on disk before the window starts.
    if (!hosts.empty()) std::ofstream(state / "hosts.json") << hosts;
    args.insert(args.end(), {"--state", state.string()});
    PageRecord record;
    const auto path = out_ / (name + ".png");
    auto status = run_window(args, [&](varoplatform::Frame& creation, AppParts parts) {
      AppWorld world = real_world();
      // Replaces the real world's controller even when none was passed: the default is a null
      // pointer.
      world.hosting = hosting;
      return std::make_unique<ShotApp>(std::make_unique<App>(creation, std::move(parts), std::move(world)), path,
                                       record);
    });
    EXPECT_TRUE(status.ok()) << status.error().text();
    // Read only after the window has ended, because the picture is made while it runs.
    auto png = varopane::client::testing::read_screenshot<Shot>(path);
    EXPECT_TRUE(png) << "no screenshot " << path;
    // A missing picture has already failed the test above; the default Shot lets the caller go on
    // to its other checks.
    return {record, png.value_or(Shot{})};
  }

  TempDir dir_;
  std::filesystem::path out_;
};

// The three naming cases: a nickname of one space counts as none and leaves "Desk", a real
// nickname replaces "mini", and a host without a platform gets no mark after its name.
const char* kHosts = R"([
  {"host_id": "aa00000000000000000000000000000000000000000000000000000000000000", "name": "Desk",
   "nickname": " ", "platform": "windows", "service_url": "http://127.0.0.1:9"},
  {"host_id": "bb00000000000000000000000000000000000000000000000000000000000000", "name": "mini",
   "nickname": "Studio", "platform": "macos", "service_url": "http://127.0.0.1:9"},
  {"host_id": "cc00000000000000000000000000000000000000000000000000000000000000", "name": "Lab",
   "service_url": "http://127.0.0.1:9"}
])";

TEST_F(PagesOnX, HostListPairingNoticesAndTheConnectingPage) {
  {
    auto [record, shot] = shoot("host-list", {"--host", "Nobody"}, kHosts);
    EXPECT_EQ(record.labels(DrawnItem::Kind::Button),
              (std::vector<std::string>{"Connect to Desk (PC)", "Forget", "Connect to Studio (Mac)", "Forget",
                                        "Connect to Lab", "Forget", "Pair"}));
    const DrawnItem* notice = record.find("No paired host, or more than one, is called Nobody.");
    ASSERT_TRUE(notice);
    EXPECT_TRUE(shot.has_colour(*notice, 0xE6AA5A, 40));  // the notice's glyphs are in the warning colour
    // The counter-check: the title lacks the warning colour, so the match above comes from the
    // notice and not from something common to the whole page.
    EXPECT_FALSE(shot.has_colour(*record.find("Varo Pane"), 0xE6AA5A, 40));
  }
  // The two full codes differ only in their last digit: 2 fails the check and 5 passes it, which
  // leads to a different notice.
  for (auto [name, text, notice] : {std::tuple{"pair-blank", "  ", "Paste the pairing link the host shows."},
                                    {"pair-check-digit", "1234 5678 9012", "One of the code's digits is wrong. Check it against the host."},
                                    {"pair-short", "12-34", "A pairing code has twelve digits."},
                                    {"pair-no-link", "hello", "That is not a Varo Pane pairing link."},
                                    {"pair-code", "1234 5678 9015",
                                     "Pairing by code is not built yet: the service has to know codes first. Paste the "
                                     "pairing link the host shows instead."}}) {
    auto [record, shot] = shoot(name, {"--link", text}, "");
    const DrawnItem* item = record.find(notice);
    ASSERT_TRUE(item) << name;
    EXPECT_TRUE(shot.has_colour(*item, 0xE6AA5A, 40)) << name;
  }
  // A service that takes the connection and never answers: the page waits with its code.
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and the system picks a free one; getsockname below reads back which.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Listening is enough: the system completes connections into the backlog without an accept, so
  // the client connects and then hears nothing.
  ASSERT_EQ(::listen(silent, 4), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string service = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  auto host = varolink::Identity::generate();
  varolink::crypto::Secret<16> secret(varolink::crypto::random_bytes<16>());
  // The listening socket stays open until the window has ended; closed earlier, the connection
  // would fail and the waiting page would give way to an error.
  auto [record, shot] =
      shoot("connecting-code", {"--link", varolink::pairing::link_text(host.device_id(), secret, service, "Desk")}, "");
  ::close(silent);
  ASSERT_TRUE(record.has("Waiting for the host to approve this computer"));
  const auto& items = record.items();
  // The test cannot know the code beforehand, so it is found by its form: six characters, all
  // digits. "Forget" also has six but fails the second condition.
  auto code = std::find_if(items.begin(), items.end(), [](const DrawnItem& i) {
    return i.label.size() == 6 && std::all_of(i.label.begin(), i.label.end(), ::isdigit);
  });
  ASSERT_NE(code, items.end());
  EXPECT_GE(code->height, 40);              // the code in its large font
  EXPECT_TRUE(shot.has_colour(*code, 0xFFFFFF, 30));
  EXPECT_FALSE(record.has("Cancel"));
}

// A running host with two paired devices, one with the optional text and one without, and every
// permission given; tests take it and change single fields.
varoplatform::HostingState running_two() {
  varoplatform::HostingState s;
  s.host = varoplatform::HostOnThisPc::Running;
  varoplatform::RunningHost h;
  h.host_name = "Desk";
  h.paired = {{std::string(64, 'a'), "Laptop", "17 Dec 2026 10:00"}, {std::string(64, 'b'), "Tablet", std::nullopt}};
  h.service_connected = true;
  h.can_cover = true;
  h.may_manage = true;
  s.running = h;
  return s;
}

TEST_F(PagesOnX, ThisPcPageStates) {
  {
    // Left at its defaults: a state nobody has filled in yet shows as still looking.
    varoplatform::HostingState looking;
    auto [record, shot] = shoot("this-pc-looking", {}, kHosts, std::make_shared<FixedHosting>(looking));
    EXPECT_TRUE(record.has("Looking for the host…"));
  }
  {
    varoplatform::HostingState not_set_up;
    not_set_up.host = varoplatform::HostOnThisPc::NotSetUp;
    not_set_up.offer = varoplatform::InstallOffer::Install;
    auto [record, shot] = shoot("this-pc-not-set-up", {}, kHosts, std::make_shared<FixedHosting>(not_set_up));
    const DrawnItem* heading = record.find("Set up Varo Pane on this PC");
    ASSERT_TRUE(heading);
    // The box's fill shows around its heading.
    DrawnItem around = *heading;
    // Works on a copy, leaving the record as drawn. The rectangle grows by 12 on both sides and
    // moves up by 8, so a heading at x 100 and 200 wide is probed from 88 to 312.
    around.x -= 12, around.width += 24, around.y -= 8;
    EXPECT_TRUE(shot.has_colour(around, 0x262C38, 3));
  }
  {
    auto [record, shot] = shoot("this-pc-running", {}, kHosts, std::make_shared<FixedHosting>(running_two()));
    const DrawnItem* dot = record.find("●");
    ASSERT_TRUE(dot);
    EXPECT_TRUE(shot.has_colour(*dot, 0x6EC878, 20));
    // The 7 are Connect and Forget for each of the three hosts, plus Pair.
    EXPECT_EQ(record.labels(DrawnItem::Kind::Button).size(), 3u + 7);  // pairing, two removes, the host list's
  }
  {
    auto s = running_two();
    // The only difference from the state before, so the sentence about an administrator must come
    // from this flag.
    s.running->may_manage = false;
    auto [record, shot] = shoot("this-pc-no-manage", {}, kHosts, std::make_shared<FixedHosting>(s));
    EXPECT_TRUE(record.has("Removing a device and changing these needs an administrator: the system asks first."));
  }
}

}  // namespace
}  // namespace varopane::client
