/*
 * Checks how a result carries either a value or an error through several layers of calls. A small
 * number parser fails with a cause, a loader wraps it in one phrase and the test adds another, so
 * the joined text, the cause and the chain can be compared.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace varo {
namespace {

Result<int> parse_port(std::string_view s) {
  if (s.empty()) return fail("empty text");
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return fail(std::string("not a number: ") + std::string(s));
    v = v * 10 + (c - '0');
  }
  return v;
}

Result<int> load(std::string_view s) { return parse_port(s).context("the settings could not be read"); }

TEST(Error, ContextPhrasesJoinOutermostFirst) {
  auto r = load("x1").context("the host could not start");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "the host could not start: the settings could not be read: not a number: x1");
  EXPECT_EQ(r.error().cause(), "not a number: x1");
  // Two context phrases and the original cause make three.
  EXPECT_EQ(r.error().chain().size(), 3u);
}

TEST(Error, DefaultResultIsNotSuccess) {
  Result<int> r;
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "no result");
  Status s;
  EXPECT_FALSE(s.ok());
  // Success has to be stated with ok(); a default Status is a failure.
  EXPECT_TRUE(ok().ok());
}

TEST(Error, SuccessKeepsValueThroughContext) {
  auto r = load("8080").context("ignored on success");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 8080);
}

TEST(Error, SystemErrorNamesTheCall) {
  auto e = system_error("open host.lock", ENOENT);
  EXPECT_EQ(e.text(), "open host.lock: No such file or directory");
}

}  // namespace
}  // namespace varo
