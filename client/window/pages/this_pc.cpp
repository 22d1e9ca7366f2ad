// The "this PC" page: the host on this computer, set up or not, running or not, the device in
// session, the pairing code, the paired devices and the privacy settings of a session; with the
// set-up box or its reminder under the heading. It reads one copy of the hosting controller's
// state a frame and returns at most one request; it never talks to the host itself.
#include "client/window/this_pc.h"

#include <fmt/format.h>

#include "client/window/app.h"
#include "imgui.h"
#include "client/window/common/widgets.h"

namespace varopane::client {

namespace this_pc {

// Picks how much of the set-up to show, testing in order of urgency: a set-up under way or done,
// one that went wrong, an offer not yet put aside, then the short reminder. Idle with an Update
// offer gives Box; once put aside, the same state gives Reminder. Idle with an Install offer put
// aside gives Nothing, because the page then has its own "Set up…" button.
SetupShows setup_shows(const varoplatform::HostingState& state, bool put_aside) {
  using Stage = varoplatform::SetupProgress::Stage;
  using Offer = varoplatform::InstallOffer;
  const Stage stage = state.setup.stage;
  // Tested before put_aside is looked at, so progress and success stay in view even if the box was
  // put aside earlier.
  if (stage == Stage::Installing || stage == Stage::Done) return SetupShows::Box;
  // The offer plays no part here: the outcome is shown whatever is on offer, until "Not now" puts
  // it aside.
  if ((stage == Stage::Cancelled || stage == Stage::Failed) && !put_aside) return SetupShows::Box;
  if (stage == Stage::Idle && !put_aside &&
      (state.offer == Offer::Install || state.offer == Offer::UserOnly || state.offer == Offer::Update))
    return SetupShows::Box;
  // OpenInstalled lands here even when nothing was put aside, since an installed program needs
  // opening and not setting up. Install is left out on purpose: show_this_pc brings that box back
  // itself.
  if (state.offer == Offer::OpenInstalled || state.offer == Offer::UserOnly || state.offer == Offer::Update)
    return SetupShows::Reminder;
  return SetupShows::Nothing;
}

// Zero stands for no limit; 15 gives "After 15 minutes". The closed combo and its list both use
// this, so the face reads the same as the entry it stands for.
std::string idle_label(uint32_t minutes) { return minutes == 0 ? "Never" : fmt::format("After {} minutes", minutes); }

}  // namespace this_pc

namespace {

using Request = varoplatform::HostingRequest;
using Offer = varoplatform::InstallOffer;
using Stage = varoplatform::SetupProgress::Stage;

void strong(PageRecord& drawn, const std::string& text) {
  // Strong text: drawn twice, a hair apart, in the style's text colour.
  ImVec2 at = ImGui::GetCursorScreenPos();
  // This moves the cursor on, so the position for the second copy has to be read before it.
  ImGui::TextUnformatted(text.c_str());
  // Text put straight on the draw list takes no room in the layout, so the pair counts as one
  // item, and it is noted once.
  ImGui::GetWindowDrawList()->AddText(ImVec2(at.x + 0.6f, at.y), ImGui::GetColorU32(ImGuiCol_Text), text.c_str());
  drawn.note(DrawnItem::Kind::Heading, text);
}

// Weak text at 12 points where the base is 14. The scale belongs to the window and is set back to
// 1, not to what it was before, so a caller using a scale of its own has to set it again
// afterwards.
void small_weak(PageRecord& drawn, const std::string& text) {
  ImGui::SetWindowFontScale(12.f / 14.f);
  widgets::weak(drawn, text, false);
  ImGui::SetWindowFontScale(1);
}

}  // namespace

// Draws the inside of the set-up box from the offer (what can be installed) and the stage (how far
// it got). A click leaves a request in slot or sets put_aside; nothing is carried out here. Done
// and Installing return before the buttons, so no second install can be asked for from the box
// meanwhile.
void App::show_set_up(varoplatform::Frame& frame, const varoplatform::HostingState& state,
                      std::optional<varoplatform::HostingRequest>& slot, bool& put_aside, float width) {
  // Needs one PopTextWrapPos on every way out, the two early returns included; a new return must
  // pop it too.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
  // An item of no height and full width keeps the content this wide when the texts are short.
  ImGui::Dummy(ImVec2(width, 0));
  const Offer offer = state.offer;
  const Stage stage = state.setup.stage;
  // Done is tested first because the offer may still say what was on offer before the set-up ran.
  std::string heading = stage == Stage::Done        ? "Varo Pane is installed"
                        : offer == Offer::UserOnly ? "Varo Pane is set up for you only"
                        : offer == Offer::Update   ? "Update Varo Pane on this PC"
                                                   : "Set up Varo Pane on this PC";
  auto* font = static_cast<ImFont*>(frame.fonts().heading);
  if (font) ImGui::PushFont(font);
  // Brings the heading to 16 points with either font: a heading font of 20 is scaled by 0.8, and
  // without one the base of 14 is scaled by about 1.14.
  ImGui::SetWindowFontScale(font ? 16.f / font->FontSize : 16.f / 14.f);
  strong(drawn_, heading);
  ImGui::SetWindowFontScale(1);
  if (font) ImGui::PopFont();
  widgets::space(4);
  if (stage == Stage::Done) {
    widgets::spinner(drawn_);
    ImGui::SameLine();
    widgets::text(drawn_, "Installed. Opening Varo Pane…");
    ImGui::PopTextWrapPos();
    return;
  }
  widgets::text(drawn_,
                offer == Offer::UserOnly
                    ? "Your devices can connect while you are signed in. The full install also works at the sign-in "
                      "screen. The system asks for permission once, and each device is paired again, once: its pairing "
                      "with your own host stays in your folder, unused."
                : offer == Offer::Update
                    ? "An earlier Varo Pane host is installed here. Installing puts this version in its place, with its "
                      "paired devices and settings. The system asks for permission once."
                    : "Lets your other devices connect to this PC, including its sign-in screen. The system asks for "
                      "permission once.",
                0, true);
  widgets::space(10);
  // Cancelled and Failed add their line and carry on to the buttons, so the set-up can be tried
  // again from the same box.
  switch (stage) {
    case Stage::Installing:
      widgets::spinner(drawn_);
      ImGui::SameLine();
      widgets::text(drawn_, "Installing… answer the system's prompt if it asks.");
      ImGui::PopTextWrapPos();
      return;
    case Stage::Cancelled:
      widgets::text(drawn_, "The system's prompt was cancelled: nothing was installed.", widgets::kWarning, true);
      widgets::space(6);
      break;
    case Stage::Failed:
      widgets::text(drawn_, "Setup did not finish: " + state.setup.detail, widgets::kWarning, true);
      widgets::space(6);
      break;
    default: break;
  }
  const ImVec2 least(96, 30);
  // A host set up for one user can be started as it is, so this offer gets a button of its own
  // before the install button.
  if (offer == Offer::UserOnly) {
    if (widgets::button(drawn_, "Open Varo Pane", least)) slot = Request{Request::Kind::StartHost};
    widgets::hover_text(drawn_, "Your own Varo Pane, installed for you only");
  }
  const char* main = offer == Offer::UserOnly ? "Switch to full install" : offer == Offer::Update ? "Update" : "Install";
  // For the other offers this is the first button, with none before it to stand beside.
  if (offer == Offer::UserOnly) widgets::beside_if_fits(widgets::button_width(main, least.x));
  // Install, update and switch all send the same request; the label is the one difference.
  if (widgets::button(drawn_, main, least)) slot = Request{Request::Kind::InstallService};
  widgets::beside_if_fits(widgets::text_width("Not now"));
  // Centres the link on the 30-point buttons: with a text line of 14 it moves down by 8.
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + (30 - ImGui::GetTextLineHeight()) / 2);
  // Takes effect on the next frame, when setup_shows reads the flag again and picks the reminder
  // or nothing.
  if (widgets::link(drawn_, "Not now")) put_aside = true;
  widgets::hover_text(drawn_, "Only connect from this PC to others, this time");
  ImGui::PopTextWrapPos();
}

