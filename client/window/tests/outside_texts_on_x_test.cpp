// Texts from outside in the real window under Xvfb: a pairing link or a hosts.json whose service
// address is as long as a hostile sender likes. The window shows what went wrong cut to a line,
// never aborts in the toolkit (one text of 16,384 characters overflows a draw list's 16-bit
// indices), and ends normally; a file over a state file's limits is kept aside and said so.
#include <gtest/gtest.h>

#include <fstream>

#include "base/json.h"
#include "base/log.h"
#include "client/window/app.h"
#include "client/window/window_command.h"
#include "link/identity/identity.h"
#include "link/identity/random.h"
#include "link/identity/secret.h"
#include "link/roles/pairing.h"
#include "testkit/env.h"
#include "testkit/testkit.h"

#include "desktop_on_x.h"

namespace varopane::client {
namespace {

using varo::testkit::TempDir;

// The first drawn text that begins with `start`, or none.
const DrawnItem* text_starting(const PageRecord& record, std::string_view start) {
  for (const DrawnItem& item : record.items())
    if (item.kind == DrawnItem::Kind::Text && item.label.starts_with(start)) return &item;
  return nullptr;
}

// The App in the real window until its page shows a text that begins with `wanted`: that frame's
// record is kept, and the window closes. A window that never shows it closes after many frames,
// and the test fails on the record.
class UntilShown final : public varoplatform::WindowApplication {
 public:
  UntilShown(std::unique_ptr<App> app, std::string wanted, PageRecord& record)
      : app_(std::move(app)), wanted_(std::move(wanted)), record_(record) {}
  void update(varoplatform::Frame& frame) override {
    app_->update(frame);
    if (!done_ && (text_starting(app_->drawn(), wanted_) || frame.number() > 20000)) {
      record_ = app_->drawn();
      done_ = true;
      frame.command(varoplatform::window_command::Close{});
    }
    frame.repaint_after(std::chrono::milliseconds(5));
  }

 private:
  std::unique_ptr<App> app_;
  std::string wanted_;
  PageRecord& record_;
  bool done_ = false;
};

class OutsideTextsOnX : public testing::DesktopOnX {
 protected:
  OutsideTextsOnX() : DesktopOnX(1200, 800) {}

  // Runs the window with the arguments on the state folder until it shows a text that begins
  // with `wanted`; the record of that frame.
  PageRecord run_until(const std::filesystem::path& state, std::vector<std::string> args, const std::string& wanted) {
    args.insert(args.end(), {"--state", state.string()});
    PageRecord record;
    auto status = run_window(args, [&](varoplatform::Frame& creation, AppParts parts) {
      return std::make_unique<UntilShown>(std::make_unique<App>(creation, std::move(parts)), wanted, record);
    });
    EXPECT_TRUE(status.ok()) << status.error().text();  // the window ended as windows end
    return record;
  }

