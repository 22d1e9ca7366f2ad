// The window's drawing thread (see gl_renderer.h).
#include "gl_renderer.h"

#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>
#include <png.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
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
    VARO_WARN(kTarget, "window: the screenshot could not be written: {}", why);
    VARO_INFO(kTarget, "screenshot {}: failed", path.string());
  } else {
    VARO_INFO(kTarget, "screenshot {}: saved", path.string());
  }
}

// The planes' conversion, the processor's integer sums (platform/yuv.h) in floats, which hold
// them exactly: at its own size each pixel reads its own luma and its pair's chroma and gives
// the processor's bytes; scaled, both planes are filtered first (the conversion is affine, so
// that is the filtered RGB but for the clamp). The vertex stage is the toolkit's.
constexpr const char* kYuvVertex = R"(#version 330 core
in vec2 Position;
in vec2 UV;
in vec4 Color;
uniform mat4 ProjMtx;
out vec2 Frag_UV;
out vec4 Frag_Color;
void main() {
  Frag_UV = UV;
  Frag_Color = Color;
  gl_Position = ProjMtx * vec4(Position.xy, 0, 1);
}
)";

// Two programs rather than one with a branch on a uniform, which the software renderer would
// take for every pixel. At its own size the filters are nearest, and each pixel's luma and its
// pair's chroma come back as the exact code values (ChromaScale maps an odd width's last pair).
constexpr const char* kYuvFragmentHead = R"(#version 330 core
in vec2 Frag_UV;
in vec4 Frag_Color;
uniform sampler2D Luma;
uniform sampler2D Chroma;
uniform vec2 ChromaScale;
out vec4 Out_Color;
void main() {
  float y = texture(Luma, Frag_UV).r * 255.0;
  vec2 uv = texture(Chroma, Frag_UV * ChromaScale).rg * 255.0;
)";
constexpr const char* kYuvFragmentExact = R"(
  y = floor(y + 0.5);
  uv = floor(uv + 0.5);
)";
constexpr const char* kYuvFragmentTail = R"(
  float d = 1192.0 * y - 19072.0;
  float u = uv.r - 128.0, v = uv.g - 128.0;
  vec3 rgb = floor(vec3(d + 1836.0 * v, d - 546.0 * v - 218.0 * u, d + 2163.0 * u) / 1024.0);
  Out_Color = vec4(clamp(rgb, 0.0, 255.0) / 255.0, 1.0) * Frag_Color;
}
)";

unsigned compile(GLenum kind, std::initializer_list<const char*> parts) {
  GLuint shader = glCreateShader(kind);
  std::vector<const char*> texts(parts.begin(), parts.end());
  glShaderSource(shader, GLsizei(texts.size()), texts.data(), nullptr);
  glCompileShader(shader);
  GLint ok = 0;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    char log[1024] = {};
    glGetShaderInfoLog(shader, sizeof log, nullptr, log);
    VARO_WARN(kTarget, "window: the pictures' shader did not compile: {}", log);
    glDeleteShader(shader);
    return 0;
  }
  return shader;
}

void set_filter(GLint filter) {
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
}

void new_storage(GLint format, uint32_t width, uint32_t height, GLenum channels) {
  set_filter(GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexImage2D(GL_TEXTURE_2D, 0, format, GLsizei(width), GLsizei(height), 0, channels, GL_UNSIGNED_BYTE, nullptr);
}

bool near_whole(float v) { return std::fabs(v - std::round(v)) < 0.01f; }

}  // namespace

