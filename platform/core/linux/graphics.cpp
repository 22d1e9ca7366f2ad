// The CPU graphics adapter: machines without a graphics card the host can use still get a
// device, whose textures are plain memory, so the picture path keeps one shape everywhere.
#include <mutex>

#include "platform/core/graphics.h"

namespace varoplatform {

size_t picture_bytes(PixelFormat format, uint32_t width, uint32_t height) {
  // Widening before the multiplication keeps a large picture from wrapping in 32 bits. For
  // 1920x1080, luma is 2073600 bytes and chroma 1036800, so NV12 takes 3110400 and P010, at two
  // bytes a sample, 6220800.
  size_t luma = size_t(width) * height;
  size_t bytes = luma + luma / 2;
  return format == PixelFormat::p010 ? bytes * 2 : bytes;
}

const char* format_name(PixelFormat format) { return format == PixelFormat::p010 ? "P010" : "NV12"; }

namespace {

class MemoryTexture final : public Texture {
 public:
  // The buffer gets its full size here, zero-filled, and `write` accepts no other size, so it
  // never changes length.
  MemoryTexture(TextureDesc desc, const GraphicsDevice* device)
      : desc_(desc), device_(device), pixels_(picture_bytes(desc.format, desc.width, desc.height)) {}
  const TextureDesc& desc() const override { return desc_; }
  const GraphicsDevice* device() const override { return device_; }
  varo::Status write(std::span<const uint8_t> pixels) override {
    if (pixels.size() != pixels_.size()) return varo::fail("the pixels do not fit the texture");
    std::lock_guard lk(mu_);
    pixels_.assign(pixels.begin(), pixels.end());
    return varo::ok();
  }
  varo::Result<std::vector<uint8_t>> read() const override {
    std::lock_guard lk(mu_);
    // The copy is made before the lock is released, so a concurrent `write` cannot tear it.
    return pixels_;
  }

 private:
  TextureDesc desc_;
  // Not owned: the texture does not keep its device alive, so the pointer must not be followed
  // once the device is gone.
  const GraphicsDevice* device_;
  mutable std::mutex mu_;
  std::vector<uint8_t> pixels_;
};

class CpuDevice final : public GraphicsDevice {
 public:
  explicit CpuDevice(Luid luid) : luid_(luid) {}
  Luid luid() const override { return luid_; }
  varo::Status removed_reason() const override { return varo::ok(); }
  // Nothing to switch on, since each texture guards its pixels with its own mutex.
  varo::Status protect_for_threads() override { return varo::ok(); }
  varo::Result<std::shared_ptr<Texture>> create_texture(const TextureDesc& desc) override {
    if (desc.width == 0 || desc.height == 0) return varo::fail("no texture");
    return std::shared_ptr<Texture>(std::make_shared<MemoryTexture>(desc, this));
  }

 private:
  Luid luid_;
};

class CpuGraphics final : public Graphics {
 public:
  varo::Result<Adapter> adapter(uint32_t index) override {
    if (index != 0) return varo::fail("the display's adapter is gone");
    return Adapter{0, "CPU", Luid{0, 1}};
  }
  varo::Result<std::shared_ptr<GraphicsDevice>> create_device(const Adapter& adapter) override {
    // Each call makes a new device, so two devices can share a Luid while their textures report
    // different `device()` pointers.
    return std::shared_ptr<GraphicsDevice>(std::make_shared<CpuDevice>(adapter.luid));
  }
};

}  // namespace

std::unique_ptr<Graphics> cpu_graphics() { return std::make_unique<CpuGraphics>(); }

}  // namespace varoplatform
