// The host's shared control state: the pending request's life, the paired list, the request
// queue to the host run, the pipe's name and the console's answers to pairing requests.
#include "host/control/control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

namespace varopane::host {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;

// The receiving end is passed out only to a test that hands in `requests`. The two null arguments
// leave the state without a link host or a session slot, and the last one makes it a host without
// administrator's rights.
std::shared_ptr<ControlState> make_state(varo::Clock* clock = nullptr,
                                         std::optional<varo::Channel<RunRequest>>* requests = nullptr) {
  ControlState::Facts facts{"Study PC", std::string(64, 'a'), "wss://example.test", "test-pattern", "dry-run", "", false};
  auto [state, rx] = ControlState::create(facts, nullptr, nullptr, clock, false);
  if (requests) *requests = rx;
  return state;
}

TEST(ControlState, RequestIsReplacedAndClearedOnlyByItsOwnDevice) {
  varo::VirtualClock clock;
  auto state = make_state(&clock);
  EXPECT_FALSE(state->pending_request());

  state->set_request("dev-a", "Laptop", "123456");
  // The 10 seconds tell the two requests apart: if the second kept the first one's time,
  // `received_at` would lag `clock.now()` by 10 s below.
  clock.advance(10s);
  state->set_request("dev-b", "Tablet", "654321");
  auto pending = state->pending_request();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->device_id, "dev-b");
  EXPECT_EQ(pending->code, "654321");
  EXPECT_EQ(pending->received_at, clock.now());  // its 60 seconds start again

  // The request of dev-a was already replaced, so a late clear for it must leave dev-b's alone.
  state->clear_request("dev-a");
  EXPECT_TRUE(state->pending_request());
  state->clear_request("dev-b ");  // byte for byte
  EXPECT_TRUE(state->pending_request());
  state->clear_request("dev-b");
  EXPECT_FALSE(state->pending_request());
}

TEST(ControlState, SecondsLeftRoundsDownAndNeverGoesBelowZero) {
  auto t0 = varo::Clock::time_point(1000s);
  // Each age is added to t0. At 200 ms, 59.8 s remain and give 59; at 59.4 s, 0.6 s remain and
  // give 0. An age of -5 s, a clock that stepped back, is capped at 60 instead of giving 65.
  struct Case {
    varo::Clock::duration age;
    uint32_t left;
  } cases[] = {{0ns, 60}, {200ms, 59}, {1s, 59}, {59400ms, 0}, {60s, 0}, {3600s, 0}, {-5s, 60}};
  for (auto c : cases) {
    EXPECT_EQ(control::seconds_left(t0, t0 + c.age), c.left) << std::chrono::nanoseconds(c.age).count();
  }
}

TEST(ControlState, PairedListAndLinkAreCopies) {
  auto state = make_state();
  std::vector<control::Device> devices{{"id1", "Laptop", 1700000000}, {"id2", "Phone", std::nullopt}};
  state->set_paired(devices);
  // Emptying the caller's vector before reading the list back shows that the state does not refer
  // to it.
  devices.clear();
  EXPECT_THAT(state->paired(),
              ElementsAre(control::Device{"id1", "Laptop", 1700000000}, control::Device{"id2", "Phone", std::nullopt}));
  EXPECT_FALSE(state->pairing_link());
  // The link survives here because no snapshot is taken; a snapshot without a link host would drop
  // it.
  state->set_pairing_link("https://pair.example/1");
  state->set_pairing_link("https://pair.example/2");
  EXPECT_EQ(state->pairing_link(), "https://pair.example/2");
  state->set_paired({});
  EXPECT_TRUE(state->paired().empty());
}

TEST(ControlState, RequestsReachTheHostRunInOrderAndAreDroppedOnceItStopped) {
  std::optional<varo::Channel<RunRequest>> rx;
  auto state = make_state(nullptr, &rx);
  // All three are sent before anything is received, so the queue has to hold them without a
  // waiting reader.
  state->send({RunRequest::Forget{"id1"}});
  state->send({RunRequest::Quit{}});
  state->send({RunRequest::Restart{}});
  EXPECT_EQ(rx->try_receive(), RunRequest{RunRequest::Forget{"id1"}});
  EXPECT_EQ(rx->try_receive(), RunRequest{RunRequest::Quit{}});
  EXPECT_EQ(rx->try_receive(), RunRequest{RunRequest::Restart{}});
  EXPECT_FALSE(rx->try_receive());
  // Closing the receiving end stands for the host run having stopped.
  rx->close();
  state->send({RunRequest::Quit{}});  // no failure, no effect
  EXPECT_FALSE(rx->try_receive());
}

