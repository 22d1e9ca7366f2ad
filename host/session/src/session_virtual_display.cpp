// Controllers and the virtual display of the client's window size: made (or reshaped) and
// streamed on the client's request, reshaped when the viewport or frame rate would change it,
// and taken away again, back to the display the client saw before.
#include <algorithm>

#include <fmt/core.h>

#include "base/log.h"
#include "host/session/session.h"
#include "protocol/displays.h"
#include "protocol/session_setup.h"

namespace varopane::host::session {

namespace {

constexpr const char* kTarget = "varopane::host::session";
// Each of the three flags sits in its own byte, so one request carries them all: 1 + 256 + 65536 =
// 65793.
constexpr uint32_t kRedo = 1u | 1u << 8 | 1u << 16;  // stream, rebuild and display

void answer(HostSession& s, bool enabled, std::optional<std::string> reason) {
  send_control(s, varoproto::ControlMessage(varoproto::VirtualDisplayState{enabled, std::move(reason)}));
}

// The generation is read at the moment of the call, so this has to come after the request whose
// work it should cover.
void wait_for_pipeline(HostSession& s) { s.stream_switch.wait_done(s.stream_switch.generation()); }

}  // namespace

// Without a viewport the width and height keep the defaults of VirtualShape; only the rate is then
// chosen here.
VirtualShape virtual_shape(const std::optional<varoproto::Viewport>& viewport, uint32_t frame_rate) {
  VirtualShape out;
  if (viewport) {
    const auto size = varoproto::setup::virtual_display_size(*viewport);
    out.width = uint32_t(size.width);
    out.height = uint32_t(size.height);
  }
  // Two rates are possible: 30 and 60 give 60 Hz, while 61 and 144 give 120 Hz.
  out.hz = frame_rate >= 61 ? 120 : 60;
  return out;
}

void on_gamepad(HostSession& s, const varoproto::GamepadChange& change) {
  std::lock_guard lk(s.gamepads_mu);
  if (s.gamepads)
    s.gamepads->change(change);
  else
    VARO_INFO(kTarget, "session: a controller from a client that was not offered controllers; ignored");
}

// Success means the switch has been asked for, not that it has finished; on_virtual_display waits
// for the pipeline before it answers. s.mu is held only in short blocks and is free during the
// driver call and choose_display. When the driver fails, the record of an earlier virtual display
// stays as it was.
varo::Status show_virtual_display(HostSession& s) {
  if (!s.virtual_display) return varo::fail("no virtual display driver");
  VirtualShape shape;
  {
    std::lock_guard lk(s.mu);
    shape = virtual_shape(s.state.viewport, s.state.client_frame_rate.value_or(s.options().fps));
  }
  VARO_INFO(kTarget, "virtual display: making one of {}x{} at {} Hz", shape.width, shape.height, shape.hz);
  auto shown = s.virtual_display->show_size(shape.width, shape.height, shape.hz);
  if (!shown) return std::move(shown).error();
  uint32_t current;
  {
    std::lock_guard lk(s.mu);
    auto& st = s.state;
    // A reshape keeps the first display remembered. If the client saw display 1 and now streams
    // virtual display 50, a second request still stores 1; storing 50 would make the removal
    // switch to the very display it takes away.
    uint32_t before = st.virtual_display_state ? st.virtual_display_state->shown_before : st.display.id;
    st.virtual_display_state = VirtualDisplayRecord{shape.width, shape.height, shown->id, before, shape.hz};
    current = st.display.id;
  }
  // A reshaped monitor that is already streamed keeps its id, so its new description is stored and
  // the stream is asked to rebuild instead of choosing another display.
  if (current == shown->id) {
    {
      std::lock_guard lk(s.mu);
      s.state.display = *shown;
    }
    s.injector->set_display(*shown, false);
    s.stream_switch.request(kRedo);
  } else {
    // The new monitor joins the list the choice looks in.
    {
      std::lock_guard lk(s.mu);
      auto& list = s.state.displays;
      if (std::none_of(list.begin(), list.end(), [&](auto& d) { return d.id == shown->id; })) list.push_back(*shown);
    }
    choose_display(s, shown->id, true, "");
  }
  return varo::ok();
}

void remove_virtual_display(HostSession& s, bool tell) {
  std::optional<VirtualDisplayRecord> was;
  {
    std::lock_guard lk(s.mu);
    // The record is taken out under the lock, so a second removal finds none and switches nothing.
    // The reset is needed because an optional that was moved from still holds a value.
    was = std::move(s.state.virtual_display_state);
    s.state.virtual_display_state.reset();
  }
  if (was && s.virtual_display) {
    // The order matters: the stream goes back to the earlier display and the pipeline finishes
    // that switch before the monitor goes, or the capture could still be using it.
    choose_display(s, was->shown_before, true, "");
    wait_for_pipeline(s);
    if (auto off = s.virtual_display->switch_off(); !off)
      VARO_WARN(kTarget, "virtual display: {}", off.error().text());
    VARO_INFO(kTarget, "virtual display: gone");
  }
  if (tell) answer(s, false, std::nullopt);
}

void on_virtual_display(HostSession& s, bool enabled) {
  if (!enabled) return remove_virtual_display(s, true);
  if (!s.virtual_display) return answer(s, false, std::string(varoproto::displays::kReasonNoDriver));
  auto shown = show_virtual_display(s);
  if (shown) {
    wait_for_pipeline(s);
    return answer(s, true, std::nullopt);
  }
  VARO_WARN(kTarget, "virtual display: {}", shown.error().text());
  // The removal is silent so that the client gets one answer, the failure below. It reaches the
  // driver only when a record existed, hence the separate switch-off that follows.
  remove_virtual_display(s, false);
  (void)s.virtual_display->switch_off();  // the driver stays off; a failure here changes nothing
  answer(s, false, std::string(varoproto::displays::kReasonFailed));
}

}  // namespace varopane::host::session
