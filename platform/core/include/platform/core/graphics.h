// Graphics adapters and their devices, as the host's picture path sees them: a device per
// adapter on which pictures can stay ("textures"), and how a device reports that it is gone.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace varoplatform {

// An adapter's locally unique id; the key under which devices are cached and encoders searched.
struct Luid {
  int32_t high = 0;
  uint32_t low = 0;
  friend bool operator==(const Luid&, const Luid&) = default;
};

enum class PixelFormat { nv12, p010 };

// Bytes of one tightly packed picture: luma rows, then half as many rows of interleaved chroma.
size_t picture_bytes(PixelFormat format, uint32_t width, uint32_t height);
const char* format_name(PixelFormat format);

struct TextureDesc {
  uint32_t width = 0;
  uint32_t height = 0;
  PixelFormat format = PixelFormat::nv12;
  // Open to a second device (the capture's own device hands pictures to the encoder's).
  bool shared = false;
};

class GraphicsDevice;

// A picture that lives on one device. Its pixels are reached only through the device's copies.
class Texture {
 public:
  virtual ~Texture() = default;
  virtual const TextureDesc& desc() const = 0;
  // The device that made it: an encoder reads textures of its own device only.
  virtual const GraphicsDevice* device() const = 0;
  // Uploads tightly packed pixels of the texture's format and size.
  virtual varo::Status write(std::span<const uint8_t> pixels) = 0;
  // Reads the pixels back, tightly packed.
  virtual varo::Result<std::vector<uint8_t>> read() const = 0;
};

// One device on one adapter with its immediate context.
class GraphicsDevice {
 public:
  virtual ~GraphicsDevice() = default;
  virtual Luid luid() const = 0;
  // Ok while the device works; the reason once it was removed or reset.
  virtual varo::Status removed_reason() const = 0;
  // Lets several threads use the device's context at once.
  virtual varo::Status protect_for_threads() = 0;
  virtual varo::Result<std::shared_ptr<Texture>> create_texture(const TextureDesc& desc) = 0;
};

struct Adapter {
  uint32_t index = 0;
  std::string name;
  Luid luid;
};

// The machine's graphics adapters.
class Graphics {
 public:
  virtual ~Graphics() = default;
  // The adapter with this index; "the display's adapter is gone" when there is none.
  virtual varo::Result<Adapter> adapter(uint32_t index) = 0;
  virtual varo::Result<std::shared_ptr<GraphicsDevice>> create_device(const Adapter& adapter) = 0;
};

// The real backend on machines without a graphics card the host can use: one CPU "adapter"
// whose device keeps textures in memory.
std::unique_ptr<Graphics> cpu_graphics();

}  // namespace varoplatform