// The one-line form of the offer. Buttons without an ellipsis ask for the host to be started at
// once; those with one merely clear put_aside, which brings the full box back on the next frame,
// and the install request comes from there.
void App::show_install_offer(const varoplatform::HostingState& state, std::optional<varoplatform::HostingRequest>& slot,
                             bool& put_aside) {
  // Lowers the text to the baseline of the framed buttons that may follow on its line.
  ImGui::AlignTextToFramePadding();
  switch (state.offer) {
    case Offer::OpenInstalled:
      widgets::text(drawn_, "Varo Pane is installed on this PC.");
      widgets::beside_if_fits(widgets::button_width("Open installed Varo Pane"));
      if (widgets::button(drawn_, "Open installed Varo Pane")) slot = Request{Request::Kind::StartHost};
      break;
    case Offer::UserOnly:
      widgets::text(drawn_, "Varo Pane is set up for you only.");
      widgets::beside_if_fits(widgets::button_width("Open Varo Pane"));
      if (widgets::button(drawn_, "Open Varo Pane")) slot = Request{Request::Kind::StartHost};
      widgets::beside_if_fits(widgets::button_width("Switch to full install…"));
      if (widgets::button(drawn_, "Switch to full install…")) put_aside = false;
      break;
    case Offer::Update:
      widgets::text(drawn_, "An earlier Varo Pane host is installed.");
      widgets::beside_if_fits(widgets::button_width("Update…"));
      if (widgets::button(drawn_, "Update…")) put_aside = false;
      break;
    default: break;
  }
}

