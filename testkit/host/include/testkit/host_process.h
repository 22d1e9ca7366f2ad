// The varopane program run as a host on loopback, for tests that drive it as people run it (the
// host's own and the tray's), and client devices with identities of their own that connect to it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/log.h"
#include "host/setup/paired.h"
#include "platform/core/paths.h"
#include "testkit/testkit.h"
#include "client/session/client_session.h"
#include "link/roles/client.h"
#include "link/identity/identity.h"

namespace varo::testkit {

using namespace std::chrono_literals;

// The program itself, as the build made it.
inline const std::string program = VARO_BINARY_DIR "/program/varopane";

// A host process on loopback and what it printed and logged.
class HostRun {
 public:
  // Without `own_state` the host finds its folder itself (the machine's, for a host of the
  // system account), and `folder` is unused. `program_file` is the program to run as the host.
  HostRun(const std::string& service_url, std::vector<std::string> extra,
          std::vector<varopane::host::main::SavedDevice> paired = {},
          std::vector<std::string> extra_env = {}, bool own_state = true,
          const std::string& program_file = program)
      : folder(home / "D") {
    std::filesystem::create_directories(folder);
    identity = varoplatform::paths::load_identity({folder, false}).value();
    if (!paired.empty()) {
      EXPECT_TRUE(varopane::host::main::save_paired(folder, paired));
    }
    // Leak checks stay on for the host child; libx265 itself leaks a little at every encoder's
    // open and close, which is not ours to report.
    std::vector<std::string> env{"ASAN_OPTIONS=detect_leaks=1:abort_on_error=1",
                                 "LSAN_OPTIONS=print_suppressions=0:suppressions=" + std::string(VARO_SOURCE_DIR) +
                                     "/testkit/host/lsan-x265.supp"};
    std::vector<std::string> argv{program_file, "run"};
    if (own_state) argv.insert(argv.end(), {"--state", folder.string()});
    argv.insert(argv.end(), {"--service", service_url, "--source", "test-pattern", "--input", "dry-run",
                             "--allow-loopback", "--encoder-speed", "100"});
    argv.insert(argv.end(), extra.begin(), extra.end());
    env.push_back("VARO_LOG=varopane=info,varolink=info");
    env.push_back("NO_COLOR=1");
    // The control pipe in a runtime folder of the test's own.
    env.push_back("VAROPANE_RUN_DIR=" + run_dir.string());
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    child = std::make_unique<Child>(argv, home / "log", env, true);
  }
  std::string log() const { return read_file(home / "log"); }
  bool logged(const std::string& text, std::chrono::milliseconds limit = 60s) const {
    return wait_until([&] { return log().find(text) != std::string::npos; }, limit);
  }
  std::string host_id() const { return identity.device_id().hex(); }
  // The host's control pipe, found under run_dir.
  std::string pipe_name() const { return "VaroPaneHost-" + host_id().substr(0, 16); }

  TempDir home;
  std::filesystem::path folder;
  std::filesystem::path run_dir = home / "run";
  varolink::Identity identity = varolink::Identity::generate();
  std::unique_ptr<Child> child;
};

// A client device with its own identity and a runtime of its own.
struct Device {
  explicit Device(std::string name) : name(std::move(name)) {}
  varolink::Bytes secret() const {
    const auto& s = identity.secret().bytes();
    return varolink::Bytes(s.begin(), s.end());
  }
  std::shared_ptr<varolink::LinkSession> connect(varolink::ConnectOptions options) {
    options.allow_loopback = options.loopback_only = true;
    auto r = rt.block_on(varolink::dial::connect(std::move(options)));
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? *r : nullptr;
  }
  std::shared_ptr<varolink::LinkSession> connect_paired(const std::string& service, const std::string& host_id) {
    varolink::ConnectOptions o;
    o.service_url = service;
    o.identity_secret = secret();
    o.name = name;
    o.host_id = host_id;
    return connect(std::move(o));
  }

  std::string name;
  varolink::Identity identity = varolink::Identity::generate();
  varo::Runtime rt{2, "test-client"};
};

// The session's events until one of the kind wanted, or none.
template <class T>
std::optional<T> next_event(varopane::client::session::SessionEvents& events, std::vector<varopane::client::session::SessionEvent>* seen = nullptr,
                            std::chrono::milliseconds limit = 30s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto e = events.receive_blocking_for(200ms);
    if (!e) {
      if (events.is_closed()) return std::nullopt;
      continue;
    }
    if (auto* wanted = std::get_if<T>(&e->event)) return *wanted;
    if (seen) seen->push_back(std::move(*e));
  }
  return std::nullopt;
}

inline varopane::client::session::HelloParams small_hello(const std::string& name) {
  varopane::client::session::HelloParams h;
  h.device_name = name;
  h.platform = "linux";
  h.viewport = {320, 180, 1.0, "window"};
  return h;
}

// The client's link lets go of its resources a second after a session ends; the test waits for
// that before its runtime goes.
inline bool links_released(const varo::log::Capture& log, size_t sessions) {
  return wait_until([&] { return log.count("released the session's link") >= sessions; }, 10s);
}

}  // namespace varo::testkit
