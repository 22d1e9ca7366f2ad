// Packing relayed packets into service frames and reading records back out of them.
#include "link/net/relay.h"

#include <cstring>

#include "base/bytes.h"

namespace varolink::relay {
namespace {

struct Group {
  RelayPeer to;
  Bytes prefix;
  Bytes open;
  std::vector<Bytes> finished;
};

}  // namespace

std::vector<Bytes> pack_frames(std::span<const RelayPacket> batch) {
  std::vector<Group> groups;
  for (const RelayPacket& p : batch) {
    Group* g = nullptr;
    for (Group& existing : groups)
      if (existing.to == p.to) g = &existing;
    if (g == nullptr) {
      Group fresh;
      fresh.to = p.to;
      if (p.to.kind == RelayPeer::Kind::Peer) fresh.prefix.assign(p.to.number.begin(), p.to.number.end());
      fresh.open = fresh.prefix;
      groups.push_back(std::move(fresh));
      g = &groups.back();
    }
    const std::size_t n = p.bytes.size();
    // An empty packet would be a zero length, which ends the reader's run of records and would
    // lose every packet after it in the frame; it carries nothing, so it is dropped.
    if (n == 0 || n > kMaxPacketBytes || g->prefix.size() + 2 + n > kMaxFrameBytes) continue;
    if (g->open.size() + 2 + n > kMaxFrameBytes) {
      g->finished.push_back(std::move(g->open));
      g->open = g->prefix;
    }
    varo::BeWriter record(g->open);
    record.u16(static_cast<std::uint16_t>(n));
    record.bytes(p.bytes);
  }
  std::vector<Bytes> out;
  for (Group& g : groups) {
    if (g.open.size() > g.prefix.size()) g.finished.push_back(std::move(g.open));
    for (Bytes& f : g.finished) out.push_back(std::move(f));
  }
  return out;
}

std::vector<ByteView> records(ByteView message) {
  std::vector<ByteView> out;
  varo::BeReader in(message);
  while (auto n = in.u16()) {
    if (*n == 0) break;
    auto record = in.take(*n);
    if (!record) break;
    out.push_back(*record);
  }
  return out;
}

std::optional<std::pair<std::array<std::uint8_t, 4>, ByteView>> split_peer(ByteView message) {
  if (message.size() < 4) return std::nullopt;
  std::array<std::uint8_t, 4> peer{};
  std::memcpy(peer.data(), message.data(), 4);
  return std::make_pair(peer, message.subspan(4));
}

}  // namespace varolink::relay
