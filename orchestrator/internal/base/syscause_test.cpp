/*
 * Checks that error texts as callers write them, with a path or a step in front and in varying
 * case, lead to the right table entry.
 */
#include "base/syscause.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace dovrik::base {
namespace {

TEST(SysCause, TheSystemsWordsAreToldInKorean) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {"open /x/orchestrator.lock: Permission denied", SysCauseText(EACCES)},
      {"mkdir /x/history: read-only file system", SysCauseText(EROFS)},
      {"/x/history: not a folder", SysCauseText(ENOTDIR)},
      {"open /x: Too many levels of symbolic links", SysCauseText(ELOOP)},
      {"start git: fork: resource temporarily unavailable", SysCauseText(EAGAIN)},
      {"something else went wrong", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SysCauseIn(c.text), c.want);
  }
  // The cases compare one lookup with another, so two empty answers would agree; this shows that
  // the table really gives words.
  EXPECT_FALSE(SysCauseText(EROFS).empty());
  EXPECT_TRUE(
      OutOfThreadsOrProcesses("create session: start thread: Resource temporarily unavailable"));
  EXPECT_FALSE(OutOfThreadsOrProcesses("create session: Permission denied"));
}

}  // namespace
}  // namespace dovrik::base
