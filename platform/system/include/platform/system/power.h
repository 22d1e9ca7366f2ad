// Keeping this PC awake and hearing that it is about to sleep. On Linux logind holds the
// host's inhibitors (idle and sleep blocked; a delay lock that holds a suspend back while the
// host says goodbye) and announces sleep with PrepareForSleep, and the X screen saver is
// suspended while the display must stay on. Where logind does not answer (containers) the
// simulated power API records the execution states and raises events for tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"

namespace varoplatform {

// Execution states: the system must stay awake; the display too.
inline constexpr uint32_t kSystemRequired = 0x80000001;
inline constexpr uint32_t kDisplayRequired = 0x80000003;
// Power events: about to suspend, resumed by the user, resumed automatically.
inline constexpr uint32_t kSuspending = 4;
inline constexpr uint32_t kResumedByUser = 7;
inline constexpr uint32_t kResumedAutomatically = 18;

class PowerApi {
 public:
  virtual ~PowerApi() = default;
  // Sets the state this process asks for; false when the system refused it.
  virtual bool set_execution_state(uint32_t state) = 0;
  // Calls `notice` with each power event, on a thread of the API's own; the call may hold a
  // suspend back while it runs. Error: why no event will come.
  [[nodiscard]] virtual varo::Status watch_suspend(std::function<void(uint32_t event)> notice) = 0;
};

// logind over the system bus; an error when logind does not answer. `x_display` is the X
// server whose screen saver is held off while the display is required (empty: $DISPLAY; a
// missing server only loses that part).
[[nodiscard]] varo::Result<std::shared_ptr<PowerApi>> logind_power(const std::string& x_display);

// Records the states; raises the events a test asks for on the calling thread.
class SimPowerApi final : public PowerApi {
 public:
  bool set_execution_state(uint32_t state) override;
  varo::Status watch_suspend(std::function<void(uint32_t event)> notice) override;

  std::vector<uint32_t> states() const;
  // False when nothing watches.
  bool raise(uint32_t event);
  void refuse_states(bool refuse);
  void refuse_watching(std::string why);

 private:
  mutable std::mutex mu_;
  std::vector<uint32_t> states_;
  std::function<void(uint32_t)> notice_;
  bool refuse_states_ = false;
  std::string refuse_watching_;
};

}  // namespace varoplatform
