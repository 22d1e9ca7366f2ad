// The client's hello: checks, per-session devices, the wishes stored, the first stream waited
// for, then "welcome" with the offered features and, once a session, "wake".
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netpacket/packet.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/core.h>

#include "base/log.h"
#include "base/process_scope.h"
#include "base/text.h"
#include "host/session/session.h"
#include "link/identity/wire.h"
#include "protocol/session_setup.h"

namespace varopane::host::session {

namespace {

constexpr const char* kTarget = "varopane::host::session";

bool has(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

std::string quoted_list(const std::vector<std::string>& names) { return "[" + varo::quote_list(names) + "]"; }

}  // namespace

// Combines what on_hello has already opened for this client (outcomes) with what the host can do
// now. It must run after those devices were tried, or it could offer one that did not open.
std::vector<std::string> offered_features(HostSession& session, const std::vector<std::string>& client,
                                          ClientFeatures outcomes) {
  const auto& o = session.options();
  varoproto::setup::HostAbilities host;
  host.test_pattern = o.source == CaptureSource::test_pattern;
  host.sound = o.audio;
  host.microphone = session.neighbours.services && session.neighbours.services->microphone_device(o).has_value();
  host.clipboard = outcomes.clipboard_offered;
  host.controllers = outcomes.controllers_offered;
  host.pen = outcomes.pen_offered;
  host.virtual_display = session.virtual_display != nullptr;
  host.hdr_display = has(client, "hdr") && any_display_hdr_on(session);
  host.input_mode = input_mode_word(session.injector->mode());
  host.monitor_covers = outcomes.privacy_offered;
  return varoproto::setup::offered_features(client, host);
}

// Runs as a blocking section the control loop waits for, and may run again on a later hello.
// Devices come first, then the stored wishes, then the stream. The welcome goes out only once the
// stream request is done, since it carries the stream's description and the outcome for each
// device.
void on_hello(const std::shared_ptr<HostSession>& session, const varoproto::ClientHello& hello) {
  auto& s = *session;
  const auto& o = s.options();
  VARO_INFO(kTarget, "session: hello from {}, protocol v{}, viewport {}x{} ({}), platform {}, features {}",
            varo::quote(hello.deviceName), hello.protocolVersion, hello.viewport.width, hello.viewport.height,
            varo::quote(hello.viewport.layout), hello.platform ? varo::quote(*hello.platform) : "not given",
            quoted_list(hello.features));
  // Refused before any device is opened or any state is changed.
  if (auto refusal = varoproto::setup::hello_refusal(hello)) {
    send_bye(s, *refusal);
    return;
  }
  const auto& features = hello.features;
  bool wants_displays = has(features, "displays");
  auto platform = hello.platform.value_or("");
  bool host_keys = has(features, "hostKeys");

  ClientFeatures outcomes;
  {
    // Pads from an earlier hello are unplugged first, so a second hello without "gamepad" leaves
    // none. handle_datagram reads the same pointer under this mutex.
    std::lock_guard lk(s.gamepads_mu);
    if (s.gamepads) {
      s.gamepads->unplug_all();
      s.gamepads.reset();
    }
    if (has(features, "gamepad")) s.gamepads = s.neighbours.services->open_gamepads(o.input);
    outcomes.controllers_offered = s.gamepads != nullptr;
  }
  outcomes.pen_offered = s.injector->set_pen_offered(has(features, "pen"));
  if (has(features, "privacyScreen")) outcomes.privacy_offered = s.neighbours.services->start_covers();
  // The clipboard is opened here, so that the welcome offers it only when it opened; its
  // watcher starts after the first welcome.
  bool clipboard_wanted = o.clipboard && has(features, "clipboard");
  if (clipboard_wanted) {
    if (!s.clipboard) s.clipboard = s.neighbours.services->clipboard();
    outcomes.clipboard_offered = s.clipboard != nullptr;
  }

  // The literal_keys option wins over what the client reports: with it set, apple is false for
  // every client.
  bool apple = !varoproto::setup::keys_as_sent(hello) && !o.literal_keys;
  VARO_INFO(kTarget, "session: keys {}",
            host_keys ? "as sent (the client translates)"
            : apple   ? "from an Apple keyboard (Command is Ctrl)"
                      : "as sent (a PC keyboard)");
  s.injector->set_keyboard_mode(apple);

  bool privacy_was;
  {
    // One lock covers the whole set, so nobody who takes it sees wishes of an old hello mixed with
    // the new ones. HDR, bitrate, scale, region and pause start over.
    std::lock_guard lk(s.mu);
    auto& st = s.state;
    st.client_name = varolink::wire::clean_name(hello.deviceName);
    st.viewport = hello.viewport;
    st.displays_offered = wants_displays;
    st.desktop_client = platform == "macos" || platform == "linux" || platform == "windows";
    st.hdr_wanted = false;
    st.hdr_offered = has(features, "hdr") && any_display_hdr_on(s);
    st.bitrate_request.reset();
    st.scale_request.reset();
    st.quality_offered = has(features, "quality");
    st.region.reset();
    st.welcomed = true;
    st.video_paused = false;
    privacy_was = st.privacy_screen;
    st.privacy_screen = outcomes.privacy_offered;
  }
  // The count is shared between sessions, so it moves only on a change: false to true adds 1, true
  // to true adds nothing, true to false takes 1 away. end_session takes 1 away only while the flag
  // is set, which keeps flag and count in step.
  if (privacy_was != outcomes.privacy_offered) {
    s.neighbours.privacy->screen_sessions.fetch_add(outcomes.privacy_offered ? 1 : -1);
    s.neighbours.services->refresh_covers();
  }

  // The wait is for the generation this very request returned, so the description is read only
  // after the request made for this hello is done.
  uint64_t generation = s.stream_switch.request(1);
  if (!s.stream_switch.wait_done(generation)) {
    send_bye(s, std::string(varoproto::setup::kByeStreamFailed));
    return;
  }
  varoproto::StreamDescription description;
  {
    std::lock_guard lk(s.mu);
    description = s.state.description.value_or(varoproto::StreamDescription{});
  }
  varoproto::HostWelcome welcome;
  welcome.hostName = o.name;
  welcome.stream = description;
  // The mode in force: a host whose display takes no input says so rather than the one asked.
  welcome.inputMode = input_mode_word(s.injector->mode());
  welcome.features = offered_features(s, features, outcomes);
  welcome.platform = "linux";  // clients read the host's keyboard layout from it: a PC's
  send_control(s, varoproto::ControlMessage(welcome));

  bool first;
  {
    std::lock_guard lk(s.mu);
    // True once per session: a later hello gets the welcome and the display list again, but no
    // second wake message, pointer thread or clipboard watcher.
    first = !s.state.hello_answered;
    s.state.hello_answered = true;
  }
  if (first) {
    if (auto wake = s.neighbours.services->wake_info()) {
      wake->token = o.wake_token;
      send_control(s, varoproto::ControlMessage(*wake));
    } else {
      VARO_INFO(kTarget,
                "session: no network adapter with a default route and a hardware address; not sending `wake`");
    }
  }
  // After every welcome, whatever was sent before.
  if (wants_displays) send_display_list(s, true);
  if (first) {
    // Without the thread the session goes on without pointer reports. The process's scope
    // joins it: it ends with the session.
    (void)varo::ProcessScope::start_thread("varopane-cursor", [held = session] { run_pointer_loop(held); });
  }
  if (first && clipboard_wanted && s.clipboard) {
    // The flag outlives the session record only as long as the watcher holds it.
    std::shared_ptr<std::atomic<bool>> ended(session, &session->ended);
    std::weak_ptr<HostSession> weak = session;
    clipboard::start_watcher(ended, s.clipboard_sync, [weak](varoproto::ControlMessage m) {
      if (auto held = weak.lock()) send_control(*held, m);
    }, s.clipboard);
  }
}

// ---- Wake address --------------------------------------------------------------------------

namespace {

// One interface, gathered from three places: getifaddrs for flags and addresses, the route table
// for the metric, /sys for the type. The metric stays at its maximum until a default route is
// found.
struct Adapter {
  std::string name;
  std::vector<uint8_t> mac;
  uint32_t metric = UINT32_MAX;
  bool up = false;
  bool loopback_or_tunnel = false;
  bool has_gateway = false;
  std::optional<in_addr> ipv4;
};

// Lowest metric of the default routes per interface, from the kernel's IPv4 route table.
std::vector<std::pair<std::string, uint32_t>> default_routes() {
  std::vector<std::pair<std::string, uint32_t>> out;
  std::ifstream f("/proc/net/route");
  std::string line;
  // Skips the line of column titles.
  std::getline(f, line);
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string iface, dest, gateway, flags, refcnt, use, metric, mask;
    if (!(in >> iface >> dest >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
    if (dest != "00000000" || mask != "00000000") continue;
    uint32_t m = uint32_t(std::strtoul(metric.c_str(), nullptr, 10));
    auto it = std::find_if(out.begin(), out.end(), [&](auto& p) { return p.first == iface; });
    // Two default routes on one interface with metrics 600 and 100 leave 100.
    if (it == out.end())
      out.emplace_back(iface, m);
    else
      it->second = std::min(it->second, m);
  }
  return out;
}

// ARPHRD type of an interface: 772 loopback, tunnels in the 768..779 range and 65534 (none).
bool loopback_or_tunnel_type(const std::string& iface) {
  std::ifstream f("/sys/class/net/" + iface + "/type");
  int type = 0;
  // An interface whose type can't be read counts as a tunnel, and wake_info then passes over it.
  if (!(f >> type)) return true;
  return type == 772 || (type >= 768 && type <= 779) || type == 776 || type == 65534;
}

}  // namespace

// Picks the running interface with the lowest default-route metric among those with a 6-byte
// hardware address that isn't all zero. Nothing comes back when getifaddrs fails or no interface
// passes; an unreadable route table leaves none that can.
std::optional<varoproto::WakeInfo> wake_info() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::vector<Adapter> adapters;
  // The reference points into the vector and may dangle once a later call adds an entry, so each
  // pass of the loop below uses only the one it fetched itself.
  auto find = [&](const std::string& name) -> Adapter& {
    for (auto& a : adapters)
      if (a.name == name) return a;
    adapters.push_back(Adapter{name});
    return adapters.back();
  };
  // Interfaces in the kernel's order: the first entry of each name is where it first appears.
  for (auto* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_name) continue;
    auto& a = find(ifa->ifa_name);
    // getifaddrs gives an entry per address, so one interface can turn up several times; its state
    // is gathered over all of them.
    a.up = a.up || ((ifa->ifa_flags & IFF_UP) && (ifa->ifa_flags & IFF_RUNNING));
    if (!ifa->ifa_addr) continue;
    if (ifa->ifa_addr->sa_family == AF_PACKET) {
      auto* ll = reinterpret_cast<sockaddr_ll*>(ifa->ifa_addr);
      // sll_addr holds 8 bytes, so a longer reported length is cut to that. Only a length of 6
      // passes the test further down.
      a.mac.assign(ll->sll_addr, ll->sll_addr + std::min<size_t>(ll->sll_halen, 8));
    } else if (ifa->ifa_addr->sa_family == AF_INET && !a.ipv4) {
      a.ipv4 = reinterpret_cast<sockaddr_in*>(ifa->ifa_addr)->sin_addr;
    }
  }
  freeifaddrs(list);
  auto routes = default_routes();
  // Points into adapters, which must not grow from here on.
  const Adapter* chosen = nullptr;
  for (auto& a : adapters) {
    a.loopback_or_tunnel = loopback_or_tunnel_type(a.name);
    auto route = std::find_if(routes.begin(), routes.end(), [&](auto& p) { return p.first == a.name; });
    a.has_gateway = route != routes.end();
    if (a.has_gateway) a.metric = route->second;
    bool zero = std::all_of(a.mac.begin(), a.mac.end(), [](uint8_t b) { return b == 0; });
    if (!a.up || a.loopback_or_tunnel || !a.has_gateway || a.mac.size() != 6 || zero) continue;
    // Strictly less, so of two interfaces with metric 100 the one listed first stays chosen.
    if (!chosen || a.metric < chosen->metric) chosen = &a;
  }
  if (!chosen) return std::nullopt;
  varoproto::WakeInfo info;
  info.mac = fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", chosen->mac[0], chosen->mac[1], chosen->mac[2],
                         chosen->mac[3], chosen->mac[4], chosen->mac[5]);
  // Without an IPv4 address the hardware address is still returned, and ipv4 is left as it was.
  if (chosen->ipv4) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &*chosen->ipv4, text, sizeof text);
    info.ipv4 = text;
  }
  return info;
}

}  // namespace varopane::host::session