// Sums the host up in one word and colour. A connected device is tested first, so the word is "In
// use" even when service_connected is false; with neither, the warning "Not reachable" stays.
void App::show_host_status(const varoplatform::RunningHost& host) {
  const char* word = "Not reachable";
  uint32_t colour = widgets::kWarning;
  if (host.connected_device) word = "In use", colour = widgets::kGood;
  else if (host.service_connected) word = "Ready", colour = widgets::kGood;
  ImVec2 at = ImGui::GetCursorScreenPos();
  const float h = ImGui::GetTextLineHeight();
  // Reserves the dot's place, since a circle on the draw list takes no room. Its radius of 4.5
  // around x + 5 leaves half a point free on either side of the 10.
  ImGui::Dummy(ImVec2(10, h));
  ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(at.x + 5, at.y + h / 2), 4.5f, widgets::colour32(colour));
  // The circle is a bare shape, so a character in the same colour stands for it in the page
  // record.
  drawn_.note_text("●", colour);
  ImGui::SameLine();
  strong(drawn_, word);
  // Measured before it is drawn, to decide whether it fits on the line; it has to stay the same
  // text as the one drawn below.
  const std::string where = host.host_name + " · " + (host.as_service ? "system service" : "your host");
  widgets::beside_if_fits(widgets::text_width(where));
  widgets::weak(drawn_, host.host_name + " · " + (host.as_service ? "system service" : "your host"), false);
}

void App::show_connected_device(const std::string& name, std::optional<varoplatform::HostingRequest>& slot) {
  ImGui::AlignTextToFramePadding();
  widgets::text(drawn_, name + " is connected.");
  widgets::beside_if_fits(widgets::button_width("Disconnect"));
  // ImGui hides what follows ## but counts it in the button's identity, which keeps it apart from
  // another "Disconnect" in the same window. The width above is measured from the visible part.
  if (widgets::button(drawn_, "Disconnect##this-pc")) slot = Request{Request::Kind::Disconnect};
}

void App::show_device_name(const varoplatform::PairedDevice& device) {
  // The group makes the name and the date beneath it one item, so the row's height covers both
  // lines.
  ImGui::BeginGroup();
  widgets::text(drawn_, device.name);
  if (device.paired_on) small_weak(drawn_, "paired " + *device.paired_on);
  ImGui::EndGroup();
}

