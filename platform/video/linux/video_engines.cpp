// VA-API render nodes asked through libavutil's device contexts (the same open the encoder and
// the decoder make later) and libva's profile and entry-point lists.
#include "platform/video/video_engines.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdarg>
#include <filesystem>
#include <mutex>

#include "base/log.h"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/log.h>
#include <libavutil/error.h>
#include <libavutil/hwcontext.h>
#include <libavutil/hwcontext_vaapi.h>
}
#include <va/va.h>

namespace varoplatform {

namespace {

// Finds the render nodes in a folder and records which HEVC profiles each can encode or decode.
// render_nodes() first routes libav's messages to the program's log, then opens the nodes in
// number order; each one's VA display is asked for its profiles, and each HEVC profile for its
// entry points. A node that does not open stays in the list with the reason. Whether a shared
// library loads is a separate check that shares no state with this.
std::vector<VAEntrypoint> entrypoints(VADisplay display, VAProfile profile) {
  std::vector<VAEntrypoint> out(size_t(std::max(1, vaMaxNumEntrypoints(display))));
  int count = 0;
  if (vaQueryConfigEntrypoints(display, profile, out.data(), &count) != VA_STATUS_SUCCESS) return {};
  // Cuts the buffer to the entries libva filled in, as the zeroed rest would be read as entry
  // points; the clamp keeps an odd count within the buffer.
  out.resize(size_t(std::clamp(count, 0, int(out.size()))));
  return out;
}

void ask(RenderNode& node) {
  AVBufferRef* device = nullptr;
  int rc = av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, node.path.c_str(), nullptr, 0);
  if (rc < 0 || !device) {
    node.failure = libav_text(rc);
    return;
  }
  auto* hw = reinterpret_cast<AVHWDeviceContext*>(device->data);
  VADisplay display = static_cast<AVVAAPIDeviceContext*>(hw->hwctx)->display;
  // The vendor string can be null, which a std::string must not be assigned.
  if (const char* vendor = vaQueryVendorString(display)) node.driver = vendor;
  std::vector<VAProfile> profiles(size_t(std::max(1, vaMaxNumProfiles(display))));
  int count = 0;
  // A failed query counts as no profiles instead of returning, so the device is still released
  // below.
  if (vaQueryConfigProfiles(display, profiles.data(), &count) != VA_STATUS_SUCCESS) count = 0;
  profiles.resize(size_t(std::clamp(count, 0, int(profiles.size()))));
  for (VAProfile p : profiles) {
    if (p != VAProfileHEVCMain && p != VAProfileHEVCMain10) continue;
    bool full = false, low_power = false, decode = false;
    for (VAEntrypoint e : entrypoints(display, p)) {
      full = full || e == VAEntrypointEncSlice;
      low_power = low_power || e == VAEntrypointEncSliceLP;
      decode = decode || e == VAEntrypointVLD;
    }
    if (p == VAProfileHEVCMain) {
      node.encodes_main = full || low_power;
      // A driver listing only EncSliceLP and VLD for Main gives encodes_main,
      // encodes_low_power_only and decodes_main all true; adding EncSlice turns the second false.
      node.encodes_low_power_only = low_power && !full;
      node.decodes_main = decode;
    } else {
      node.encodes_main10 = full || low_power;
      node.decodes_main10 = decode;
    }
  }
  // The display belongs to this device context, so every query has to come before this.
  av_buffer_unref(&device);
}

void libav_line(void* object, int level, const char* format, va_list args) {
  // Higher libav levels are more verbose; both checks come before the cost of formatting.
  if (level > AV_LOG_INFO) return;
  constexpr const char* kTarget = "varoplatform::libav";
  if (!varo::log::enabled(kTarget, varo::log::Level::debug)) return;
  char line[1024];
  int prefix = 1;
  av_log_format_line2(object, level, format, args, line, sizeof line, &prefix);
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (!text.empty()) VARO_DEBUG(kTarget, "{}", text);
}

}  // namespace

std::string libav_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

void libav_messages_to_log() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(&libav_line); });
}

std::vector<RenderNode> render_nodes(const std::string& folder) {
  libav_messages_to_log();
  std::vector<std::pair<long, std::string>> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    std::string name = entry.path().filename().string();
    // The bare prefix has 7 characters and must go here: all_of accepts an empty range, and
    // std::stol would then throw.
    if (!name.starts_with("renderD") || name.size() == 7) continue;
    if (!std::all_of(name.begin() + 7, name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    found.emplace_back(std::stol(name.substr(7)), entry.path().string());
  }
  // Sorts by number, not text: renderD128 comes before renderD1000, which a plain string sort
  // would reverse.
  std::sort(found.begin(), found.end());
  std::vector<RenderNode> nodes;
  for (auto& [number, path] : found) {
    RenderNode node;
    node.path = path;
    ask(node);
    nodes.push_back(std::move(node));
  }
  return nodes;
}

// Tries a real load and drops the handle again; a returned text is the reason it failed, nullopt
// means it loaded.
std::optional<std::string> library_missing(const std::string& name) {
  void* handle = dlopen(name.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    return std::string(why ? why : "it did not load");
  }
  dlclose(handle);
  return std::nullopt;
}

}  // namespace varoplatform
