// The window's drawing thread (see gl_renderer.h).
#include "gl_renderer.h"

#include <GL/gl.h>
#include <png.h>

#include <cstring>

#include "backends/imgui_impl_opengl3.h"
#include "base/log.h"

#include <GLFW/glfw3.h>

namespace varoplatform::gl {

namespace {

constexpr const char* kTarget = "varoplatform::window";

void screenshot(const std::filesystem::path& path, int w, int h) {
  std::vector<uint8_t> rgba(size_t(w) * size_t(h) * 4);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadBuffer(GL_BACK);
  glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = png_uint_32(w);
  image.height = png_uint_32(h);
  image.format = PNG_FORMAT_RGBA;
  // OpenGL's rows run bottom to top: a negative stride writes them the other way round.
  if (!png_image_write_to_file(&image, path.c_str(), 0, rgba.data(), -w * 4, nullptr)) {
    std::string why = image.message[0] ? image.message : "unknown error";
    VARO_WARN(kTarget, "window: the screenshot {} could not be written: {}", path.string(), why);
  } else {
    VARO_INFO(kTarget, "window: screenshot written to {}", path.string());
  }
}

}  // namespace

void copy_draw_data(const ImDrawData* data, FrameJob& job) {
  if (!data || !data->Valid) return;
  job.display_pos = data->DisplayPos;
  job.display_size = data->DisplaySize;
  job.framebuffer_scale = data->FramebufferScale;
  job.lists.reserve(size_t(data->CmdListsCount));
  for (int i = 0; i < data->CmdListsCount; ++i) job.lists.push_back(data->CmdLists[i]->CloneOutput());
}

namespace {

// Eight bytes at a time, each word mixed in by multiplication (not for keys an adversary picks:
// only to tell two frames of this window apart).
class Digest {
 public:
  void add(const void* data, size_t size) {
    auto* p = static_cast<const uint8_t*>(data);
    for (; size >= 8; p += 8, size -= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      mix(w);
    }
    uint64_t tail = 0;
    std::memcpy(&tail, p, size);
    mix(tail ^ (uint64_t(size) << 56));
  }
  template <class T>
  void add_value(const T& v) {
    add(&v, sizeof v);
  }
  uint64_t value() const { return h_ ^ (h_ >> 29); }

 private:
  void mix(uint64_t w) {
    h_ = (h_ ^ (w * 0x9E3779B97F4A7C15ull)) * 0xBF58476D1CE4E5B9ull;
    h_ ^= h_ >> 31;
  }
  uint64_t h_ = 0x243F6A8885A308D3ull;
};

}  // namespace

uint64_t fingerprint(const FrameJob& job) {
  Digest d;
  d.add_value(job.framebuffer_width);
  d.add_value(job.framebuffer_height);
  for (float f : {job.display_pos.x, job.display_pos.y, job.display_size.x, job.display_size.y,
                  job.framebuffer_scale.x, job.framebuffer_scale.y})
    d.add_value(f);
  d.add_value(job.lists.size());
  for (const ImDrawList* list : job.lists) {
    d.add_value(list->CmdBuffer.Size);
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      for (float f : {cmd.ClipRect.x, cmd.ClipRect.y, cmd.ClipRect.z, cmd.ClipRect.w}) d.add_value(f);
      d.add_value(uint64_t(reinterpret_cast<uintptr_t>(cmd.TextureId)));
      d.add_value(cmd.VtxOffset);
      d.add_value(cmd.IdxOffset);
      d.add_value(cmd.ElemCount);
      d.add_value(uint64_t(reinterpret_cast<uintptr_t>(cmd.UserCallback)));
    }
    d.add(list->IdxBuffer.Data, size_t(list->IdxBuffer.Size) * sizeof(ImDrawIdx));
    d.add(list->VtxBuffer.Data, size_t(list->VtxBuffer.Size) * sizeof(ImDrawVert));
  }
  return d.value();
}

void free_lists(std::vector<ImDrawList*>& lists) {
  for (ImDrawList* l : lists) IM_DELETE(l);
  lists.clear();
}

void Renderer::start(GLFWwindow* window) {
  window_ = window;
  stopping_ = false;
  thread_ = std::thread([this] { run(); });
}

