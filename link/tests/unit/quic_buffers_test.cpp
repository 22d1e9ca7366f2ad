// A stream's send and receive bookkeeping without a network: what the engine is offered, what
// stays alive for retransmission until acknowledged, and what a reader gets back.
#include <gtest/gtest.h>

#include <numeric>

#include "quic_buffers.h"

namespace varolink::quic {
namespace {

Bytes counting(size_t n, uint8_t first) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), first);
  return b;
}

Bytes joined(std::span<const ByteView> views, size_t n) {
  Bytes out;
  for (size_t i = 0; i < n; ++i) out.insert(out.end(), views[i].begin(), views[i].end());
  return out;
}

TEST(QuicSendBuffer, GathersFromTheSendPositionAcrossChunks) {
  SendBuffer tx;
  tx.append(counting(4, 0));
  tx.append(counting(3, 4));
  tx.append(Bytes{});  // nothing to send: no empty chunk either
  EXPECT_EQ(tx.chunks(), 2u);

  ByteView views[4];
  uint64_t offered = 0;
  ASSERT_EQ(tx.gather(views, offered), 2u);
  EXPECT_EQ(offered, 7u);
  EXPECT_EQ(joined(views, 2), counting(7, 0));

  // The engine takes 5: the next offer starts inside the second chunk.
  tx.advance(5, false);
  ASSERT_EQ(tx.gather(views, offered), 1u);
  EXPECT_EQ(offered, 2u);
  EXPECT_EQ(joined(views, 1), (Bytes{5, 6}));

  // At most as many pieces as there is room for.
  SendBuffer many;
  for (uint8_t i = 0; i < 6; ++i) many.append(Bytes{i});
  ASSERT_EQ(many.gather(std::span<ByteView>(views, 3), offered), 3u);
  EXPECT_EQ(offered, 3u);
}

TEST(QuicSendBuffer, KeepsChunksUntilSentAndAcknowledged) {
  SendBuffer tx;
  tx.append(counting(4, 0));
  tx.append(counting(4, 4));
  tx.append(counting(4, 8));

  // Acknowledged before the engine moved past it (a chunk it may still point into): kept.
  tx.advance(2, false);
  EXPECT_EQ(tx.ack(2), 2u);
  EXPECT_EQ(tx.chunks(), 3u);

  tx.advance(7, false);  // now inside the third chunk
  EXPECT_EQ(tx.ack(6), 4u);  // the first chunk is below the mark, the second is not
  EXPECT_EQ(tx.chunks(), 2u);
  EXPECT_EQ(tx.ack(5), 0u);  // an older acknowledgement changes nothing
  EXPECT_EQ(tx.ack(8), 2u);
  EXPECT_EQ(tx.chunks(), 1u);  // the chunk being sent stays however far the acks go

  // What is left to send still reads right after chunks went away.
  ByteView views[2];
  uint64_t offered = 0;
  ASSERT_EQ(tx.gather(views, offered), 1u);
  EXPECT_EQ(joined(views, 1), (Bytes{9, 10, 11}));
  EXPECT_EQ(tx.acked(), 8u);
}

TEST(QuicSendBuffer, EndGoesWithTheLastBytesOnly) {
  SendBuffer tx;
  tx.append(counting(10, 0));
  tx.finish();
  EXPECT_FALSE(tx.open());
  ByteView views[1];
  uint64_t offered = 0;
  tx.gather(views, offered);
  EXPECT_TRUE(tx.fin_with(offered));
  EXPECT_FALSE(tx.fin_with(offered - 1));

  // The engine took part of the bytes: the end is still owed.
  tx.advance(6, true);
  EXPECT_FALSE(tx.fin_sent());
  EXPECT_TRUE(tx.has_pending());
  tx.advance(4, true);
  EXPECT_TRUE(tx.fin_sent());
  EXPECT_FALSE(tx.has_pending());
  EXPECT_FALSE(tx.all_acked());
  tx.ack(10);
  EXPECT_TRUE(tx.all_acked());

  // An end alone, after everything was sent.
  SendBuffer bare;
  bare.append(counting(3, 0));
  bare.advance(3, false);
  EXPECT_FALSE(bare.has_pending());
  bare.finish();
  EXPECT_TRUE(bare.has_pending());
  EXPECT_TRUE(bare.fin_with(0));
  bare.advance(0, true);
  EXPECT_TRUE(bare.fin_sent());
}

