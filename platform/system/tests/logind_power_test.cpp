// Keep-awake through a real logind (the test runs inside its own systemd, with a system bus and
// systemd-logind): a running host blocks idle sleep only, so a person may still put the PC to
// sleep, and holds sleep back with a delay lock while it is told; both go with the host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/system/power.h"
#include "testkit/systemd.h"
#include "testkit/testkit.h"

namespace varoplatform {
namespace {

using testing::HasSubstr;
using testing::Not;

// logind's inhibitors now, one line each: who, uid, user, pid, command, what, why, mode.
std::string inhibitors() {
  return varo::testkit::run_command("systemd-inhibit --list --no-legend --no-pager").output;
}

TEST(LogindPower, AHostBlocksIdleSleepOnlyAndDelaysASleep) {
  VARO_TEST_INSIDE_SYSTEMD({.logind = true});
  {
    auto api = logind_power("");
    ASSERT_TRUE(api) << api.error().text();
    ASSERT_TRUE((*api)->watch_suspend([](uint32_t) {}).ok());
    const std::string held = inhibitors();
    EXPECT_THAT(held, testing::ContainsRegex("Varo Pane .* idle +a Varo Pane host is running +block"));
    EXPECT_THAT(held, testing::ContainsRegex("Varo Pane .* sleep +a Varo Pane host is running +delay"));
    // Nothing of the host's refuses a sleep someone asks for.
    EXPECT_THAT(held, Not(testing::ContainsRegex("sleep[^\n]*block")));
  }
  EXPECT_THAT(inhibitors(), Not(HasSubstr("Varo Pane"))) << "the host's locks end with it";
}

}  // namespace
}  // namespace varoplatform
