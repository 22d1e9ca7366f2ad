// The hosting controller as the client window sees it: its view of the host on this PC (set up
// or not, running, its paired devices and privacy settings, a set-up under way) and the
// requests the window hands it. The controller does its work on a thread of its own and tells
// the window of every change; the window only reads copies of its state.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace varoplatform {

enum class HostOnThisPc : uint8_t {
  Looking,          // no look has finished yet
  NotSetUp,         // installed neither as the system service nor for the user
  ServiceStopped,   // the service is installed and no host answers on the control socket
  UserHostStopped,  // installed for the signed-in user and no host answers
  Running,          // the host answered; `running` holds what it said
};

// How the host is installed here, and so what the window may offer.
enum class InstallOffer : uint8_t { None, Install, OpenInstalled, UserOnly, Update };

// The last set-up or start the window asked for.
struct SetupProgress {
  enum class Stage : uint8_t { Idle, Installing, Cancelled, Failed, Done };
  Stage stage = Stage::Idle;
  std::string detail;  // Failed: why
  friend bool operator==(const SetupProgress&, const SetupProgress&) = default;
};

struct PairedDevice {
  std::string device_id;  // 64 hex digits
  std::string name;
  std::optional<std::string> paired_on;  // local date and time, formatted by the controller
  friend bool operator==(const PairedDevice&, const PairedDevice&) = default;
};

// The running host as it last answered, with the requests still waiting already applied.
struct RunningHost {
  std::string host_name;
  std::vector<PairedDevice> paired;
  std::optional<std::string> service_error;
  std::optional<std::string> connected_device;
  std::optional<std::string> privacy_problem;
  uint32_t idle_minutes = 0;  // 0: never
  bool cover_screens = false;
  bool can_cover = false;
  bool lock_when_ended = false;
  bool as_service = false;
  bool service_connected = false;
  bool may_manage = false;  // changes need no administrator
  friend bool operator==(const RunningHost&, const RunningHost&) = default;
};

struct HostingState {
  HostOnThisPc host = HostOnThisPc::Looking;
  std::optional<RunningHost> running;  // present when `host` is Running
  std::optional<std::string> problem;  // the last request that failed, with its causes
  SetupProgress setup;
  InstallOffer offer = InstallOffer::None;
  friend bool operator==(const HostingState&, const HostingState&) = default;
};

struct HostingRequest {
  enum class Kind : uint8_t {
    Disconnect, ShowPairing, Forget, CoverScreens, LockWhenEnded, IdleMinutes, InstallService, StartHost,
  };
  Kind kind = Kind::Disconnect;
  std::string device_id;  // Forget
  bool on = false;        // CoverScreens, LockWhenEnded
  uint32_t minutes = 0;   // IdleMinutes
  friend bool operator==(const HostingRequest&, const HostingRequest&) = default;
};

class HostingControl {
 public:
  virtual ~HostingControl() = default;
  // A copy of the controller's state, taken under its lock.
  virtual HostingState state() const = 0;
  // Hands the request to the controller's thread and returns at once; what goes wrong shows
  // as the state's problem.
  virtual void act(HostingRequest request) = 0;
  // Called from the controller's thread after every change of its state.
  virtual void set_notify(std::function<void()> notify) = 0;
  // While true (the host list shows), the controller looks at the host on this PC.
  virtual void look(bool on) = 0;
};

}  // namespace varoplatform
