// The one shape of a module's own error (the link's, a decoder's, the updater's): which of the
// module's failures it is (a kind from the module's own list), the detail that kind carries,
// and the words for people (`text()`). An error made by default, which is what an unset
// `varo::Result` holds, is of the kind `Unset` and reads "no result": never one of the
// module's real failures.
//
// A module writes its kinds as an enum with an `Unset` member and derives its error from
// `DomainError<ItsError, ItsKind>`, giving it named makers and `describe()`, the words for each
// of its real kinds:
//   enum class FrameErrorKind { Unset, Truncated, UnsupportedLayout };
//   class FrameError : public varo::DomainError<FrameError, FrameErrorKind> {
//    public:
//     using DomainError::DomainError;
//     static FrameError truncated() { return FrameError(Kind::Truncated); }
//     std::string describe() const;
//   };
#pragma once

#include <string>
#include <utility>

#include "base/error.h"

namespace varo {

template <class Derived, class KindEnum>
class DomainError {
 public:
  using Kind = KindEnum;

  DomainError() = default;
  explicit DomainError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind() const { return kind_; }
  bool is_unset() const { return kind_ == Kind::Unset; }
  // What the kind carries (a reader's message, a channel, a system's text); often empty.
  const std::string& detail() const { return detail_; }

  // The words for people: "no result" for an unset error, else the module's own.
  std::string text() const {
    if (is_unset()) return "no result";
    return static_cast<const Derived&>(*this).describe();
  }
  // Into the program's general error, whose chain callers extend with context phrases.
  Error to_error() const { return Error(text()); }

  friend bool operator==(const DomainError&, const DomainError&) = default;

 private:
  Kind kind_ = Kind::Unset;
  std::string detail_;
};

}  // namespace varo
