// The stream switch: the one way in which a session's handlers ask the picture path for a
// change. Handlers raise generations with flags; the pipeline thread takes the newest one with
// every flag gathered since, builds the stream, and marks it handled with its outcome.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace varopane::host {

// The flags of one request; packed as one flag per byte: bit 0 stream, bit 8 rebuild,
// bit 16 display.
struct StreamRequest {
  bool stream = false;
  bool rebuild = false;
  bool display = false;

  static StreamRequest unpack(uint32_t packed) {
    return {(packed & 1u) != 0, (packed & (1u << 8)) != 0, (packed & (1u << 16)) != 0};
  }
  uint32_t pack() const { return uint32_t(stream) | uint32_t(rebuild) << 8 | uint32_t(display) << 16; }
  friend bool operator==(const StreamRequest&, const StreamRequest&) = default;
};

struct TakenRequest {
  uint64_t generation = 0;
  StreamRequest flags;
};

enum class StreamOutcome { ok, failed };

class StreamSwitch {
 public:
  StreamSwitch() = default;
  StreamSwitch(const StreamSwitch&) = delete;
  StreamSwitch& operator=(const StreamSwitch&) = delete;

  // Raises the next generation; returns it.
  uint64_t request(StreamRequest flags);
  uint64_t request(uint32_t packed) { return request(StreamRequest::unpack(packed)); }
  uint64_t generation() const;
  // Blocks until there is an unhandled generation (the newest, with the flags gathered since
  // the last take) or the switch is closed (none).
  std::optional<TakenRequest> wait_request();
  // True when closed or a newer request with the stream flag came.
  bool superseded(uint64_t generation) const;
  void finish(uint64_t generation, std::optional<StreamOutcome> outcome);
  // Gives back the flags of a request that gave way to a newer one, without finishing it.
  void put_back(StreamRequest flags);
  // Blocks until `generation` is handled or the switch closed; true only when it was handled
  // and the newest finished stream request was built.
  bool wait_done(uint64_t generation);
  bool pending() const;
  void close();

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t requested_ = 0;
  uint64_t handled_ = 0;
  uint64_t stream_generation_ = 0;
  bool pending_stream_ = false;
  bool pending_rebuild_ = false;
  bool pending_display_ = false;
  bool last_ok_ = false;
  bool closed_ = false;
};

}  // namespace varopane::host