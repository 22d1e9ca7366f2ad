// The host list: the product's name, one row per paired host with its connect and forget
// buttons, the field a pairing link is pasted into, the notice, the self-updater's line and the
// program's version. The
// page only draws and reports what was clicked; the per-frame update acts on the reports.
#include <fmt/format.h>

#include <cmath>

#include "client/window/app.h"
#include "client/window/host_list.h"
#include "imgui.h"
#include "update/version.h"
#include "client/window/common/widgets.h"

namespace varopane::client {

void App::show_pairing(varoplatform::Frame& frame, Page::Hosts& page, const std::optional<varopane::update::feed::StatusLine>& update_line,
                       HostListRequests& out) {
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  // Below a gap of 18% of the height, in a column as wide as the pairing field, centred.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 0));
  widgets::space(std::round(avail.y * 0.18f * 32) / 32);
  const float column = 440;
  const float indent = std::max(0.f, std::floor((avail.x - column) / 2));
  ImGui::Indent(indent);
  widgets::heading(drawn_, frame.fonts().heading, "Varo Pane");
  widgets::space(18);
  for (const auto& entry : hosts_.entries()) {
    ImGui::PushID(entry.host_id.c_str());
    show_host_row(entry, avail.x, indent, out);
    ImGui::PopID();
    widgets::space(6);
  }
  widgets::space(16);
  widgets::text(drawn_, "Pair with a host: paste the varopane://pair link it shows.");
  widgets::space(6);
  char buffer[8192];
  std::snprintf(buffer, sizeof buffer, "%s", page.pair_text.c_str());
  ImGui::SetNextItemWidth(column);
  // Return in the field is the Pair button.
  const bool entered = ImGui::InputTextWithHint("##pair", "varopane://pair?...", buffer, sizeof buffer,
                                                ImGuiInputTextFlags_EnterReturnsTrue);
  page.pair_text = buffer;
  drawn_.note(DrawnItem::Kind::Field, page.pair_text);
  widgets::space(6);
  const bool something = page.pair_text.find_first_not_of(" \t\r\n\v\f") != std::string::npos;
  if (widgets::button(drawn_, "Pair", ImVec2(0, 0), something) || (entered && something))
    out.pair_request = page.pair_text;
  if (page.notice) {
    widgets::space(18);
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + column);
    widgets::text(drawn_, *page.notice, widgets::kWarning, false);
    ImGui::PopTextWrapPos();
  }
  if (update_line) {
    widgets::space(18);
    // An offer installs when chosen; "Updating to …" and a problem are only said.
    if (update_line->offer) out.install_update = widgets::link(drawn_, update_line->text);
    else widgets::weak(drawn_, update_line->text, false);
  }
  widgets::space(18);
  widgets::weak(drawn_, varoupdate::feed::version_text(), false);
  ImGui::PopStyleVar();
  ImGui::Unindent(indent);
}

void App::show_host_row(const varopane::client::book::HostEntry& entry, float width, float indent, HostListRequests& out) {
  // The row's 360 points are centred in the page.
  const float lead = std::round(std::max(0.f, (width - 360) / 2) * 32) / 32;
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() - indent + lead);
  if (widgets::button(drawn_, varopane::client::book::texts::connect_label(entry), ImVec2(280, 0))) out.connect_request = entry;
  ImGui::SameLine(0, 10);
  if (widgets::button(drawn_, "Forget", ImVec2(70, 0))) out.forget_request = entry.host_id;
}

}  // namespace varopane::client
