// The tray's rules: answers from the host, menu choices and pane clicks become commands and
// actions.
#include "tray/tray_state.h"

#include <gtest/gtest.h>

#include "tray/tray_render.h"

namespace varopane::tray {
namespace {

using namespace std::chrono_literals;
using host::control::Command;
using K = draw::PaneAction::Kind;

// Compares actions through their describe() text, so one equality check covers the kind of each
// action, its arguments and the order in which they are to run.
std::vector<std::string> texts(const std::vector<TrayAction>& actions) {
  std::vector<std::string> out;
  for (const auto& a : actions) out.push_back(describe(a));
  return out;
}
// Empties the outbox as it reads it, so each call shows just the commands queued since the call
// before; an empty result after a click means that this click queued nothing.
std::vector<std::string> sent(TrayState& s) {
  std::vector<std::string> out;
  for (const auto& c : s.outbox) out.push_back(host::control::describe(c));
  s.outbox.clear();
  return out;
}
// A reply the host did give. Its error and its snapshot are separate: a refusal can still carry
// the host's state, which the tests below rely on.
AskResult answer(Command c, host::control::Snapshot snap, std::optional<std::string> error = std::nullopt) {
  return {std::move(c), host::control::Reply{std::move(error), std::move(snap)}};
}
// The ask itself failed, so there is no reply and no snapshot to take in.
AskResult failure(Command c, const char* why) { return {std::move(c), varo::Error(why)}; }

// The id and the code both vary because together they tell one request from another: the same
// device with a new code counts as a new request.
host::control::Snapshot with_request(const char* id, const char* code) {
  auto s = sample_snapshot();
  s.request = host::control::Request{id, "Pixel 9", code, 57};
  return s;
}

TrayState normal() {
  TrayState s;
  s.pipe = "VaroPaneHost";
  return s;
}

TEST(Answers, RequestPopsThePaneUpUnfocusedOncePerRequest) {
  TrayState s = normal();
  auto a = process_answers(s, {answer(host::control::command::State{}, with_request("d1", "111111"))});
  EXPECT_EQ(texts(a), (std::vector<std::string>{"RefreshIcon", "ShowPane(pairing, not activated)",
                                                 "LayoutPane(status)", "LayoutPane(pairing)"}));
  // process_answers only returns actions and no real pane exists here, so the test records by hand
  // that ShowPane was carried out. Index 1 is the pairing pane.
  s.pane_visible[1] = true;
  // The timer runs 50 ms longer than the arming second, so that Approve is already allowed when it
  // fires and the pane can be drawn again with the button enabled.
  EXPECT_EQ(texts(arm_approve(s, Clock::time_point{} + 10s)), (std::vector<std::string>{"StartTimer(1, 1050)"}));
  EXPECT_EQ(arm_approve(s, Clock::time_point{} + 11s).size(), 0u) << "the same request is not armed twice";

  // The close box keeps it shut for this request ...
  EXPECT_EQ(texts(pane_closed(s, PaneKind::Pairing)), (std::vector<std::string>{"HidePane(pairing)"}));
  s.pane_visible[1] = false;
  a = process_answers(s, {answer(host::control::command::State{}, with_request("d1", "111111"))});
  EXPECT_EQ(texts(a), (std::vector<std::string>{"RefreshIcon", "LayoutPane(status)", "LayoutPane(pairing)"}));
  // ... but another device or code pops it up again.
  a = process_answers(s, {answer(host::control::command::State{}, with_request("d1", "222222"))});
  EXPECT_EQ(texts(a)[1], "ShowPane(pairing, not activated)");
}

// The times are passed in, so the test needs no sleeping and can check the exact edge: 999 ms
// after arming is too early, 1000 ms is enough.
TEST(Answers, ApproveOnlyAfterTheArmingSecondAndOnlyForTheArmedDevice) {
  TrayState s = normal();
  auto t0 = Clock::time_point{} + 100s;
  (void)process_answers(s, {answer(host::control::command::State{}, with_request("d1", "111111"))});
  s.pane_visible[1] = true;
  (void)arm_approve(s, t0);
  // The view and the click are checked apart: drawing the button disabled is not enough, as the
  // click handler has to refuse an early click by the time too.
  EXPECT_FALSE(pane_view(s, PaneKind::Pairing, t0 + 999ms).approve_enabled);
  (void)pane_clicked(s, {K::Approve, "d1"}, t0 + 999ms);
  EXPECT_TRUE(sent(s).empty()) << "too early";
  EXPECT_TRUE(pane_view(s, PaneKind::Pairing, t0 + 1s).approve_enabled);
  (void)pane_clicked(s, {K::Approve, "d2"}, t0 + 2s);
  // The click carries the id its button was drawn with. If the request changed between drawing and
  // clicking, an approval must not go to a device the user was not looking at.
  EXPECT_TRUE(sent(s).empty()) << "a button drawn for another device";
  (void)pane_clicked(s, {K::Approve, "d1"}, t0 + 2s);
  (void)pane_clicked(s, {K::Deny, "d1"}, t0 + 2s);
  // Commands leave in click order, and the refused clicks above left nothing behind to be sent
  // later.
  EXPECT_EQ(sent(s), (std::vector<std::string>{"approve d1", "deny d1"}));
}

TEST(Answers, NewDeviceGivesTheNoticeAndTheRequestsEndHidesNothingWhileItShows) {
  TrayState s = normal();
  (void)process_answers(s, {answer(host::control::command::State{}, with_request("d1", "111111"))});
  s.pane_visible[1] = true;
  // Here the reply to Approve itself already has the request gone and the device in the paired
  // list, so the notice comes at once, without a further poll.
  auto after = sample_snapshot();
  after.paired.push_back({"d1", "Pixel 9", 1796000001});
  auto a = process_answers(s, {answer(host::control::command::Approve{"d1"}, after)});
  EXPECT_EQ(s.notice, "Paired with Pixel 9.");
  EXPECT_EQ(s.problem, std::nullopt);
  EXPECT_FALSE(s.armed_key);
  // There is no HidePane although the request is over: the pane stays up to show the notice.
  EXPECT_EQ(texts(a), (std::vector<std::string>{"RefreshIcon", "LayoutPane(status)", "LayoutPane(pairing)"}));
  // Done clears the notice; the next answer without a request hides nothing shown by the user.
  (void)pane_clicked(s, {K::Done}, Clock::now());
  EXPECT_EQ(s.notice, std::nullopt);
}

// The host ends the request as it approves, and the device shows up as paired only once it has
// finished: an answer in between closes nothing, and the next says it paired.
TEST(Answers, AnApprovedDeviceKeepsThePaneUpUntilItShowsAsPaired) {
  TrayState s = normal();
  auto t0 = Clock::time_point{} + 100s;
  (void)process_answers(s, {answer(host::control::command::State{}, with_request("d1", "111111"))});
  s.pane_visible[1] = true;
  (void)arm_approve(s, t0);
  (void)pane_clicked(s, {K::Approve, "d1"}, t0 + 2s);
  // The moment in between: no request, no link and the new device not yet added. Nothing in this
  // snapshot speaks for keeping the pane open, so the earlier Approve click has to.
  auto between = sample_snapshot();
  between.pairing_link.reset();
  auto a = process_answers(s, {answer(host::control::command::State{}, between)});
  EXPECT_EQ(texts(a), (std::vector<std::string>{"RefreshIcon", "LayoutPane(status)", "LayoutPane(pairing)"}));
  auto after = between;
  after.paired.push_back({"d1", "Pixel 9", 1796000001});
  (void)process_answers(s, {answer(host::control::command::State{}, after)});
  EXPECT_EQ(s.notice, "Paired with Pixel 9.");

  // A device that never finishes: the pane closes after the answers it waits.
  TrayState t = normal();
  (void)process_answers(t, {answer(host::control::command::State{}, with_request("d2", "222222"))});
  t.pane_visible[1] = true;
  (void)arm_approve(t, t0);
  (void)pane_clicked(t, {K::Approve, "d2"}, t0 + 2s);
  // Every answer is the same unfinished state. The pane must outlast the first one and close at
  // some later one; the exact number is left open, and the limit of 100 only keeps a pane that
  // stays open from hanging the test.
  int answers = 0;
  bool hidden = false;
  while (!hidden && answers < 100) {
    ++answers;
    for (auto& text : texts(process_answers(t, {answer(host::control::command::State{}, between)})))
      hidden = hidden || text == "HidePane(pairing)";
  }
  EXPECT_TRUE(hidden);
  EXPECT_GT(answers, 1);
  EXPECT_EQ(t.notice, std::nullopt);
}

// Each case feeds one result to a fresh state. A failed ask drops the snapshot, since the host's
// state is then unknown. An error inside a reply keeps it, except when State itself was refused.
TEST(Answers, ErrorsAndRefusals) {
  struct Case {
    TrayMode::Kind mode;
    AskResult result;
    std::vector<std::string> actions;
    std::optional<std::string> problem;
    bool snapshot_kept;
  };
  auto snap = sample_snapshot();
  std::vector<Case> cases;
  // A host that is not running is an ordinary condition, so it is not reported as a problem, even
  // though the ask failed.
  cases.push_back({TrayMode::Kind::Normal, failure(host::control::command::State{}, "no host is running"),
                   {"RefreshIcon", "LayoutPane(status)", "LayoutPane(pairing)"}, std::nullopt, false});
  // A failed ask's text becomes a sentence with a full stop, while the host's own error in the
  // next case is shown exactly as it came.
  cases.push_back({TrayMode::Kind::Normal, failure(host::control::command::Disconnect{}, "the pipe is busy"),
                   {"RefreshIcon", "LayoutPane(status)", "LayoutPane(pairing)"}, "the pipe is busy.", false});
  cases.push_back({TrayMode::Kind::Normal, answer(host::control::command::Disconnect{}, snap, "no session"),
                   {"RefreshIcon", "LayoutPane(status)", "LayoutPane(pairing)"}, "no session", true});
  cases.push_back({TrayMode::Kind::Normal, answer(host::control::command::State{}, snap, "refused"),
                   {"RefreshIcon", "LayoutPane(status)", "LayoutPane(pairing)"}, std::nullopt, false});
  // In Forget mode the warning has to come before Close, or the tray would end before the user had
  // read why. The icon is not refreshed in this mode.
  cases.push_back({TrayMode::Kind::Forget, answer(host::control::command::Forget{"d9"}, snap, "no such device"),
                   {"ShowWarning(The device was not removed: no such device.)", "Close", "LayoutPane(status)",
                    "LayoutPane(pairing)"},
                   "no such device", true});
  cases.push_back({TrayMode::Kind::Forget, answer(host::control::command::Forget{"d9"}, snap),
                   {"Close", "LayoutPane(status)", "LayoutPane(pairing)"}, std::nullopt, true});
  // When the host cannot show the pairing pane for the user, the tray starts an elevated one on
  // the same pipe instead of reporting a problem.
  cases.push_back({TrayMode::Kind::Normal, failure(host::control::command::ShowPairing{}, "no session user"),
                   {"StartElevated(tray --pairing --pipe VaroPaneHost)", "RefreshIcon", "LayoutPane(status)",
                    "LayoutPane(pairing)"},
                   std::nullopt, false});
  for (auto& c : cases) {
    TrayState s = normal();
    s.mode.kind = c.mode;
    // Taken before the call, because the result is moved into process_answers on the next line and
    // its command can't be relied on afterwards.
    std::string what = host::control::describe(c.result.command);
    EXPECT_EQ(texts(process_answers(s, {std::move(c.result)})), c.actions) << what;
    EXPECT_EQ(s.problem, c.problem) << what;
    EXPECT_EQ(s.last.has_value(), c.snapshot_kept) << what;
  }
}

// A host that is not running fails every poll; the one-shot step warns once, for its own
// command, and not again for each poll that comes in while its warning is up.
TEST(Answers, AOneShotStepWarnsOnce) {
  for (TrayMode::Kind mode : {TrayMode::Kind::Forget, TrayMode::Kind::Privacy}) {
    TrayState s = normal();
    s.mode.kind = mode;
    // Both branches are converted to Command because the two command types differ, and the
    // conditional operator needs one common type.
    Command first = mode == TrayMode::Kind::Forget ? Command(host::control::command::Forget{"d9"})
                                                   : Command(host::control::command::State{});
    int warnings = 0;
    for (auto& a : process_answers(s, {failure(first, "no host is running")}))
      warnings += std::holds_alternative<action::ShowWarning>(a);
    // These polls count Close as well as ShowWarning: a second Close while the warning is up would
    // end the step under the user just as wrongly as a second warning would bother them.
    for (int poll = 0; poll < 3; ++poll)
      for (auto& a : process_answers(s, {failure(host::control::command::State{}, "no host is running")}))
        warnings += std::holds_alternative<action::ShowWarning>(a) || std::holds_alternative<action::Close>(a);
    EXPECT_EQ(warnings, 1) << int(mode);
  }
}

TEST(Answers, PrivacyModeSendsOneChangedSettingsThenCloses) {
  TrayState s = normal();
  // The mode holds one change, but the command carries all the settings, so the tray first asks
  // for the current ones and fills in the rest. From false, true, 15 with cover screens turned on
  // it sends true, true, 15.
  s.mode = {TrayMode::Kind::Privacy, "", {PrivacyChange::Field::CoverScreens, true, 0}};
  auto snap = sample_snapshot();
  snap.settings = {false, true, 15};
  EXPECT_EQ(texts(process_answers(s, {answer(host::control::command::State{}, snap)})),
            (std::vector<std::string>{"LayoutPane(status)", "LayoutPane(pairing)"}));
  EXPECT_EQ(sent(s), (std::vector<std::string>{"settings cover_screens=true lock_when_ended=true idle_minutes=15"}));
  EXPECT_FALSE(s.last) << "the privacy tray does not keep the snapshot";
  // The step is over only when the change itself has been answered; the State answer before it
  // must not close the tray.
  EXPECT_EQ(texts(process_answers(s, {answer(host::control::command::ChangeSettings{}, snap)}))[0], "Close");

  TrayState refused = normal();
  refused.mode = s.mode;
  EXPECT_EQ(texts(process_answers(refused, {failure(host::control::command::State{}, "no host is running")})),
            (std::vector<std::string>{"ShowWarning(The privacy choices were not changed: no host is running.)",
                                      "Close", "LayoutPane(status)", "LayoutPane(pairing)"}));
}

// The first answer has no request, the second brings one and the third repeats it. The state takes
// in all three in order, but the icon, the pane and the layouts are each dealt with once. With no
// answers there is not even a layout.
TEST(Answers, SeveralAnswersOfOneWakeRunTheirActionsOnce) {
  TrayState s = normal();
  auto a = process_answers(s, {answer(host::control::command::State{}, sample_snapshot()),
                               answer(host::control::command::State{}, with_request("d1", "1")),
                               answer(host::control::command::State{}, with_request("d1", "1"))});
  EXPECT_EQ(texts(a), (std::vector<std::string>{"RefreshIcon", "ShowPane(pairing, not activated)",
                                                 "LayoutPane(status)", "LayoutPane(pairing)"}));
  EXPECT_TRUE(process_answers(s, {}).empty());
}

// The same menu ids are tried with an administrator, a user who may not manage, a service's host
// and no host. A choice the user may not make goes to an elevated tray with matching arguments,
// but for a service's host the pairing entry asks the host itself, although may_manage is false
// there too.
TEST(MenuChoices, CommandsAndActions) {
  auto admin = sample_snapshot();
  admin.settings = {true, false, 5};
  auto user = admin;
  user.may_manage = false;
  auto service = admin;
  service.as_service = true;
  service.may_manage = false;
  struct Case {
    std::optional<host::control::Snapshot> last;
    std::uint32_t id;
    std::vector<std::string> actions;
    // Quit shows why actions and commands are separate columns: a host of one's own is told to
    // quit and a timer is started, whereas with a service, or with no host, just the tray closes
    // and nothing is sent.
    std::vector<std::string> commands;
  } cases[] = {
      {admin, 1, {"ShowPane(status, activated)"}, {}},
      {admin, 2, {"ShowPane(pairing, activated)", "LayoutPane(pairing)"}, {"begin_pairing"}},
      {std::nullopt, 2, {"ShowPane(status, activated)"}, {}},
      {user, 2, {"StartElevated(tray --pairing --pipe VaroPaneHost)"}, {}},
      {service, 2, {}, {"show_pairing"}},
      {admin, 3, {}, {"disconnect"}},
      {admin, 4, {"StartTimer(3, 1500)"}, {"quit"}},
      {service, 4, {"Close"}, {}},
      {std::nullopt, 4, {"Close"}, {}},
      {admin, 5, {"OpenWindow()"}, {}},
      {admin, 6, {}, {"settings cover_screens=false lock_when_ended=false idle_minutes=5"}},
      {admin, 7, {}, {"settings cover_screens=true lock_when_ended=true idle_minutes=5"}},
      {admin, 23, {}, {"settings cover_screens=true lock_when_ended=false idle_minutes=15"}},
      {user, 23, {"StartElevated(tray --idle-minutes 15 --pipe VaroPaneHost)"}, {}},
      {user, 6, {"StartElevated(tray --cover-screens off --pipe VaroPaneHost)"}, {}},
      {std::nullopt, 6, {}, {}},
      {admin, 100, {"OpenWindow(aa)"}, {}},
      {admin, 101, {}, {}},
      {admin, 99, {}, {}},
  };
  for (const auto& c : cases) {
    TrayState s = normal();
    s.last = c.last;
    // Ids from 100 on index this list: 100 is entry 0, "aa", and 101 is past its end, so it does
    // nothing, as does 99 just below the range.
    s.host_ids = {"aa"};
    EXPECT_EQ(texts(menu_chosen(s, c.id)), c.actions) << c.id;
    EXPECT_EQ(sent(s), c.commands) << c.id;
  }
}

// No answer arrives between the two choices, so the second has to build on what the first sent.
// Built on the last snapshot instead, it would send cover_screens=false again and undo the first.
TEST(MenuChoices, TwoQuickPrivacyChangesDoNotUndoEachOther) {
  TrayState s = normal();
  s.last = sample_snapshot();
  (void)menu_chosen(s, 6);
  (void)menu_chosen(s, 24);
  EXPECT_EQ(sent(s), (std::vector<std::string>{"settings cover_screens=true lock_when_ended=false idle_minutes=0",
                                               "settings cover_screens=true lock_when_ended=false idle_minutes=30"}));
}

TEST(PaneClicks, RemoveCopyAndClosePairingByMode) {
  TrayState s = normal();
  s.last = sample_snapshot();
  (void)pane_clicked(s, {K::Remove, "d1"}, Clock::now());
  EXPECT_EQ(sent(s), (std::vector<std::string>{"forget d1"}));
  s.last->may_manage = false;
  EXPECT_EQ(texts(pane_clicked(s, {K::Remove, "d1"}, Clock::now())),
            (std::vector<std::string>{"StartElevated(tray --forget d1 --pipe VaroPaneHost)"}));
  // Without a link in the snapshot there is nothing to copy. Once there is one, copying works
  // although may_manage is still false.
  EXPECT_TRUE(pane_clicked(s, {K::CopyLink}, Clock::now()).empty());
  s.last->pairing_link = "varopane://pair?v=1";
  EXPECT_EQ(texts(pane_clicked(s, {K::CopyLink}, Clock::now())),
            (std::vector<std::string>{"CopyText(varopane://pair?v=1)"}));

  EXPECT_EQ(texts(pane_clicked(s, {K::ClosePairing}, Clock::now())), (std::vector<std::string>{"HidePane(pairing)"}));
  EXPECT_EQ(sent(s), (std::vector<std::string>{"cancel_pairing"}));
  EXPECT_FALSE(s.quitting);

  // A tray started just for pairing has no more to do once its pane is finished, so Done also
  // starts the quit. The short timer leaves time for cancel_pairing to go out first.
  TrayState p = normal();
  p.mode.kind = TrayMode::Kind::Pairing;
  EXPECT_EQ(texts(pane_clicked(p, {K::Done}, Clock::now())),
            (std::vector<std::string>{"HidePane(pairing)", "StartTimer(3, 1500)"}));
  EXPECT_EQ(sent(p), (std::vector<std::string>{"cancel_pairing"}));
  EXPECT_TRUE(p.quitting);
}

// One snapshot is changed step by step, so each check rests on the changes before it: the request
// is removed to uncover the session, and the session to uncover the idle look.
TEST(IconLook, KindAndTooltip) {
  auto s = sample_snapshot();
  EXPECT_EQ(icon_look(std::nullopt).tooltip, "Varo Pane Host: not running");
  EXPECT_EQ(icon_look(s).tooltip, "Varo Pane Host: Galaxy Tab is connected");
  EXPECT_EQ(icon_look(s).kind, draw::IconKind::Session);
  s.request = host::control::Request{"d", "Pixel 9", "1", 5};
  EXPECT_EQ(icon_look(s).kind, draw::IconKind::Asking) << "asking wins over a session";
  s.request.reset();
  s.session.reset();
  EXPECT_EQ(icon_look(s).kind, draw::IconKind::Idle);
  s.service_connected = false;
  EXPECT_EQ(icon_look(s).tooltip, "Varo Pane Host: not connected to the service");
  EXPECT_EQ(icon_look(s).kind, draw::IconKind::Off);

  s.service_connected = true;
  s.session = host::control::SessionInfo{std::string(150, 'n')};
  // The limit is 127 units. This text is all ASCII, so its size in bytes is the same number.
  EXPECT_EQ(icon_look(s).tooltip.size(), 127u);
  // Counted in UTF-16 units: a character outside the BMP takes two, and is not cut in half.
  std::string emoji = "\xF0\x9F\x98\x80";
  EXPECT_EQ(cut_utf16(std::string(125, 'a') + emoji + "b", 127), std::string(125, 'a') + emoji);
  EXPECT_EQ(cut_utf16(std::string(126, 'a') + emoji, 127), std::string(126, 'a'));
  // The accented letter is one UTF-16 unit but two UTF-8 bytes, so 126 more letters fit and the
  // result is 128 bytes long.
  EXPECT_EQ(cut_utf16("é" + std::string(200, 'x'), 127).size(), 2u + 126u);
}

}  // namespace
}  // namespace varopane::tray
