// The recording pens of tests.
#include "platform/input/pen.h"

namespace varoplatform {

// Records pen frames in memory where a test needs pen devices. SimPenDevices::create hands out
// numbered pens, and each pen's inject adds its frame, tagged with that number, to one list in the
// shared owner. Pens hold the owner by shared_ptr, so its mutex and counters outlive them. A
// refusal text, while set, makes create or inject fail with that text.
class SimPen final : public PenDevice {
 public:
  SimPen(std::shared_ptr<SimPenDevices> owner, int number) : owner_(std::move(owner)), number_(number) {}
  ~SimPen() override {
    std::lock_guard lock(owner_->mu_);
    owner_->destroyed_++;
  }
  varo::Status inject(const PenInput& input) override {
    std::lock_guard lock(owner_->mu_);
    if (owner_->refuse_inject_) return varo::fail(*owner_->refuse_inject_);
    owner_->frames_.push_back({number_, input});
    return varo::ok();
  }

 private:
  std::shared_ptr<SimPenDevices> owner_;
  int number_;
};

varo::Result<std::unique_ptr<PenDevice>> SimPenDevices::create(int32_t width, int32_t height) {
  int number = 0;
  {
    std::lock_guard lock(mu_);
    if (refuse_create_) return varo::fail(*refuse_create_);
    // Numbers start at 1. A refused creation returns earlier, so it uses up no number and leaves
    // last_size_ unchanged.
    number = ++created_;
    last_size_ = {width, height};
  }
  return std::unique_ptr<PenDevice>(std::make_unique<SimPen>(shared_from_this(), number));
}

void SimPenDevices::refuse_create(std::optional<std::string> why) {
  std::lock_guard lock(mu_);
  refuse_create_ = std::move(why);
}

void SimPenDevices::refuse_inject(std::optional<std::string> why) {
  std::lock_guard lock(mu_);
  refuse_inject_ = std::move(why);
}

std::vector<std::pair<int, PenInput>> SimPenDevices::frames() const {
  std::lock_guard lock(mu_);
  return frames_;
}

void SimPenDevices::clear() {
  std::lock_guard lock(mu_);
  // Only the frames go; the counters, the last size and the refusals stay.
  frames_.clear();
}

int SimPenDevices::created() const {
  std::lock_guard lock(mu_);
  return created_;
}

std::pair<int32_t, int32_t> SimPenDevices::last_size() const {
  std::lock_guard lock(mu_);
  return last_size_;
}

int SimPenDevices::destroyed() const {
  std::lock_guard lock(mu_);
  return destroyed_;
}

}  // namespace varoplatform
