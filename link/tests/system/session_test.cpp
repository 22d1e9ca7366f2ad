// Link sessions between two processes on loopback: a host streams frames encoded by x265 that
// the client puts back in order and ffmpeg decodes, close codes become end reasons, the size
// limits of control messages and datagrams, and a full inbox.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <sstream>
#include <thread>

#include "testkit/link_pair.h"
#include "testkit/testkit.h"
#include "protocol/hevc.h"
#include "protocol/video_frame.h"

namespace varolink {
namespace {

using namespace std::chrono_literals;
using testing::Devices;
using testing::LoopbackUdpIo;
using testing::ForkedEnd;
using testing::say;
using testing::SessionEnd;
using testing::text_of;
namespace hevc = varoproto::hevc;

constexpr int kWidth = 160;
constexpr int kHeight = 90;
constexpr int kFrames = 600;
constexpr int kKeyInterval = 15;

struct Clip {
  std::vector<Bytes> frames;  // encoded VideoFrames
  std::vector<bool> keys;
};

// A moving test picture in raw I420.
void write_raw_picture_run(const std::filesystem::path& path) {
  std::ofstream out(path, std::ios::binary);
  std::vector<char> y(kWidth * kHeight), uv(kWidth * kHeight / 4);
  for (int f = 0; f < kFrames; ++f) {
    for (int r = 0; r < kHeight; ++r)
      for (int c = 0; c < kWidth; ++c) y[r * kWidth + c] = static_cast<char>((r * 3 + c * 2 + f * 4) & 0xFF);
    for (size_t i = 0; i < uv.size(); ++i) uv[i] = static_cast<char>((i + f) & 0xFF);
    out.write(y.data(), y.size());
    out.write(uv.data(), uv.size());
    out.write(uv.data(), uv.size());
  }
}

// 600 access units from the x265 command (an IDR every 15 frames with its parameter sets),
// each taken apart into a VideoFrame as the host's encoder path does.
std::optional<Clip> encode_clip(const std::filesystem::path& dir) {
  write_raw_picture_run(dir / "raw.yuv");
  auto cmd = fmt::format(
      "x265 --log-level error --input {} --input-res {}x{} --fps 60 --preset ultrafast --keyint {} --min-keyint {} "
      "--no-open-gop --no-scenecut --bframes 0 --aud --repeat-headers --no-info -o {}",
      (dir / "raw.yuv").string(), kWidth, kHeight, kKeyInterval, kKeyInterval, (dir / "clip.hevc").string());
  auto r = varo::testkit::run_command(cmd);
  if (r.code != 0) {
    ADD_FAILURE() << cmd << ": " << r.output;
    return std::nullopt;
  }
  auto stream = varo::testkit::read_file(dir / "clip.hevc");
  auto units = hevc::split_annex_b(varoproto::as_bytes(stream));
  std::vector<Bytes> access_units;
  for (auto unit : units) {
    if (hevc::nal_type(unit[0]) == hevc::kAccessUnitDelimiter || access_units.empty()) access_units.emplace_back();
    static const std::uint8_t kStart[4] = {0, 0, 0, 1};
    access_units.back().insert(access_units.back().end(), kStart, kStart + 4);
    access_units.back().insert(access_units.back().end(), unit.begin(), unit.end());
  }
  Clip clip;
  for (size_t i = 0; i < access_units.size(); ++i) {
    auto scan = hevc::scan_nal_units(access_units[i]);
    varoproto::VideoFrame f;
    f.number = static_cast<std::uint32_t>(i);
    f.time = i;
    f.width = kWidth;
    f.height = kHeight;
    f.key = scan.key;
    f.parameter_sets = std::move(scan.parameter_sets);
    f.data = std::move(scan.data);
    auto bytes = f.encode();
    if (!bytes) return std::nullopt;
    clip.frames.push_back(std::move(*bytes));
    clip.keys.push_back(f.key);
  }
  return clip;
}

// Decodes an Annex B file with ffmpeg; the number of pictures, or -1 with any decoder error.
int decoded_pictures(const std::filesystem::path& file, const std::filesystem::path& md5) {
  auto r = varo::testkit::run_command(
      fmt::format("ffmpeg -nostdin -v error -i {} -f framemd5 -y {}", file.string(), md5.string()));
  if (r.code != 0 || !r.output.empty()) {
    ADD_FAILURE() << r.output;
    return -1;
  }
  std::istringstream lines(varo::testkit::read_file(md5));
  int count = 0;
  for (std::string line; std::getline(lines, line);) count += !line.empty() && line[0] != '#';
  return count;
}

std::string join_numbers(const std::vector<std::uint32_t>& v) {
  std::string out;
  for (auto n : v) out += (out.empty() ? "" : ",") + std::to_string(n);
  return out;
}

struct StreamRun {
  std::vector<std::uint32_t> delivered;  // frame numbers, as the client received them
  std::vector<bool> delivered_keys;
  std::string queued;                    // what the host says it queued
  std::string impaired;                  // the impaired path's counts, when it had one
  std::string host_end;
  int decoded = -1;
};

// The host (a child process) sends the clip through send_frame, `pace` apart, and reports what
// was queued; the client (this process) collects frames from its inbox until it has them all.
StreamRun stream_clip(std::optional<Impairments> impair, std::uint64_t max_frames, std::chrono::microseconds pace) {
  StreamRun run;
  varo::testkit::TempDir dir;
  auto clip = encode_clip(dir.path());
  if (!clip) return run;
  EXPECT_EQ(clip->frames.size(), static_cast<size_t>(kFrames));
  Devices d;
  auto host_io = std::make_shared<LoopbackUdpIo>();
  auto client_io = std::make_shared<LoopbackUdpIo>();
  auto host_config = d.host_config();
  auto client_config = d.client_config();

  ForkedEnd host([&](int report) {
    client_io->abandon();
    SessionEnd end;
    end.serve(host_io, host_config, impair);
    if (!end.accept(max_frames, 64 << 20)) return say(report, "no session");
    std::vector<std::uint32_t> queued;
    for (int i = 0; i < kFrames; ++i) {
      if (end.session->send_frame(clip->frames[i], clip->keys[i]) == FrameSend::Queued) queued.push_back(i);
      if (pace.count() > 0) std::this_thread::sleep_for(pace);
    }
    varo::testkit::wait_until([&] { return end.session->frame_queue()->frames == 0; }, 20s);
    (void)end.send_control("done " + std::to_string(queued.size()));
    say(report, join_numbers(queued));
    if (end.impaired) {
      auto c = end.impaired->counts();
      say(report, fmt::format("held back {} dropped {}", c.held_back, c.dropped));
    }
    auto ended = end.next_of<Inbound::Ended>(20s);
    say(report, ended ? ended->reason : "no end");
  });
  host_io->abandon();

  SessionEnd client;
  EXPECT_TRUE(client.connect(std::move(client_io), host_io->port(), client_config));
  if (!client.session) return run;
  std::ofstream annex_b(dir / "received.hevc", std::ios::binary);
  std::optional<size_t> expected;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while ((!expected || run.delivered.size() < *expected) && std::chrono::steady_clock::now() < deadline) {
    auto item = client.next(5s);
    if (!item) break;
    if (auto* frame = std::get_if<Inbound::Frame>(&item->item)) {
      auto f = varoproto::VideoFrame::decode(frame->bytes);
      EXPECT_TRUE(f.ok());
      if (!f) continue;
      run.delivered.push_back(f->number);
      run.delivered_keys.push_back(f->key);
      auto au = hevc::to_annex_b(f->parameter_sets, f->data);
      EXPECT_TRUE(au.has_value());
      if (au) annex_b.write(reinterpret_cast<const char*>(au->data()), static_cast<std::streamsize>(au->size()));
    } else if (auto* control = std::get_if<Inbound::Control>(&item->item)) {
      auto text = text_of(control->bytes);
      if (text.rfind("done ", 0) == 0) expected = std::stoul(text.substr(5));
    }
  }
  annex_b.close();
  run.queued = host.line();
  if (impair) run.impaired = host.line();
  client.session->close(CloseCode::ClosedByPeer, "closed");
  auto ended = client.next_of<Inbound::Ended>();
  EXPECT_TRUE(ended && ended->reason == "closed");
  run.host_end = host.line();
  run.decoded = decoded_pictures(dir / "received.hevc", dir / "received.md5");
  return run;
}

TEST(Session, HostFramesReachTheClientInOrderAndDecode) {
  auto run = stream_clip(std::nullopt, 1000, std::chrono::microseconds(0));
  std::vector<std::uint32_t> all(kFrames);
  std::iota(all.begin(), all.end(), 0);
  EXPECT_EQ(run.queued, join_numbers(all));
  EXPECT_EQ(run.delivered, all);
  EXPECT_EQ(run.decoded, kFrames);
  EXPECT_EQ(run.host_end, "closed_by_peer");
}

// Packets from the host are delayed, jittered, reordered and lost, and the host's queue holds
// only 8 frames: it refuses frames, and the client sees gaps that resume at key frames.
TEST(Session, DelayedAndReorderedFramesStayInOrderAndResumeAtKeyFrames) {
  Impairments im;
  im.delay = 15ms;
  im.jitter = 10ms;
  im.reorder = 0.2;
  im.reorder_delay = 20ms;
  im.loss = 0.02;
  auto run = stream_clip(im, 8, std::chrono::microseconds(2000));
  ASSERT_FALSE(run.delivered.empty());
  // Every frame the host queued arrives, in the host's order.
  EXPECT_EQ(join_numbers(run.delivered), run.queued);
  EXPECT_LT(run.delivered.size(), static_cast<size_t>(kFrames));
  EXPECT_TRUE(run.delivered_keys[0]);
  size_t gaps = 0;
  for (size_t i = 1; i < run.delivered.size(); ++i) {
    EXPECT_GT(run.delivered[i], run.delivered[i - 1]);
    if (run.delivered[i] != run.delivered[i - 1] + 1) {
      ++gaps;
      EXPECT_TRUE(run.delivered_keys[i]) << "frame " << run.delivered[i] << " follows a gap";
    }
  }
  EXPECT_GT(gaps, 0u);
  EXPECT_EQ(run.decoded, static_cast<int>(run.delivered.size()));
  unsigned long held = 0, dropped = 0;
  EXPECT_EQ(std::sscanf(run.impaired.c_str(), "held back %lu dropped %lu", &held, &dropped), 2) << run.impaired;
  EXPECT_GT(held, 0u);
  EXPECT_GT(dropped, 0u);
}

// The host end of the close tests: for each connection, takes one command on the control
// stream ("close N", "wait" or "vanish") and reports its own end reason.
void close_test_host(int report, std::shared_ptr<LoopbackUdpIo> io, std::shared_ptr<TlsConfig> config) {
  SessionEnd end;
  end.serve(io, config);
  for (;;) {
    if (!end.accept()) return;
    auto command = end.next_of<Inbound::Control>();
    if (!command) return say(report, "no command");
    auto text = text_of(command->bytes);
    if (text == "vanish") ::_exit(0);  // no close goes out: the client can only time out
    if (text.rfind("close ", 0) == 0) {
      end.session->close(static_cast<CloseCode>(std::stoul(text.substr(6))), "test");
    }
    auto ended = end.next_of<Inbound::Ended>();
    say(report, fmt::format("{} {}", ended ? ended->reason : "no end", end.host_side.ended->load()));
  }
}

TEST(Session, CloseCodesAndTimeOutsBecomeEndReasons) {
  // The handshake time-out is the idle time-out: long enough for a forked host to answer on a
  // loaded machine, short enough for the silent host below.
  constexpr auto kIdle = 2000ms;
  Devices d;
  auto host_io = std::make_shared<LoopbackUdpIo>();
  auto client_io = std::make_shared<LoopbackUdpIo>();
  auto host_config = d.host_config(kIdle);
  auto client_config = d.client_config(kIdle);
  ForkedEnd host([&](int report) {
    client_io->abandon();
    close_test_host(report, host_io, host_config);
  });
  host_io->abandon();

  SessionEnd client;
  struct Case {
    std::uint64_t code;
    std::string reason;
  };
  std::vector<Case> cases = {{0, "closed_by_peer"}, {1, "error"},   {2, "not_paired"},
                             {3, "replaced"},       {4, "host_shutdown"}, {7, "error"}};
  for (size_t i = 0; i < cases.size(); ++i) {
    auto& c = cases[i];
    SCOPED_TRACE(c.code);
    ASSERT_TRUE(i == 0 ? client.connect(std::move(client_io), host_io->port(), client_config) : client.reconnect());
    // The path in use is the first item of every session.
    auto first = client.next();
    ASSERT_TRUE(first);
    auto* path = std::get_if<Inbound::Path>(&first->item);
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(path->kind, PathKind::Loopback);
    EXPECT_EQ(client.session->end_error(), LinkError::closed("the control stream ended"));

    varo::log::Capture log;
    ASSERT_TRUE(client.send_control("close " + std::to_string(c.code)));
    auto ended = client.next_of<Inbound::Ended>();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->reason, c.reason);
    EXPECT_EQ(host.line(), "closed 1");  // the closing side's reason; its end action ran once
    EXPECT_EQ(client.client_side.ended->load(), 1);
    EXPECT_FALSE(log.contains("session ended: "));  // application codes are no transport failure
    EXPECT_TRUE(log.contains("connection closed: closed by the peer with code " + std::to_string(c.code)));
    // Nothing after the end; the session stays usable but inert.
    EXPECT_FALSE(client.inbox->receive_blocking_for(3s).has_value());
    EXPECT_EQ(client.session->end_error(), LinkError::closed(c.reason));
    EXPECT_EQ(client.session->send_frame(Bytes(10), true), FrameSend::Refused);
    auto refused = client.send_control("late");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), LinkError::closed(c.reason));
  }

  // The client's link loop gives up: its note says "timed_out" before it closes with code 1.
  ASSERT_TRUE(client.reconnect());
  ASSERT_TRUE(client.send_control("wait"));
  client.client_side.give_up(*client.session);
  auto ended = client.next_of<Inbound::Ended>();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->reason, "timed_out");
  EXPECT_EQ(client.session->end_error(), LinkError::closed("closed"));  // the close itself, not the note
  EXPECT_EQ(host.line(), "error 1");

  // The host goes silent without closing: the idle time-out ends the session.
  ASSERT_TRUE(client.reconnect());
  ASSERT_TRUE(client.send_control("vanish"));
  ended = client.next_of<Inbound::Ended>(kIdle * 5);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->reason, "timed_out");
  EXPECT_EQ(host.wait(), 0);
}