  TempDir dir_;
};

// Every text drawn is a line or two, and every log line too.
void expect_bounded(const PageRecord& record, const varo::log::Capture& logs, const std::string& what) {
  for (const DrawnItem& item : record.items()) EXPECT_LE(item.label.size(), 400u) << what << ": " << item.label.substr(0, 80);
  for (const auto& e : logs.events()) EXPECT_LE(e.message.size(), 400u) << what << ": " << e.message.substr(0, 80);
}

TEST_F(OutsideTextsOnX, APairingLinkWithAServiceHostOfAnyLengthShowsTheErrorCut) {
  auto host = varolink::Identity::generate();
  varolink::crypto::Secret<16> secret(varolink::crypto::random_bytes<16>());
  for (std::size_t length : {std::size_t(20000), std::size_t(65536), std::size_t(1) << 20}) {
    const std::string what = std::to_string(length) + " characters";
    // A name that no resolver takes (the longest is 253 characters): refused here, not asked of a DNS server.
    const std::string service = "https://" + std::string(length, 'h');
    const auto state = dir_ / ("link-" + std::to_string(length));
    std::filesystem::create_directories(state);
    varo::log::Capture logs;
    PageRecord record = run_until(state, {"--link", varolink::pairing::link_text(host.device_id(), secret, service, "vm")},
                                  "Could not connect: ");
    const DrawnItem* error = text_starting(record, "Could not connect: the service is unreachable: hhhh");
    ASSERT_TRUE(error) << what;
    EXPECT_EQ(error->label, "Could not connect: the service is unreachable: " + std::string(60, 'h') +
                                "\u2026:443: Name or service not known")
        << what;
    expect_bounded(record, logs, what);
  }
}

std::string hosts_with_service(const std::string& service) {
  return "[{\"host_id\": \"" + std::string(64, 'a') + "\", \"name\": \"vm\", \"service_url\": \"" + service + "\"}]";
}

TEST_F(OutsideTextsOnX, AHostListWithALongServiceAddressShowsItCutOrIsKeptAside) {
  // Within a state file's limits the address is read, and the connect error shows it cut.
  {
    const auto state = dir_ / "hosts-20000";
    std::filesystem::create_directories(state);
    const std::string service = "http://" + std::string(20000, 'h') + ":42493";
    std::ofstream(state / "hosts.json") << hosts_with_service(service);
    varo::log::Capture logs;
    PageRecord record = run_until(state, {"--connect"}, "Could not connect: ");
    const DrawnItem* error = text_starting(record, "Could not connect: ");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->label, "Could not connect: invalid: the service URL must be https:// (http:// only to this computer): http://" +
                                std::string(53, 'h') + "\u2026");
    expect_bounded(record, logs, "20,000 characters");
    EXPECT_EQ(varo::testkit::read_file(state / "hosts.json"), hosts_with_service(service));  // nothing lost
  }
  // Over a state file's limit for one text: the list is refused as one that does not read, and kept.
  for (std::size_t length : {std::size_t(65536), std::size_t(1) << 20}) {
    const std::string what = std::to_string(length) + " characters";
    const auto state = dir_ / ("hosts-" + std::to_string(length));
    std::filesystem::create_directories(state);
    const std::string text = hosts_with_service("http://" + std::string(length, 'h') + ":42493");
    std::ofstream(state / "hosts.json") << text;
    varo::log::Capture logs;
    PageRecord record = run_until(state, {"--connect"}, "The list of paired hosts could not be read.");
    EXPECT_TRUE(record.has("The list of paired hosts could not be read. It is kept as hosts.json.unreadable. "
                           "Pair the hosts again."))
        << what;
    EXPECT_TRUE(logs.contains("hosts.json cannot be read: a text of " + std::to_string(length + 13) +
                         " bytes in `service_url`, longer than the 32768 a text may have here"))
        << what;
    expect_bounded(record, logs, what);
    EXPECT_FALSE(std::filesystem::exists(state / "hosts.json")) << what;
    EXPECT_EQ(varo::testkit::read_file(state / "hosts.json.unreadable"), text) << what;
  }
  // A list over a state file's size is not even read whole: kept aside the same way.
  const auto state = dir_ / "hosts-huge";
  std::filesystem::create_directories(state);
  std::ofstream(state / "hosts.json") << std::string(varo::json::kStateFileBytes + 1, ' ');
  varo::log::Capture logs;
  PageRecord record = run_until(state, {"--connect"}, "The list of paired hosts could not be read.");
  EXPECT_TRUE(record.has("The list of paired hosts could not be read. It is kept as hosts.json.unreadable. "
                         "Pair the hosts again."));
  EXPECT_TRUE(logs.contains("is larger than 4194304 bytes, the most a state file may hold"));
  EXPECT_EQ(std::filesystem::file_size(state / "hosts.json.unreadable"), varo::json::kStateFileBytes + 1);
}

}  // namespace
}  // namespace varopane::client