TEST(ControlState, AdministratorFlagIsFixedAtCreation) {
  auto [admin, rx1] = ControlState::create({}, nullptr, nullptr, nullptr, true);
  auto [user, rx2] = ControlState::create({}, nullptr, nullptr, nullptr, false);
  EXPECT_TRUE(admin->administrator());
  EXPECT_FALSE(user->administrator());
}

// The machine's host ignores the id. Otherwise up to 16 characters follow the dash: a 64-character
// id is cut, "abc" is used whole, and an empty id leaves just the prefix.
TEST(ControlPipeName, MachineHostOrFirstSixteenCharacters) {
  std::string id = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  EXPECT_EQ(control::pipe_name(true, id), "VaroPaneHost");
  EXPECT_EQ(control::pipe_name(false, id), "VaroPaneHost-0123456789abcdef");
  EXPECT_EQ(control::pipe_name(false, "abc"), "VaroPaneHost-abc");
  EXPECT_EQ(control::pipe_name(false, ""), "VaroPaneHost-");
}

// A console on a pipe: the test types into `write_end`, the reader reads `read_end`.
struct Console {
  // A constructor cannot use the ASSERT macros, which return from the function, so a failed pipe
  // is only recorded.
  Console() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_end = fds[0];
    write_end = fds[1];
  }
  ~Console() {
    if (write_end >= 0) ::close(write_end);
    ::close(read_end);
  }
  // The reader takes whole lines, so the text must bring its own line feed.
  void type(std::string_view text) { ASSERT_EQ(::write(write_end, text.data(), text.size()), ssize_t(text.size())); }
  void hang_up() {
    ::close(write_end);
    // Marks the end as closed, so the destructor does not close the same descriptor number twice.
    write_end = -1;
  }

  struct Answer {
    std::string device_id;
    bool approve;
    friend bool operator==(const Answer&, const Answer&) = default;
  };
  // Starts a reader thread for the request; returns when the call returns.
  std::future<void> ask(const std::shared_ptr<ControlState>& state, std::string id, std::string code) {
    // The thread uses this console through `this`. Tests declare the future after the console, so
    // it is destroyed first, and the destructor of a `std::async` future waits for the thread
    // before the pipe is closed.
    return std::async(std::launch::async, [this, state, id, code] {
      control::answer_from(
          control::ConsoleInput{read_end,
                                [this](std::string_view text) {
                                  std::lock_guard lock(mu);
                                  printed += text;
                                  // Counts calls, not lines, over the console's whole life: a
                                  // second question on the same console is awaited with 2.
                                  ++prints;
                                }},
          state, "question for " + id + "\n", id, code, [this](const std::string& device, bool approve) {
            std::lock_guard lock(mu);
            answers.push_back({device, approve});
          });
    });
  }
  // Polls for about 5 seconds. The lock is released before each sleep so that the reader's thread
  // can print.
  void wait_for_prints(int n) {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lock(mu);
        if (prints >= n) return;
      }
      std::this_thread::sleep_for(5ms);
    }
    FAIL() << "the question was not printed";
  }
  std::vector<Answer> taken() {
    std::lock_guard lock(mu);
    return answers;
  }
  std::string output() {
    std::lock_guard lock(mu);
    return printed;
  }

  int read_end = -1, write_end = -1;
  // Guards the three members below, which reader threads write while the test reads them.
  std::mutex mu;
  std::vector<Answer> answers;
  std::string printed;
  int prints = 0;
};

