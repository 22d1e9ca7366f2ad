// Fuzzes the datagram readers as a session meets them: the sound packet check first, then the
// input datagram and the whole pen datagram. Whatever reads must write back to its layout's
// length and read back the same.
#include "protocol/datagram.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

using namespace varoproto;

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView bytes(data, size);

  if (auto audio = datagram::decode_audio(bytes)) {
    if (audio->opus.empty() || audio->opus.size() > 1000) fail("sound packet of a bad size");
    const Bytes again = datagram::encode_audio(audio->seq, audio->microphone, audio->channels, audio->opus);
    if (again != Bytes(bytes.begin(), bytes.end())) fail("sound packet does not write back");
  }

  if (auto d = Datagram::decode(bytes)) {
    const Bytes written = d->encode();
    // A reader that took fewer bytes than the layout holds made up the rest: what decodes must
    // write back to exactly its kind's length, and that length was there to read.
    if (written.size() != datagram::layout_length(bytes[0])) fail("datagram writes back to another length");
    if (written.size() > size) fail("datagram read from fewer bytes than its layout");
    auto again = Datagram::decode(written);
    if (!again) fail("written datagram does not read back");
    // Compared as bytes: floats may be NaN, which never equal themselves.
    if (again->encode() != written || again->seq != d->seq || again->body.index() != d->body.index()) {
      fail("datagram read back differs");
    }
  }

  if (auto pen = datagram::decode_pen(bytes)) {
    auto again = datagram::decode_pen(datagram::encode_pen(*pen));
    if (!again || !(*again == *pen)) fail("pen datagram read back differs");
    for (const PenRecord& r : pen->history) {
      if (r.tiltX < -90 || r.tiltX > 90 || r.tiltY < -90 || r.tiltY > 90 || r.twist >= 360) fail("pen record out of range");
    }
    PenReceiver receiver;
    receiver.accept(*pen);
  }
  return 0;
}
