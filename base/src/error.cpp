// Error chains: joining the phrases and describing system errors.
#include "base/error.h"

#include <cstring>

namespace varo {

std::string Error::text() const {
  std::string out;
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += ": ";
    out += chain_[i];
  }
  return out;
}

Error system_error(std::string_view what, int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return Error(std::string(what) + ": " + text);
}

}  // namespace varo
