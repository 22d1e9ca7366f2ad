// Deciding which pen reports belong to the host.
#include "client/devices/pen.h"

namespace varopane::client::pen {

bool PenState::record(const PenReport& r) {
  const bool contact = r.in_range && r.contact;
  const bool inside = region_ && region_->left <= r.x && r.x < region_->right && region_->top <= r.y &&
                      r.y < region_->bottom;
  const bool was_captured = captured_;
  // A stroke keeps the owner it started with, also when it leaves the picture.
  if (!(r.in_range && contact && last_contact_)) captured_ = inside && r.in_range;
  last_contact_ = contact;
  if (!captured_ && !was_captured) return false;
  PenSample s;
  s.x = r.x;
  s.y = r.y;
  s.pressure = r.pressure ? *r.pressure : (contact ? 1.0f : 0.0f);
  s.tilt_x = r.tilt_x;
  s.tilt_y = r.tilt_y;
  s.rotation = r.rotation;
  s.captured = captured_;
  s.contact = contact;
  s.eraser = r.eraser;
  s.barrel = r.barrel;
  samples_.push_back(s);
  return true;
}

std::vector<PenSample> PenState::install(std::optional<Region> region) {
  region_ = region;
  return std::exchange(samples_, {});
}

}  // namespace varopane::client::pen