// Removal takes two clicks: the first arms the button, the second hands the id back in
// remove_request. armed holds a single id, so with A armed a click on B arms B, and A's button
// reads "Remove" again.
void App::show_remove_button(std::optional<std::string>& armed, const std::string& device_id, bool no_admin_prompt,
                             std::optional<std::string>& remove_request) {
  const bool asking = armed == device_id;
  const std::string label = asking ? "Remove for good?" : "Remove";
  // The buttons share their label from row to row; the device id keeps ImGui from taking them for
  // the same button.
  ImGui::PushID(device_id.c_str());
  const bool clicked = widgets::button(drawn_, label);
  ImGui::PopID();
  if (!no_admin_prompt) widgets::hover_text(drawn_, "The system asks for an administrator first");
  if (!clicked) return;
  if (asking) {
    // Disarmed as the request goes out, so the row asks afresh if the device is still listed on
    // the next frame.
    armed.reset();
    remove_request = device_id;
  } else {
    armed = device_id;
  }
}

// Lays out one row by hand: the name at the left, then the cursor goes back up to put the button
// at the right edge. The sizes are taken along the way, so the order of these steps matters.
void App::show_device_row(const varoplatform::PairedDevice& device, ThisPcMemory& memory,
                          const varoplatform::RunningHost& host, std::optional<varoplatform::HostingRequest>& slot) {
  // Read before anything is drawn, while the cursor is at the row's left edge; left edge plus free
  // width gives the right edge in window coordinates, which SetCursorPos expects.
  const float right = ImGui::GetCursorPosX() + ImGui::GetContentRegionAvail().x;
  const float top = ImGui::GetCursorPosY();
  show_device_name(device);
  const float bottom = ImGui::GetCursorPosY();
  // The same choice as in show_remove_button, made early because the width is needed before the
  // button exists. If the two labels differ, the button misses the right edge.
  const std::string label = memory.remove_pending == device.device_id ? "Remove for good?" : "Remove";
  // A button is its text plus padding on both sides: text of 50 and padding of 4 make 58, so with
  // a right edge of 400 it starts at 342.
  const float width = ImGui::CalcTextSize(label.c_str()).x + ImGui::GetStyle().FramePadding.x * 2;
  ImGui::SetCursorPos(ImVec2(right - width, top));
  std::optional<std::string> remove;
  // Whoever may manage the host meets no administrator prompt, so may_manage serves as
  // no_admin_prompt.
  show_remove_button(memory.remove_pending, device.device_id, host.may_manage, remove);
  if (remove) slot = Request{Request::Kind::Forget, *remove};
  // The next row starts below the taller of the two, the name block or the button.
  ImGui::SetCursorPosY(std::max(bottom, ImGui::GetCursorPosY()));
}

void App::show_idle_minutes(uint32_t minutes, std::optional<varoplatform::HostingRequest>& slot) {
  ImGui::AlignTextToFramePadding();
  widgets::text(drawn_, "End idle sessions");
  ImGui::SameLine();
  ImGui::SetNextItemWidth(160);
  const std::string face = this_pc::idle_label(minutes);
  const bool open = ImGui::BeginCombo("##varopane-idle-minutes", face.c_str());
  // Noted whether the list is open or not, as the face is drawn either way.
  drawn_.note(DrawnItem::Kind::Combo, face);
  // ImGui wants EndCombo only after a BeginCombo that returned true.
  if (open) {
    show_idle_choices(minutes, slot);
    ImGui::EndCombo();
  }
}

void App::show_idle_choices(uint32_t minutes, std::optional<varoplatform::HostingRequest>& slot) {
  for (uint32_t choice : this_pc::kIdleChoices) {
    const std::string label = this_pc::idle_label(choice);
    const bool selected = choice == minutes;
    // Picking the value already in force sends nothing. The tick does not move here either: it
    // follows the minutes in the controller's state once they change.
    if (ImGui::Selectable(label.c_str(), selected) && choice != minutes)
      slot = Request{Request::Kind::IdleMinutes, "", false, choice};
    drawn_.note(DrawnItem::Kind::Selectable, label, true, selected);
  }
}

