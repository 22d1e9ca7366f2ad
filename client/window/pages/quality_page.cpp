// The picture quality page with its grid and the window picker.
#include "client/window/app.h"
#include "client/window/session/quality.h"

#include <fmt/format.h>

#include <cmath>

#include "client/window/session/menu.h"
#include "protocol/session_setup.h"
#include "imgui.h"
#include "client/window/common/widgets.h"

namespace varopane::client {

namespace {
// Starts a table row and leaves the cursor in the second column, so the caller draws its control
// right after. It needs an open table.
void label_cell(PageRecord& drawn, const char* text) {
  ImGui::TableNextRow();
  ImGui::TableSetColumnIndex(0);
  ImGui::AlignTextToFramePadding();
  widgets::text(drawn, text);
  ImGui::TableSetColumnIndex(1);
}
}  // namespace

// An empty bitrate stands for Automatic, so both buttons read and change the one optional.
void App::bitrate_choice(bool enabled, std::optional<uint64_t>& bitrate, uint64_t stream_bitrate) {
  ImGui::BeginDisabled(!enabled);
  if (ImGui::RadioButton("Automatic", !bitrate.has_value())) bitrate.reset();
  drawn_.note(DrawnItem::Kind::Radio, "Automatic", enabled, !bitrate.has_value());
  widgets::hover_text(drawn_, "The host reckons it from the picture's size.");
  ImGui::SameLine();
  // The test for an empty bitrate keeps a second click on Chosen from replacing the user's value.
  // The first click starts at the step nearest to what the stream uses now.
  if (ImGui::RadioButton("Chosen", bitrate.has_value()) && !bitrate)
    bitrate = quality::kBitrateSteps[quality::nearest_step(stream_bitrate)];
  drawn_.note(DrawnItem::Kind::Radio, "Chosen", enabled, bitrate.has_value());
  ImGui::EndDisabled();
}

void App::bitrate_steps(bool enabled, std::optional<uint64_t>& bitrate) {
  if (!bitrate) return;
  ImGui::BeginDisabled(!enabled);
  // The slider moves over places in kBitrateSteps, not over bits. A bitrate between two steps
  // shows as the nearest one and is left as it is until the slider moves.
  int step = int(quality::nearest_step(*bitrate));
  ImGui::SetNextItemWidth(210);
  // The clamp also holds for a number typed into the slider, so step stays a valid index for the
  // lines below.
  if (ImGui::SliderInt("##bitrate", &step, 0, int(quality::kBitrateSteps.size()) - 1, "", ImGuiSliderFlags_AlwaysClamp))
    bitrate = quality::kBitrateSteps[size_t(step)];
  drawn_.note(DrawnItem::Kind::Slider, "bitrate", enabled);
  ImGui::SameLine();
  widgets::text(drawn_, quality::megabits_text(quality::kBitrateSteps[size_t(step)]));
  ImGui::EndDisabled();
}

void App::resolution_slider(bool enabled, uint32_t& resolution) {
  ImGui::BeginDisabled(!enabled);
  // Counts in fives, so the range 5 to 20 means 25 to 100 percent. A resolution of 72 puts the
  // slider at 14 while the text still says 72; moving it to 15 stores 75.
  int fifths = int(resolution / 5);
  ImGui::SetNextItemWidth(210);
  if (ImGui::SliderInt("##resolution", &fifths, 5, 20, "", ImGuiSliderFlags_AlwaysClamp)) resolution = uint32_t(fifths) * 5;
  drawn_.note(DrawnItem::Kind::Slider, "resolution", enabled);
  ImGui::SameLine();
  widgets::text(drawn_, fmt::format("{} %", resolution));
  widgets::hover_text(drawn_, "Of this window's pixels, each way.");
  ImGui::EndDisabled();
}

void App::show_frame_rates(uint32_t& frame_rate) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(4, ImGui::GetStyle().ItemSpacing.y));
  bool first = true;
  for (uint32_t rate : quality::kFrameRates) {
    // Called before each rate but the first, so that the last one does not pull the next item onto
    // its line.
    if (!first) ImGui::SameLine();
    first = false;
    const std::string text = std::to_string(rate);
    const bool selected = frame_rate == rate;
    // The size is given because a Selectable without one fills the rest of the line.
    if (ImGui::Selectable(text.c_str(), selected, 0, ImGui::CalcTextSize(text.c_str()))) frame_rate = rate;
    drawn_.note(DrawnItem::Kind::Selectable, text, true, selected);
  }
  ImGui::PopStyleVar();
}