bool drawn_at_own_size(const ImDrawList& list, const ImDrawCmd& cmd, const FrameJob& job, const TextureShape& shape) {
  if (cmd.ElemCount == 0 || shape.width == 0 || shape.height == 0) return false;
  ImVec2 lo{FLT_MAX, FLT_MAX}, hi{-FLT_MAX, -FLT_MAX}, tlo{FLT_MAX, FLT_MAX}, thi{-FLT_MAX, -FLT_MAX};
  for (unsigned i = 0; i < cmd.ElemCount; ++i) {
    const size_t index = size_t(cmd.IdxOffset) + i;
    if (index >= size_t(list.IdxBuffer.Size)) return false;
    const size_t v = size_t(cmd.VtxOffset) + list.IdxBuffer[int(index)];
    if (v >= size_t(list.VtxBuffer.Size)) return false;
    const ImDrawVert& vert = list.VtxBuffer[int(v)];
    lo = ImVec2(std::min(lo.x, vert.pos.x), std::min(lo.y, vert.pos.y));
    hi = ImVec2(std::max(hi.x, vert.pos.x), std::max(hi.y, vert.pos.y));
    tlo = ImVec2(std::min(tlo.x, vert.uv.x), std::min(tlo.y, vert.uv.y));
    thi = ImVec2(std::max(thi.x, vert.uv.x), std::max(thi.y, vert.uv.y));
  }
  // In framebuffer pixels and in texels: the same span, starting on whole numbers of both.
  const float x0 = (lo.x - job.display_pos.x) * job.framebuffer_scale.x;
  const float y0 = (lo.y - job.display_pos.y) * job.framebuffer_scale.y;
  const float w = (hi.x - lo.x) * job.framebuffer_scale.x, h = (hi.y - lo.y) * job.framebuffer_scale.y;
  const float tw = (thi.x - tlo.x) * float(shape.width), th = (thi.y - tlo.y) * float(shape.height);
  return w >= 1 && h >= 1 && std::fabs(w - tw) < 0.01f && std::fabs(h - th) < 0.01f && near_whole(x0) &&
         near_whole(y0) && near_whole(tlo.x * float(shape.width)) && near_whole(tlo.y * float(shape.height));
}

namespace {

bool all_opaque(const ImDrawList& list, const ImDrawCmd& cmd) {
  for (unsigned i = 0; i < cmd.ElemCount; ++i) {
    const size_t index = size_t(cmd.IdxOffset) + i;
    if (index >= size_t(list.IdxBuffer.Size)) return false;
    const size_t v = size_t(cmd.VtxOffset) + list.IdxBuffer[int(index)];
    if (v >= size_t(list.VtxBuffer.Size) || (list.VtxBuffer[int(v)].col & IM_COL32_A_MASK) != IM_COL32_A_MASK) return false;
  }
  return true;
}

}  // namespace

void prepare_images(FrameJob& job, const std::map<uint64_t, TextureShape>& textures, Renderer& renderer) {
  for (ImDrawList* list : job.lists) {
    bool any = false;
    for (const ImDrawCmd& cmd : list->CmdBuffer)
      any = any || (!cmd.UserCallback && textures.count(uint64_t(reinterpret_cast<uintptr_t>(cmd.TextureId))));
    if (!any) continue;
    ImVector<ImDrawCmd> cmds;
    cmds.reserve(list->CmdBuffer.Size + 4);
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      auto it = cmd.UserCallback ? textures.end() : textures.find(uint64_t(reinterpret_cast<uintptr_t>(cmd.TextureId)));
      if (it == textures.end()) {
        cmds.push_back(cmd);
        continue;
      }
      ImDrawCmd before = cmd;
      before.ElemCount = 0;
      const bool own_size = drawn_at_own_size(*list, cmd, job, it->second);
      const bool opaque = it->second.yuv && all_opaque(*list, cmd);
      before.UserCallback = own_size ? (opaque ? &Renderer::before_image<true, true> : &Renderer::before_image<true, false>)
                                     : (opaque ? &Renderer::before_image<false, true> : &Renderer::before_image<false, false>);
      before.UserCallbackData = &renderer;
      cmds.push_back(before);
      cmds.push_back(cmd);
      if (it->second.yuv) {
        ImDrawCmd reset = cmd;
        reset.ElemCount = 0;
        reset.UserCallback = ImDrawCallback_ResetRenderState;
        reset.UserCallbackData = nullptr;
        cmds.push_back(reset);
      }
    }
    list->CmdBuffer.swap(cmds);
  }
}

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
  for (auto& [id, t] : textures_) {
    glDeleteTextures(1, &t.name);
    if (t.chroma) glDeleteTextures(1, &t.chroma);
  }
  textures_.clear();
  for (auto& p : yuv_programs_) {
    if (p.name) glDeleteProgram(p.name);
    p = YuvProgram{};
  }
  yuv_programs_failed_ = false;
  glfwMakeContextCurrent(nullptr);
}

