// The per-adapter device cache of a session: devices found removed are dropped before each
// search, so the next request for their adapter makes a fresh one.
#include "host/picture/gpu.h"

namespace varopane::host {

// Hands out shared graphics devices, looked up by the adapter's LUID and created on a miss, and
// turns a null device or texture into an error so that callers need only check the result. One
// mutex guards the list for both lookup and creation. The cache keeps a handle to each device it
// made, so a device stays alive between users until it is found removed.
size_t DeviceCache::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

varo::Result<SharedDeviceHandle> DeviceCache::get(varoplatform::Graphics& graphics, uint32_t adapter_index,
                                                  const std::string& adapter_name, bool free_only) {
  auto adapter = graphics.adapter(adapter_index);
  if (!adapter) return std::move(adapter).error();

  // Held through device creation, so two callers never make two devices for one request.
  std::lock_guard lk(mu_);
  std::erase_if(entries_, [](const SharedDeviceHandle& e) { return !e->device->removed_reason().ok(); });
  for (auto& e : entries_) {
    if (e->luid != adapter->luid) continue;
    // A use count of 1 means the cache alone holds the device; e is a reference, so the loop adds
    // no holder. If the adapter's devices are all in use, a further one is made for it, so entries
    // may share a LUID.
    if (free_only && e.use_count() != 1) continue;
    return e;
  }
  auto device = gpu::create_device(graphics, *adapter);
  if (!device) return std::move(device).error().context("no Direct3D device on " + adapter_name);
  // Done before the device enters the list, so one that cannot be protected is never handed out.
  if (auto s = (*device)->protect_for_threads(); !s)
    return std::move(s).error().context("the device cannot be shared between threads");
  auto shared = std::make_shared<SharedDevice>(SharedDevice{adapter_name, std::move(*device), adapter->luid});
  entries_.push_back(shared);
  return shared;
}

namespace gpu {

varo::Result<std::shared_ptr<varoplatform::GraphicsDevice>> create_device(varoplatform::Graphics& graphics,
                                                                          const varoplatform::Adapter& adapter) {
  auto device = graphics.create_device(adapter);
  if (!device) return device;
  if (!*device) return varo::fail("no Direct3D device");
  return device;
}

varo::Result<SharedDeviceHandle> shared_device(DeviceCache& cache, varoplatform::Graphics& graphics,
                                               const DisplayAdapter& display, bool free_only) {
  return cache.get(graphics, display.adapter_index, display.adapter_name, free_only);
}

varo::Result<std::shared_ptr<varoplatform::Texture>> create_texture(varoplatform::GraphicsDevice& device,
                                                                    const varoplatform::TextureDesc& desc) {
  auto t = device.create_texture(desc);
  if (!t) return t;
  if (!*t) return varo::fail("no texture");
  return t;
}

}  // namespace gpu
}  // namespace varopane::host
