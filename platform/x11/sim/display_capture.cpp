// The simulated desktop: scripted updates delivered on a virtual clock.
#include <cstring>
#include <thread>

#include "platform/x11/sim_display_capture.h"

namespace varoplatform {
namespace {

// Plays back scripted desktop updates in virtual time. SimDuplication passes each acquire to
// SimDisplayCapture::next, which takes steps from a queue, moves the clock to when each is due and
// returns an image that points into memory kept alive by the duplication. Duplications of one
// capture share its queue, desktop and clock. to_half makes the pixels of HDR images: it cuts
// surplus mantissa bits, turns values too small for a normal half into signed zero and those too
// large into infinity.
uint16_t to_half(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  uint32_t sign = (x >> 16) & 0x8000;
  // Exchanges the bias of 127 for 15: 1.0 has the exponent 127, which becomes 15, and the result
  // is 0x3c00.
  int32_t exp = int32_t((x >> 23) & 0xff) - 127 + 15;
  uint32_t mant = x & 0x7fffff;
  if (exp <= 0) return uint16_t(sign);
  if (exp >= 31) return uint16_t(sign | 0x7c00);
  return uint16_t(sign | uint32_t(exp) << 10 | mant >> 13);
}

class SimDuplication final : public DesktopDuplication {
 public:
  explicit SimDuplication(SimDisplayCapture& owner) : owner_(owner) {}
  varo::Result<Acquired> acquire_next_frame(std::chrono::milliseconds timeout) override {
    bool first = first_;
    // Cleared even when no desktop is set yet, so the opening full frame is offered to the first
    // acquire only.
    first_ = false;
    return owner_.next(timeout, first, held_);
  }
  void release_frame() override { held_.reset(); }

