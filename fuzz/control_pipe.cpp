// Fuzzes both ends of the local control pipe: any text is a command the host takes or refuses,
// and a reply a caller takes or refuses. What is taken is written again and reads back the
// same, and its written line is a fixed point.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "host/session/control_records.h"

using namespace varopane::host::control;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto command = read_command(text)) {
    const std::string line = command_line(*command);
    if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) std::abort();
    auto again = read_command(line);
    if (!again || describe(*again) != describe(*command) || command_line(*again) != line) std::abort();
  }

  if (auto reply = read_reply(text)) {
    const std::string line = reply_line(*reply);
    if (line.find('\n') != line.size() - 1) std::abort();
    auto again = read_reply(line);
    // Numbers that are not finite cannot come from text, so a reply that reads is written whole.
    if (!again || !(*again == *reply) || reply_line(*again) != line) std::abort();
  }
  return 0;
}