// The host's frame admission, row by row on a real session. The host's packets are held back
// 1 s on their way, so no admitted frame is released while a phase runs; the client (a child
// process) reads the raw frame streams and reports each header as "seq prev key".
TEST(Session, FrameAdmissionTable) {
  Devices d;
  auto host_io = std::make_shared<LoopbackUdpIo>();
  auto client_io = std::make_shared<LoopbackUdpIo>();
  auto host_config = d.host_config();
  auto client_config = d.client_config();
  ForkedEnd client([&](int report) {
    host_io->abandon();
    varo::Runtime rt(2, "varopane-link");
    client_io->start(rt.executor(), host_io->port(), LoopbackUdpIo::host_synthetic());
    auto endpoint = std::make_unique<quic::Endpoint>(rt.executor(), client_io);
    auto conn = testing::run_for(rt, endpoint->connect(LoopbackUdpIo::host_synthetic(), client_config));
    if (!conn || !*conn) return say(report, "no connection");
    auto c = **conn;
    if (!testing::open_control_stream(rt, c)) return say(report, "no control stream");
    for (;;) {
      auto stream = testing::run_for(rt, c->accept_uni(), 30s);
      if (!stream || !*stream) break;
      std::uint8_t header[LinkSession::kFrameHeaderSize];
      auto head = testing::run_for(rt, c->read_exact(**stream, std::span<std::uint8_t>(header, sizeof header)));
      if (!head || !*head) break;
      for (;;) {
        auto chunk = testing::run_for(rt, c->read_chunk(**stream));
        if (!chunk || !*chunk || !**chunk) break;
      }
      const auto seq = varo::from_be<std::uint64_t>(std::span<const std::uint8_t, 8>(header, 8));
      const auto prev = varo::from_be<std::uint64_t>(std::span<const std::uint8_t, 8>(header + 8, 8));
      say(report, fmt::format("{} {} {}", seq, prev == ~std::uint64_t{0} ? "none" : std::to_string(prev), header[16]));
    }
    c.reset();
    endpoint.reset();
    client_io.reset();
    rt.stop();
  });
  client_io->abandon();

  SessionEnd host;
  host.serve(std::move(host_io), host_config, Impairments{});
  ASSERT_TRUE(host.accept(30, 65536));
  host.impaired->set(Impairments{.delay = 1s});

  struct Row {
    const char* what;
    bool key;
    std::size_t size;
    int times;
    FrameSend expect;
  };
  const Row before_release[] = {
      {"a frame before any key frame", false, 10, 2, FrameSend::Refused},
      {"the first key frame", true, 10, 1, FrameSend::Queued},
      {"frames up to 30 outstanding", false, 10, 29, FrameSend::Queued},
      {"a 31st outstanding frame", false, 10, 1, FrameSend::Refused},
      {"a frame after a refusal", false, 10, 1, FrameSend::Refused},
      {"a key frame while 30 are outstanding", true, 10, 1, FrameSend::Refused},
  };
  const Row after_release[] = {
      {"a frame after a refusal, with nothing outstanding", false, 10, 1, FrameSend::Refused},
      {"a key frame over the byte bound, with nothing outstanding", true, 100000, 1, FrameSend::Queued},
      {"a key frame that does not fit beside it", true, 10, 1, FrameSend::Refused},
  };
  auto run = [&](const auto& rows) {
    for (const Row& r : rows) {
      for (int i = 0; i < r.times; ++i) EXPECT_EQ(host.session->send_frame(Bytes(r.size, 0x55), r.key), r.expect) << r.what;
    }
  };
  run(before_release);
  EXPECT_EQ(host.session->frame_queue()->frames, 30u);
  EXPECT_TRUE(host.session->frame_queue()->dropping);
  ASSERT_TRUE(varo::testkit::wait_until([&] { return host.session->frame_queue()->frames == 0; }, 20s));
  run(after_release);

  // Refused frames took their numbers too: 0 and 1 before the first key frame, 32 to 35 in the gap.
  std::vector<std::string> expected = {"2 none 1"};
  for (int s = 3; s <= 31; ++s) expected.push_back(fmt::format("{} {} 0", s, s - 1));
  expected.push_back("36 31 1");
  std::vector<std::string> headers;
  for (std::size_t i = 0; i < expected.size(); ++i) headers.push_back(client.line(20s));
  EXPECT_EQ(headers, expected);
  host.session->close(CloseCode::ClosedByPeer, "closed");
  EXPECT_TRUE(host.next_of<Inbound::Ended>());
}

