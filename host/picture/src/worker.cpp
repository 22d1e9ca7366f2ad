// Named worker threads started as results.
#include "host/picture/worker.h"

#include <system_error>

namespace varopane::host {

// Runs the body on a named thread, dropping the stop token, and turns a std::system_error from
// starting it into an error result.
varo::Result<varo::NamedThread> start_thread(std::string name, std::function<void()> body) {
  try {
    return varo::NamedThread(std::move(name), [body = std::move(body)](std::stop_token) { body(); });
  } catch (const std::system_error& e) {
    return varo::Error(e.code().message());
  }
}

}  // namespace varopane::host