 private:
  SimDisplayCapture& owner_;
  bool first_ = true;
  // Owns the pixels of the last image, as the DesktopImage handed out has only a raw pointer to
  // them. Releasing the frame or receiving the next image may free them; timeouts and pointer
  // steps leave them alone.
  std::shared_ptr<const SimImage> held_;
};

DesktopImage view(const SimImage& img) {
  DesktopImage v;
  v.width = img.width;
  v.height = img.height;
  v.format = img.format;
  v.stride = size_t(img.width) * desktop_pixel_bytes(img.format);
  v.data = img.bytes.data();
  return v;
}

}  // namespace

std::shared_ptr<SimImage> SimImage::solid(uint32_t width, uint32_t height, uint8_t b, uint8_t g, uint8_t r) {
  auto img = std::make_shared<SimImage>();
  img->width = width;
  img->height = height;
  img->bytes.resize(size_t(width) * height * 4);
  for (size_t i = 0; i < img->bytes.size(); i += 4) {
    img->bytes[i] = b;
    img->bytes[i + 1] = g;
    img->bytes[i + 2] = r;
    img->bytes[i + 3] = 255;
  }
  return img;
}

// Four half floats per pixel, red first, whereas solid() stores bytes with blue first.
std::shared_ptr<SimImage> SimImage::solid_hdr(uint32_t width, uint32_t height, float r, float g, float b) {
  auto img = std::make_shared<SimImage>();
  img->width = width;
  img->height = height;
  img->format = DesktopFormat::rgba16f;
  img->bytes.resize(size_t(width) * height * 8);
  uint16_t px[4] = {to_half(r), to_half(g), to_half(b), to_half(1.0f)};
  for (size_t i = 0; i < img->bytes.size(); i += 8) std::memcpy(&img->bytes[i], px, 8);
  return img;
}

void SimDisplayCapture::add_output(DisplayOutput output) {
  std::lock_guard lk(mu_);
  outputs_.emplace_back(std::move(output), true);
}

void SimDisplayCapture::set_present(uint32_t output_index, bool present) {
  std::lock_guard lk(mu_);
  // Only the output index is compared, so outputs with the same index on different adapters change
  // together.
  for (auto& [o, p] : outputs_)
    if (o.output_index == output_index) p = present;
}

void SimDisplayCapture::fail_opens(size_t count, std::string cause) {
  std::lock_guard lk(mu_);
  failing_opens_ = count;
  open_failure_ = std::move(cause);
}

void SimDisplayCapture::allow_hdr(bool allowed) {
  std::lock_guard lk(mu_);
  hdr_ = allowed;
}

void SimDisplayCapture::set_desktop(std::shared_ptr<const SimImage> image) {
  std::lock_guard lk(mu_);
  desktop_ = std::move(image);
}

void SimDisplayCapture::script(std::vector<SimStep> steps) {
  std::lock_guard lk(mu_);
  // Appends to the steps still waiting.
  for (auto& s : steps) steps_.push_back(std::move(s));
}

size_t SimDisplayCapture::opens() const {
  std::lock_guard lk(mu_);
  return opens_;
}

size_t SimDisplayCapture::open_tries() const {
  std::lock_guard lk(mu_);
  return open_tries_;
}

size_t SimDisplayCapture::steps_left() const {
  std::lock_guard lk(mu_);
  return steps_.size();
}

varo::Result<std::vector<DisplayOutput>> SimDisplayCapture::outputs() {
  std::lock_guard lk(mu_);
  std::vector<DisplayOutput> out;
  for (auto& [o, present] : outputs_)
    if (present) out.push_back(o);
  return out;
}

// An absent output still proves that its adapter exists, so unplugging a display gives "the
// display is gone" and not the adapter's message.
varo::Result<DisplayOutput> SimDisplayCapture::find_output(uint32_t adapter_index, uint32_t output_index) {
  std::lock_guard lk(mu_);
  bool adapter = false;
  for (auto& [o, present] : outputs_) {
    if (o.adapter_index != adapter_index) continue;
    adapter = true;
    if (o.output_index == output_index && present) return o;
  }
  if (!adapter) return varo::fail("the display's adapter is gone");
  return varo::fail("the display is gone");
}

varo::Result<std::unique_ptr<DesktopDuplication>> SimDisplayCapture::duplicate(const DisplayOutput&, bool hdr) {
  std::lock_guard lk(mu_);
  // Counts refused tries too, while opens_ counts only those that succeed. A scripted failure is
  // used up before the HDR check.
  ++open_tries_;
  if (failing_opens_ > 0) {
    --failing_opens_;
    return varo::fail(open_failure_);
  }
  if (hdr && !hdr_) return varo::fail("not available: no HDR surfaces");
  ++opens_;
  return std::unique_ptr<DesktopDuplication>(std::make_unique<SimDuplication>(*this));
}

varo::Result<Acquired> SimDisplayCapture::next(std::chrono::milliseconds timeout, bool first,
                                               std::shared_ptr<const SimImage>& held) {
  std::unique_lock lk(mu_);
  Acquired a;
  // The first acquire gets the current desktop at once, without using up a step or moving the
  // clock.
  if (first && desktop_) {
    held = desktop_;
    a.kind = AcquireKind::frame;
    a.frame.image = view(*held);
    a.frame.presented_at = clock_.now();
    return a;
  }
  if (steps_.empty()) {
    lk.unlock();
    // Nothing more will happen: let real time pass a little so a waiting test gets its turn.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    clock_.advance(std::max<varo::Clock::duration>(timeout, std::chrono::microseconds(100)));
    a.kind = AcquireKind::timeout;
    return a;
  }
  auto now = clock_.now();
  // Fixed when the step is first seen at the front, so short waits add up. With a step due after
  // 50 ms and timeouts of 20 ms, two calls time out at 20 and 40 ms and the third delivers at 50.
  if (!head_due_) head_due_ = now + steps_.front().after;
  // Even a wait of nothing lets a little time pass, as it does on a real system.
  auto waited = std::max<varo::Clock::duration>(timeout, std::chrono::microseconds(100));
  if (*head_due_ > now + waited) {
    lk.unlock();
    clock_.advance(waited);
    a.kind = AcquireKind::timeout;
    return a;
  }
  auto due = *head_due_;
  head_due_.reset();
  SimStep step = std::move(steps_.front());
  steps_.pop_front();
  // From here on the step is a local copy, so the clock moves without the lock held.
  lk.unlock();
  clock_.advance_to(due);
  switch (step.kind) {
    case SimStep::Kind::access_lost:
      a.kind = AcquireKind::access_lost;
      return a;
    case SimStep::Kind::failure:
      return varo::fail(step.failure);
    // A pointer step carries no image, and the held one stays as it was.
    case SimStep::Kind::pointer:
      a.kind = AcquireKind::frame;
      a.frame.pointer_visible = step.pointer_visible;
      return a;
    case SimStep::Kind::image:
      break;
  }
  {
    std::lock_guard relock(mu_);
    // Kept as the opening frame for duplications made later.
    desktop_ = step.image;
  }
  held = step.image;
  a.kind = AcquireKind::frame;
  a.frame.pointer_visible = step.pointer_visible;
  // An update due at 50 ms with an age of 5 ms counts as presented at 45 ms.
  a.frame.presented_at = due - step.age.value_or(std::chrono::milliseconds(0));
  a.frame.image = view(*held);
  return a;
}

}  // namespace varoplatform
