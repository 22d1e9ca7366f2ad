// Fuzzes what the client reads from its state folder and its pairing page: any text is a host
// book, a put-away corner and a pairing input or is refused; a book or corner that reads is
// written again and reads back the same, and its text is a fixed point; a refusal quotes no
// bytes of the file; a link that is taken holds no white space and none of the characters that
// close it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "client/book/corner.h"
#include "client/book/hosts.h"
#include "client/book/pairing.h"

using namespace varopane::client::book;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto parsed = hosts::parse(text);
  // A damaged file's message names the place, never the bytes there: a token must not reach a log.
  if (!parsed) {
    auto value = varo::json::parse(text);
    if (!value && value.error().text().find("last read") != std::string::npos) std::abort();
  }
  if (auto& book = parsed) {
    const std::string written = hosts::to_json(*book);
    auto again = hosts::parse(written);
    if (!again || !(*again == *book) || hosts::to_json(*again) != written) std::abort();
    // Lookups and changes of a hand-edited book never go wrong.
    (void)book->find(text.substr(0, 80));
    if (!book->empty()) {
      const std::string id = book->entries().back().host_id;
      if (!book->mark_connected(id, -1, "x") || book->entries().front().host_id != id) std::abort();
      if (!book->remove(id) || book->get(id)) std::abort();
    }
  }

  if (auto corner = corner::read_json(text)) {
    const std::string written = corner::to_json(*corner);
    auto again = corner::read_json(written);
    if (!again || !(*again == *corner) || corner::to_json(*again) != written) std::abort();
  }

  const pairing::PairingInput input = pairing::parse_input(text);
  if (const auto* link = std::get_if<pairing::Link>(&input)) {
    if (!link->text.starts_with("varopane://pair?")) std::abort();
    if (link->text.find_first_of("\"')<>]` \t\r\n") != std::string::npos) std::abort();
    if (pairing::parse_input(link->text) != input) std::abort();  // a taken link is taken as it is
  } else if (const auto* code = std::get_if<pairing::Code>(&input)) {
    if (code->first > 999999 || code->second > 99999) std::abort();
  }
  return 0;
}
