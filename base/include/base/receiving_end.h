// The receiving end of a varo::Channel that closes the channel when it is dropped, so the
// tasks that send into it learn that nobody reads any more instead of filling it for nothing.
#pragma once

#include "base/async.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <utility>

namespace varo {

template <class T>
class ReceivingEnd {
 public:
  explicit ReceivingEnd(Channel<T> channel) : channel_(std::move(channel)) {}
  ~ReceivingEnd() { drop(); }
  ReceivingEnd(ReceivingEnd&& other) noexcept : channel_(std::exchange(other.channel_, std::nullopt)) {}
  ReceivingEnd& operator=(ReceivingEnd&& other) noexcept {
    if (this != &other) {
      drop();
      channel_ = std::exchange(other.channel_, std::nullopt);
    }
    return *this;
  }
  ReceivingEnd(const ReceivingEnd&) = delete;
  ReceivingEnd& operator=(const ReceivingEnd&) = delete;

  // The next item; none once the senders closed the channel and it is drained.
  awaitable<std::optional<T>> receive() { return channel_->receive(); }
  std::optional<T> try_receive() { return channel_->try_receive(); }
  // For plain threads; none also when `limit` ran out.
  std::optional<T> receive_blocking_for(std::chrono::milliseconds limit) {
    return channel_->receive_blocking_for(limit);
  }
  std::size_t size() const { return channel_->size(); }
  bool is_closed() const { return channel_->is_closed(); }

 private:
  void drop() {
    if (channel_) channel_->close();
    channel_.reset();
  }
  std::optional<Channel<T>> channel_;
};

}  // namespace varo
