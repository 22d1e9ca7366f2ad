// Errors as values: one error type carrying a chain of context phrases, and the result type
// that every operation which can fail returns. Exceptions never cross a module boundary.
#pragma once

#include <cassert>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace varo {

// An error: the innermost cause and the phrases each layer put in front of it.
// Shown as the phrases joined with ": ", outermost first:
//   "the host could not start: the identity file could not be read: no such file".
class Error {
 public:
  explicit Error(std::string cause) : chain_{std::move(cause)} {}

  // Puts a context phrase in front: Error("no such file").context("could not read x").
  [[nodiscard]] Error context(std::string phrase) && {
    chain_.insert(chain_.begin(), std::move(phrase));
    return std::move(*this);
  }
  [[nodiscard]] Error context(std::string phrase) const& { return Error(*this).context(std::move(phrase)); }

  // The phrases, outermost first; the last one is the cause.
  const std::vector<std::string>& chain() const { return chain_; }
  const std::string& cause() const { return chain_.back(); }
  // The whole chain joined with ": ".
  std::string text() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::vector<std::string> chain_;
};

// The system's message for an error number alone: "No such file or directory".
std::string errno_text(int errnum);

// An error from a failed system call: `what` followed by the system's message for errnum.
Error system_error(std::string_view what, int errnum);

template <class E>
struct Unexpected {
  E error;
};
template <class E>
Unexpected(E) -> Unexpected<E>;

// Builds a failed result of any Result<T, Error> type: `return fail("bad length");`.
inline Unexpected<Error> fail(std::string cause) { return {Error(std::move(cause))}; }
inline Unexpected<Error> fail(Error e) { return {std::move(e)}; }

// The result of an operation that can fail. A default-constructed result is a failure
// ("no result"), never a success.
template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result() : v_(std::in_place_index<1>, default_error()) {}
  Result(const T& value) : v_(std::in_place_index<0>, value) {}
  Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, Result> &&
             !std::is_same_v<std::remove_cvref_t<U>, T> && !std::is_same_v<std::remove_cvref_t<U>, E>)
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}
  template <class G>
  Result(Unexpected<G> u) : v_(std::in_place_index<1>, E(std::move(u.error))) {}
  Result(const E& e)
    requires(!std::is_same_v<T, E>)
      : v_(std::in_place_index<1>, e) {}
  Result(E&& e)
    requires(!std::is_same_v<T, E>)
      : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T value_or(T other) const& { return ok() ? std::get<0>(v_) : std::move(other); }

  E& error() & { assert(!ok()); return std::get<1>(v_); }
  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  // Puts a context phrase in front of the error, if any (Error results only).
  Result context(std::string phrase) &&
    requires std::is_same_v<E, Error>
  {
    if (!ok()) return Result(std::move(error()).context(std::move(phrase)));
    return std::move(*this);
  }

 private:
  static E default_error() {
    if constexpr (std::is_constructible_v<E, std::string>) return E(std::string("no result"));
    else return E{};
  }
  std::variant<T, E> v_;
};

// A result with no value: success or an error.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() : failed_(true), e_(default_error()) {}
  template <class G>
  Result(Unexpected<G> u) : failed_(true), e_(E(std::move(u.error))) {}
  Result(E e) : failed_(true), e_(std::move(e)) {}
  static Result success() {
    Result r;
    r.failed_ = false;
    return r;
  }

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  E& error() & { assert(failed_); return e_; }
  const E& error() const& { assert(failed_); return e_; }
  E&& error() && { assert(failed_); return std::move(e_); }

  Result context(std::string phrase) &&
    requires std::is_same_v<E, Error>
  {
    if (failed_) return Result(std::move(e_).context(std::move(phrase)));
    return std::move(*this);
  }

 private:
  static E default_error() {
    if constexpr (std::is_constructible_v<E, std::string>) return E(std::string("no result"));
    else return E{};
  }
  bool failed_;
  E e_;
};

using Status = Result<void>;
inline Status ok() { return Status::success(); }

}  // namespace varo