// Draws the page from top to bottom: the set-up box or reminder, the host's state, then any
// problem. The parts share one slot, so if two were filled in the same frame the later one would
// win. The state is read-only here; what the page itself remembers, the put-aside flag and the
// armed device, lives in memory.
std::optional<varoplatform::HostingRequest> App::show_this_pc(varoplatform::Frame& frame,
                                                              const varoplatform::HostingState& state,
                                                              ThisPcMemory& memory) {
  using Host = varoplatform::HostOnThisPc;
  std::optional<Request> slot;
  widgets::heading(drawn_, frame.fonts().heading, "Hosting this PC");
  widgets::space(8);
  switch (this_pc::setup_shows(state, memory.setup_put_aside)) {
    case this_pc::SetupShows::Box: {
      // The 30 is the padding of 14 and the border of 1 on both sides: with 500 free, the text
      // gets 470 and the child its full 500.
      const float width = ImGui::GetContentRegionAvail().x - 30;
      ImGui::PushStyleColor(ImGuiCol_ChildBg, widgets::colour(0x262C38));
      ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 8);
      ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(14, 14));
      ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, 1);
      ImGui::BeginChild("##set-up", ImVec2(width + 30, 0), true,
                        ImGuiWindowFlags_AlwaysUseWindowPadding | ImGuiWindowFlags_AlwaysAutoResize);
      show_set_up(frame, state, slot, memory.setup_put_aside, width);
      ImGui::EndChild();
      // Matches the three style variables pushed above; the colour has a stack of its own.
      ImGui::PopStyleVar(3);
      ImGui::PopStyleColor();
      widgets::space(10);
      break;
    }
    case this_pc::SetupShows::Reminder:
      show_install_offer(state, slot, memory.setup_put_aside);
      widgets::space(8);
      break;
    case this_pc::SetupShows::Nothing: break;
  }
  switch (state.host) {
    case Host::Looking:
      widgets::spinner(drawn_);
      ImGui::SameLine();
      widgets::weak(drawn_, "Looking for the host…", false);
      break;
    case Host::NotSetUp:
      widgets::weak(drawn_, "Other devices cannot connect to this PC: Varo Pane is not set up to host here.");
      // The way back after "Not now" on an Install offer, for which setup_shows gives no reminder.
      // The button is drawn only when the two tests before it hold.
      if (state.offer == Offer::Install && memory.setup_put_aside && widgets::button(drawn_, "Set up…"))
        memory.setup_put_aside = false;
      break;
    case Host::ServiceStopped:
      widgets::text(drawn_, "The Varo Pane service is installed, and its host is not running.", widgets::kWarning, true);
      widgets::weak(drawn_, "It starts with the system; the service manager starts it now (VaroPaneHost).");
      break;
    case Host::UserHostStopped:
      widgets::text(drawn_, "Your Varo Pane host is installed for you, and is not running.", widgets::kWarning, true);
      widgets::weak(drawn_, "It starts when you sign in.");
      break;
    case Host::Running: {
      // The details are optional even in this state; without them the host's part of the page
      // stays empty for the frame.
      if (!state.running) break;
      const auto& host = *state.running;
      show_host_status(host);
      // The error counts only while the connection is down, so an old one is not shown beside a
      // working service.
      if (!host.service_connected && host.service_error)
        widgets::weak(drawn_, "Not connected to the Varo Pane service: " + *host.service_error);
      widgets::space(8);
      if (host.connected_device) show_connected_device(*host.connected_device, slot);
      else widgets::weak(drawn_, "No device is connected.", false);
      widgets::space(10);
      if (widgets::button(drawn_, "Show pairing code…")) slot = Request{Request::Kind::ShowPairing};
      widgets::hover_text(drawn_, "Pair a phone, tablet or computer with this PC");
      widgets::space(12);
      strong(drawn_, "Paired devices");
      widgets::space(2);
      for (const auto& device : host.paired) show_device_row(device, memory, host, slot);
      if (host.paired.empty()) widgets::weak(drawn_, "None yet.", false);
      widgets::space(12);
      strong(drawn_, "While a device is connected");
      widgets::space(2);
      // Empty for those who may manage the host, so it can be added to the hover texts below
      // without a test.
      const std::string note = host.may_manage ? "" : " (the system asks for an administrator)";
      if (host.can_cover) {
        // ImGui writes the click into this copy, and the wanted value goes out with the request.
        // The next frame starts again from the host's value, so the tick changes for good once the
        // host reports it.
        bool cover = host.cover_screens;
        if (ImGui::Checkbox("Cover this PC's screens", &cover)) slot = Request{Request::Kind::CoverScreens, "", cover};
        drawn_.note(DrawnItem::Kind::Checkbox, "Cover this PC's screens", true, host.cover_screens);
        widgets::hover_text(drawn_, "Whoever is at this PC sees a cover, not the session" + note);
      }
      bool lock = host.lock_when_ended;
      if (ImGui::Checkbox("Lock this PC when it ends", &lock)) slot = Request{Request::Kind::LockWhenEnded, "", lock};
      drawn_.note(DrawnItem::Kind::Checkbox, "Lock this PC when it ends", true, host.lock_when_ended);
      widgets::hover_text(drawn_, "Lock this PC when a session ends" + note);
      show_idle_minutes(host.idle_minutes, slot);
      if (!host.may_manage) widgets::weak(drawn_, "Removing a device and changing these needs an administrator: the system asks first.");
      if (host.privacy_problem) widgets::text(drawn_, *host.privacy_problem, widgets::kWarning, true);
      break;
    }
  }
  // Outside the switch, so a problem shows whatever state the host is in.
  if (state.problem) {
    widgets::space(8);
    widgets::text(drawn_, *state.problem, widgets::kWarning, true);
  }
  return slot;
}

}  // namespace varopane::client

