// Graphics devices shared by the picture path: one device per adapter, protected for use by
// several threads, kept in a per-session cache so that rebuilt streams reuse it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/core/graphics.h"

namespace varopane::host {

// A device shared by the cache and every part of a stream that uses it.
struct SharedDevice {
  std::string adapter_name;
  std::shared_ptr<varoplatform::GraphicsDevice> device;
  varoplatform::Luid luid;
};
using SharedDeviceHandle = std::shared_ptr<SharedDevice>;

class DeviceCache {
 public:
  DeviceCache() = default;
  DeviceCache(const DeviceCache&) = delete;
  DeviceCache& operator=(const DeviceCache&) = delete;
  size_t size() const;
  // The first cached device of the adapter (one that no one else holds, with free_only) after
  // dropping removed devices; else a new one, made and added under the cache's lock.
  varo::Result<SharedDeviceHandle> get(varoplatform::Graphics& graphics, uint32_t adapter_index,
                                       const std::string& adapter_name, bool free_only);

 private:
  mutable std::mutex mu_;
  std::vector<SharedDeviceHandle> entries_;
};

// Where a display is: which adapter drives it, by index and by name.
struct DisplayAdapter {
  uint32_t adapter_index = 0;
  std::string adapter_name;
};

namespace gpu {

varo::Result<std::shared_ptr<varoplatform::GraphicsDevice>> create_device(varoplatform::Graphics& graphics,
                                                                          const varoplatform::Adapter& adapter);
// A device for the display's adapter; with free_only, a cached one only when no one else holds it.
varo::Result<SharedDeviceHandle> shared_device(DeviceCache& cache, varoplatform::Graphics& graphics,
                                               const DisplayAdapter& display, bool free_only);
varo::Result<std::shared_ptr<varoplatform::Texture>> create_texture(varoplatform::GraphicsDevice& device,
                                                                    const varoplatform::TextureDesc& desc);

}  // namespace gpu
}  // namespace varopane::host