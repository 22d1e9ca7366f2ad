// The attribute store of a synchronous transform that reads pictures in memory: it is neither
// asynchronous nor device aware, and keeps what else it is told. Whether it holds frames back
// (gives a picture's frame out only once a later picture has gone in) it tells when it knows.
#pragma once

#include <map>
#include <optional>

#include "platform/video/hevc_transform.h"

namespace varoplatform {

class MemoryTransformAttributes final : public TransformAttributes {
 public:
  explicit MemoryTransformAttributes(std::optional<bool> holds_frames = std::nullopt) : holds_frames_(holds_frames) {}
  varo::Result<uint32_t> get(TransformAttribute key) const override {
    auto it = values_.find(key);
    if (it != values_.end()) return it->second;
    if (key == TransformAttribute::asynchronous || key == TransformAttribute::device_aware) return 0u;
    if (key == TransformAttribute::holds_frames && holds_frames_) return uint32_t(*holds_frames_);
    return varo::fail("no such attribute");
  }
  varo::Status set(TransformAttribute key, uint32_t value) override {
    if (key == TransformAttribute::asynchronous || key == TransformAttribute::device_aware ||
        key == TransformAttribute::holds_frames)
      return varo::fail("the attribute cannot be changed");
    values_[key] = value;
    return varo::ok();
  }

 private:
  std::map<TransformAttribute, uint32_t> values_;
  std::optional<bool> holds_frames_;
};

}  // namespace varoplatform