void App::show_quality_grid(bool choices_allowed, bool data_saver, std::optional<uint64_t>& bitrate,
                            uint64_t stream_bitrate, uint32_t& resolution, bool frame_rate_offered, uint32_t& frame_rate) {
  const bool enabled = choices_allowed && !data_saver;
  label_cell(drawn_, "Bitrate");
  bitrate_choice(enabled, bitrate, stream_bitrate);
  // Tested after bitrate_choice has run, so the slider's row comes or goes in the same frame as
  // the click.
  if (bitrate) {
    label_cell(drawn_, "");
    bitrate_steps(enabled, bitrate);
  }
  label_cell(drawn_, "Resolution");
  resolution_slider(enabled, resolution);
  if (frame_rate_offered) {
    label_cell(drawn_, "Frame rate");
    show_frame_rates(frame_rate);
  }
}

// v carries the values in and the choices out: the controls write straight into it, and done is
// set on a click but not cleared here.
void App::show_quality(varoplatform::Frame& frame, quality::QualityValues& v) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 8));
  ImGui::Dummy(ImVec2(400, 0));
  const float left = ImGui::GetCursorPosX();
  ImGui::SetWindowFontScale(15.f / 14.f);
  ImGui::AlignTextToFramePadding();
  widgets::text(drawn_, "Picture Quality", 0, false, DrawnItem::Kind::Heading);
  ImGui::SetWindowFontScale(1);
  // Puts the button's right edge 400 from the left: with text 30 wide and 4 of padding on each
  // side it starts at 362.
  ImGui::SameLine(left + 400 - ImGui::CalcTextSize("Done").x - ImGui::GetStyle().FramePadding.x * 2);
  if (widgets::button(drawn_, "Done##quality")) v.done = true;
  widgets::weak(drawn_, v.status, false);
  widgets::separator();
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(8, 5));
  if (ImGui::BeginTable("##quality-grid", 2, ImGuiTableFlags_SizingFixedFit, ImVec2(400, 0))) {
    show_quality_grid(v.offers_quality, v.data_saver_on, v.bitrate, v.stream_bitrate, v.resolution,
                      v.offers_frame_rate, v.frame_rate);
    // ImGui wants EndTable only when BeginTable returned true, hence inside the branch.
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
  if (auto note = quality::closing_note(v)) {
    ImGui::PushTextWrapPos(left + 400);
    widgets::weak(drawn_, *note, false);
    ImGui::PopTextWrapPos();
  }
  ImGui::PopStyleVar();
  (void)frame;
}

