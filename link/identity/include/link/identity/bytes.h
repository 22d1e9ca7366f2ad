// The byte types of base/bytes.h, named in the link's own namespace where its code uses them.
#pragma once

#include "base/bytes.h"

namespace varolink {

using varo::as_bytes;
using varo::Bytes;
using varo::ByteView;

}  // namespace varolink