std::vector<ImDrawList*> Renderer::submit(FrameJob job) {
  std::unique_lock lk(mu_);
  // A frame with a screenshot is drawn as it is: the picture must be of the frame that asked.
  cv_.wait(lk, [&] { return !pending_ || pending_->screenshots.empty() || stopping_; });
  if (stopping_) {
    // No thread to draw it: its lists go back with the rest.
    drawn_.insert(drawn_.end(), job.lists.begin(), job.lists.end());
  } else if (pending_) {
    // The frame before it was never taken: this one replaces it, keeping its texture changes
    // and swap setting (in order), so the loop does not wait for the drawing.
    FrameJob& old = *pending_;
    for (auto& c : job.changes) add_change(old.changes, std::move(c));
    job.changes = std::move(old.changes);
    if (!job.wait_for_blank) job.wait_for_blank = old.wait_for_blank;
    job.present = job.present || old.present;
    drawn_.insert(drawn_.end(), old.lists.begin(), old.lists.end());
    pending_ = std::move(job);
  } else {
    pending_ = std::move(job);
    cv_.notify_all();
  }
  return std::exchange(drawn_, {});
}

std::vector<ImDrawList*> Renderer::stop() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
  std::lock_guard lk(mu_);
  if (pending_) {
    drawn_.insert(drawn_.end(), pending_->lists.begin(), pending_->lists.end());
    pending_.reset();
  }
  return std::exchange(drawn_, {});
}

void Renderer::run() {
  glfwMakeContextCurrent(window_);
  for (;;) {
    FrameJob job;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return pending_ || stopping_; });
      // A frame handed over before the stop is still drawn (its screenshot may be awaited).
      if (!pending_) break;
      job = std::move(*pending_);
      pending_.reset();
      cv_.notify_all();
    }
    draw(job);
    std::lock_guard lk(mu_);
    drawn_.insert(drawn_.end(), job.lists.begin(), job.lists.end());
  }
  for (auto& [id, t] : textures_) glDeleteTextures(1, &t.name);
  textures_.clear();
  glfwMakeContextCurrent(nullptr);
}

void Renderer::change(const TextureChange& c) {
  auto it = textures_.find(c.id);
  if (c.release) {
    if (it != textures_.end()) glDeleteTextures(1, &it->second.name);
    if (it != textures_.end()) textures_.erase(it);
    return;
  }
  if (it == textures_.end()) {
    GLuint name = 0;
    glGenTextures(1, &name);
    if (!name) return;
    it = textures_.emplace(c.id, Texture{name, 0, 0}).first;
  }
  auto& t = it->second;
  glBindTexture(GL_TEXTURE_2D, t.name);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  if (t.width != c.width || t.height != c.height) {
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, GLsizei(c.width), GLsizei(c.height), 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 c.rgba.data());
    t.width = c.width;
    t.height = c.height;
  } else {
    // Same size: the storage stays, only the pixels go up.
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, GLsizei(c.width), GLsizei(c.height), GL_RGBA, GL_UNSIGNED_BYTE,
                    c.rgba.data());
  }
}

void Renderer::draw(FrameJob& job) {
  for (const auto& c : job.changes) change(c);
  if (job.wait_for_blank) glfwSwapInterval(*job.wait_for_blank ? 1 : 0);
  // The application's texture ids become OpenGL names; an id let go draws nothing.
  for (ImDrawList* list : job.lists) {
    for (ImDrawCmd& cmd : list->CmdBuffer) {
      auto id = uint64_t(reinterpret_cast<uintptr_t>(cmd.TextureId));
      if (id < kFirstTextureId) continue;
      auto it = textures_.find(id);
      cmd.TextureId = ImTextureID(uintptr_t(it == textures_.end() ? 0u : it->second.name));
    }
  }
  ImDrawData data;
  data.Valid = true;
  data.CmdListsCount = int(job.lists.size());
  data.CmdLists = job.lists.data();
  for (ImDrawList* list : job.lists) {
    data.TotalIdxCount += list->IdxBuffer.Size;
    data.TotalVtxCount += list->VtxBuffer.Size;
  }
  data.DisplayPos = job.display_pos;
  data.DisplaySize = job.display_size;
  data.FramebufferScale = job.framebuffer_scale;
  glViewport(0, 0, job.framebuffer_width, job.framebuffer_height);
  glClearColor(0, 0, 0, 0);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(&data);
  for (const auto& path : job.screenshots) screenshot(path, job.framebuffer_width, job.framebuffer_height);
  if (job.present) glfwSwapBuffers(window_);
}

}  // namespace varoplatform::gl
