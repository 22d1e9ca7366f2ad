// `varopane tray --render DIR`: pictures of the panes and icons for review, each with a line
// naming its size and its buttons' actions and centres.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

#include "tray/host_records.h"
#include "tray/tray_draw.h"

namespace varopane::tray {

// The sample host of the pictures, and its pairing-pane form (link, request from "Pixel 9").
host::control::Snapshot sample_snapshot();
host::control::Snapshot sample_pairing_snapshot();

// "status.png  520x812  Disconnect at 447,180; ..."
std::string picture_report(std::string_view file_name, const draw::Picture& picture);

// Renders one pane picture into DIR/NAME.png and prints its report line.
varo::Status render_picture(const std::filesystem::path& dir, std::string_view name, const draw::PaneView& view,
                            double scale, bool dark, std::ostream& out);

// Every picture: the live ones when the host on `pipe` answers, the twelve sample panes and the
// sixteen icons; then "pictures are in DIR".
varo::Status render_all(const std::filesystem::path& dir, std::string_view pipe, double scale,
                        const host::hosting::AskHost& ask, std::ostream& out);

}  // namespace varopane::tray
