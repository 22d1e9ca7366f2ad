// The per-session device cache: reuse per adapter, a device of its own for the capture, removed
// devices replaced, and failures that leave the cache as it was.
#include <gtest/gtest.h>

#include "host/picture/gpu.h"
#include "platform/core/sim_graphics.h"

namespace varopane::host {
namespace {

namespace vp = varoplatform;

// The graphics are declared before the cache, so the cache and the device handles in it are
// destroyed first, while the simulated adapters still exist.
struct Machine {
  vp::SimGraphics graphics;
  DeviceCache cache;
  Machine() {
    graphics.add_adapter("GPU A", {0, 1});
    graphics.add_adapter("GPU B", {0, 2});
  }
  // Goes through the real lookup with this machine's own cache. With free_only set, a cached
  // device counts only if nothing outside the cache holds it.
  varo::Result<SharedDeviceHandle> get(uint32_t adapter, bool free_only) {
    return gpu::shared_device(cache, graphics, DisplayAdapter{adapter, adapter ? "GPU B" : "GPU A"}, free_only);
  }
};

TEST(DeviceCache, OneDevicePerAdapterUnlessTheCaptureNeedsItsOwn) {
  Machine m;
  auto a = m.get(0, false);
  auto again = m.get(0, false);
  ASSERT_TRUE(a.ok() && again.ok());
  EXPECT_EQ(*a, *again);
  EXPECT_EQ(m.graphics.devices_made(), 1u);
  auto b = m.get(1, false);
  ASSERT_TRUE(b.ok());
  EXPECT_NE(*a, *b) << "two adapters, two devices";
  EXPECT_EQ((*b)->luid, (vp::Luid{0, 2}));
  EXPECT_EQ((*b)->adapter_name, "GPU B");

  // A capture asks for a device no one else holds: the held one is not handed out twice.
  auto own = m.get(0, true);
  // The first device is still held by a and again, so free_only has to make a second one for the
  // same adapter.
  ASSERT_TRUE(own.ok());
  EXPECT_NE(*own, *a);
  // Two devices on adapter 0 and one on adapter 1.
  EXPECT_EQ(m.cache.size(), 3u);
  // Without free_only the first in list order comes back.
  EXPECT_EQ(*m.get(0, false), *a);
  // Once everyone but the cache let go, free_only reuses it.
  auto first = *a;
  // The two results and the local copy each own a reference, so all three must go before the cache
  // is the last holder. The weak pointer identifies the device without keeping it in use.
  a = varo::Result<SharedDeviceHandle>();
  again = varo::Result<SharedDeviceHandle>();
  std::weak_ptr<SharedDevice> watch = first;
  first.reset();
  auto reused = m.get(0, true);
  ASSERT_TRUE(reused.ok());
  EXPECT_EQ(*reused, watch.lock());
}

TEST(DeviceCache, RemovedDevicesAreReplaced) {
  Machine m;
  auto old = *m.get(0, false);
  // The lost device is still cached and still held here, so the next lookup has to notice the
  // removal itself and cannot rely on the handle having been released.
  m.graphics.lose_devices(0);
  auto fresh = m.get(0, false);
  ASSERT_TRUE(fresh.ok());
  EXPECT_NE(*fresh, old);
  EXPECT_EQ(m.cache.size(), 1u) << "the removed device left the cache";
  EXPECT_FALSE(old->device->removed_reason().ok()) << "its holder keeps the failing device";
  EXPECT_TRUE((*fresh)->device->removed_reason().ok());
}

TEST(DeviceCache, FailuresLeaveTheCacheAsItWas) {
  Machine m;
  // Adapter 1 is cached first, so the size of 1 below shows that the failed lookup for adapter 0
  // neither added an entry nor dropped a good one.
  ASSERT_TRUE(m.get(1, false).ok());
  m.graphics.remove_adapter(0);
  auto gone = m.get(0, false);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().text(), "the display's adapter is gone");
  EXPECT_EQ(m.cache.size(), 1u);

  Machine n;
  // This failure applies to one creation only. The second lookup gets past it and fails at the
  // later step, thread protection, which is why the two error texts differ.
  n.graphics.fail_next_device(0, "out of video memory");
  auto failed = n.get(0, false);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "no Direct3D device on GPU A: out of video memory");
  n.graphics.refuse_thread_protection(0, true);
  failed = n.get(0, false);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "the device cannot be shared between threads: no multithread interface");
  // A device that was created but could not be protected is not kept either.
  EXPECT_EQ(n.cache.size(), 0u);
}

TEST(DeviceCache, TexturesAreMadeOnTheirDevice) {
  Machine m;
  auto d = *m.get(0, false);
  auto t = gpu::create_texture(*d->device, {64, 64, vp::PixelFormat::p010});
  ASSERT_TRUE(t.ok());
  EXPECT_EQ((*t)->device(), d->device.get());
  // P010 stores 4:2:0 samples in two bytes each: 64 x 64 x 1.5 samples x 2 bytes = 12288 bytes.
  EXPECT_EQ((*t)->read()->size(), 64u * 64 * 3);
  m.graphics.refuse_shared_textures(0, true);
  // d still holds the first device, so this is a second one, obtained after shared textures were
  // refused.
  auto own = *m.get(0, true);
  auto shared = gpu::create_texture(*own->device, {64, 64, vp::PixelFormat::nv12, true});
  ASSERT_FALSE(shared.ok());
  EXPECT_EQ(shared.error().text(), "shared textures are not supported");
  // No sharing is asked for here, so it is the zero width that makes the call fail.
  EXPECT_FALSE(gpu::create_texture(*own->device, {0, 64, vp::PixelFormat::nv12}).ok());
}

TEST(CpuGraphics, OneAdapterWithMemoryTextures) {
  auto g = vp::cpu_graphics();
  DeviceCache cache;
  auto d = gpu::shared_device(cache, *g, DisplayAdapter{0, "CPU"}, false);
  ASSERT_TRUE(d.ok());
  auto t = *gpu::create_texture(*(*d)->device, {128, 64, vp::PixelFormat::nv12});
  // NV12 has one luma byte per pixel and half as many chroma bytes: 8192 + 4096 = 12288.
  std::vector<uint8_t> pixels(128 * 64 * 3 / 2, 77);
  ASSERT_TRUE(t->write(pixels).ok());
  EXPECT_EQ(*t->read(), pixels);
  // Five bytes do not match the 12288 of the texture, and the write reports an error.
  EXPECT_FALSE(t->write(std::vector<uint8_t>(5)).ok());
  // With a single adapter, index 1 gives the same error as an adapter that was removed.
  EXPECT_EQ(gpu::shared_device(cache, *g, DisplayAdapter{1, "CPU"}, false).error().text(),
            "the display's adapter is gone");
}

}  // namespace
}  // namespace varopane::host
