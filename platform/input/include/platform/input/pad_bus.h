// A bus of virtual game controllers that appear on this machine as wired Xbox 360 pads
// (vendor 045E, product 028E). The host speaks to it in requests of a control code and a
// little-endian byte buffer, answered with the system's error numbers (0 for success):
//   0x2AA00C version   8 bytes: size 8, version 1
//   0x2AA004 plug in  16 bytes: size 16, serial, target type 0, vendor (16), product (16)
//   0x2AA010 ready     8 bytes: size 8, serial
//   0x2AA008 unplug    8 bytes: size 8, serial
//   0x2AA808 report   20 bytes: size 20, serial, buttons (16), lt, rt (8 each), lx, ly, rx, ry (16)
// One request decoder checks and reads these buffers and hands the pads to a backend: pads made
// through uinput on Linux, or the recording one of tests.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace varoplatform {

namespace padbus {
inline constexpr uint32_t kVersion = 0x2AA00C;
inline constexpr uint32_t kPlugIn = 0x2AA004;
inline constexpr uint32_t kUnplug = 0x2AA008;
inline constexpr uint32_t kWaitReady = 0x2AA010;
inline constexpr uint32_t kReport = 0x2AA808;
inline constexpr uint32_t kBusVersion = 1;
inline constexpr uint16_t kVendor = 0x045E;
inline constexpr uint16_t kProduct = 0x028E;

// The system's error numbers the bus answers with.
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorNotReady = 21;
inline constexpr uint32_t kErrorGenFailure = 31;
inline constexpr uint32_t kErrorDevNotExist = 55;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorAlreadyExists = 183;
inline constexpr uint32_t kErrorNotSupported = 50;
}  // namespace padbus

// A pad's report, in the bus's order.
struct PadReport {
  uint16_t buttons = 0;
  uint8_t lt = 0, rt = 0;
  int16_t lx = 0, ly = 0, rx = 0, ry = 0;
  friend bool operator==(const PadReport&, const PadReport&) = default;
};

// One opened connection to the bus.
class PadBusConnection {
 public:
  virtual ~PadBusConnection() = default;
  // 0 when the request completed, else the system's error number.
  virtual uint32_t request(uint32_t code, std::span<const uint8_t> input) = 0;
};

class PadBus {
 public:
  virtual ~PadBus() = default;
  // The paths of the bus's device interfaces; an error number when they cannot be listed.
  virtual std::vector<std::string> interfaces(uint32_t* error) = 0;
  // Opens one interface: the connection, or none with the system's error number.
  virtual std::shared_ptr<PadBusConnection> open(const std::string& path, uint32_t* error) = 0;
};

// Where the decoded requests go: the pads themselves.
class PadTargets {
 public:
  virtual ~PadTargets() = default;
  virtual uint32_t plug_in(uint32_t serial, uint16_t vendor, uint16_t product) = 0;
  virtual uint32_t wait_ready(uint32_t serial) = 0;
  virtual uint32_t unplug(uint32_t serial) = 0;
  virtual uint32_t report(uint32_t serial, const PadReport& report) = 0;
};

// Reads the buffers of the requests above; a wrong size or field is an invalid parameter, an
// unknown code is not supported.
class PadRequestDecoder final : public PadBusConnection {
 public:
  explicit PadRequestDecoder(std::shared_ptr<PadTargets> targets) : targets_(std::move(targets)) {}
  uint32_t request(uint32_t code, std::span<const uint8_t> input) override;

 private:
  std::shared_ptr<PadTargets> targets_;
};

// The bus of this machine: pads made through uinput, one bus for the process, its one
// interface /dev/uinput. Where /dev/uinput does not exist, a bus without interfaces ("bus not
// found"); where it is not ours to open, opening it is refused (access denied).
std::shared_ptr<PadBus> system_pad_bus();

// A bus that records every request, byte for byte, and keeps its pads in memory. Faults: no
// interface at all, a bus of another version, every serial taken, reports refused as a pad
// that does not exist (55), plug-ins refused as access denied.
class SimPadBus final : public PadBus, public PadTargets, public std::enable_shared_from_this<SimPadBus> {
 public:
  struct Request {
    uint32_t code;
    std::vector<uint8_t> bytes;
    uint32_t answer;
    friend bool operator==(const Request&, const Request&) = default;
  };
  struct Faults {
    bool no_bus = false;
    bool wrong_version = false;
    bool no_free_serial = false;
    bool reports_refused = false;
    bool plug_in_refused = false;  // access denied (5), as a device not ours to open
  };
  SimPadBus() = default;
  explicit SimPadBus(Faults faults) : faults_(faults) {}

  std::vector<std::string> interfaces(uint32_t* error) override;
  std::shared_ptr<PadBusConnection> open(const std::string& path, uint32_t* error) override;

  uint32_t plug_in(uint32_t serial, uint16_t vendor, uint16_t product) override;
  uint32_t wait_ready(uint32_t serial) override;
  uint32_t unplug(uint32_t serial) override;
  uint32_t report(uint32_t serial, const PadReport& report) override;

  // Every request after the version check (plug-in tries with a taken serial included).
  std::vector<Request> requests() const;
  void clear();
  std::set<uint32_t> plugged() const;
  // Takes serials as another program's pads would.
  void occupy(uint32_t serial);
  std::optional<PadReport> last_report(uint32_t serial) const;

 private:
  friend class SimPadConnection;
  void note(uint32_t code, std::span<const uint8_t> bytes, uint32_t answer);
  Faults faults_;
  mutable std::mutex mu_;
  std::vector<Request> requests_;
  std::set<uint32_t> plugged_, occupied_;
  std::vector<std::pair<uint32_t, PadReport>> reports_;
};

}  // namespace varoplatform
