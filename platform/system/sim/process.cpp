// The simulated launcher: it records the starts it is asked for.
#include "platform/system/process.h"

namespace varoplatform::process {

varo::Result<std::filesystem::path> SimLauncher::program_path() { return program; }

varo::Status SimLauncher::spawn_detached(const std::filesystem::path& path, const std::vector<std::string>& args,
                                         ErrorsTo errors) {
  if (!fail_with.empty()) return varo::fail(fail_with);
  std::lock_guard lock(mu_);
  starts_.push_back({path, args, errors});
  return varo::ok();
}

std::vector<SimLauncher::Start> SimLauncher::starts() const {
  std::lock_guard lock(mu_);
  return starts_;
}

}  // namespace varoplatform::process
