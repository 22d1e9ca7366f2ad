// Fuzzes the reading of relayed messages: the record reader, the host's peer-number split and
// the multiplexer's delivery of relayed records, which must hand on exactly the records the
// reader finds. What was read packs back into the same bytes.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "link/net/mux.h"
#include "link/net/relay.h"

using namespace varolink;

namespace {

struct Rig {
  boost::asio::io_context io;
  std::shared_ptr<Mux> mux = Mux::bind(io.get_executor(), std::nullopt, RelayQueue(kRelayQueueSize)).value();
  std::shared_ptr<MuxLink> link = std::make_shared<MuxLink>(client_link_address());
  Rig() {
    mux->add_link(link);
    mux->set_relay_peer(link, RelayPeer::bare());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Rig rig;
  ByteView message(data, size);
  auto records = relay::records(message);

  // Records are contiguous from the start, never empty, and never run past the end.
  std::size_t used = 0;
  std::vector<RelayPacket> batch;
  for (ByteView r : records) {
    if (r.empty() || r.data() != data + used + 2) std::abort();
    used += 2 + r.size();
    batch.push_back(RelayPacket{Bytes(r.begin(), r.end()), RelayPeer::bare()});
  }
  if (used > size) std::abort();

  // Packing what was read gives back the bytes it was read from.
  auto frames = relay::pack_frames(batch);
  if (used <= relay::kMaxFrameBytes) {
    if (used == 0 ? !frames.empty() : frames.size() != 1 || frames[0] != Bytes(data, data + used)) std::abort();
  }

  // The multiplexer delivers exactly those records, in order, to the routed link.
  rig.mux->deliver_relayed(RelayPeer::bare(), message);
  for (ByteView r : records) {
    auto p = rig.mux->try_receive();
    if (!p || p->from != client_link_address() || p->bytes != Bytes(r.begin(), r.end())) std::abort();
  }
  if (rig.mux->try_receive()) std::abort();

  // A host's message: the first 4 bytes name the sending client.
  auto split = relay::split_peer(message);
  if (size < 4 ? split.has_value() : !split || split->second.size() != size - 4) std::abort();
  return 0;
}
