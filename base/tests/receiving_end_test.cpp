// The closing receiving end: senders see the close only when the last owner of the end drops it.
#include "base/receiving_end.h"

#include <gtest/gtest.h>

namespace varo {
namespace {

TEST(ReceivingEnd, DroppingTheEndClosesTheChannelAndMovingItDoesNot) {
  Channel<int> channel(4);
  std::optional<ReceivingEnd<int>> moved;
  {
    ReceivingEnd<int> end(channel);
    ASSERT_TRUE(channel.try_send(1));
    moved.emplace(std::move(end));
  }  // the moved-from end goes here
  EXPECT_FALSE(channel.is_closed());
  ASSERT_TRUE(channel.try_send(2));
  EXPECT_EQ(moved->try_receive(), 1);
  EXPECT_EQ(moved->size(), 1u);
  moved.reset();
  EXPECT_TRUE(channel.is_closed());
  EXPECT_FALSE(channel.try_send(3));
}

}  // namespace
}  // namespace varo
