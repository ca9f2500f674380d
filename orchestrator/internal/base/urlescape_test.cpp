/*
 * Table test that runs each input through the path escaper and, where a row gives a query result,
 * through the query escaper too.
 */
#include "base/urlescape.h"

#include <gtest/gtest.h>

namespace dovrik::base {
namespace {

TEST(URLEscape, KeepsOnlyUnreservedBytes) {
  struct Case {
    std::string_view in, keep, path, query;
  };
  // The last row passes its length, since a plain literal would end at the NUL byte.
  const Case cases[] = {
      {.in = "aZ09-._~", .path = "aZ09-._~", .query = "aZ09-._~"},
      {.in = "a b/c?d", .path = "a%20b%2Fc%3Fd", .query = "a+b%2Fc%3Fd"},
      {.in = "a b/c+d~", .path = "a%20b%2Fc%2Bd~", .query = "a+b%2Fc%2Bd~"},
      {.in = "/home/u/작업", .keep = "/", .path = "/home/u/%EC%9E%91%EC%97%85"},
      {.in = "%2e\\..", .path = "%252e%5C.."},
      {.in = std::string_view("\0\xff", 2), .path = "%00%FF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathEscape(c.in, c.keep), c.path) << c.in;
    // QueryEscape takes no keep set, so rows that have one skip this check.
    if (c.keep.empty() && !c.query.empty()) {
      EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
    }
  }
}

}  // namespace
}  // namespace dovrik::base
