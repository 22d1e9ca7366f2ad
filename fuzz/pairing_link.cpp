// Fuzzes the pairing-link reader: any text is read or refused with an error that never holds
// the link's secret; a link that reads is written again by the host's writer and reads back to
// the same fields.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "link/roles/pairing.h"
#include "link/identity/hex.h"
#include "link/identity/wire.h"

using namespace varolink;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto link = pairing::parse_link(text);
  if (!link) {
    const std::string& detail = link.error().detail();
    if (detail.empty()) std::abort();
    return 0;
  }
  std::string written = pairing::link_text(link->host_id, link->secret, link->service_url, link->name);
  auto again = pairing::parse_link(written);
  if (!again) std::abort();
  if (again->host_id != link->host_id || !(again->secret == link->secret) ||
      again->service_url != link->service_url || again->name != link->name)
    std::abort();
  // A cleaned name is already clean.
  if (wire::clean_name(link->name) != link->name) std::abort();
  // The error of a link that differs only in a broken secret never shows the secret.
  std::string broken = "varopane://pair?v=1&host=" + link->host_id.hex() + "&secret=" +
                       hex::to_hex(link->secret.view()) + "0";
  auto refused = pairing::parse_link(broken);
  if (refused || refused.error().text().find(hex::to_hex(link->secret.view())) != std::string::npos) std::abort();
  return 0;
}
