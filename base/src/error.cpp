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

std::string errno_text(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  return strerror_r(errnum, buf, sizeof buf);
}

Error system_error(std::string_view what, int errnum) {
  return Error(std::string(what) + ": " + errno_text(errnum));
}

}  // namespace varo
