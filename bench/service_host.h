// A host reached through the signalling service, for the window's end-to-end test, its bench
// and the demo: the link host with pairing open (approved without asking), and a host session
// over the test pattern for each client that connects. It reports on a descriptor, one line each:
//   "ready <host id>"  "link <pairing link>"  "paired <device id>"  "session"  "key <wall µs>"
// The last when the session hands a "key" to its injector (dry run: the injector only logs).
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/async.h"
#include "base/log.h"
#include "host/session/host_services.h"
#include "host/session/session.h"
#include "testkit/fork.h"
#include "link/roles/host.h"
#include "link/session/session.h"
#include "link/identity/random.h"
#include "protocol/clock_sync.h"

namespace varopane::client::test {

struct ServiceHostConfig {
  std::string service_url;
  std::string name = "Demo host";
  bool allow_loopback = true;
  host::RunOptions run = [] {
    host::RunOptions o;
    o.name = "Demo host";
    o.source = host::CaptureSource::test_pattern;
    o.input = host::InputMode::dry_run;
    return o;
  }();
};

// Stamps the moment the injector is handed a key: the dry-run injector's log line for it.
class KeyStampWriter final : public varo::log::Writer {
 public:
  explicit KeyStampWriter(int report) : report_(report) {}
  varo::Status write(std::string_view bytes) override {
    if (bytes.find("not injected): key usage") != std::string_view::npos)
      varo::testkit::say(report_, fmt::format("key {}", varoproto::clock::now_micros()));
    return varo::log::write_fully(2, bytes);
  }

 private:
  int report_;
};

// Serves until the process is ended.
[[noreturn]] inline void run_service_host(int report, ServiceHostConfig config) {
  varo::log::install(std::make_unique<varo::log::Receiver>(
      varo::log::Filter::from_environment("varopane=info,varolink=warn"), false, std::make_unique<KeyStampWriter>(report)));
  varo::Runtime rt(2, "varopane-link");
  varolink::HostConfig hc;
  hc.service_url = config.service_url;
  auto secret = varolink::crypto::random_bytes<32>();
  hc.secret.assign(secret.begin(), secret.end());
  hc.name = config.name;
  hc.allow_loopback = config.allow_loopback;
  hc.loopback_only = config.allow_loopback;  // nothing leaves this machine
  hc.auto_approve_pairing = true;
  auto started = varolink::Host::start(rt.executor(), hc);
  if (!started) {
    varo::testkit::say(report, "failed " + started.error().text());
    std::_Exit(1);
  }
  auto [host, events] = *started;
  varo::testkit::say(report, "ready " + host->device_id().hex());
  for (int i = 0; i < 200 && !host->status().service_connected; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  varo::testkit::say(report, "link " + host->open_pairing());
  varolink::PairedList paired;
  auto options = std::make_shared<host::RunOptions>(config.run);
  auto services = host::linux_host_services(nullptr);
  std::vector<std::shared_ptr<host::HostSession>> sessions;
  host::HandOver hand_over;
  for (;;) {
    auto e = events.receive_blocking();
    if (!e) std::_Exit(0);
    if (auto* p = e->get<varolink::HostEvent::Paired>()) {
      paired.emplace_back(p->device_id, p->name);
      host->set_paired(paired);
      varo::testkit::say(report, "paired " + p->device_id);
      // A fresh link for the next device.
      varo::testkit::say(report, "link " + host->open_pairing());
    } else if (auto* s = e->get<varolink::HostEvent::Session>()) {
      host::SessionNeighbours n;
      n.options = options;
      n.services = services;
      host::HandOver h;
      h.current = hand_over.current;
      if (auto session = host::session::start(rt.executor(), s->session, n, h)) {
        sessions.push_back(std::move(session));
        varo::testkit::say(report, "session");
      }
    }
  }
}

}  // namespace varopane::client::test
