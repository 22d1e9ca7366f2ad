// Stream reads and writes from threads other than the endpoint's: they reach the connection
// through its locked queues (no turn on the strand), so these runs put the endpoints on one
// runtime and the readers and writers on another, each with two threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/async.h"
#include "base/clock.h"
#include "testkit/link_pair.h"
#include "testkit/loopback_udp_io.h"
#include "link/identity/digest.h"
#include "link/identity/hex.h"
#include "link/identity/identity.h"
#include "link/quic/identity_tls.h"
#include "link/quic/quic.h"

namespace varolink {
namespace {

using namespace std::chrono_literals;
using quic::Connection;
using quic::Endpoint;
using quic::StreamEnd;
using testing::LoopbackUdpIo;
using testing::run_for;

// The task's value once it finished within `limit`; none when it did not (or failed).
template <class T>
std::optional<T> result_within(varo::Runtime& rt, varo::Task<T>& task, std::chrono::milliseconds limit) {
  if (!rt.block_on(task.join_for(limit))) return std::nullopt;
  auto r = task.take_result();
  if (!r) {
    ADD_FAILURE() << r.error().text();
    return std::nullopt;
  }
  return std::move(*r);
}

std::string digest_hex(ByteView data) { return hex::to_hex(crypto::labelled_hash("test", {data})); }

// A connected pair: endpoints on `link`, their connections handed to the caller.
struct Pair {
  varo::Runtime link{2, "quic-link"};
  std::shared_ptr<LoopbackUdpIo> server_io = std::make_shared<LoopbackUdpIo>();
  std::shared_ptr<LoopbackUdpIo> client_io = std::make_shared<LoopbackUdpIo>();
  std::optional<Endpoint> server, client;
  std::shared_ptr<Connection> server_conn, client_conn;

  bool connect() {
    auto host = Identity::generate();
    auto device = Identity::generate();
    auto server_config = identity::server_tls_config(host, device.device_id());
    auto client_config = identity::client_tls_config(device, host.device_id());
    if (!server_config || !client_config) return false;
    server_io->start(link.executor(), client_io->port(), LoopbackUdpIo::client_synthetic());
    client_io->start(link.executor(), server_io->port(), LoopbackUdpIo::host_synthetic());
    server.emplace(link.executor(), server_io);
    client.emplace(link.executor(), client_io);
    server->serve(*server_config);
    auto connected = run_for(link, client->connect(LoopbackUdpIo::host_synthetic(), *client_config), 30s);
    auto accepted = run_for(link, server->accept(), 30s);
    if (!connected || !*connected || !accepted || !*accepted) return false;
    client_conn = **connected;
    server_conn = **accepted;
    return true;
  }

  ~Pair() {
    client_conn.reset();
    server_conn.reset();
    if (client) (void)run_for(link, client->shut_down(), 20s);
    if (server) (void)run_for(link, server->shut_down(), 20s);
    client.reset();
    server.reset();
    link.stop();
    server_io->close();
    client_io->close();
  }
};

Bytes pattern(size_t size, uint8_t seed) {
  Bytes out(size);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 11));
  return out;
}

// Writes `data` in pieces of `piece` bytes, then the end; the stream's fate once acknowledged.
varo::awaitable<std::optional<StreamEnd>> send_all(std::shared_ptr<Connection> conn, Bytes data, size_t piece) {
  auto opened = co_await conn->open_uni();
  if (!opened) co_return std::nullopt;
  for (size_t at = 0; at < data.size(); at += piece) {
    Bytes part(data.begin() + static_cast<std::ptrdiff_t>(at),
               data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), at + piece)));
    std::vector<Bytes> pieces;
    pieces.push_back(std::move(part));
    auto written = conn->write_owned(*opened, std::move(pieces));
    auto status = co_await std::move(written);
    if (!status) co_return std::nullopt;
  }
  auto finished = conn->finish(*opened);
  auto status = co_await std::move(finished);
  if (!status) co_return std::nullopt;
  auto done = conn->done(*opened);
  co_return co_await std::move(done);
}

