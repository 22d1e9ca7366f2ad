// The session menu: its rows for what the connected host offers, and what each picked row does
// to the session. Drawing only collects the picked actions; the session view applies them in
// the order they were picked, in the same frame.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/window/session/session.h"

namespace varopane::client::menu {

struct MenuAction {
  enum class Kind : uint8_t {
    ToggleDataSaver, ToggleStatistics, ZoomStep, WholeDisplay, ToggleMouseCapture, ToggleCaptureForGames,
    ToggleSystemKeys, ToggleFullScreen, ToggleVirtualDisplay, ToggleHdr, OpenQuality, OpenWindows,
    SetKeyMapping, TapWindowsKey, SendCtrlAltDel, RefreshPicture, PutAway, Disconnect,
  };
  Kind kind = Kind::ToggleStatistics;
  double step = 0;  // ZoomStep: +1 magnifies, -1 reduces
  varopane::client::book::KeyMapping mapping = varopane::client::book::KeyMapping::Position;  // SetKeyMapping
  friend bool operator==(const MenuAction&, const MenuAction&) = default;
};

struct MenuRow {
  enum class Type : uint8_t { Row, Separator, Heading };
  Type type = Type::Row;
  std::string label;
  std::string shortcut;  // shown only; empty for none
  bool checked = false;
  MenuAction action;
};


// The rows in order, each only when what it needs is offered.
std::vector<MenuRow> rows(const Session& s, bool full_screen, bool host_is_mac, varopane::client::book::KeyMapping mapping);

// What an action leaves to the window, which the session's own state cannot do.
struct WindowRequests {
  std::optional<bool> fullscreen;
  std::optional<bool> capture;      // capture (true) or free (false) the mouse
  std::optional<bool> system_keys;  // take the system shortcuts to the host, or stop
  bool put_away = false;
  bool disconnect = false;
};

// Carries out one action on the session; messages go through the sink.
void apply(Session& s, const MenuAction& action, varopane::client::book::input::InputSink& sink, bool full_screen,
           varo::Clock::time_point now, WindowRequests& out);

// The six key messages of Ctrl+Alt+Del: Ctrl, Alt and Delete down, then up in turn.
std::vector<varoproto::KeyEvent> ctrl_alt_del();

}  // namespace varopane::client::menu