TEST(ConsoleAnswer, YesInAnyCaseApprovesAndEveryOtherLineDenies) {
  // Blanks and the carriage return around the line are ignored and case does not matter, but the
  // rest must be exactly "y" or "yes": "yes please" and "ye" deny, as does an empty line.
  struct Case {
    const char* line;
    bool approve;
  } cases[] = {{"  YES \n", true}, {"y\n", true}, {"yEs\r\n", true}, {"n\n", false},
               {"\n", false},      {"yes please\n", false}, {"ye\n", false}};
  for (auto c : cases) {
    Console console;
    auto state = make_state();
    state->set_request("dev", "Laptop", "111111");
    auto done = console.ask(state, "dev", "111111");
    // The question must be out before the line is typed, since input that was waiting earlier is
    // dropped by the next question.
    console.wait_for_prints(1);
    console.type(c.line);
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << c.line;
    EXPECT_THAT(console.taken(), ElementsAre(Console::Answer{"dev", c.approve})) << c.line;
    EXPECT_EQ(console.output(), c.approve ? "question for dev\n" : "question for dev\nNot paired.\n") << c.line;
    // The callback only records the answer, so it is `answer_from` that clears the request, on a
    // denial as well as on an approval.
    EXPECT_FALSE(state->pending_request()) << c.line;
  }
}

TEST(ConsoleAnswer, EndedInputLeavesTheRequestPending) {
  Console console;
  auto state = make_state();
  state->set_request("dev", "Laptop", "111111");
  auto done = console.ask(state, "dev", "111111");
  console.wait_for_prints(1);
  // Closing the writing end gives the reader end of file, which counts neither as yes nor as no;
  // the request can still be answered elsewhere.
  console.hang_up();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(console.taken().empty());
  EXPECT_TRUE(state->pending_request());
}

TEST(ConsoleAnswer, LineForAnEndedRequestNeverAnswersALaterOne) {
  Console console;
  auto state = make_state();
  state->set_request("dev-a", "Laptop", "111111");
  auto first = console.ask(state, "dev-a", "111111");
  console.wait_for_prints(1);
  // The tray answered; the reader leaves the console.
  state->clear_request("dev-a");
  // The reader ends without any input because it watches the pending request too. Typing before it
  // has left could let it take the line.
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  // Typed late for the ended request: it must not approve the next one.
  console.type("yes\n");
  state->set_request("dev-b", "Tablet", "222222");
  auto second = console.ask(state, "dev-b", "222222");
  // The old "yes" must be discarded before this question is printed, because the "n" typed after
  // the print has to count.
  console.wait_for_prints(2);
  EXPECT_TRUE(console.taken().empty());
  console.type("n\n");
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_THAT(console.taken(), ElementsAre(Console::Answer{"dev-b", false}));
}

TEST(ConsoleAnswer, OneReaderAnswersTheNewestQuestion) {
  Console console;
  auto state = make_state();
  state->set_request("dev-a", "Laptop", "111111");
  auto first = console.ask(state, "dev-a", "111111");
  console.wait_for_prints(1);
  // A second request replaces the first while the reader waits: the second call hands its
  // question to the reader and returns at once.
  state->set_request("dev-b", "Tablet", "222222");
  auto second = console.ask(state, "dev-b", "222222");
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  // Both questions are out by the time the second call returns, so no wait for prints is needed.
  EXPECT_EQ(console.output(), "question for dev-a\nquestion for dev-b\n");
  console.type("Y\n");
  // The first call's reader takes the line, yet the answer carries dev-b, the newest question's
  // device.
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_THAT(console.taken(), ElementsAre(Console::Answer{"dev-b", true}));
  EXPECT_FALSE(state->pending_request());
}

// A request is known by its device and code together; the unchanged id does not keep the old
// question alive.
TEST(ConsoleAnswer, SameDeviceWithANewCodeIsANewRequest) {
  Console console;
  auto state = make_state();
  state->set_request("dev", "Laptop", "111111");
  auto first = console.ask(state, "dev", "111111");
  console.wait_for_prints(1);
  // The device asked again with a new code, but nobody asked this console about it: the
  // reader leaves, and the line typed afterwards is dropped by the next question.
  state->set_request("dev", "Laptop", "333333");
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  console.type("y\n");
  auto second = console.ask(state, "dev", "333333");
  console.wait_for_prints(2);
  console.type("no\n");
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  // A single denial proves that the earlier "y" approved nothing.
  EXPECT_THAT(console.taken(), ElementsAre(Console::Answer{"dev", false}));
}

}  // namespace
}  // namespace varopane::host
