// The digest a window frame is compared by before it is drawn: a frame that draws anything
// different must not look the same as the one on screen, or the screen would keep the old one.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../linux/gl_renderer.h"

namespace {

using varoplatform::gl::fingerprint;
using varoplatform::gl::FrameJob;

// Two lists: a textured quad and a clipped triangle, as the toolkit leaves them after a frame.
struct Frame {
  std::vector<std::unique_ptr<ImDrawList>> owned;
  FrameJob job;

  Frame() {
    for (int l = 0; l < 2; ++l) {
      auto list = std::make_unique<ImDrawList>(nullptr);
      ImDrawCmd cmd;
      cmd.ClipRect = ImVec4(0, 0, 640, 480);
      cmd.TextureId = ImTextureID(uintptr_t(0x10000000000ull + l));
      cmd.ElemCount = l == 0 ? 6 : 3;
      list->CmdBuffer.push_back(cmd);
      for (int i = 0; i < (l == 0 ? 4 : 3); ++i)
        list->VtxBuffer.push_back(ImDrawVert{ImVec2(float(10 * i), float(5 * i)), ImVec2(0.25f * i, 0.5f), 0xFF2040C0u});
      for (ImDrawIdx i : l == 0 ? std::vector<ImDrawIdx>{0, 1, 2, 0, 2, 3} : std::vector<ImDrawIdx>{0, 1, 2})
        list->IdxBuffer.push_back(i);
      job.lists.push_back(list.get());
      owned.push_back(std::move(list));
    }
    job.display_size = ImVec2(640, 480);
    job.framebuffer_width = 640;
    job.framebuffer_height = 480;
  }
};

TEST(FrameFingerprint, AnyChangeToWhatIsDrawnChangesIt) {
  Frame first, again;
  ASSERT_EQ(fingerprint(first.job), fingerprint(again.job)) << "the same frame, built twice";

  struct Case {
    const char* what;
    std::function<void(Frame&)> change;
  };
  const std::vector<Case> cases = {
      {"a vertex's colour", [](Frame& f) { f.owned[1]->VtxBuffer[2].col = 0xFF2040C1u; }},
      {"a vertex's place", [](Frame& f) { f.owned[0]->VtxBuffer[3].pos.x += 1; }},
      {"a vertex's texture point", [](Frame& f) { f.owned[0]->VtxBuffer[1].uv.y = 0.75f; }},
      {"an index", [](Frame& f) { f.owned[0]->IdxBuffer[4] = 1; }},
      {"the clip rectangle", [](Frame& f) { f.owned[1]->CmdBuffer[0].ClipRect.w = 479; }},
      {"the texture", [](Frame& f) { f.owned[1]->CmdBuffer[0].TextureId = ImTextureID(uintptr_t(7)); }},
      {"the element count", [](Frame& f) { f.owned[0]->CmdBuffer[0].ElemCount = 3; }},
      {"the framebuffer's size", [](Frame& f) { f.job.framebuffer_width = 641; }},
      {"the display's size", [](Frame& f) { f.job.display_size.y = 481; }},
      {"the framebuffer's scale", [](Frame& f) { f.job.framebuffer_scale.x = 2; }},
      {"the lists' order", [](Frame& f) { std::swap(f.job.lists[0], f.job.lists[1]); }},
      {"one list fewer", [](Frame& f) { f.job.lists.pop_back(); }},
      {"a vertex more, not drawn", [](Frame& f) { f.owned[1]->VtxBuffer.push_back(f.owned[1]->VtxBuffer[0]); }},
  };
  for (const auto& c : cases) {
    Frame changed;
    c.change(changed);
    EXPECT_NE(fingerprint(changed.job), fingerprint(first.job)) << c.what;
  }
}

}  // namespace
