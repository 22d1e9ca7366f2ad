// A module's own error: an unset one (what an unset result holds) is none of the module's
// failures, and equality sees the kind, the detail and what the module adds.
#include "base/domain_error.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace varo {
namespace {

enum class FrameErrorKind { Unset, Truncated, UnsupportedLayout };

// The class passes itself to its base as a template argument and supplies describe(), whose words
// come back through text() for a kind that is set.
class FrameError : public DomainError<FrameError, FrameErrorKind> {
 public:
  using DomainError::DomainError;
  static FrameError truncated() { return FrameError(Kind::Truncated); }
  // The layout number is kept apart from the detail text; with 2, describe() joins them to "layout
  // 2".
  static FrameError unsupported(std::uint8_t layout) {
    FrameError e(Kind::UnsupportedLayout, "layout");
    e.layout_ = layout;
    return e;
  }
  // An unset error would come out here as an empty detail, a space and 0, yet its text() is "no
  // result".
  std::string describe() const {
    return kind() == Kind::Truncated ? "truncated" : detail() + " " + std::to_string(layout_);
  }
  // The defaulted comparison covers the base as well as layout_, so a field added here takes part
  // in equality without further code.
  friend bool operator==(const FrameError&, const FrameError&) = default;

 private:
  std::uint8_t layout_ = 0;
};

TEST(DomainError, AnUnsetErrorIsNoneOfTheModulesFailures) {
  const FrameError unset;
  EXPECT_TRUE(unset.is_unset());
  EXPECT_EQ(unset.kind(), FrameError::Kind::Unset);
  EXPECT_EQ(unset.text(), "no result");
  EXPECT_NE(unset, FrameError::truncated());

  // A default-constructed result counts as failed and holds the unset error, for a value type and
  // for void alike.
  const Result<int, FrameError> none;
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "no result");
  const Result<void, FrameError> nothing;
  ASSERT_FALSE(nothing.ok());
  EXPECT_TRUE(nothing.error().is_unset());
}

TEST(DomainError, WordsAndEqualityComeFromTheKindTheDetailAndTheModulesOwnFields) {
  EXPECT_EQ(FrameError::truncated().text(), "truncated");
  EXPECT_EQ(FrameError::unsupported(2).text(), "layout 2");
  // Converting to the general error keeps the words.
  EXPECT_EQ(FrameError::unsupported(2).to_error().text(), "layout 2");
  EXPECT_EQ(FrameError::unsupported(2), FrameError::unsupported(2));
  EXPECT_NE(FrameError::unsupported(2), FrameError::unsupported(3));
  EXPECT_NE(FrameError(FrameError::Kind::Truncated, "a"), FrameError(FrameError::Kind::Truncated, "b"));
}

}  // namespace
}  // namespace varo