void Renderer::change(const TextureChange& c) {
  auto it = textures_.find(c.id);
  if (c.release) {
    if (it != textures_.end()) {
      glDeleteTextures(1, &it->second.name);
      if (it->second.chroma) glDeleteTextures(1, &it->second.chroma);
      textures_.erase(it);
    }
    return;
  }
  if (it == textures_.end()) {
    GLuint name = 0;
    glGenTextures(1, &name);
    if (!name) return;
    it = textures_.emplace(c.id, Texture{name, 0, 0}).first;
  }
  auto& t = it->second;
  const bool fresh = t.width != c.width || t.height != c.height || t.yuv != c.yuv.has_value();
  t.width = c.width;
  t.height = c.height;
  t.yuv = c.yuv.has_value();
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  if (c.yuv) {
    if (!t.chroma) glGenTextures(1, &t.chroma);
    upload_planes(t.name, *c.yuv, fresh);
    glBindTexture(GL_TEXTURE_2D, t.chroma);
    const auto* chroma = c.yuv->bytes.data() + c.yuv->chroma_offset;
    const uint32_t pairs = (c.width + 1) / 2, rows = (c.height + 1) / 2;
    if (fresh) new_storage(GL_RG8, pairs, rows, GL_RG);
    if (c.yuv->stride % 2 == 0) {
      glPixelStorei(GL_UNPACK_ROW_LENGTH, GLint(c.yuv->stride / 2));
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, GLsizei(pairs), GLsizei(rows), GL_RG, GL_UNSIGNED_BYTE, chroma);
    } else {
      // A row length counts whole pairs: an odd stride goes up a row at a time.
      for (uint32_t r = 0; r < rows; ++r)
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, GLint(r), GLsizei(pairs), 1, GL_RG, GL_UNSIGNED_BYTE,
                        chroma + size_t(r) * c.yuv->stride);
    }
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    return;
  }
  if (t.chroma) {
    glDeleteTextures(1, &t.chroma);
    t.chroma = 0;
  }
  glBindTexture(GL_TEXTURE_2D, t.name);
  // Same size: the storage stays, only the pixels go up.
  if (fresh) new_storage(GL_RGBA8, c.width, c.height, GL_RGBA);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, GLsizei(c.width), GLsizei(c.height), GL_RGBA, GL_UNSIGNED_BYTE,
                  c.rgba.data());
}

void Renderer::upload_planes(unsigned name, const YuvPlanes& planes, bool fresh) {
  glBindTexture(GL_TEXTURE_2D, name);
  if (fresh) new_storage(GL_R8, planes.width, planes.height, GL_RED);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, GLint(planes.stride));
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, GLsizei(planes.width), GLsizei(planes.height), GL_RED, GL_UNSIGNED_BYTE,
                  planes.bytes.data());
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
}

namespace {

// One program of the toolkit's vertex stage and a fragment stage of these parts; 0 on a failure.
unsigned link_program(unsigned toolkit, std::initializer_list<const char*> fragment_parts) {
  GLuint vertex = compile(GL_VERTEX_SHADER, {kYuvVertex});
  GLuint fragment = compile(GL_FRAGMENT_SHADER, fragment_parts);
  if (!vertex || !fragment) {
    if (vertex) glDeleteShader(vertex);
    if (fragment) glDeleteShader(fragment);
    return 0;
  }
  GLuint program = glCreateProgram();
  glAttachShader(program, vertex);
  glAttachShader(program, fragment);
  // The toolkit's vertex array is set up for its own program's attribute locations.
  for (const char* attribute : {"Position", "UV", "Color"}) {
    GLint at = glGetAttribLocation(toolkit, attribute);
    if (at >= 0) glBindAttribLocation(program, GLuint(at), attribute);
  }
  glLinkProgram(program);
  glDeleteShader(vertex);
  glDeleteShader(fragment);
  GLint ok = 0;
  glGetProgramiv(program, GL_LINK_STATUS, &ok);
  if (!ok) {
    char log[1024] = {};
    glGetProgramInfoLog(program, sizeof log, nullptr, log);
    VARO_WARN(kTarget, "window: the pictures' shader did not link: {}", log);
    glDeleteProgram(program);
    return 0;
  }
  return program;
}

}  // namespace

