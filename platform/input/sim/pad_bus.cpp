// The request decoder of the pad bus and the recording bus of tests.
#include "platform/input/pad_bus.h"

namespace varoplatform {

namespace {

// Decodes byte buffers of pad requests into calls on a targets object, and gives tests an
// in-memory bus behind that decoder. SimPadBus::open wraps the bus in a SimPadConnection, whose
// decoder calls plug_in, wait_ready, unplug or report back on the same bus. The raw bytes and the
// answer are then noted for the test to read. A serial has to be plugged in before it can be
// waited for, reported to or unplugged. One mutex guards the sets of serials and the lists of
// reports and requests.
uint32_t u32(std::span<const uint8_t> b, size_t at) {
  // Little-endian: the bytes 08 00 00 00 read as 8. Nothing here checks bounds, so callers test
  // the size first; sized() does so through the order of its &&.
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
uint16_t u16(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

}  // namespace

uint32_t PadRequestDecoder::request(uint32_t code, std::span<const uint8_t> in) {
  // Every buffer starts with its own size, which must be the request's.
  auto sized = [&](size_t n) { return in.size() == n && u32(in, 0) == n; };
  switch (code) {
    case padbus::kVersion:
      if (!sized(8)) return padbus::kErrorInvalidParameter;
      return u32(in, 4) == padbus::kBusVersion ? 0 : padbus::kErrorNotSupported;
    case padbus::kPlugIn:
      // Serial 0 is refused, and so is a nonzero word at offset 8.
      if (!sized(16) || u32(in, 4) == 0 || u32(in, 8) != 0) return padbus::kErrorInvalidParameter;
      return targets_->plug_in(u32(in, 4), u16(in, 12), u16(in, 14));
    case padbus::kWaitReady:
      if (!sized(8)) return padbus::kErrorInvalidParameter;
      return targets_->wait_ready(u32(in, 4));
    case padbus::kUnplug:
      if (!sized(8)) return padbus::kErrorInvalidParameter;
      return targets_->unplug(u32(in, 4));
    case padbus::kReport: {
      if (!sized(20)) return padbus::kErrorInvalidParameter;
      PadReport r;
      // The sticks are signed: the bytes 00 80 give 0x8000, which the cast turns into -32768.
      r.buttons = u16(in, 8);
      r.lt = in[10];
      r.rt = in[11];
      r.lx = int16_t(u16(in, 12));
      r.ly = int16_t(u16(in, 14));
      r.rx = int16_t(u16(in, 16));
      r.ry = int16_t(u16(in, 18));
      return targets_->report(u32(in, 4), r);
    }
    default:
      return padbus::kErrorNotSupported;
  }
}

// What the sim bus opens: the decoder over its pads, noting each request and its answer.
class SimPadConnection final : public PadBusConnection {
 public:
  SimPadConnection(std::shared_ptr<SimPadBus> bus, bool wrong_version)
      : bus_(std::move(bus)), decoder_(bus_), wrong_version_(wrong_version) {}
  uint32_t request(uint32_t code, std::span<const uint8_t> input) override {
    // Version requests return before note(), so they do not show up in requests().
    if (code == padbus::kVersion) return wrong_version_ ? padbus::kErrorNotSupported : decoder_.request(code, input);
    const uint32_t answer = decoder_.request(code, input);
    // The decoder's call into the bus has released mu_ by now; note() locks it again, which a
    // std::mutex would not allow while still held.
    bus_->note(code, input, answer);
    return answer;
  }

 private:
  std::shared_ptr<SimPadBus> bus_;
  PadRequestDecoder decoder_;
  bool wrong_version_;
};

std::vector<std::string> SimPadBus::interfaces(uint32_t* error) {
  *error = 0;
  if (faults_.no_bus) return {};
  return {"sim-pad-bus"};
}

std::shared_ptr<PadBusConnection> SimPadBus::open(const std::string& path, uint32_t* error) {
  if (path != "sim-pad-bus") {
    *error = padbus::kErrorFileNotFound;
    return nullptr;
  }
  *error = 0;
  // Needs the bus to be owned by a shared_ptr. The connection then keeps the bus alive, and its
  // version fault stays as it was at opening.
  return std::make_shared<SimPadConnection>(shared_from_this(), faults_.wrong_version);
}

uint32_t SimPadBus::plug_in(uint32_t serial, uint16_t vendor, uint16_t product) {
  std::lock_guard lock(mu_);
  if (faults_.plug_in_refused) return padbus::kErrorAccessDenied;
  // An occupied serial answers just like a plugged one, and before vendor and product are looked
  // at.
  if (faults_.no_free_serial || occupied_.count(serial) || plugged_.count(serial)) return padbus::kErrorAlreadyExists;
  if (vendor != padbus::kVendor || product != padbus::kProduct) return padbus::kErrorInvalidParameter;
  plugged_.insert(serial);
  return 0;
}

uint32_t SimPadBus::wait_ready(uint32_t serial) {
  std::lock_guard lock(mu_);
  return plugged_.count(serial) ? 0 : padbus::kErrorInvalidParameter;
}

uint32_t SimPadBus::unplug(uint32_t serial) {
  std::lock_guard lock(mu_);
  return plugged_.erase(serial) ? 0 : padbus::kErrorDevNotExist;
}

uint32_t SimPadBus::report(uint32_t serial, const PadReport& report) {
  std::lock_guard lock(mu_);
  if (faults_.reports_refused || !plugged_.count(serial)) return padbus::kErrorDevNotExist;
  reports_.push_back({serial, report});
  return 0;
}

void SimPadBus::note(uint32_t code, std::span<const uint8_t> bytes, uint32_t answer) {
  std::lock_guard lock(mu_);
  requests_.push_back({code, std::vector<uint8_t>(bytes.begin(), bytes.end()), answer});
}

std::vector<SimPadBus::Request> SimPadBus::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void SimPadBus::clear() {
  std::lock_guard lock(mu_);
  // Drops the noted requests alone; plugged pads and their reports stay.
  requests_.clear();
}

std::set<uint32_t> SimPadBus::plugged() const {
  std::lock_guard lock(mu_);
  return plugged_;
}

void SimPadBus::occupy(uint32_t serial) {
  std::lock_guard lock(mu_);
  occupied_.insert(serial);
}

std::optional<PadReport> SimPadBus::last_report(uint32_t serial) const {
  std::lock_guard lock(mu_);
  // Searched from the newest back. Unplugging removes no reports, so a pad's last one can still be
  // read afterwards.
  for (auto it = reports_.rbegin(); it != reports_.rend(); ++it)
    if (it->first == serial) return it->second;
  return std::nullopt;
}

}  // namespace varoplatform
