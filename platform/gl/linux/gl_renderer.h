// The window's drawing thread: it owns the OpenGL context once the window is set up, and runs
// each frame's texture changes, the toolkit's draw lists, screenshots and the buffer swap, while
// the window's loop goes back to its events. A key pressed while a picture is being rasterised
// and presented (milliseconds with a software renderer) is read and sent at once instead of
// after the swap.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <initializer_list>
#include <thread>
#include <vector>

#include "imgui.h"
#include "texture_changes.h"

struct GLFWwindow;

namespace varoplatform::gl {

// One frame to draw: the toolkit's lists copied out of its context, so the window's loop may
// start its next frame while this one is drawn.
struct FrameJob {
  std::vector<TextureChange> changes;
  std::vector<ImDrawList*> lists;  // copies; given back to the loop, which frees them
  ImVec2 display_pos{0, 0};
  ImVec2 display_size{0, 0};
  ImVec2 framebuffer_scale{1, 1};
  int framebuffer_width = 0;
  int framebuffer_height = 0;
  std::vector<std::filesystem::path> screenshots;  // taken before the frame is shown
  std::optional<bool> wait_for_blank;
  bool present = false;
};

// Copies the toolkit's last rendered draw data into `job` (call after ImGui::Render()).
void copy_draw_data(const ImDrawData* data, FrameJob& job);
// A digest of what a frame draws: its lists (vertices, indices, clip rectangles, textures) and
// the size it is drawn at. Texture changes and screenshots are not in it: a frame with those is
// always drawn.
uint64_t fingerprint(const FrameJob& job);
class Renderer;

// What the loop knows of a texture it handed out: its size and whether it holds planes.
struct TextureShape {
  uint32_t width = 0;
  uint32_t height = 0;
  bool yuv = false;
};

// Whether an image command draws its texture at the texture's own size (one texel to a pixel,
// on the pixel grid), from its vertices, the frame's scale and the texture's size.
bool drawn_at_own_size(const ImDrawList& list, const ImDrawCmd& cmd, const FrameJob& job, const TextureShape& shape);
// Puts a command of the renderer before each of the frame's images of the application's
// textures (on the loop's thread, which owns the copied lists): nearest filtering for one drawn
// at its own size, linear for one scaled, and for planes the converting program, with the
// toolkit's state set again after the image.
void prepare_images(FrameJob& job, const std::map<uint64_t, TextureShape>& textures, Renderer& renderer);

// Frees copied lists on the thread of the toolkit's context (its allocation counter is not
// shared between threads).
void free_lists(std::vector<ImDrawList*>& lists);

// Texture ids handed to the application are this thread's own, far above any OpenGL name, so
// that a texture can be made without waiting for the drawing thread: the draw lists' ids are
// turned into OpenGL names as they are drawn. The toolkit's own font texture keeps its name.
inline constexpr uint64_t kFirstTextureId = uint64_t(1) << 40;

class Renderer {
 public:
  Renderer() = default;
  ~Renderer() { stop(); }
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // Takes the window's context over (the caller's thread must have released it).
  void start(GLFWwindow* window);
  // Hands a frame over: a frame still waiting is replaced by it (the newest picture is what
  // counts), unless that frame asked for a screenshot, which is waited for. Returns the copied
  // lists of frames drawn or replaced since, for the caller to free.
  std::vector<ImDrawList*> submit(FrameJob job);
  // Draws what is handed over, lets its textures go and releases the context; the caller may
  // make the context current again afterwards. Returns the lists still to free.
  std::vector<ImDrawList*> stop();
  bool running() const { return thread_.joinable(); }

  // The commands prepare_images puts before an image (called by the toolkit's renderer on the
  // drawing thread; the command's texture id is still the application's).
  // An opaque image (every vertex opaque; the pictures of planes have no alpha of their own)
  // is drawn without blending: the same pixels, without reading the screen behind.
  template <bool OwnSize, bool Opaque>
  static void before_image(const ImDrawList*, const ImDrawCmd* cmd) {
    static_cast<Renderer*>(cmd->UserCallbackData)
        ->before_image(uint64_t(reinterpret_cast<uintptr_t>(cmd->TextureId)), OwnSize, Opaque);
  }

 private:
  void run();
  void draw(FrameJob& job);
  void change(const TextureChange& c);
  void upload_planes(unsigned name, const YuvPlanes& planes, bool fresh);
  void before_image(uint64_t id, bool own_size, bool opaque);
  bool make_yuv_programs(unsigned toolkit_program);

  GLFWwindow* window_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<FrameJob> pending_;
  std::vector<ImDrawList*> drawn_;  // lists of drawn frames, to be freed by the loop
  bool stopping_ = false;
  // Owned by the drawing thread: each texture id's OpenGL name and size.
  struct Texture {
    unsigned name = 0;    // RGBA, or the luma plane (R8)
    unsigned chroma = 0;  // the chroma plane (RG8), for planes
    uint32_t width = 0;
    uint32_t height = 0;
    bool yuv = false;
  };
  std::map<uint64_t, Texture> textures_;
  // The programs that convert planes while drawing, at an image's own size and scaled, made at
  // the first picture of planes with the toolkit's vertex lay-out; not made again after a
  // failure (logged once).
  struct YuvProgram {
    unsigned name = 0;
    int projection = -1;
    int chroma_scale = -1;
  };
  YuvProgram yuv_programs_[2];  // own size, scaled
  bool yuv_programs_failed_ = false;
};

}  // namespace varoplatform::gl
