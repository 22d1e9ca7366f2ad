// Desktop duplication as the host's capture sees it: the outputs of the desktop, a duplication
// of one output that hands out desktop images as they change, and the pointer's position and
// shape. What a system cannot tell (present times, pointer reports, HDR) is absent, never faked.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace varoplatform {

// One output of the desktop: which adapter drives it, its place among the adapter's outputs,
// and its rectangle in desktop pixels.
struct DisplayOutput {
  uint32_t adapter_index = 0;
  uint32_t output_index = 0;
  std::string name;    // the monitor's own name (its EDID name where it has one)
  std::string device;  // \\.\DISPLAYn, n from 1 in the system's order; empty where unknown
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
  bool primary = false;
  uint32_t rotation = 0;    // 1 none, 2, 3, 4 for 90, 180, 270 degrees; 0 unknown
  uint32_t refresh_hz = 0;  // 0 unknown
  double dpi = 96;          // effective dots per inch

  uint32_t width() const { return right > left ? uint32_t(right - left) : 0; }
  uint32_t height() const { return bottom > top ? uint32_t(bottom - top) : 0; }
};

// 8-bit B, G, R, A bytes a pixel; or four 16-bit floats R, G, B, A (linear, 1.0 = 80 nits).
enum class DesktopFormat { bgra8, rgba16f };

inline uint32_t desktop_pixel_bytes(DesktopFormat f) { return f == DesktopFormat::bgra8 ? 4 : 8; }

// A desktop image as a duplication delivers it; its bytes stay valid until the frame is let go.
struct DesktopImage {
  uint32_t width = 0;
  uint32_t height = 0;
  DesktopFormat format = DesktopFormat::bgra8;
  size_t stride = 0;  // bytes from one row to the next
  const uint8_t* data = nullptr;
};

// One update of the desktop.
struct DesktopFrame {
  // When the system presented the image; on X11, when the first change in it was told (the
  // damage notice); absent where the system does not say.
  std::optional<std::chrono::steady_clock::time_point> presented_at;
  // The duplication's own report that the pointer moved or changed, with whether it is visible
  // apart from the image; absent when the frame carries no report or the system makes none.
  std::optional<bool> pointer_visible;
  // Absent when the update brought no new image (a pointer report alone).
  std::optional<DesktopImage> image;
};

enum class AcquireKind {
  frame,        // an update came; release it with release_frame()
  timeout,      // nothing changed within the wait
  access_lost,  // the duplication must be opened again (mode change, another desktop)
};

struct Acquired {
  AcquireKind kind = AcquireKind::timeout;
  DesktopFrame frame;
};

// A duplication of one output. Used by one thread.
class DesktopDuplication {
 public:
  virtual ~DesktopDuplication() = default;
  // Waits up to `timeout` for the next update. The first call after opening delivers the
  // current image at once. Failures other than the outcomes above are errors.
  virtual varo::Result<Acquired> acquire_next_frame(std::chrono::milliseconds timeout) = 0;
  // Lets the acquired frame go; its image must not be read afterwards.
  virtual void release_frame() = 0;
  // Ends a wait of acquire_next_frame at once, as a timeout (or the next wait, when none is in
  // progress); callable from any thread. A duplication without it lets its waits run out.
  virtual void wake() {}
};

// The desktop's outputs and their duplications.
class DisplayCapture {
 public:
  virtual ~DisplayCapture() = default;
  // Every output, in the system's order.
  virtual varo::Result<std::vector<DisplayOutput>> outputs() = 0;
  // The output at these indexes: "the display's adapter is gone" or "the display is gone" when
  // there is none, or the reason the desktop cannot be reached at all.
  virtual varo::Result<DisplayOutput> find_output(uint32_t adapter_index, uint32_t output_index) = 0;
  // Starts duplicating the output, in 16-bit floats when hdr.
  virtual varo::Result<std::unique_ptr<DesktopDuplication>> duplicate(const DisplayOutput& output, bool hdr) = 0;
};

// Where the pointer is and which shape it has.
struct PointerState {
  bool showing = false;  // the shape draws something
  uint64_t shape = 0;    // the shape's handle: the same value while the shape stays
  int32_t x = 0;         // desktop pixels
  int32_t y = 0;
};

// A pointer bitmap: pixels 0xAARRGGBB, top row first, with straight (not premultiplied) alpha.
struct PointerBitmap {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint32_t> pixels;
};

// The images of one pointer shape: a colour image, or the monochrome AND mask over the XOR
// mask (twice the height) alone.
struct PointerIcon {
  uint32_t hot_x = 0;
  uint32_t hot_y = 0;
  std::optional<PointerBitmap> mask;
  std::optional<PointerBitmap> colour;
};

// Used by one thread.
class PointerSource {
 public:
  virtual ~PointerSource() = default;
  virtual varo::Result<PointerState> pointer() = 0;
  // The images of a shape that pointer() named; none when it is no longer there.
  virtual std::optional<PointerIcon> icon(uint64_t shape) = 0;
};

// The monitor name in an EDID block (its 0xFC descriptor); empty without one.
std::string edid_monitor_name(std::span<const uint8_t> edid);

// The X server named by `display` (":N"; empty: the DISPLAY variable): outputs are RandR's monitors,
// images through MIT-SHM, changes through XDamage, the pointer through XFixes.
std::unique_ptr<DisplayCapture> x11_display_capture(std::string display);
varo::Result<std::unique_ptr<PointerSource>> x11_pointer_source(std::string display);

}  // namespace varoplatform