// The host end of the size tests: answers each control message with "got <size>" and each
// datagram with "dg <size>"; a datagram "status" gets the count of control messages and
// whether the warning about an oversized announced length was logged.
void echo_host(int report, std::shared_ptr<LoopbackUdpIo> io, std::shared_ptr<TlsConfig> config) {
  varo::log::Capture log;
  SessionEnd end;
  end.serve(io, config);
  if (!end.accept()) return say(report, "no session");
  int controls = 0;
  for (;;) {
    auto item = end.next(30s);
    if (!item) return;
    if (auto* c = std::get_if<Inbound::Control>(&item->item)) {
      ++controls;
      (void)end.send_control("got " + std::to_string(c->bytes.size()));
    } else if (auto* dg = std::get_if<Inbound::Datagram>(&item->item)) {
      std::string answer = text_of(dg->bytes) == "status"
                               ? fmt::format("status {} {}", controls,
                                             log.has("the peer sent a 1048577 byte control message: stopping the stream"))
                               : "dg " + std::to_string(dg->bytes.size());
      end.session->send_datagram(as_bytes(answer));
    } else if (std::holds_alternative<Inbound::Ended>(item->item)) {
      return;
    }
  }
}

TEST(Session, ControlMessagesAndDatagramsKeepTheirSizeLimits) {
  Devices d;
  auto host_io = std::make_shared<LoopbackUdpIo>();
  auto client_io = std::make_shared<LoopbackUdpIo>();
  auto host_config = d.host_config();
  auto client_config = d.client_config();
  ForkedEnd host([&](int report) {
    client_io->abandon();
    echo_host(report, host_io, host_config);
  });
  host_io->abandon();

  SessionEnd client;
  ASSERT_TRUE(client.connect(std::move(client_io), host_io->port(), client_config));
  auto answer = [&] {
    auto c = client.next_of<Inbound::Control>();
    return c ? text_of(c->bytes) : std::string("none");
  };

  // Control messages: 1048576 bytes pass, 1048577 are refused without writing anything.
  EXPECT_TRUE(client.send_control(std::string(1048576, 'a')));
  EXPECT_EQ(answer(), "got 1048576");
  auto refused = client.send_control(std::string(1048577, 'b'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "invalid: a control message is at most 1048576 bytes");
  EXPECT_TRUE(client.send_control(""));
  EXPECT_EQ(answer(), "got 0");

  // The writer of the owners drops an oversized message with a warning and goes on.
  {
    varo::log::Capture log;
    varo::Channel<Bytes> queue;
    queue.try_send(Bytes(1048577, 'c'));
    queue.try_send(Bytes(3, 'd'));
    queue.close();
    auto written = testing::run_for(client.rt, session::run_control_writer(client.session, queue));
    ASSERT_TRUE(written);
    EXPECT_TRUE(*written);
    EXPECT_TRUE(log.has("dropped a 1048577 byte control message (too large)"));
    EXPECT_EQ(answer(), "got 3");
  }

  // Datagrams: 1101 bytes are not sent, 1100 are.
  {
    varo::log::Capture log;
    client.session->send_datagram(Bytes(1101, 'e'));
    EXPECT_TRUE(log.has("dropped a 1101 byte datagram (too large)"));
  }
  std::vector<std::string> echoed;
  for (int i = 0; i < 50 && std::find(echoed.begin(), echoed.end(), "dg 1100") == echoed.end(); ++i) {
    client.session->send_datagram(Bytes(1100, 'f'));
    if (auto dg = client.next_of<Inbound::Datagram>(200ms)) echoed.push_back(text_of(dg->bytes));
  }
  EXPECT_NE(std::find(echoed.begin(), echoed.end(), "dg 1100"), echoed.end());
  EXPECT_EQ(std::find(echoed.begin(), echoed.end(), "dg 1101"), echoed.end());

  // A peer that announces 1048577 bytes gets its control stream stopped; datagrams go on.
  const std::uint8_t too_long[4] = {0x00, 0x10, 0x00, 0x01};
  auto raw = testing::run_for(client.rt, client.session->connection()->write(client.control_stream, ByteView(too_long, 4)));
  ASSERT_TRUE(raw && *raw);
  (void)client.send_control("after");
  std::string status;
  for (int i = 0; i < 50 && status != "status 3 true"; ++i) {
    client.session->send_datagram(as_bytes("status"));
    if (auto dg = client.next_of<Inbound::Datagram>(200ms)) status = text_of(dg->bytes);
  }
  EXPECT_EQ(status, "status 3 true");  // 1048576, 0 and 3 bytes, and then nothing
  client.session->close(CloseCode::ClosedByPeer, "closed");
  EXPECT_TRUE(client.next_of<Inbound::Ended>());
}

// A client that does not read its inbox: control messages wait for room, datagrams are lost.
TEST(Session, FullInboxDropsDatagramsWhileControlMessagesWait) {
  constexpr int kControls = 600;
  Devices d;
  auto host_io = std::make_shared<LoopbackUdpIo>();
  auto client_io = std::make_shared<LoopbackUdpIo>();
  auto host_config = d.host_config();
  auto client_config = d.client_config();
  ForkedEnd client([&](int report) {
    host_io->abandon();
    SessionEnd end;
    if (!end.connect(client_io, host_io->port(), client_config)) return say(report, "no session");
    if (!varo::testkit::wait_until([&] { return end.inbox->size() == kInboxCapacity; }, 20s)) {
      return say(report, "inbox never filled");
    }
    say(report, "full");
    if (!varo::testkit::wait_until([&] { return end.session->dropped_datagrams() >= 20; }, 20s)) {
      return say(report, "no datagram dropped");
    }
    say(report, "dropped");
    int next_control = 0;
    bool in_order = true;
    while (next_control < kControls) {
      auto item = end.next(10s);
      if (!item) break;
      if (auto* c = std::get_if<Inbound::Control>(&item->item)) {
        in_order = in_order && text_of(c->bytes) == "c" + std::to_string(next_control);
        ++next_control;
      }
    }
    say(report, fmt::format("controls {} in order {}", next_control, in_order));
    (void)end.send_control("room");
    std::optional<Inbound::Datagram> dg;
    while ((dg = end.next_of<Inbound::Datagram>(10s)) && text_of(dg->bytes) != "arrives") {
    }
    say(report, dg ? "datagram " + text_of(dg->bytes) : "no datagram");
    end.next_of<Inbound::Ended>(10s);
  });
  client_io->abandon();

  SessionEnd host;
  host.serve(std::move(host_io), host_config);
  ASSERT_TRUE(host.accept());
  for (int i = 0; i < kControls; ++i) ASSERT_TRUE(host.send_control("c" + std::to_string(i)));
  ASSERT_EQ(client.line(), "full");
  std::string line;
  for (int i = 0; i < 400 && line.empty(); ++i) {
    host.session->send_datagram(as_bytes("lost"));
    line = client.line(10ms);
  }
  EXPECT_EQ(line, "dropped");
  EXPECT_EQ(client.line(), "controls 600 in order true");
  // With room again, datagrams arrive.
  auto room = host.next_of<Inbound::Control>();
  ASSERT_TRUE(room);
  for (int i = 0; i < 400 && line.rfind("datagram", 0) != 0; ++i) {
    host.session->send_datagram(as_bytes("arrives"));
    line = client.line(10ms);
  }
  EXPECT_EQ(line, "datagram arrives");
  host.session->close(CloseCode::ClosedByPeer, "closed");
  EXPECT_TRUE(host.next_of<Inbound::Ended>());
}

}  // namespace
}  // namespace varolink
