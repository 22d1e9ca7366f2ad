// The connecting page: what the window waits for, the code both sides show while pairing, a
// spinner and, when the wait may be stopped, the Cancel button.
#include <cmath>

#include "client/window/app.h"
#include "imgui.h"
#include "client/window/common/widgets.h"

namespace varopane::client {

namespace {

// Draws a line of text centred in the window's width.
void centre_next(float width) {
  const float avail = ImGui::GetContentRegionAvail().x;
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.f, std::floor((avail - width) / 2)));
}

}  // namespace

void App::show_code_check(varoplatform::Frame& frame, const std::string& message, const std::optional<std::string>& code,
                          bool can_cancel, bool& cancel) {
  cancel = false;
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 0));
  widgets::space(std::round(avail.y * 0.30f * 32) / 32);
  auto* heading = static_cast<ImFont*>(frame.fonts().heading);
  if (heading) ImGui::PushFont(heading);
  centre_next(ImGui::CalcTextSize(message.c_str()).x);
  ImGui::TextUnformatted(message.c_str());
  if (heading) ImGui::PopFont();
  drawn_.note(DrawnItem::Kind::Heading, message);
  if (code) {
    widgets::space(14);
    const char* line = "The host should show the same code:";
    centre_next(ImGui::CalcTextSize(line).x);
    widgets::text(drawn_, line);
    // The code in the largest font, drawn at 40 points.
    auto* large = static_cast<ImFont*>(frame.fonts().large);
    if (large) ImGui::PushFont(large);
    const float scale = large ? 40.f / large->FontSize : 40.f / ImGui::GetFontSize();
    ImGui::SetWindowFontScale(scale);
    centre_next(ImGui::CalcTextSize(code->c_str()).x);
    ImGui::TextUnformatted(code->c_str());
    ImGui::SetWindowFontScale(1);
    if (large) ImGui::PopFont();
    drawn_.note(DrawnItem::Kind::Text, *code);
  }
  widgets::space(14);
  centre_next(ImGui::GetTextLineHeight());
  widgets::spinner(drawn_);
  if (can_cancel) {
    widgets::space(14);
    centre_next(ImGui::CalcTextSize("Cancel").x + ImGui::GetStyle().FramePadding.x * 2);
    cancel = widgets::button(drawn_, "Cancel");
  }
  ImGui::PopStyleVar();
  // The spinner turns.
  frame.repaint_after(std::chrono::milliseconds(50));
}

}  // namespace varopane::client
