// The texture changes a window frame queues for its drawing thread: newer pixels replace ones
// not drawn yet only where that cannot lose a release or a new size.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../linux/texture_changes.h"

namespace {

using varoplatform::gl::add_change;
using varoplatform::gl::TextureChange;

// Checks add_change by feeding it short runs of changes and comparing the whole queue that
// results. The helpers build releases and pictures filled with one value, and words turns each
// queued change into text, so a case shows at once which pictures survived, in what order and at
// what size.
TextureChange pixels(uint64_t id, uint32_t w, uint32_t h, uint8_t value) {
  return TextureChange{id, false, w, h, std::vector<uint8_t>(size_t(w) * h * 4, value)};
}
TextureChange release(uint64_t id) { return TextureChange{id, true, 0, 0, {}}; }
// Planes whose luma bytes all hold `value`.
TextureChange planes(uint64_t id, uint32_t w, uint32_t h, uint8_t value) {
  // One and a half bytes a pixel: 4x2 gives 8 luma bytes and 4 more after them, and the last
  // number, 8, is where the luma ends.
  varoplatform::YuvPlanes p{std::vector<uint8_t>(size_t(w) * h * 3 / 2, value), w, h, w, uint64_t(w) * h};
  return TextureChange{id, false, w, h, {}, std::move(p)};
}

// What the queue holds, one word a change: id:WxH=value or id:release.
std::vector<std::string> words(const std::vector<TextureChange>& changes) {
  // Only a picture's first byte is shown, so the pictures in a case need different values to be
  // told apart.
  std::vector<std::string> out;
  for (auto& c : changes)
    out.push_back(std::to_string(c.id) + (c.release ? std::string(":release")
                                                    : ":" + std::to_string(c.width) + "x" + std::to_string(c.height) +
                                                          "=" + (c.yuv ? "planes " + std::to_string(c.yuv->bytes[0])
                                                                                 : std::to_string(c.rgba.empty() ? -1 : c.rgba[0]))));
  return out;
}

TEST(TextureChanges, NewerPixelsReplaceOnlyWhatCanBeSkipped) {
  struct Case {
    const char* what;
    std::vector<TextureChange> adds;
    std::vector<std::string> queued;
  };
  std::vector<Case> cases;
  cases.push_back({"same texture and size: the newest picture only", {pixels(1, 4, 2, 10), pixels(1, 4, 2, 20)},
                   {"1:4x2=20"}});
  // The 20 takes the place of the 10, ahead of texture 2, rather than joining the end.
  cases.push_back({"another texture between them is kept in order",
                   {pixels(1, 4, 2, 10), pixels(2, 4, 2, 30), pixels(1, 4, 2, 20)},
                   {"1:4x2=20", "2:4x2=30"}});
  // The 30 replaces the 20 and leaves the 10 alone, as only the latest change of texture 1 is
  // compared.
  cases.push_back({"a new size is its own change (the storage is made again)",
                   {pixels(1, 4, 2, 10), pixels(1, 8, 2, 20), pixels(1, 8, 2, 30)},
                   {"1:4x2=10", "1:8x2=30"}});
  // The latest change of texture 1 is then the release, which holds no pixels to replace, so the
  // 10 before it stays as well.
  cases.push_back({"pixels after a release make the texture again",
                   {pixels(1, 4, 2, 10), release(1), pixels(1, 4, 2, 20)},
                   {"1:4x2=10", "1:release", "1:4x2=20"}});
  cases.push_back({"newer planes replace planes", {planes(1, 4, 2, 10), planes(1, 4, 2, 20)}, {"1:4x2=planes 20"}});
  cases.push_back({"planes after RGBA of the same size are their own change (other storage), and back",
                   {pixels(1, 4, 2, 10), planes(1, 4, 2, 20), pixels(1, 4, 2, 30)},
                   {"1:4x2=10", "1:4x2=planes 20", "1:4x2=30"}});
  cases.push_back({"a release is never merged away", {release(1), release(1)}, {"1:release", "1:release"}});
  for (auto& c : cases) {
    std::vector<TextureChange> queue;
    for (auto& a : c.adds) add_change(queue, a);
    EXPECT_EQ(words(queue), c.queued) << c.what;
  }
}

}  // namespace
