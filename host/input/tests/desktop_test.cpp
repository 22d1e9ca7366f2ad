// The input desktop and Ctrl+Alt+Del on a simulated console: threads follow the desktop that
// receives input only for the system account, with their warnings once per episode; the policy
// value that lets services raise the sequence; the sequence itself through the injector.
#include <gtest/gtest.h>

#include <thread>

#include "base/clock.h"
#include "base/log.h"
#include "base/thread.h"
#include "host/system/desktop.h"
#include "host/input/input.h"
#include "host/system/system_account.h"

namespace varopane::host {
namespace {

using varoplatform::SimDesktops;
using varoplatform::SimMachineValues;
using varoplatform::SimSasLibrary;

// Covers a chain that ends in the key injector: InputDesktop moves the calling thread to the
// desktop that receives input, allow_service_sas prepares the policy value, and InputInjector
// raises the sequence through an installed library. The input sink, the library, the simulated
// account and the follower behind desktop::process() outlive a single test, so tests that change
// them put them back. Injected keys are handled on another thread, so input::drain() has to return
// before records, calls or log lines are checked. This first test shows the negative case: without
// the system account nothing is opened, written or logged.
TEST(InputDesktop, AHostThatIsNotTheSystemAccountMakesNoDesktopCalls) {
  varo::log::Capture log;
  auto desktops = std::make_shared<SimDesktops>();
  SimMachineValues values;
  main::simulate_local_system(false);
  main::start_as_system_account(desktops, values);
  desktop::follow_input_desktop();
  EXPECT_FALSE(desktop::follow_desktops());
  EXPECT_EQ(desktops->opens(), 0u);
  EXPECT_EQ(values.writes(), 0u);
  EXPECT_TRUE(log.events().empty());
}

// The follower holds one view of the input desktop for the whole object, while attachment and the
// open handle belong to each thread that calls follow().
TEST(InputDesktop, ThreadsFollowTheLockScreenAndBack) {
  varo::log::Capture log;
  auto desktops = std::make_shared<SimDesktops>();
  desktop::InputDesktop follower;
  EXPECT_FALSE(follower.input_is_default());
  EXPECT_EQ(follower.input_name(), "");
  follower.follow();
  EXPECT_EQ(desktops->opens(), 0u) << "not following yet";

  follower.follow_desktops(desktops);
  follower.follow();
  EXPECT_TRUE(follower.input_is_default());
  // The generation rises only when the desktop changes: 1 for Default, still 1 after the repeated
  // call below, then 2 once Winlogon is seen.
  EXPECT_EQ(follower.input_generation(), 1u);
  follower.follow();  // the same desktop: a new handle, no line
  EXPECT_EQ(log.count("input: now on the "), 1u);
  EXPECT_EQ(desktops->open_handles(), 1u) << "one handle per thread stays open";

  desktops->lock();
  std::thread worker([&] {
    varo::set_current_thread_name("varopane-capture");
    // follow() moves only the thread that calls it, so the worker has to call it itself; the main
    // thread keeps its handle, which makes two open.
    follower.follow();
    EXPECT_EQ(desktops->desktop_of(std::this_thread::get_id()), "Winlogon");
    EXPECT_EQ(desktops->open_handles(), 2u);
  });
  // The worker's handle is given back when the thread ends, so the count is stable only after the
  // join.
  worker.join();
  EXPECT_EQ(desktops->open_handles(), 1u) << "an ending thread gives its handle back";
  EXPECT_TRUE(log.has("input: now on the Winlogon desktop"));
  // The main thread has not followed since the lock, yet it sees the change, because the worker's
  // call updated the shared view.
  EXPECT_FALSE(follower.input_is_default());
  EXPECT_EQ(follower.input_generation(), 2u);

  desktops->unlock();
  follower.follow();
  EXPECT_TRUE(log.has("input: now on the Default desktop"));
  EXPECT_TRUE(follower.input_is_default());
  EXPECT_EQ(desktops->desktop_of(std::this_thread::get_id()), "Default");
}

// Two kinds of episode are kept apart: a desktop that cannot be opened, which ends with a recovery
// line, and a thread that cannot be attached, which is reported again for each new desktop.
TEST(InputDesktop, FailuresAreSaidOncePerEpisode) {
  varo::log::Capture log;
  auto desktops = std::make_shared<SimDesktops>();
  desktop::InputDesktop follower;
  follower.follow_desktops(desktops);

  desktops->refuse_open("Access is denied.");
  follower.follow();
  follower.follow();
  EXPECT_EQ(log.count("input: could not open the desktop showing (Access is denied.); threads stay where they are "
                      "until it can be"),
            1u);
  // Lifting the refusal ends the episode: the first follow() reports the recovery, the second
  // stays quiet.
  desktops->refuse_open(std::nullopt);
  follower.follow();
  follower.follow();
  EXPECT_EQ(log.count("input: the desktop showing can be opened again"), 1u);

  // A thread that owns windows cannot move: one warning per desktop change.
  std::thread worker([&] {
    varo::set_current_thread_name("varopane-lock");
    // The refusal is keyed by thread name, so the name has to be set first; the main thread is not
    // affected.
    desktops->refuse_attach("varopane-lock", "The requested resource is in use.");
    follower.follow();
    follower.follow();
    EXPECT_EQ(log.count("input: thread varopane-lock could not go to the Default desktop (The requested "
                        "resource is in use.): what it does there is lost"),
              1u);
    // A change of desktop starts a new episode for this thread, so a second warning is due, now
    // naming Winlogon.
    desktops->lock();
    follower.follow();
    follower.follow();
    EXPECT_EQ(log.count("input: thread varopane-lock could not go to the Winlogon desktop"), 1u);
  });
  worker.join();
  EXPECT_EQ(desktops->open_handles(), 1u) << "refused handles are closed; the main thread keeps its own";
}

// The lowest bit is what counts: it is added to the value found, so 2 becomes 3, while 1, 3 and 7
// already have it and are left without a write or a line.
TEST(ServiceSas, ThePolicyValueIsRaisedOnlyWhereServicesCannotYet) {
  using varoplatform::kSoftwareSasGeneration;
  using varoplatform::kSystemPoliciesKey;
  struct Case {
    // In the unreadable case the stored 5 already has the lowest bit, so ending at 1 shows that a
    // failed read is treated as "not set" and the old value is replaced.
    std::optional<uint32_t> before;
    bool unreadable;
    std::optional<uint32_t> after;
    const char* line;  // empty: no line
  } cases[] = {
      {std::nullopt, false, 1, "input: SoftwareSASGeneration set to 1 (was not set), for a client's Ctrl+Alt+Del"},
      {5, true, 1, "input: SoftwareSASGeneration set to 1 (was not set), for a client's Ctrl+Alt+Del"},
      {0, false, 1, "input: SoftwareSASGeneration set to 1 (was 0), for a client's Ctrl+Alt+Del"},
      {2, false, 3, "input: SoftwareSASGeneration set to 3 (was 2), for a client's Ctrl+Alt+Del"},
      {1, false, 1, ""},
      {3, false, 3, ""},
      {7, false, 7, ""},
  };
  for (const Case& c : cases) {
    varo::log::Capture log;
    SimMachineValues values;
    values.set(kSystemPoliciesKey, kSoftwareSasGeneration, c.before);
    if (c.unreadable) values.fail_reads("The system cannot find the file specified.");
    input::allow_service_sas(values);
    // Reads have to work again before the stored value is checked.
    values.fail_reads(std::nullopt);
    EXPECT_EQ(values.get(kSystemPoliciesKey, kSoftwareSasGeneration), c.after) << c.line;
    if (*c.line)
      EXPECT_TRUE(log.has(c.line)) << c.line;
    else
      EXPECT_TRUE(log.events().empty());
  }

  varo::log::Capture log;
  SimMachineValues values;
  // Nothing is stored here, so the value it tries to write is 1, and the failure ends in a
  // warning.
  values.fail_writes("Access is denied.");
  input::allow_service_sas(values);
  EXPECT_TRUE(log.has("input: could not set SoftwareSASGeneration to 1 (Access is denied.): a client's Ctrl+Alt+Del "
                      "will do nothing"));
}

struct SasTest : ::testing::Test {
  void SetUp() override {
    sink = std::make_shared<varoplatform::SimInputSink>();
    input::install_sink(sink);
    main::simulate_local_system(true);
  }
  // These settings are process-wide; left in place, they would reach whichever test runs next.
  void TearDown() override {
    main::simulate_local_system(false);
    input::install_sas_library(nullptr);
    input::install_sink(nullptr);
  }
  // Keys go down in the order 224, 226, 76 and come up in reverse. The third number tracks the
  // modifiers held after each event: 2, then 6, and back through 2 to 0.
  void press_ctrl_alt_del(InputInjector& inj) {
    inj.set_keyboard_mode(false);
    inj.key({224, true, 2});
    inj.key({226, true, 6});
    inj.key({76, true, 6});
    inj.key({76, false, 6});
    inj.key({226, false, 2});
    inj.key({224, false, 0});
    // Waits until the queued keys are handled. A failed ASSERT leaves only this helper, not the
    // test that called it.
    ASSERT_TRUE(input::drain());
  }
  std::shared_ptr<varoplatform::SimInputSink> sink;
  varo::VirtualClock clock;
};

TEST_F(SasTest, TheSystemAccountRaisesTheSequenceInsteadOfInjectingDelete) {
  varo::log::Capture log;
  auto desktops = std::make_shared<SimDesktops>();
  auto library = std::make_shared<SimSasLibrary>(SimSasLibrary::Shape::present, desktops);
  input::install_sas_library(library);
  InputInjector inj(InputMode::inject, 1.5, placeholder_display(), clock);
  press_ctrl_alt_del(inj);
  press_ctrl_alt_del(inj);
  EXPECT_EQ(library->calls(), (std::vector<bool>{false, false})) << "as a service, not a user program";
  EXPECT_EQ(library->loads(), 1u) << "loaded once";
  EXPECT_EQ(log.count("input: Ctrl+Alt+Del sent (SendSAS)"), 2u);
  EXPECT_EQ(desktops->input_desktop(), "Winlogon");
  for (const auto& r : sink->records()) EXPECT_NE(r.scan, 0x53) << "neither press nor release of Delete";
  // Two rounds of two modifiers, each with a press and a release, give 2 x 2 x 2 = 8 records; a
  // leaked Delete would raise the count.
  EXPECT_EQ(sink->records().size(), 8u) << "Ctrl and Alt keep their own presses and releases";
}

TEST_F(SasTest, AMissingLibraryIsSaidOnceAndDeleteStaysSwallowed) {
  struct Case {
    SimSasLibrary::Shape shape;
    const char* line;
  } cases[] = {
      {SimSasLibrary::Shape::missing, "input: no secure attention library for Ctrl+Alt+Del (The specified module could not be found.)"},
      {SimSasLibrary::Shape::no_entry,
       "input: the secure attention library has no SendSAS for Ctrl+Alt+Del (The specified procedure could not be found.)"},
  };
  for (const Case& c : cases) {
    varo::log::Capture log;
    // The sink is shared by both cases, so the first one's records are cleared before the second.
    sink->clear();
    auto library = std::make_shared<SimSasLibrary>(c.shape);
    // Installing another library starts the loading afresh, which is why each case expects its own
    // single load and single line.
    input::install_sas_library(library);
    InputInjector inj(InputMode::inject, 1.5, placeholder_display(), clock);
    press_ctrl_alt_del(inj);
    press_ctrl_alt_del(inj);
    EXPECT_EQ(log.count(c.line), 1u) << c.line;
    EXPECT_EQ(library->loads(), 1u) << "not tried again";
    // The closing parenthesis matters: the no_entry line itself contains "SendSAS", but only the
    // success line ends in "(SendSAS)".
    EXPECT_FALSE(log.contains("SendSAS)"));
    for (const auto& r : sink->records()) EXPECT_NE(r.scan, 0x53);
  }
}

TEST_F(SasTest, TheInputThreadFollowsTheDesktopTheSequenceShows) {
  auto desktops = std::make_shared<SimDesktops>();
  // Library and follower share one SimDesktops, so raising the sequence changes the very desktop
  // the input thread looks up next.
  input::install_sas_library(std::make_shared<SimSasLibrary>(SimSasLibrary::Shape::present, desktops));
  desktop::process().follow_desktops(desktops);
  InputInjector inj(InputMode::inject, 1.5, placeholder_display(), clock);
  press_ctrl_alt_del(inj);
  // Taken after the key presses, so that only the two requests below, send_inputs and drain, count
  // towards the + 2.
  const size_t opens = desktops->opens();
  input::send_inputs({varoplatform::InputRecord::key(0x1E, varoplatform::keyflag::kScanCode)}, clock);
  ASSERT_TRUE(input::drain());
  EXPECT_GE(desktops->opens(), opens + 2) << "every request of the input thread follows";
  EXPECT_EQ(desktop::process().input_name(), "Winlogon");
  EXPECT_FALSE(desktop::input_is_default());
  // The process-wide follower would otherwise go on following this test's desktops in later tests.
  desktop::process().follow_desktops(nullptr);
}

TEST_F(SasTest, ThePointerThreadFollowsTheDesktopBeforeItAsksWhereThePointerIs) {
  auto desktops = std::make_shared<SimDesktops>();
  desktop::process().follow_desktops(desktops);
  // Lets the input thread finish its own follow first, as its opens would otherwise blur the
  // counts below.
  ASSERT_TRUE(input::drain());
  struct Case {
    InputMode mode;
    size_t follows;  // by the thread that asks
  } cases[] = {{InputMode::inject, 1}, {InputMode::move_only, 1}, {InputMode::dry_run, 0}};
  for (const Case& c : cases) {
    InputInjector inj(c.mode, 1.5, placeholder_display(), clock);
    // Read after the injector is built, so the difference belongs to pointer_position() alone; a
    // dry run never asks, and so opens nothing.
    const size_t opens = desktops->opens();
    (void)inj.pointer_position();
    EXPECT_EQ(desktops->opens(), opens + c.follows) << input_mode_word(c.mode);
  }
  desktop::process().follow_desktops(nullptr);
}

}  // namespace
}  // namespace varopane::host
