// A simulated set of graphics adapters for tests: devices that can fail to be made, be lost,
// refuse thread protection or shared textures, on demand.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/graphics.h"

namespace varoplatform {

class SimDevice;

class SimGraphics final : public Graphics {
 public:
  // Adapters get indexes in the order they are added.
  uint32_t add_adapter(std::string name, Luid luid);
  // The adapter with this index disappears ("the display's adapter is gone").
  void remove_adapter(uint32_t index);
  // The next device on this adapter fails to be made with `cause`.
  void fail_next_device(uint32_t index, std::string cause);
  // Devices made on this adapter refuse thread protection / shared textures.
  void refuse_thread_protection(uint32_t index, bool refuse);
  void refuse_shared_textures(uint32_t index, bool refuse);
  // Every device made so far on this adapter reports itself removed.
  void lose_devices(uint32_t index);
  // How many devices were made.
  size_t devices_made() const;

  varo::Result<Adapter> adapter(uint32_t index) override;
  varo::Result<std::shared_ptr<GraphicsDevice>> create_device(const Adapter& adapter) override;

 private:
  struct Knobs {
    Adapter adapter;
    bool present = true;
    std::optional<std::string> fail_next;
    bool refuse_protection = false;
    bool refuse_shared = false;
    std::vector<std::weak_ptr<SimDevice>> made;
  };
  mutable std::mutex mu_;
  std::vector<Knobs> adapters_;
  size_t devices_made_ = 0;
};

}  // namespace varoplatform
