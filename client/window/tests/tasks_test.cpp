// The window's connect, wake, reconnect and pairing tasks on a virtual clock, against a
// scripted connect: what they post, in which order, and when they give up.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "client/window/tasks.h"
#include "testkit/netns.h"

namespace varopane::client::app {
namespace {

using namespace std::chrono_literals;
using varolink::LinkError;

// The answers the connect gives, in order, and how often it was asked.
struct Script {
  std::mutex mu;
  std::deque<LinkError> answers;
  int asked = 0;
};

varo::awaitable<varolink::LinkResult<std::shared_ptr<varolink::LinkSession>>> scripted_connect(
    std::shared_ptr<Script> script) {
  std::lock_guard lock(script->mu);
  ++script->asked;
  LinkError e = script->answers.empty() ? LinkError::host_offline() : script->answers.front();
  if (!script->answers.empty()) script->answers.pop_front();
  co_return e;
}

class Tasks : public testing::Test {
 protected:
  Tasks() : poster_(inbox_, nullptr) {}

  TaskContext context(std::deque<LinkError> answers, bool packet_goes_out = true) {
    script_->answers = std::move(answers);
    TaskContext c{AppWorld{}, poster_, 7, std::vector<uint8_t>(32, 1), "Laptop", {}};
    c.world.clock = &clock_;
    auto script = script_;
    c.world.connect = [script](varopane::client::book::HostEntry, std::vector<uint8_t>, std::string, varopane::client::session::ConnectFlags) {
      return scripted_connect(script);
    };
    c.world.magic_packet = [this, packet_goes_out](const varoproto::WakeInfo&) {
      ++packets_;
      return packet_goes_out;
    };
    return c;
  }

  static varopane::client::book::HostEntry entry(bool wake) {
    varopane::client::book::HostEntry e{"ab", "Desk", "http://127.0.0.1:1", {}, {}, {}, {}, {}};
    if (wake) e.wake = varoproto::WakeInfo{"aa:bb:cc:dd:ee:01", "10.77.0.2", std::nullopt};
    return e;
  }

  // Runs the task to its end, letting every pause pass on the virtual clock; the posts in order
  // as "waking", "retry N" or "done TEXT".
  std::vector<std::string> run(varo::awaitable<void> body) {
    auto task = varo::spawn(rt_.executor(), std::move(body));
    std::vector<std::string> posts;
    for (;;) {
      if (auto m = inbox_.receive_blocking_for(10ms)) {
        if (std::holds_alternative<AppMessage::Waking>(m->value)) posts.push_back("waking");
        if (auto* r = std::get_if<AppMessage::Reconnecting>(&m->value)) posts.push_back("retry " + std::to_string(r->attempt));
        if (auto* c = std::get_if<AppMessage::Connected>(&m->value)) {
          EXPECT_EQ(c->task, 7u);
          posts.push_back("done " + std::get<std::string>(c->outcome.result));
          return posts;
        }
        continue;
      }
      if (clock_.sleeper_count() > 0) {
        pauses_ += clock_.next_deadline() - clock_.now();
        clock_.advance(clock_.next_deadline() - clock_.now());
      }
    }
  }

