// A client's link resources let go when the runtime they run on goes away first: the release a
// session's end starts (a second's wait, then the endpoint's shut-down) may be cut short by the
// runtime's end, and the endpoint with its connections must still be freed.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "base/async.h"
#include "base/clock.h"
#include "testkit/loopback_udp_io.h"
#include "testkit/testkit.h"
#include "link/roles/client.h"
#include "link/quic/quic.h"

namespace varolink {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackUdpIo;

// The socket is tied to the runtime before the endpoint is made, as a dial binds its packet
// I/O first: the runtime's parts then stop in the order that once left the endpoint's last
// shut-down queued on a strand that never ran nor freed it.
struct LinkOnRuntime {
  std::unique_ptr<varo::Runtime> rt = std::make_unique<varo::Runtime>(2, "link-release");
  std::shared_ptr<LoopbackUdpIo> io = std::make_shared<LoopbackUdpIo>();
  std::weak_ptr<LoopbackUdpIo> io_alive = io;
  std::shared_ptr<ClientLink> link;

  LinkOnRuntime() {
    io->start(rt->executor(), std::nullopt, LoopbackUdpIo::host_synthetic());
    auto endpoint = std::make_shared<quic::Endpoint>(rt->executor(), io);
    link = std::make_shared<ClientLink>(rt->executor(), varo::Watch<bool>(false), nullptr, std::move(endpoint),
                                        varo::real_clock());
  }

  // Ends the runtime while whatever the link started is still pending.
  void drop_runtime() {
    rt->stop();
    io->close();
    io.reset();
    rt.reset();
  }
};

TEST(ClientLinkRelease, TheEndpointIsFreedWhenTheRuntimeEndsFirst) {
  struct Case {
    const char* name;
    bool session_ended;  // the release's wait was under way; else the link was dropped unreleased
  };
  for (const Case& c : {Case{"the release was waiting", true}, Case{"the link was dropped", false}}) {
    SCOPED_TRACE(c.name);
    LinkOnRuntime l;
    if (c.session_ended) l.link->session_ended();
    l.link.reset();
    l.drop_runtime();
    EXPECT_TRUE(varo::testkit::wait_until([&] { return l.io_alive.expired(); }, 10s)) << "the endpoint was never freed";
  }
}

// The usual order still shuts the endpoint down and frees it while the runtime runs.
TEST(ClientLinkRelease, AReleaseOnARunningRuntimeFreesTheEndpoint) {
  LinkOnRuntime l;
  l.link->session_ended();
  l.link.reset();
  l.io.reset();
  EXPECT_TRUE(varo::testkit::wait_until([&] { return l.io_alive.expired(); }, 30s)) << "the endpoint was never freed";
}

}  // namespace
}  // namespace varolink
