// A simulated desktop for tests: outputs, duplications that fail to open on demand, and a
// script of desktop updates, pointer reports, time-outs and losses played on a virtual clock.
#pragma once

#include <deque>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "platform/x11/display_capture.h"

namespace varoplatform {

// A desktop image owned by the test.
struct SimImage {
  uint32_t width = 0;
  uint32_t height = 0;
  DesktopFormat format = DesktopFormat::bgra8;
  std::vector<uint8_t> bytes;  // packed rows

  // Every pixel the same: B, G, R (and A 255); for rgba16f the colour as linear floats.
  static std::shared_ptr<SimImage> solid(uint32_t width, uint32_t height, uint8_t b, uint8_t g, uint8_t r);
  static std::shared_ptr<SimImage> solid_hdr(uint32_t width, uint32_t height, float r, float g, float b);
};

// One scripted event of the duplications: it happens `after` the previous one was taken (or
// after the duplication first waited for it).
struct SimStep {
  enum class Kind { image, pointer, access_lost, failure };
  Kind kind = Kind::image;
  std::chrono::nanoseconds after{0};
  std::shared_ptr<const SimImage> image;             // Kind::image
  std::optional<std::chrono::milliseconds> age;      // presented this long before it is taken
  std::optional<bool> pointer_visible;               // the pointer report with it, if any
  std::string failure;                               // Kind::failure

  static SimStep picture(std::chrono::nanoseconds after, std::shared_ptr<const SimImage> image) {
    SimStep s;
    s.after = after;
    s.image = std::move(image);
    return s;
  }
};

// Time moves only through the script: a duplication that waits advances the virtual clock to
// its next event or to the end of its wait.
class SimDisplayCapture final : public DisplayCapture {
 public:
  explicit SimDisplayCapture(varo::VirtualClock& clock) : clock_(clock) {}

  void add_output(DisplayOutput output);
  // The output disappears ("the display is gone") or comes back.
  void set_present(uint32_t output_index, bool present);
  // The next `count` duplications fail to open with `cause`.
  void fail_opens(size_t count, std::string cause);
  // Whether duplications in HDR can be opened.
  void allow_hdr(bool allowed);
  // The image a new duplication delivers first.
  void set_desktop(std::shared_ptr<const SimImage> image);
  void script(std::vector<SimStep> steps);

  size_t opens() const;       // duplications opened
  size_t open_tries() const;  // duplicate() calls
  size_t steps_left() const;

  varo::Result<std::vector<DisplayOutput>> outputs() override;
  varo::Result<DisplayOutput> find_output(uint32_t adapter_index, uint32_t output_index) override;
  varo::Result<std::unique_ptr<DesktopDuplication>> duplicate(const DisplayOutput& output, bool hdr) override;

  // Used by the simulated duplications.
  varo::Result<Acquired> next(std::chrono::milliseconds timeout, bool first, std::shared_ptr<const SimImage>& held);

 private:
  varo::VirtualClock& clock_;
  mutable std::mutex mu_;
  std::vector<std::pair<DisplayOutput, bool>> outputs_;
  size_t failing_opens_ = 0;
  std::string open_failure_;
  bool hdr_ = false;
  std::shared_ptr<const SimImage> desktop_;
  std::deque<SimStep> steps_;
  std::optional<varo::Clock::time_point> head_due_;
  size_t opens_ = 0;
  size_t open_tries_ = 0;
};

}  // namespace varoplatform
