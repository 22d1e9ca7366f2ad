// Texts shown inside error messages and debug forms.
#pragma once

#include <string>

namespace varo {

// A text quoted the way error messages show outside input: in double quotes, with quotes,
// backslashes and control characters (C0, DEL and C1) escaped, so nothing a peer sent can
// move the cursor or fake a line.
std::string debug_quote(const std::string& s);

}  // namespace varo
