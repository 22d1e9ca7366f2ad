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

 private:
  void run();
  void draw(FrameJob& job);
  void change(const TextureChange& c);

  GLFWwindow* window_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<FrameJob> pending_;
  std::vector<ImDrawList*> drawn_;  // lists of drawn frames, to be freed by the loop
  bool stopping_ = false;
  // Owned by the drawing thread: each texture id's OpenGL name and size.
  struct Texture {
    unsigned name = 0;
    uint32_t width = 0;
    uint32_t height = 0;
  };
  std::map<uint64_t, Texture> textures_;
};

}  // namespace varoplatform::gl
