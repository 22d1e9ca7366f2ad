// The window command: reads the window options, sets up logging, opens the state folder and
// this device's identity, builds the link runtime and runs the native window on the calling
// thread, calling the application that `make_app` makes once per frame until the window closes.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/error.h"
#include "client/window/state_store.h"
#include "client/window/common/window_options.h"
#include "platform/gl/window.h"
#include "link/identity/secret.h"

namespace varopane::update::feed {
struct SelfUpdate;
}

namespace varopane::client {

// An ending asked from outside the window (SIGINT, SIGTERM): the window ends as its quit does,
// the host told goodbye. Asked from any thread; the window's next frame acts on it.
class StopRequest {
 public:
  void ask(int signal);
  // The signal that asked, once one did.
  std::optional<int> asked() const;
  // Wakes the window for its next frame; asked before, it wakes the window at once.
  void set_repainter(std::shared_ptr<varoplatform::Repainter> repainter);

 private:
  mutable std::mutex mu_;
  std::optional<int> signal_;
  std::shared_ptr<varoplatform::Repainter> repainter_;
};

// What the application object is made of; moved into it by the application factory.
struct AppParts {
  varo::Executor runtime;  // the "varopane-link" runtime, which outlives the application
  WindowOptions options;
  varolink::crypto::Secret<32> identity;
  std::unique_ptr<StateStore> store;
  std::shared_ptr<varopane::update::feed::SelfUpdate> update_feed;  // the window's self-updater; none in tests
  std::shared_ptr<StopRequest> stop;  // SIGINT and SIGTERM; none in tests that do not send them
};

using MakeApp =
    std::function<std::unique_ptr<varoplatform::WindowApplication>(varoplatform::Frame& creation, AppParts parts)>;

// The runner of the native window; the real one by default, a recording one in tests.
using WindowRunner =
    std::function<varo::Status(const varoplatform::WindowSettings&, const varoplatform::ApplicationFactory&)>;

// The log filter when VARO_LOG says nothing usable.
inline constexpr const char* kWindowLogDefaults =
    "varopane::client=info,varolink=warn,varoplatform=info,varo=info";

// The arguments the window starts again with after an update: "--state" and its value when the
// arguments give one, else none.
std::vector<std::string> restart_arguments(std::span<const std::string> args);

// `args` are the arguments after the program's path and after the word `connect` if present.
// Returns when the window has closed, or with the first error: an option's, the state folder's,
// the identity's, or "the window could not open: {why}".
[[nodiscard]] varo::Status run_window(std::span<const std::string> args, const MakeApp& make_app,
                                      const WindowRunner& runner = varoplatform::run_native_window);

// The native window's settings for the arguments: "Varo Pane", 1280x720 at least 480x320, or
// `--window`'s place and size.
[[nodiscard]] varo::Result<varoplatform::WindowSettings> window_settings(std::span<const std::string> args);

}  // namespace varopane::client
