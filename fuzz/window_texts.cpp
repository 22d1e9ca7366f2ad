// Fuzzes the texts the window draws from a pairing link and from hosts.json: any text is read as
// a pasted link and as a host list, and every text the window would form from what it read (the
// pairing's refusal, the connect errors that quote a service address, the host list's buttons and
// notices, the end of a session) is well-formed UTF-8 with nothing in it that steers a terminal or
// the screen, and no longer than the window draws; the host's name is a line's start at most.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"
#include "client/book/hosts.h"
#include "client/book/pairing.h"
#include "client/book/texts.h"
#include "link/roles/pairing.h"
#include "link/signal/signal.h"

using namespace varopane::client::book;

namespace {

// The characters of a text that is valid UTF-8, or a huge count when it is not.
std::size_t characters(std::string_view text) {
  if (!varo::valid_utf8(text)) return SIZE_MAX;
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// A text the window draws: within its length, and nothing in it steers.
void check(std::string_view text, std::size_t most = texts::kMostDrawnChars + 1) {
  if (characters(text) > most) std::abort();
  for (char32_t c : varo::utf8_decode(text))
    if (varo::is_steering(c)) std::abort();
}

// What the window says of a host: its button, its name, the errors a connect to it may give.
void check_host(const HostEntry& entry) {
  const std::string name = texts::shown_host_name(entry);
  check(name, varo::kQuotedChars + 1);
  check(texts::connect_label(entry));
  check(texts::no_such_host_text(shown_name(entry)));
  auto url = varolink::signal::check_service_url(entry.service_url);
  const varolink::LinkError error =
      url ? varolink::LinkError::service_unreachable(url->place() + ": Name or service not known") : url.error();
  check(texts::could_not_connect(error.text()));
  check(texts::could_not_connect(varolink::LinkError::rejected(entry.name).text()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // The pairing page: what a pasted text gives, and what the window then says.
  const pairing::PairingInput input = pairing::parse_input(text);
  if (const auto* refusal = std::get_if<pairing::Refusal>(&input)) check(pairing::refusal_text(*refusal));
  if (const auto* link = std::get_if<pairing::Link>(&input)) {
    auto read = varolink::pairing::parse_link(link->text);
    if (!read) {
      check(texts::pairing_error_text(read.error()));
      check(texts::could_not_connect(texts::pairing_error_text(read.error())));
    } else {
      // A pairing adds the host to the book as the link names it.
      HostBook book;
      check_host(book.upsert(read->host_id.hex(), read->name, read->service_url));
    }
  }

  // The host list read from the same bytes, each host as the window shows it.
  if (auto book = hosts::parse(text)) {
    for (const HostEntry& entry : book->entries()) check_host(entry);
  }

  // The words a host may send with the end of a session, and a name typed on the command line.
  check(texts::host_ended_text(text));
  check(texts::ended_text(text));
  check(texts::no_such_host_text(text));
  // The window's last guard cuts whatever it is handed, on a character.
  if (characters(text) != SIZE_MAX && characters(texts::drawable(text)) > texts::kMostDrawnChars + 1) std::abort();
  return 0;
}