TEST(QuicSendBuffer, StopAndCloseEndSending) {
  SendBuffer tx;
  tx.append(counting(10, 0));
  tx.advance(4, false);
  tx.ack(4);
  tx.stop();
  EXPECT_FALSE(tx.has_pending());
  EXPECT_FALSE(tx.open());
  // Closing releases what was never acknowledged, once.
  EXPECT_EQ(tx.close(), 6u);
  EXPECT_EQ(tx.close(), 0u);
  EXPECT_FALSE(tx.all_acked());  // the end never went out
}

TEST(QuicReceiveBuffer, ReadsAcrossPiecesInOrder) {
  ReceiveBuffer rx;
  rx.push(counting(3, 0));
  rx.push(ByteView{});
  rx.push(counting(4, 3));
  EXPECT_EQ(rx.size(), 7u);
  uint8_t out[5];
  ASSERT_EQ(rx.read(out), 5u);
  EXPECT_EQ(Bytes(out, out + 5), counting(5, 0));
  ASSERT_EQ(rx.read(out), 2u);
  EXPECT_EQ(Bytes(out, out + 2), (Bytes{5, 6}));
  EXPECT_EQ(rx.read(out), 0u);
  EXPECT_EQ(rx.size(), 0u);
}

TEST(QuicReceiveBuffer, TakesChunksUpToTheLimit) {
  struct Case {
    const char* what;
    std::vector<size_t> pieces;
    size_t skip;  // read first
    size_t max;
    size_t expect;
  };
  const Case cases[] = {
      {"one whole piece", {5}, 0, 100, 5},
      {"a piece cut at the limit", {10}, 0, 4, 4},
      {"a piece exactly the limit", {4, 3}, 0, 4, 4},
      {"several pieces joined", {3, 3, 3}, 0, 100, 9},
      {"joined up to the limit", {3, 3, 3}, 0, 7, 7},
      {"the rest of a piece read into", {6, 2}, 2, 100, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReceiveBuffer rx;
    uint8_t next = 0;
    for (size_t n : c.pieces) {
      rx.push(counting(n, next));
      next = static_cast<uint8_t>(next + n);
    }
    uint8_t skipped[8];
    ASSERT_EQ(rx.read(std::span<uint8_t>(skipped, c.skip)), c.skip);
    uint64_t before = rx.size();
    Bytes got = rx.take(c.max);
    EXPECT_EQ(got, counting(c.expect, static_cast<uint8_t>(c.skip)));
    EXPECT_EQ(rx.size(), before - c.expect);
    // Whatever is left follows on without a gap.
    Bytes rest = rx.take(1000);
    EXPECT_EQ(rest, counting(static_cast<size_t>(before - c.expect), static_cast<uint8_t>(c.skip + c.expect)));
  }
}

TEST(QuicReceiveBuffer, EndResetAndClear) {
  ReceiveBuffer rx;
  rx.push(counting(4, 0));
  rx.set_fin();
  EXPECT_TRUE(rx.fin());
  EXPECT_EQ(rx.clear(), 4u);
  EXPECT_EQ(rx.size(), 0u);
  EXPECT_TRUE(rx.take(10).empty());
  EXPECT_TRUE(rx.fin());  // clearing the bytes keeps the end
  rx.consume_fin();
  EXPECT_FALSE(rx.fin());

  ReceiveBuffer reset;
  EXPECT_FALSE(reset.was_reset());
  reset.set_reset(77);
  EXPECT_TRUE(reset.was_reset());
  EXPECT_EQ(reset.reset_code(), 77u);
}

}  // namespace
}  // namespace varolink::quic