// The highlight is kept as a window's id, not a row number, so it stays on its window when the
// list changes order. Keys move a local position, and the id is written back once after the loop.
void App::show_window_rows(std::span<const varoproto::WindowInfo> windows, std::optional<uint64_t>& highlighted,
                           std::span<const varoplatform::WindowEvent> events, std::optional<uint64_t>& chosen) {
  using varoplatform::Key;
  size_t position = quality::picker_position(windows, highlighted);
  bool moved = false;
  for (const auto& e : events) {
    auto* k = std::get_if<varoplatform::window_event::KeyPress>(&e);
    if (!k || !k->down || !k->logical) continue;
    std::optional<quality::PickerKey> key;
    if (*k->logical == Key::Home) key = quality::PickerKey::Home;
    if (*k->logical == Key::End) key = quality::PickerKey::End;
    if (*k->logical == Key::ArrowDown) key = quality::PickerKey::Down;
    if (*k->logical == Key::ArrowUp) key = quality::PickerKey::Up;
    if (key) {
      position = quality::move_position(position, windows.size(), *key);
      moved = true;
    }
    // Events are taken in order, so Down followed by Enter in one frame chooses the row just moved
    // to. The test for an empty list guards the index.
    if (*k->logical == Key::Enter && !windows.empty()) chosen = windows[position].id;
  }
  if (moved && !windows.empty()) highlighted = windows[position].id;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 2));
  for (const auto& w : windows) {
    const std::string first = w.title.empty() ? w.app : w.title;
    std::string second = w.app;
    if (w.minimized) second += " · minimized";
    if (w.focused) second += " · has the keyboard";
    const bool selected = highlighted == w.id;
    // Sets apart rows with the same title and app, which ImGui would otherwise take for one item.
    ImGui::PushID(int(w.id));
    const std::string label = first + "\n" + second;
    if (ImGui::Selectable(label.c_str(), selected, 0, ImVec2(0, ImGui::GetTextLineHeight() * 2))) chosen = w.id;
    drawn_.note(DrawnItem::Kind::Selectable, first, true, selected);
    // Scrolls only after a key moved the highlight; doing so every frame would fight the mouse
    // wheel.
    if (selected && moved) ImGui::SetScrollHereY();
    ImGui::PopID();
  }
  ImGui::PopStyleVar();
}

// A missing list means the answer is still awaited, an empty one that the host has nothing to
// show; each has its own line, and rows are drawn only for a filled list.
void App::show_windows(varoplatform::Frame& frame, bool& done, bool& refresh, const std::optional<varoproto::WindowList>& windows,
                       float area_height, std::optional<uint64_t>& highlighted, std::optional<uint64_t>& chosen) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 8));
  ImGui::Dummy(ImVec2(400, 0));
  const float left = ImGui::GetCursorPosX();
  ImGui::SetWindowFontScale(15.f / 14.f);
  ImGui::AlignTextToFramePadding();
  widgets::text(drawn_, "Windows", 0, false, DrawnItem::Kind::Heading);
  ImGui::SetWindowFontScale(1);
  const float pad = ImGui::GetStyle().FramePadding.x * 2;
  const float done_w = ImGui::CalcTextSize("Done").x + pad, refresh_w = ImGui::CalcTextSize("Refresh").x + pad;
  // Right-aligns both buttons; the 8 is the item spacing pushed above. Widths of 40 and 60 start
  // Refresh at 292.
  ImGui::SameLine(left + 400 - done_w - 8 - refresh_w);
  if (widgets::button(drawn_, "Refresh")) refresh = true;
  ImGui::SameLine();
  if (widgets::button(drawn_, "Done##windows")) done = true;
  widgets::separator();
  ImGui::SetWindowFontScale(12.5f / 14.f);
  if (!windows) {
    widgets::text(drawn_, "Asking the host…", widgets::kDim);
  } else if (windows->windows.empty()) {
    widgets::text(drawn_, "The host has no windows to show.", widgets::kDim);
  }
  ImGui::SetWindowFontScale(1);
  if (windows && !windows->windows.empty()) {
    // An area 300 high gives 180 for the rows; 200 is held up at 120 and 700 down at 420.
    const float height = std::clamp(area_height - 120, 120.f, 420.f);
    ImGui::BeginChild("##window-rows", ImVec2(400, height));
    show_window_rows(windows->windows, highlighted, frame.events(), chosen);
    // Unlike EndTable, EndChild is due whatever BeginChild returned.
    ImGui::EndChild();
  }
  ImGui::PopStyleVar();
}

}  // namespace varopane::client