// Reads one stream to its end: by chunks, or through small read_some calls.
varo::awaitable<std::optional<Bytes>> receive_all(std::shared_ptr<Connection> conn, quic::StreamId id,
                                                  bool by_chunks) {
  Bytes got;
  for (;;) {
    if (by_chunks) {
      auto chunk = co_await conn->read_chunk(id, 64 * 1024);
      if (!chunk) co_return std::nullopt;
      if (!*chunk) break;
      got.insert(got.end(), (*chunk)->begin(), (*chunk)->end());
    } else {
      uint8_t buf[1500];
      auto n = co_await conn->read_some(id, std::span<uint8_t>(buf));
      if (!n) co_return std::nullopt;
      if (*n == 0) break;
      got.insert(got.end(), buf, buf + *n);
    }
  }
  co_return got;
}

// Several streams at once, one of them more than twice the peer's stream window (so the
// reader's credit must go back while the writer still writes), some with nothing but the end:
// every byte arrives in order, read either way, and every sent stream ends acknowledged.
TEST(QuicStreamsOffTheStrand, WritesAndReadsFromOtherThreadsArriveWhole) {
  Pair p;
  ASSERT_TRUE(p.connect());
  varo::Runtime app{2, "quic-app"};
  const std::vector<std::pair<size_t, size_t>> streams = {  // size, write piece
      {0, 1}, {1, 1}, {70000, 1000}, {3'000'000, 300'000}, {400'000, 4096}};

  std::vector<varo::Task<std::optional<StreamEnd>>> senders;
  for (size_t i = 0; i < streams.size(); ++i)
    senders.push_back(varo::spawn(app.executor(), send_all(p.server_conn, pattern(streams[i].first, uint8_t(i)),
                                                           streams[i].second)));
  auto received = run_for(app, [&]() -> varo::awaitable<std::map<std::string, int>> {
    std::map<std::string, int> digests;  // digest of what arrived, how often
    std::vector<varo::Task<std::optional<Bytes>>> readers;
    for (size_t i = 0; i < streams.size(); ++i) {
      auto id = co_await p.client_conn->accept_uni();
      if (!id) co_return digests;
      auto read = receive_all(p.client_conn, *id, i % 2 == 0);
      readers.push_back(varo::spawn(app.executor(), std::move(read)));
    }
    for (auto& r : readers) {
      co_await r.join();
      auto got = r.take_result();
      ++digests[got && *got ? digest_hex(**got) : "failed"];
    }
    co_return digests;
  }(), 120s);
  ASSERT_TRUE(received.has_value()) << "the streams did not arrive";
  std::map<std::string, int> expected;
  for (size_t i = 0; i < streams.size(); ++i) ++expected[digest_hex(pattern(streams[i].first, uint8_t(i)))];
  EXPECT_EQ(*received, expected);

  for (auto& s : senders) {
    auto end = result_within(app, s, 60s);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(*end, std::optional<StreamEnd>(StreamEnd::Acked));
  }
}