  varo::VirtualClock clock_;
  varo::Runtime rt_{2, "varopane-link"};
  varo::Channel<AppMessage> inbox_;
  AppPoster poster_;
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  int packets_ = 0;
  varo::Clock::duration pauses_{};
};

// A host's refusal of a device it does not know, as the link says it.
const std::string kNotPaired = LinkError::rejected("not_paired").text();

TEST_F(Tasks, OnlyAnOfflineOrSilentHostThatCanBeWokenIsWoken) {
  const std::string offline = LinkError::host_offline().text();
  // No wake information: the first answer is the outcome.
  EXPECT_EQ(run(wake_and_connect_task(context({LinkError::host_offline()}), entry(false))),
            (std::vector<std::string>{"done " + offline}));
  // A refusal is no reason to wake.
  EXPECT_EQ(run(wake_and_connect_task(context({LinkError::rejected("not_paired")}), entry(true))),
            (std::vector<std::string>{"done " + kNotPaired}));
  EXPECT_EQ(packets_, 0);
  // No interface on the host's subnet and no wake token: one packet tried, nothing to wait for.
  EXPECT_EQ(run(wake_and_connect_task(context({}, false), entry(true))), (std::vector<std::string>{"done " + offline}));
  EXPECT_EQ(packets_, 1);
  EXPECT_EQ(script_->asked, 3);
}

TEST_F(Tasks, EightWakeTurnsThenTheLastAttemptsError) {
  std::deque<LinkError> answers{LinkError::timed_out()};
  for (int i = 0; i < 7; ++i) answers.push_back(i == 3 ? LinkError::service_unreachable("down") : LinkError::host_offline());
  answers.push_back(LinkError::timed_out());
  auto posts = run(wake_and_connect_task(context(answers), entry(true)));
  std::vector<std::string> expected(8, "waking");
  expected.push_back("done " + LinkError::timed_out().text());
  EXPECT_EQ(posts, expected);
  EXPECT_EQ(packets_, 8);
  EXPECT_EQ(pauses_, std::chrono::seconds(3 + 3 + 4 + 5 + 6 + 8 + 8 + 8));
}

TEST_F(Tasks, ARefusalDuringTheWakeTurnsEndsThemAtOnce) {
  auto posts = run(wake_and_connect_task(context({LinkError::host_offline(), LinkError::host_offline(),
                                                  LinkError::rejected("not_paired")}),
                                         entry(true)));
  EXPECT_EQ(posts, (std::vector<std::string>{"waking", "waking", "done " + kNotPaired}));
}

TEST_F(Tasks, ReconnectingTriesFiveTimesAndStopsAtARefusal) {
  auto posts = run(reconnect_task(context({}), entry(false)));
  EXPECT_EQ(posts, (std::vector<std::string>{"retry 1", "retry 2", "retry 3", "retry 4", "retry 5",
                                             "done the connection was lost, and connecting again did not work (" +
                                                 LinkError::host_offline().text() + ")"}));
  EXPECT_EQ(pauses_, 15500ms);
  posts = run(reconnect_task(context({LinkError::timed_out(), LinkError::rejected("not_paired")}), entry(false)));
  // A refusal ends the attempts: the last error is the refusal's own text.
  EXPECT_EQ(posts, (std::vector<std::string>{"retry 1", "retry 2",
                                             "done the connection was lost, and connecting again did not work (" +
                                                 kNotPaired + ")"}));
}

TEST_F(Tasks, APastedTextThatIsNoLinkFailsWithoutTheNetwork) {
  TaskContext c = context({});
  c.world.pair = real_world().pair;
  auto posts = run(connect_task(c, "varopane://pair?host=zz"));
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_NE(posts[0].find("not a Varo Pane pairing link"), std::string::npos) << posts[0];
  EXPECT_EQ(script_->asked, 0);
}

TEST_F(Tasks, TheWakeTurnsMagicPacketReachesTheHostsNetwork) {
  // A LAN of its own: this PC at 10.77.0.1 and the sleeping host at 10.77.0.2, listening on port 9.
  std::string why;
  ASSERT_TRUE(varo::testkit::NetNamespaces::available(&why)) << why;
  varo::testkit::NetNamespaces net({"wake-pc", "wake-desk"});
  ASSERT_TRUE(net.link(0, "lan0", 1, "lan1")) << net.error();
  ASSERT_TRUE(net.ip(0, "addr add 10.77.0.1/24 brd + dev lan0")) << net.error();
  ASSERT_TRUE(net.ip(1, "addr add 10.77.0.2/24 brd + dev lan1")) << net.error();
  int listener = -1;
  ASSERT_TRUE(net.run_inside(1, [&] {
    listener = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(9);
    if (listener >= 0 && ::bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
      ::close(listener);
      listener = -1;
    }
  })) << net.error();
  ASSERT_GE(listener, 0);

  // The host answers once it is awake: a refusal after the first turn ends the task.
  TaskContext c = context({LinkError::host_offline(), LinkError::rejected("not_paired")});
  c.world.magic_packet = [&net](const varoproto::WakeInfo& wake) {
    bool sent = false;
    (void)net.run_inside(0, [&] { sent = real_world().magic_packet(wake); });
    return sent;
  };
  EXPECT_EQ(run(wake_and_connect_task(c, entry(true))),
            (std::vector<std::string>{"waking", "done " + kNotPaired}));

  pollfd p{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  std::vector<uint8_t> got(2048);
  ssize_t n = ::recv(listener, got.data(), got.size(), 0);
  ::close(listener);
  ASSERT_EQ(n, 102);
  got.resize(102);
  std::vector<uint8_t> expected(6, 0xFF);
  for (int i = 0; i < 16; ++i) expected.insert(expected.end(), {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x01});
  EXPECT_EQ(got, expected);
}

// The relay hands the window every event of the session in order, the video frames too (the
// window gives them to its decoder); the welcome's size readies the decoder first. It ends when
// the session's channel closes.
TEST_F(Tasks, TheRelayPostsEveryEventInOrderFramesToo) {
  using E = varopane::client::session::SessionEvent;
  varo::Channel<E> channel;
  std::vector<std::pair<int64_t, int64_t>> prepared;
  std::mutex mu;
  auto task = varo::spawn(rt_.executor(), relay_task(poster_, varopane::client::session::SessionEvents(channel), [&](int64_t w, int64_t h) {
                            std::lock_guard lock(mu);
                            prepared.emplace_back(w, h);
                          }));
  varoproto::HostWelcome welcome;
  welcome.stream.width = 1280;
  welcome.stream.height = 720;
  varoproto::VideoFrame frame;
  frame.data = {0, 0, 1, 0x26};
  ASSERT_TRUE(channel.try_send(E{E::Welcome{welcome}}));
  ASSERT_TRUE(channel.try_send(E{E::Frame{frame}}));
  ASSERT_TRUE(channel.try_send(E{E::Bye{"maintenance"}}));
  std::vector<size_t> kinds;
  while (kinds.size() < 3) {
    auto m = inbox_.receive_blocking_for(5s);
    ASSERT_TRUE(m);
    kinds.push_back(std::get<AppMessage::Session>(m->value).event.event.index());
    if (kinds.size() == 1) {
      std::lock_guard lock(mu);
      EXPECT_EQ(prepared, (std::vector<std::pair<int64_t, int64_t>>{{1280, 720}}));
    }
  }
  EXPECT_EQ(kinds, (std::vector<size_t>{0, 2, 15}));  // welcome, frame, bye
  channel.close();
  EXPECT_TRUE(task.join_blocking_for(5s));
}

TEST(PairingErrors, RefusalsHaveTheirOwnWordsAndTheRestTheirText) {
  EXPECT_EQ(pairing_error_text(LinkError::rejected("pairing_denied")), "The host's owner did not allow this computer.");
  EXPECT_EQ(pairing_error_text(LinkError::rejected("pairing_timeout")),
            "The host's owner did not answer in time. Start pairing again.");
  EXPECT_EQ(pairing_error_text(LinkError::rejected("not_paired")), "rejected by the host: not_paired");
  EXPECT_EQ(pairing_error_text(LinkError::host_offline()), LinkError::host_offline().text());
}

}  // namespace
}  // namespace varopane::client::app
