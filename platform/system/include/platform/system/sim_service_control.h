// A simulated service manager whose service is a real child process: the program file as it is
// when the service starts, so that a program swapped in runs at the next start.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/system/service_control.h"

namespace varoplatform {

class SimServiceControl : public ServiceControl {
 public:
  SimServiceControl(std::filesystem::path program, std::vector<std::string> args, bool installed = true);
  ~SimServiceControl() override;  // stops the service's process
  SimServiceControl(const SimServiceControl&) = delete;
  SimServiceControl& operator=(const SimServiceControl&) = delete;

  bool is_installed() override { return installed_; }
  varo::Result<bool> wait_stopped(std::chrono::milliseconds limit) override;
  varo::Result<bool> start_and_wait_running(std::chrono::milliseconds stay) override;
  varo::Status stop() override;
  varo::Status start() override;

  // Whether the service's process runs now, and how many times it was started.
  bool running();
  int starts();

 private:
  bool running_locked();
  std::mutex lock_;
  std::filesystem::path program_;
  std::vector<std::string> args_;
  bool installed_;
  pid_t pid_ = -1;
  int starts_ = 0;
};

}  // namespace varoplatform
