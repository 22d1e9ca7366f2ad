// The simulated store of machine values.
#include "platform/system/machine_values.h"

namespace varoplatform {

namespace {
// Keeps machine values in a map under one mutex, with key and name together as the map's key.
// Reads and writes through read_number and write_number can be made to fail, while set and get go
// straight to the map, so a test can arrange and check values even while failures are switched on.
std::pair<std::string, std::string> slot(std::string_view key, std::string_view name) {
  return {std::string(key), std::string(name)};
}
}  // namespace

varo::Result<std::optional<uint32_t>> SimMachineValues::read_number(std::string_view key, std::string_view name) {
  std::lock_guard lock(mu_);
  if (read_failure_) return varo::fail(*read_failure_);
  auto it = values_.find(slot(key, name));
  if (it == values_.end()) return std::optional<uint32_t>();
  return std::optional<uint32_t>(it->second);
}

varo::Status SimMachineValues::write_number(std::string_view key, std::string_view name, uint32_t value) {
  std::lock_guard lock(mu_);
  if (write_failure_) return varo::fail(*write_failure_);
  values_[slot(key, name)] = value;
  // Counts writes that went through, including one that stores the same value again; refused
  // writes and set() leave it alone.
  ++writes_;
  return varo::ok();
}

// An empty value erases the entry, so the next read gives an empty optional, not 0.
void SimMachineValues::set(std::string_view key, std::string_view name, std::optional<uint32_t> value) {
  std::lock_guard lock(mu_);
  if (value)
    values_[slot(key, name)] = *value;
  else
    values_.erase(slot(key, name));
}

std::optional<uint32_t> SimMachineValues::get(std::string_view key, std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = values_.find(slot(key, name));
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

// The failure holds for each later read until this is called with nullopt; an empty text still
// fails them.
void SimMachineValues::fail_reads(std::optional<std::string> why) {
  std::lock_guard lock(mu_);
  read_failure_ = std::move(why);
}

void SimMachineValues::fail_writes(std::optional<std::string> why) {
  std::lock_guard lock(mu_);
  write_failure_ = std::move(why);
}

size_t SimMachineValues::writes() const {
  std::lock_guard lock(mu_);
  return writes_;
}

}  // namespace varoplatform
