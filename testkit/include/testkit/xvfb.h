// A private X server for tests: Xvfb on a display number it picks itself (-displayfd), with
// MIT-SHM, RandR, XDamage and XFixes, stopped when dropped.
#pragma once

#include <memory>
#include <string>

#include "testkit/testkit.h"

namespace varo::testkit {

class Xvfb {
 public:
  // Starts a server with one screen of width x height at 24 bits; nullptr when Xvfb is not
  // installed or did not come up (`why` then says what happened).
  static std::unique_ptr<Xvfb> start(int width, int height, std::string* why = nullptr);
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N", for XOpenDisplay or DISPLAY.
  const std::string& display() const { return display_; }
  std::string log() const;
  // The server's process.
  int pid() const;
  // Ends the server at once (SIGKILL), as a crash would.
  void kill();

 private:
  Xvfb() = default;
  TempDir dir_;
  std::string display_;
  std::unique_ptr<Child> child_;
};

}  // namespace varo::testkit
