// Fuzzes the video frame reader: any bytes either decode or give a VideoFrameError, and a
// decoded frame must write and read back to the same frame.
#include "protocol/hevc.h"
#include "protocol/video_frame.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

using namespace varoproto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto frame = VideoFrame::decode(ByteView(data, size));
  if (!frame) {
    (void)frame.error().text();
    return 0;
  }
  auto written = frame->encode();
  if (!written) {
    std::fprintf(stderr, "a decoded frame does not write: %s\n", written.error().text().c_str());
    std::abort();
  }
  auto again = VideoFrame::decode(*written);
  if (!again || !(*again == *frame)) {
    std::fprintf(stderr, "video frame read back differs\n");
    std::abort();
  }
  // The client hands every decoded frame to the Annex B rebuild; it must never overrun.
  (void)hevc::to_annex_b(frame->parameter_sets, frame->data);
  return 0;
}
