// A test's own X desktop: an Xvfb with a window manager on it, and this process's DISPLAY on
// that Xvfb from SetUp to TearDown. A fixture of window tests on X derives from it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "testkit/env.h"
#include "testkit/x11_desktop.h"
#include "testkit/xvfb.h"

namespace varopane::client::testing {

class DesktopOnX : public ::testing::Test {
 protected:
  DesktopOnX(int width, int height) : width_(width), height_(height) {}

  void SetUp() override {
    std::string why;
    x_ = varo::testkit::Xvfb::start(width_, height_, &why);
    ASSERT_TRUE(x_) << why;
    wm_ = varo::testkit::WindowManager::start(x_->display(), &why);
    ASSERT_TRUE(wm_) << why;
    display_.emplace("DISPLAY", x_->display());
  }
  void TearDown() override { display_.reset(); }

  std::unique_ptr<varo::testkit::Xvfb> x_;
  std::unique_ptr<varo::testkit::WindowManager> wm_;
  std::optional<varo::testkit::ScopedEnv> display_;  // this process's DISPLAY on the Xvfb

 private:
  int width_, height_;
};

}  // namespace varopane::client::testing
