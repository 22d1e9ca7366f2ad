// Which of a frame's images are drawn at their texture's own size (nearest filtering, the
// planes' exact conversion) and which are scaled (linear), and the commands the loop puts
// around them: a picture of planes gets the converting program and the toolkit's state back.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "../linux/gl_renderer.h"

namespace {

using varoplatform::gl::drawn_at_own_size;
using varoplatform::gl::FrameJob;
using varoplatform::gl::TextureShape;

// One list with one quad from (x0, y0) to (x1, y1) in points, its texture coordinates u0..u1 and
// v0..v1, as ImGui's AddImage leaves it.
std::unique_ptr<ImDrawList> quad(ImVec4 at, ImVec4 uv, uint64_t texture = varoplatform::gl::kFirstTextureId,
                                 ImU32 colour = 0xFFFFFFFFu) {
  auto list = std::make_unique<ImDrawList>(nullptr);
  ImDrawCmd cmd;
  cmd.ClipRect = ImVec4(0, 0, 4000, 4000);
  cmd.TextureId = ImTextureID(uintptr_t(texture));
  cmd.ElemCount = 6;
  list->CmdBuffer.push_back(cmd);
  list->VtxBuffer.push_back(ImDrawVert{ImVec2(at.x, at.y), ImVec2(uv.x, uv.y), colour});
  list->VtxBuffer.push_back(ImDrawVert{ImVec2(at.z, at.y), ImVec2(uv.z, uv.y), colour});
  list->VtxBuffer.push_back(ImDrawVert{ImVec2(at.z, at.w), ImVec2(uv.z, uv.w), colour});
  list->VtxBuffer.push_back(ImDrawVert{ImVec2(at.x, at.w), ImVec2(uv.x, uv.w), colour});
  for (ImDrawIdx i : {0, 1, 2, 0, 2, 3}) list->IdxBuffer.push_back(i);
  return list;
}

TEST(ImageFilter, OwnSizeIsOneTexelToAPixelOnThePixelGrid) {
  const TextureShape picture{1920, 1080, true};
  struct Case {
    const char* what;
    ImVec4 at, uv;
    float scale;  // framebuffer pixels a point
    bool own_size;
  };
  const Case cases[] = {
      {"full screen", {0, 0, 1920, 1080}, {0, 0, 1, 1}, 1, true},
      {"at an offset", {8, 30, 1928, 1110}, {0, 0, 1, 1}, 1, true},
      {"half a pixel off the grid", {8.5f, 30, 1928.5f, 1110}, {0, 0, 1, 1}, 1, false},
      {"fitted into a smaller window", {0, 0, 1280, 720}, {0, 0, 1, 1}, 1, false},
      {"one pixel wider", {0, 0, 1921, 1080}, {0, 0, 1, 1}, 1, false},
      {"zoomed: half of it at twice the size", {0, 0, 1920, 1080}, {0.25f, 0.25f, 0.75f, 0.75f}, 1, false},
      {"a crop at its own size", {0, 0, 960, 540}, {0.25f, 0.25f, 0.75f, 0.75f}, 1, true},
      {"a crop starting inside a texel", {0, 0, 960, 540}, {0.2503f, 0.25f, 0.7503f, 0.75f}, 1, false},
      {"in points at two pixels a point", {0, 0, 960, 540}, {0, 0, 1, 1}, 2, true},
      {"in pixels at two pixels a point", {0, 0, 1920, 1080}, {0, 0, 1, 1}, 2, false},
  };
  for (const auto& c : cases) {
    auto list = quad(c.at, c.uv);
    FrameJob job;
    job.framebuffer_scale = ImVec2(c.scale, c.scale);
    EXPECT_EQ(drawn_at_own_size(*list, list->CmdBuffer[0], job, picture), c.own_size) << c.what;
  }
  // The frame's origin counts too: a picture on the grid of points off the grid of pixels.
  auto list = quad({0, 0, 1920, 1080}, {0, 0, 1, 1});
  FrameJob job;
  job.display_pos = ImVec2(0.5f, 0);
  EXPECT_FALSE(drawn_at_own_size(*list, list->CmdBuffer[0], job, picture));
}

// The commands put before (and for planes after) each image of the application's textures; the
// toolkit's own (its font) and callbacks stay as they were.
TEST(ImageFilter, ThePicturesCommandsGoAroundTheApplicationsImagesOnly) {
  using varoplatform::gl::Renderer;
  const uint64_t planes = varoplatform::gl::kFirstTextureId, rgba = planes + 1, unknown = planes + 2;
  const std::map<uint64_t, TextureShape> textures{{planes, {100, 50, true}}, {rgba, {100, 50, false}}};
  struct Case {
    const char* what;
    uint64_t texture;
    ImVec4 at;
    ImU32 colour;
    std::vector<ImDrawCallback> around;  // before, the image (nullptr), after
  };
  const auto reset = ImDrawCallback_ResetRenderState;
  const Case cases[] = {
      {"planes at their own size", planes, {0, 0, 100, 50}, 0xFFFFFFFFu,
       {&Renderer::before_image<true, true>, nullptr, reset}},
      {"planes scaled", planes, {0, 0, 200, 100}, 0xFFFFFFFFu, {&Renderer::before_image<false, true>, nullptr, reset}},
      {"planes faded", planes, {0, 0, 100, 50}, 0x80FFFFFFu, {&Renderer::before_image<true, false>, nullptr, reset}},
      {"RGBA at its own size", rgba, {0, 0, 100, 50}, 0xFFFFFFFFu, {&Renderer::before_image<true, false>, nullptr}},
      {"RGBA scaled", rgba, {0, 0, 50, 25}, 0xFFFFFFFFu, {&Renderer::before_image<false, false>, nullptr}},
      {"the toolkit's font", 1, {0, 0, 100, 50}, 0xFFFFFFFFu, {nullptr}},
      {"a texture let go", unknown, {0, 0, 100, 50}, 0xFFFFFFFFu, {nullptr}},
  };
  Renderer renderer;
  for (const auto& c : cases) {
    auto list = quad(c.at, {0, 0, 1, 1}, c.texture, c.colour);
    FrameJob job;
    job.lists.push_back(list.get());
    varoplatform::gl::prepare_images(job, textures, renderer);
    ASSERT_EQ(size_t(list->CmdBuffer.Size), c.around.size()) << c.what;
    for (size_t i = 0; i < c.around.size(); ++i) {
      const ImDrawCmd& cmd = list->CmdBuffer[int(i)];
      EXPECT_EQ(cmd.UserCallback, c.around[i]) << c.what << ", command " << i;
      EXPECT_EQ(uint64_t(reinterpret_cast<uintptr_t>(cmd.TextureId)), c.texture) << c.what << ", command " << i;
      if (cmd.UserCallback && cmd.UserCallback != reset) EXPECT_EQ(cmd.UserCallbackData, &renderer) << c.what;
      EXPECT_EQ(cmd.ElemCount, c.around[i] ? 0u : 6u) << c.what << ", command " << i;
    }
  }
}

}  // namespace