bool Renderer::make_yuv_programs(unsigned toolkit) {
  if (yuv_programs_[0].name) return true;
  if (yuv_programs_failed_) return false;
  const unsigned exact = link_program(toolkit, {kYuvFragmentHead, kYuvFragmentExact, kYuvFragmentTail});
  const unsigned scaled = exact ? link_program(toolkit, {kYuvFragmentHead, kYuvFragmentTail}) : 0;
  if (!scaled) {
    if (exact) glDeleteProgram(exact);
    yuv_programs_failed_ = true;
    return false;
  }
  for (int i = 0; i < 2; ++i) {
    auto& p = yuv_programs_[i];
    p.name = i == 0 ? exact : scaled;
    p.projection = glGetUniformLocation(p.name, "ProjMtx");
    p.chroma_scale = glGetUniformLocation(p.name, "ChromaScale");
    glUseProgram(p.name);
    glUniform1i(glGetUniformLocation(p.name, "Luma"), 0);
    glUniform1i(glGetUniformLocation(p.name, "Chroma"), 1);
  }
  glUseProgram(toolkit);
  return true;
}

void Renderer::before_image(uint64_t id, bool own_size, bool opaque) {
  auto it = textures_.find(id);
  if (it == textures_.end()) return;
  const Texture& t = it->second;
  const GLint filter = own_size ? GL_NEAREST : GL_LINEAR;
  // One texel to a pixel needs no filter, and the software renderer's nearest path is far shorter.
  glBindTexture(GL_TEXTURE_2D, t.name);
  set_filter(filter);
  if (!t.yuv) return;
  // The toolkit's state comes back after the image, blending with it.
  if (opaque) glDisable(GL_BLEND);
  GLint toolkit = 0;
  glGetIntegerv(GL_CURRENT_PROGRAM, &toolkit);
  if (!make_yuv_programs(unsigned(toolkit))) return;
  GLfloat projection[16] = {};
  glGetUniformfv(GLuint(toolkit), glGetUniformLocation(GLuint(toolkit), "ProjMtx"), projection);
  const YuvProgram& p = yuv_programs_[own_size ? 0 : 1];
  glUseProgram(p.name);
  glUniformMatrix4fv(p.projection, 1, GL_FALSE, projection);
  // The chroma plane's pairs cover an odd width's last column too: pixel x reads pair x / 2.
  const float pairs = float((t.width + 1) / 2);
  const float pair_rows = float((t.height + 1) / 2);
  glUniform2f(p.chroma_scale, float(t.width) / (2 * pairs), float(t.height) / (2 * pair_rows));
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, t.chroma);
  set_filter(filter);
  glActiveTexture(GL_TEXTURE0);
}

void Renderer::draw(FrameJob& job) {
  for (const auto& c : job.changes) change(c);
  if (job.wait_for_blank) glfwSwapInterval(*job.wait_for_blank ? 1 : 0);
  // The application's texture ids become OpenGL names; an id let go draws nothing.
  for (ImDrawList* list : job.lists) {
    for (ImDrawCmd& cmd : list->CmdBuffer) {
      auto id = uint64_t(reinterpret_cast<uintptr_t>(cmd.TextureId));
      // The renderer's own commands before an image look the application's id up themselves.
      if (id < kFirstTextureId || cmd.UserCallback) continue;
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
