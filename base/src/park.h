// Parking a coroutine until another thread wakes it: the one piece of raw asio plumbing that
// the notifier and the virtual clock share.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace varo::detail {

class ParkService;

// One parked operation. It lives in its owner's container (a notifier's waiters, the virtual
// clock's sleepers) and in its execution context's ParkService. Exactly one of wake, cancel
// and context shutdown gets the handler.
struct ParkedOp {
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  // Posts the completion to the handler's own executor (never inline). False when the handler
  // was already taken.
  bool complete(boost::system::error_code ec);
  // Takes the handler out and forgets it; used by the context's shutdown.
  void discard();

  std::mutex mu;
  std::optional<Handler> handler;
  // Counts the handler's context as busy while parked, as asio's own operations do.
  boost::asio::any_io_executor work;
  ParkService* service = nullptr;

 private:
  struct Taken {
    Handler handler;
    boost::asio::any_io_executor work;
    ParkService* service = nullptr;
  };
  std::optional<Taken> take(bool completing);
};

// Destroys the operations still parked when their execution context shuts down: their
// handlers own coroutine frames that must go while the context still exists. It also keeps
// that context from going away under a thread that is posting into it (see begin_post).
class ParkService : public boost::asio::execution_context::service {
 public:
  using key_type = ParkService;
  static boost::asio::execution_context::id id;
  explicit ParkService(boost::asio::execution_context& ctx);
  void add(const std::shared_ptr<ParkedOp>& op);
  void remove(ParkedOp* op);
  // A completion is being posted from some thread: shutdown waits until it is done, so that
  // no thread still holds one of the context's executors when the context goes away.
  void begin_complete(ParkedOp* op);
  void end_complete();
  // The same for any other post from outside the context: between begin_post() and
  // end_complete() the caller may post and copy and drop the context's executors, and the
  // context's shutdown waits for it. False once the shutdown has begun (post nothing then).
  // A caller that could race with the shutdown must know by its own means that this service
  // still exists when it calls begin_post.
  [[nodiscard]] bool begin_post();
  void shutdown() override;

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  size_t in_flight_ = 0;
  bool closing_ = false;
  std::unordered_map<ParkedOp*, std::weak_ptr<ParkedOp>> live_;
};

// The ParkService of the executor's context, which must exist.
ParkService& park_service_of(const boost::asio::any_io_executor& ex);

// Holds a context's shutdown back (through begin_post) while this thread posts into it from
// outside and drops the executor copies it made for that. Declare it before those copies.
class ContextHold {
 public:
  explicit ContextHold(ParkService& service) : service_(service.begin_post() ? &service : nullptr) {}
  ~ContextHold() {
    if (service_) service_->end_complete();
  }
  ContextHold(const ContextHold&) = delete;
  ContextHold& operator=(const ContextHold&) = delete;
  // False when the context was already shutting down: post nothing into it.
  explicit operator bool() const { return service_ != nullptr; }

 private:
  ParkService* service_;
};

std::shared_ptr<ParkedOp> make_parked(ParkedOp::Handler handler,
                                      boost::asio::any_io_executor ex);

// Parks the calling coroutine. `cancel()` is armed on the coroutine's cancellation slot first;
// then `place(std::shared_ptr<ParkedOp>)` runs synchronously at suspension and either
// completes it at once or stores it where a waker finds it. `cancel()` must take the op back
// out under the owner's lock and complete it with operation_aborted if it was still there (it
// may run after a wake, and then finds nothing). Throws system_error(operation_aborted) on
// cancellation like every asio operation awaited with use_awaitable.
template <class Place, class Cancel>
auto park(Place place, Cancel cancel) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                     void(boost::system::error_code)>(
      [place = std::move(place), cancel = std::move(cancel)](auto handler) mutable {
        boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler);
        auto op = make_parked(std::move(handler), std::move(ex));
        // The type-erased handler forwards cancellation from the coroutine's slot to a slot of
        // its own, so the canceller is armed there - before anyone else can see the op.
        auto slot = boost::asio::get_associated_cancellation_slot(*op->handler);
        if (slot.is_connected()) {
          slot.assign([cancel](boost::asio::cancellation_type t) {
            if (t != boost::asio::cancellation_type::none) cancel();
          });
        }
        place(std::move(op));
      },
      boost::asio::use_awaitable);
}

}  // namespace varo::detail
