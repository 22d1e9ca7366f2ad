// Simulated graphics adapters: devices whose textures are memory, with failures on demand.
#include "platform/core/sim_graphics.h"

#include <atomic>

namespace varoplatform {

// Keeps a list of simulated adapters and makes devices from them, with switches that make a chosen
// step fail. SimGraphics finds an adapter by its index and reads or changes its entry under one
// mutex, and create_device copies that entry's refusal switches into the new device. A device
// makes textures that hold their pixels in memory and ask the device on each read and write
// whether it was lost. The entry holds its devices weakly, so a loss reaches those still alive
// without keeping them alive.
class SimDevice final : public GraphicsDevice {
 public:
  SimDevice(Luid luid, bool refuse_protection, bool refuse_shared)
      : luid_(luid), refuse_protection_(refuse_protection), refuse_shared_(refuse_shared) {}
  Luid luid() const override { return luid_; }
  varo::Status removed_reason() const override {
    if (lost_) return varo::fail("the device was removed");
    return varo::ok();
  }
  varo::Status protect_for_threads() override {
    if (refuse_protection_) return varo::fail("no multithread interface");
    return varo::ok();
  }
  varo::Result<std::shared_ptr<Texture>> create_texture(const TextureDesc& desc) override;
  void lose() { lost_ = true; }

 private:
  Luid luid_;
  bool refuse_protection_;
  bool refuse_shared_;
  // Atomic because lose_devices sets it under the mutex of SimGraphics, while create_texture and
  // the textures read it without that mutex. Nothing sets it back, so a lost device stays lost.
  std::atomic<bool> lost_{false};
};

namespace {

class SimTexture final : public Texture {
 public:
  SimTexture(TextureDesc desc, const SimDevice* device)
      : desc_(desc), device_(device), pixels_(picture_bytes(desc.format, desc.width, desc.height)) {}
  const TextureDesc& desc() const override { return desc_; }
  const GraphicsDevice* device() const override { return device_; }
  varo::Status write(std::span<const uint8_t> pixels) override {
    if (device_->removed_reason().ok() == false) return varo::fail("the device was removed");
    // Only a whole picture is taken: the constructor sized the buffer from format, width and
    // height, and the assignment below keeps that size.
    if (pixels.size() != pixels_.size()) return varo::fail("the pixels do not fit the texture");
    std::lock_guard lk(mu_);
    pixels_.assign(pixels.begin(), pixels.end());
    return varo::ok();
  }
  varo::Result<std::vector<uint8_t>> read() const override {
    if (device_->removed_reason().ok() == false) return varo::fail("the device was removed");
    std::lock_guard lk(mu_);
    return pixels_;
  }

 private:
  TextureDesc desc_;
  const SimDevice* device_;
  mutable std::mutex mu_;
  std::vector<uint8_t> pixels_;
};

}  // namespace

varo::Result<std::shared_ptr<Texture>> SimDevice::create_texture(const TextureDesc& desc) {
  if (lost_) return varo::fail("the device was removed");
  // The order of the checks picks the message: a shared 0 by 0 texture on a device that refuses
  // sharing reports the sharing, not the size.
  if (desc.shared && refuse_shared_) return varo::fail("shared textures are not supported");
  if (desc.width == 0 || desc.height == 0) return varo::fail("no texture");
  return std::shared_ptr<Texture>(std::make_shared<SimTexture>(desc, this));
}

uint32_t SimGraphics::add_adapter(std::string name, Luid luid) {
  std::lock_guard lk(mu_);
  // Read before the push, so it is the new entry's position: 0 for the first adapter, 1 for the
  // second.
  uint32_t index = uint32_t(adapters_.size());
  adapters_.push_back(Knobs{Adapter{index, std::move(name), luid}});
  return index;
}

void SimGraphics::remove_adapter(uint32_t index) {
  std::lock_guard lk(mu_);
  // The entry stays in the list so that the other adapters keep their indexes. Devices already
  // made go on working until lose_devices is called.
  if (index < adapters_.size()) adapters_[index].present = false;
}

void SimGraphics::fail_next_device(uint32_t index, std::string cause) {
  std::lock_guard lk(mu_);
  if (index < adapters_.size()) adapters_[index].fail_next = std::move(cause);
}

void SimGraphics::refuse_thread_protection(uint32_t index, bool refuse) {
  std::lock_guard lk(mu_);
  if (index < adapters_.size()) adapters_[index].refuse_protection = refuse;
}

void SimGraphics::refuse_shared_textures(uint32_t index, bool refuse) {
  std::lock_guard lk(mu_);
  if (index < adapters_.size()) adapters_[index].refuse_shared = refuse;
}

void SimGraphics::lose_devices(uint32_t index) {
  std::lock_guard lk(mu_);
  if (index >= adapters_.size()) return;
  for (auto& w : adapters_[index].made)
    if (auto d = w.lock()) d->lose();
}

size_t SimGraphics::devices_made() const {
  std::lock_guard lk(mu_);
  return devices_made_;
}

varo::Result<Adapter> SimGraphics::adapter(uint32_t index) {
  std::lock_guard lk(mu_);
  if (index >= adapters_.size() || !adapters_[index].present) return varo::fail("the display's adapter is gone");
  return adapters_[index].adapter;
}

varo::Result<std::shared_ptr<GraphicsDevice>> SimGraphics::create_device(const Adapter& adapter) {
  std::lock_guard lk(mu_);
  if (adapter.index >= adapters_.size() || !adapters_[adapter.index].present)
    return varo::fail("the adapter is gone");
  auto& k = adapters_[adapter.index];
  // A requested failure is used up by one call: the cause is moved out and cleared, so the next
  // call can succeed. A removed adapter has already returned above and leaves the request pending.
  if (k.fail_next) {
    auto cause = std::move(*k.fail_next);
    k.fail_next.reset();
    return varo::fail(std::move(cause));
  }
  auto device = std::make_shared<SimDevice>(k.adapter.luid, k.refuse_protection, k.refuse_shared);
  k.made.push_back(device);
  ++devices_made_;
  return std::shared_ptr<GraphicsDevice>(device);
}

}  // namespace varoplatform
