// Byte strings and the big-endian readers and writers that every binary layout of the
// session protocol is built from (datagrams, pen records, video frames).
#pragma once

#include "base/bytes.h"

namespace varoproto {

using varo::as_bytes;
using varo::BeReader;
using varo::BeWriter;
using varo::Bytes;
using varo::ByteView;

}  // namespace varoproto
