// Fuzzes the control message reader: any text either decodes or gives a ControlError, and
// whatever decodes must write and read back to the same message and the same text.
#include "protocol/control.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = varoproto::ControlMessage::decode(text);
  if (!first) {
    // Both variants must render; an Unknown carries the kind text it was given.
    (void)first.error().text();
    return 0;
  }
  const std::string written = first->encode();
  auto second = varoproto::ControlMessage::decode(written);
  if (!second) {
    std::fprintf(stderr, "written text does not read back: %s\n%s\n", written.c_str(),
                 second.error().text().c_str());
    std::abort();
  }
  if (!(*second == *first) || second->encode() != written) {
    std::fprintf(stderr, "read back differs: %s\n%s\n", written.c_str(), second->encode().c_str());
    std::abort();
  }
  return 0;
}
