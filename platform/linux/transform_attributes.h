// The attribute store of a synchronous transform that reads pictures in memory: it is neither
// asynchronous nor device aware, and keeps what else it is told.
#pragma once

#include <map>

#include "platform/hevc_transform.h"

namespace varoplatform {

class MemoryTransformAttributes final : public TransformAttributes {
 public:
  varo::Result<uint32_t> get(TransformAttribute key) const override {
    auto it = values_.find(key);
    if (it != values_.end()) return it->second;
    if (key == TransformAttribute::asynchronous || key == TransformAttribute::device_aware) return 0u;
    return varo::fail("no such attribute");
  }
  varo::Status set(TransformAttribute key, uint32_t value) override {
    if (key == TransformAttribute::asynchronous || key == TransformAttribute::device_aware)
      return varo::fail("the attribute cannot be changed");
    values_[key] = value;
    return varo::ok();
  }

 private:
  std::map<TransformAttribute, uint32_t> values_;
};

}  // namespace varoplatform
