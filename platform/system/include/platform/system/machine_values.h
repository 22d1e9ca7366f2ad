// Numbers the machine keeps for every program under a key and a name: the system policy that
// lets a service ask for the secure attention sequence, the system's build number. Linux keeps
// no such store for us, so only the simulated one exists; code that needs it runs only where
// the host is the system account, which a Linux host never is.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace varoplatform {

// The key of the system policies, where the secure attention sequence's value lives.
inline constexpr std::string_view kSystemPoliciesKey = "policies/system";
inline constexpr std::string_view kSoftwareSasGeneration = "SoftwareSASGeneration";
// The key of the system's version, where its build number lives.
inline constexpr std::string_view kSystemVersionKey = "system/version";
inline constexpr std::string_view kBuildNumber = "CurrentBuildNumber";

class MachineValues {
 public:
  virtual ~MachineValues() = default;
  // None when the value is missing; an error when it cannot be read.
  virtual varo::Result<std::optional<uint32_t>> read_number(std::string_view key, std::string_view name) = 0;
  virtual varo::Status write_number(std::string_view key, std::string_view name, uint32_t value) = 0;
};

// A store in memory whose reads and writes a test can make fail. Locked: any thread may use it.
class SimMachineValues final : public MachineValues {
 public:
  varo::Result<std::optional<uint32_t>> read_number(std::string_view key, std::string_view name) override;
  varo::Status write_number(std::string_view key, std::string_view name, uint32_t value) override;

  void set(std::string_view key, std::string_view name, std::optional<uint32_t> value);
  std::optional<uint32_t> get(std::string_view key, std::string_view name) const;
  // The next reads (writes) fail with this text; none: they work.
  void fail_reads(std::optional<std::string> why);
  void fail_writes(std::optional<std::string> why);
  size_t writes() const;

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, uint32_t> values_;
  std::optional<std::string> read_failure_, write_failure_;
  size_t writes_ = 0;
};

}  // namespace varoplatform