namespace varopane::client {

// Places the page in the rectangle given and ties it to the hosting controller: one copy of the
// state is taken, the whole frame is drawn from it, and the request that comes back is handed over
// at the end.
void App::this_pc_panel(varoplatform::Frame& frame, float x, float y, float width, float height) {
  const varoplatform::HostingState state = world_.hosting->state();
  // A set-up that finished started the installed program, which takes this window's place.
  if (state.setup.stage == varoplatform::SetupProgress::Stage::Done && !closing_) {
    // Set along with the command so that Close is sent once, though Done may be seen again on
    // later frames.
    closing_ = true;
    frame.command(varoplatform::window_command::Close{});
  }
  ImGui::SetNextWindowPos(ImVec2(x, y));
  ImGui::SetNextWindowSize(ImVec2(width, height));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(16, 16));
  // NoDecoration includes NoScrollbar; taking that bit out again lets a long list of devices
  // scroll.
  ImGui::Begin("##this-pc", nullptr,
               (ImGuiWindowFlags_NoDecoration & ~ImGuiWindowFlags_NoScrollbar) | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus);
  auto request = show_this_pc(frame, state, this_pc_memory_);
  ImGui::End();
  ImGui::PopStyleVar();
  // Passed on after the window and its style are closed, so whatever the controller does cannot
  // change the page halfway through drawing.
  if (request) world_.hosting->act(std::move(*request));
  // The page stays current: another frame within a second, sooner while a spinner turns.
  frame.repaint_after(std::chrono::seconds(1));
  // Fifty milliseconds is about twenty frames a second, enough to turn the two spinners: the one
  // for looking and the one for installing.
  if (state.host == varoplatform::HostOnThisPc::Looking || state.setup.stage == varoplatform::SetupProgress::Stage::Installing)
    frame.repaint_after(std::chrono::milliseconds(50));
}

}  // namespace varopane::client
