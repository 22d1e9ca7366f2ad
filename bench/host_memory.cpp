// What a host keeps after its sessions end: the built program runs a host (test pattern,
// signalling on loopback), and one client after another holds a session of some hundred frames
// and ends it. After each end, once the host logged it, the host's resident memory is read.
// Figures: the memory after the second session, after the last, and the growth between them
// (a host that lets go of what a session made grows by little more than its allocator's
// rounding).
//
//   bench_host_memory [SESSIONS]           figures, SESSIONS sessions (20 when not given)
//   BENCH_HOST_UNDER="heaptrack -o F" ...  the host run under a tool (its figures then are the
//                                          tool's process's)
#include <fmt/core.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/async.h"
#include "client/session/client_session.h"
#include "host/setup/paired.h"
#include "link/identity/identity.h"
#include "link/roles/client.h"
#include "platform/core/paths.h"
#include "testkit/signal_service.h"
#include "testkit/testkit.h"

namespace {

using namespace std::chrono_literals;
using varo::testkit::read_file;

constexpr int kFrames = 120;

// The resident memory of a process in MiB, from its status; 0 when it cannot be read.
double resident_mib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// One session: connected, `kFrames` frames taken, closed by the client. False when it failed.
bool one_session(varo::Runtime& rt, const varolink::Identity& me, const std::string& service,
                 const std::string& host_id) {
  varolink::ConnectOptions o;
  o.service_url = service;
  const auto& s = me.secret().bytes();
  o.identity_secret = varolink::Bytes(s.begin(), s.end());
  o.name = "Bench";
  o.host_id = host_id;
  o.allow_loopback = o.loopback_only = true;
  auto link = rt.block_on(varolink::dial::connect(std::move(o)));
  if (!link) {
    fmt::print(stderr, "could not connect: {}\n", link.error().text());
    return false;
  }
  varopane::client::session::HelloParams hello;
  hello.device_name = "Bench";
  hello.platform = "linux";
  hello.viewport = {1280, 720, 1.0, "window"};
  auto started = varopane::client::session::ClientSession::start(rt.executor(), *link, hello);
  if (!started) return false;
  int frames = 0;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (frames < kFrames && std::chrono::steady_clock::now() < deadline) {
    auto e = started->events.receive_blocking_for(200ms);
    if (!e) {
      if (started->events.is_closed()) break;
      continue;
    }
    if (std::holds_alternative<varopane::client::session::SessionEvent::Frame>(e->event)) ++frames;
  }
  (*link)->close(varolink::CloseCode::ClosedByPeer, "closed");
  // Until the client's end has closed.
  while (auto e = started->events.receive_blocking_for(2s)) {
  }
  return frames == kFrames;
}

}  // namespace

int main(int argc, char** argv) {
  int sessions = argc > 1 ? std::atoi(argv[1]) : 20;
  if (sessions < 2) sessions = 2;
  varo::testkit::SignalService service({varo::testkit::signal_service_binary()});
  if (!service.started()) {
    fmt::print(stderr, "the signalling service did not start\n");
    return 1;
  }
  varo::testkit::TempDir home;
  auto folder = home / "D";
  std::filesystem::create_directories(folder);
  auto host_identity = varoplatform::paths::load_identity({folder, false});
  if (!host_identity) return 1;
  auto me = varolink::Identity::generate();
  if (!varopane::host::main::save_paired(folder, {{me.device_id().hex(), "Bench", 1}})) return 1;

  // A tool the host runs under (heaptrack, valgrind) from BENCH_HOST_UNDER, words split on spaces.
  std::vector<std::string> argv_host;
  if (const char* under = std::getenv("BENCH_HOST_UNDER")) {
    std::istringstream words(under);
    for (std::string w; words >> w;) argv_host.push_back(w);
  }
  argv_host.insert(argv_host.end(), {VARO_BINARY_DIR "/program/varopane", "run", "--state", folder.string(),
                                     "--service", service.url(), "--source", "test-pattern", "--input", "dry-run",
                                     "--allow-loopback", "--encoder-speed", "100"});
  varo::testkit::Child host(argv_host, home / "log", {"VARO_LOG=varopane=info", "NO_COLOR=1"});
  auto log = [&] { return read_file(home / "log"); };
  if (!varo::testkit::wait_until([&] { return log().find("status: service connected") != std::string::npos; }, 60s)) {
    fmt::print(stderr, "the host did not reach the service:\n{}\n", log());
    return 1;
  }
  fmt::print("figure host_rss_at_start {:.1f} MiB\n", resident_mib(host.pid()));

  varo::Runtime rt(2, "bench-client");
  double second = 0, last = 0;
  for (int i = 1; i <= sessions; ++i) {
    if (!one_session(rt, me, service.url(), host_identity->device_id().hex())) {
      fmt::print(stderr, "session {} failed:\n{}\n", i, log());
      return 1;
    }
    // The host's end of the session has run (it logs its end last).
    if (!varo::testkit::wait_until([&] { return count_of(log(), "session: ended") >= size_t(i); }, 30s)) {
      fmt::print(stderr, "the host did not end session {}\n", i);
      return 1;
    }
    // A session's last blocking work finishes a moment after its end is logged.
    std::this_thread::sleep_for(1s);
    double now = resident_mib(host.pid());
    fmt::print("after session {}: {:.1f} MiB\n", i, now);
    std::fflush(stdout);
    if (i == 2) second = now;
    last = now;
  }
  fmt::print("figure host_rss_after_session_2 {:.1f} MiB\n", second);
  fmt::print("figure host_rss_after_session_{} {:.1f} MiB\n", sessions, last);
  fmt::print("figure host_rss_growth_after_session_2 {:.1f} MiB\n", last - second);
  host.stop();
  return 0;
}
