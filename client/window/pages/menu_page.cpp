// The session menu drawn: its rows, headings and separators.
#include "client/window/app.h"
#include "client/window/session/menu.h"
#include "client/window/session/menu_row.h"

#include <fmt/format.h>

#include "base/log.h"
#include "imgui.h"
#include "client/window/common/widgets.h"

namespace varopane::client {

bool App::menu_row(bool checked, const std::string& label, const std::string& shortcut) {
  return menu_row::draw(drawn_, checked, label, shortcut);
}

// Clicked rows are appended to picked, which is not cleared here; the rows are built afresh on
// each call.
void App::show_menu(std::vector<menu::MenuAction>& picked, const Session& s, bool full_screen, bool host_is_mac,
                    varopane::client::book::KeyMapping key_mapping) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  // An empty item that holds the menu at least 300 wide; with no item spacing it adds no height.
  ImGui::Dummy(ImVec2(300, 0));
  for (const auto& r : menu::rows(s, full_screen, host_is_mac, key_mapping)) {
    switch (r.type) {
      case menu::MenuRow::Type::Separator: widgets::separator(); break;
      case menu::MenuRow::Type::Heading: {
        // Read before Dummy moves the cursor on: the heading is painted straight into the draw
        // list, which takes up no room in the layout.
        ImVec2 at = ImGui::GetCursorScreenPos();
        ImGui::Dummy(ImVec2(300, 24));
        const float size = ImGui::GetFontSize() * 12.5f / 14.f;
        // Centred in the 24-point row: at a font size of 14 the text is 12.5 high and starts 5.75
        // down.
        ImGui::GetWindowDrawList()->AddText(ImGui::GetFont(), size, ImVec2(at.x + 10, at.y + 12 - size / 2),
                                            IM_COL32(140, 140, 140, 255), r.label.c_str());
        drawn_.note(DrawnItem::Kind::Heading, r.label);
        break;
      }
      case menu::MenuRow::Type::Row:
        if (menu_row(r.checked, r.label, r.shortcut)) picked.push_back(r.action);
        break;
    }
  }
  ImGui::PopStyleVar();
}

}  // namespace varopane::client
