// Starting the tray: this program with exactly the words the tray reads, and a failed start
// that leaves the host running with a warning.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/log.h"
#include "host/run/run.h"
#include "platform/system/process.h"

namespace varopane::host::main {
namespace {

using testing::ElementsAre;

TEST(TrayStart, StartsThisProgramWithThePipeAndItsOwnId) {
  varoplatform::process::SimLauncher launcher;
  start_tray(launcher, "VaroPaneHost-0123456789abcdef");
  auto starts = launcher.starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].program, launcher.program);
  EXPECT_THAT(starts[0].args, ElementsAre("tray", "--pipe", "VaroPaneHost-0123456789abcdef", "--host-pid",
                                          std::to_string(varoplatform::process::self_id())));
  // Its standard error too is connected to nothing.
  EXPECT_EQ(starts[0].errors, varoplatform::process::ErrorsTo::nowhere);
}

TEST(TrayStart, FailedStartIsAWarning) {
  varo::log::Capture log;
  varoplatform::process::SimLauncher launcher;
  launcher.fail_with = "no such program";
  start_tray(launcher, "VaroPaneHost");
  EXPECT_TRUE(launcher.starts().empty());
  EXPECT_TRUE(log.has("the tray icon could not be started: no such program"));
}

TEST(ProcessLock, SecondHolderIsRefusedUntilTheFirstLetsGo) {
  auto file = std::filesystem::temp_directory_path() / ("varopane-lock-" + std::to_string(::getpid()));
  {
    auto first = varoplatform::process::lock_file(file);
    ASSERT_TRUE(first);
    auto second = varoplatform::process::lock_file(file);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), "Resource temporarily unavailable (os error 11)");
  }
  EXPECT_TRUE(varoplatform::process::lock_file(file));
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace varopane::host::main