// Whole streams handed over from this thread, which runs no context (as an encoder's thread
// hands over a frame), and read with one wake-up at their end: the head and the rest arrive
// intact, also for a stream more than twice the peer's window (its credit must go back before
// the end); a short stream, one over the limit and a reset one fail with their reason. Once a
// stream has ended, or the connection, nothing more is taken.
TEST(QuicStreamsOffTheStrand, WholeStreamsHandedOverFromAPlainThreadAreReadToTheirEnd) {
  Pair p;
  ASSERT_TRUE(p.connect());
  varo::Runtime app{2, "quic-app"};
  constexpr size_t kHead = 17;
  struct Case {
    const char* name;
    size_t size;
    size_t max;
    bool reset;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"over twice the window", 3'000'000, 4'000'000, false, ""},
      {"the head alone", kHead, 10, false, ""},
      {"shorter than the head", 5, 100, false, "the stream ended"},
      {"over the limit", kHead + 5000, 1000, false, "the stream carries more than 1000 bytes"},
      {"reset", 50'000, 100'000, true, "the peer reset the stream with code 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = run_for(p.link, p.server_conn->open_uni(), 10s);
    ASSERT_TRUE(id && *id);
    const Bytes data = pattern(c.size, 5);
    std::vector<Bytes> pieces;
    for (size_t at = 0; at < data.size(); at += 65536)
      pieces.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at),
                          data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), at + 65536)));
    ASSERT_TRUE(p.server_conn->hand_over(**id, std::move(pieces), !c.reset));
    if (c.reset) p.server_conn->reset(**id, 4);
    else EXPECT_FALSE(p.server_conn->hand_over(**id, std::vector<Bytes>{Bytes(1, 0)}, false)) << "taken after the end";

    auto accepted = run_for(app, p.client_conn->accept_uni(), 30s);
    ASSERT_TRUE(accepted && *accepted);
    std::array<std::uint8_t, kHead> head{};
    auto body = run_for(app, p.client_conn->read_to_end(**accepted, head, c.max), 60s);
    ASSERT_TRUE(body.has_value()) << "the read did not end";
    if (!c.failure.empty()) {
      ASSERT_FALSE(*body);
      EXPECT_EQ(body->error().text(), c.failure);
      continue;
    }
    ASSERT_TRUE(*body) << body->error().text();
    EXPECT_TRUE(std::equal(head.begin(), head.end(), data.begin()));
    EXPECT_EQ(digest_hex(**body), digest_hex(ByteView(data).subspan(kHead)));
  }

  auto spare = run_for(p.link, p.server_conn->open_uni(), 10s);
  ASSERT_TRUE(spare && *spare);
  p.client_conn->close(0, "done");
  ASSERT_TRUE(run_for(p.link, p.server_conn->closed(), 30s).has_value());
  EXPECT_FALSE(p.server_conn->hand_over(**spare, std::vector<Bytes>{Bytes(10, 1)}, true));
}

// A reader waiting for bytes that never come and a writer waiting for room in a full send
// window both end with the connection, on their own threads, instead of waiting for ever.
TEST(QuicStreamsOffTheStrand, WaitingReadersAndWritersEndWithTheConnection) {
  Pair p;
  ASSERT_TRUE(p.connect());
  varo::Runtime app{2, "quic-app"};

  // The client never reads this stream, so past the send window the writer waits for room.
  // Coroutine lambdas take what they use as parameters: the frame keeps those, not the lambda.
  auto writer = varo::spawn(app.executor(), [](std::shared_ptr<Connection> conn) -> varo::awaitable<std::string> {
    auto id = co_await conn->open_uni();
    if (!id) co_return "no stream";
    const Bytes piece(1 << 20, 9);
    for (int i = 0; i < 64; ++i) {
      auto written = co_await conn->write(*id, piece);
      if (!written) co_return written.error().text();
    }
    co_return "all written";
  }(p.server_conn));
  // Nobody writes on this one.
  auto silent = run_for(p.link, p.client_conn->open_bidi(), 10s);
  ASSERT_TRUE(silent && *silent);
  auto reader = varo::spawn(app.executor(),
                            [](std::shared_ptr<Connection> conn, quic::StreamId id) -> varo::awaitable<std::string> {
                              auto chunk = co_await conn->read_chunk(id);
                              co_return chunk ? "read something" : chunk.error().text();
                            }(p.client_conn, **silent));

  // Both are parked: neither finishes while the connection is open.
  EXPECT_FALSE(app.block_on(writer.join_for(300ms)));
  EXPECT_FALSE(app.block_on(reader.join_for(300ms)));
  p.client_conn->close(7, "enough");

  auto wrote = result_within(app, writer, 30s);
  auto read = result_within(app, reader, 30s);
  ASSERT_TRUE(wrote.has_value());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*wrote, "closed by the peer with code 7 (enough)");
  EXPECT_EQ(*read, "closed with code 7 (enough)");
}

}  // namespace
}  // namespace varolink
