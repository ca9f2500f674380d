/*
 * Checks folder resolution with a table of cases against an in-memory store that holds a single
 * task, covering both accepted spellings and each refusal text.
 */
#include "server/workplan_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "history/store.h"
#include "model/records.h"
#include "testkit/result.h"

namespace dovrik::server {
namespace {

TEST(WorkplanDir, NamesOnlyTheCurrentFolderOrOneAStoredTaskWorkedIn) {
  auto store = history::Store::NewMemoryStore();
  model::Task t;
  t.id = "t1";
  t.kind = "code";
  // The trailing slash makes the stored side need cleaning too before "/home/u/older" can match.
  t.repo_dir = "/home/u/older/";
  store->TaskUpdated(t);
  struct Case {
    std::string_view current, dir, want, error;
  };
  // A case sets either want or error. "/home/u/x/../older/" cleans to "/home/u/older" and matches
  // the task, while "/home/u/Work" differs in one letter's case and is refused.
  const Case cases[] = {
      {.current = "/home/u/work/", .dir = "", .want = "/home/u/work"},
      {.current = "/home/u/work", .dir = "  /home/u/./work//  ", .want = "/home/u/work"},
      {.current = "/home/u/work", .dir = "/home/u/older", .want = "/home/u/older"},
      {.current = "/home/u/work", .dir = "/home/u/x/../older/", .want = "/home/u/older"},
      {.current = "", .dir = "", .error = "작업 폴더가 없습니다"},
      {.current = "/home/u/work", .dir = "home/u/work", .error = "폴더는 절대 경로여야 합니다"},
      {.current = "/home/u/work",
       .dir = "/home/u/Work",
       .error = "이 앱이 아는 작업 폴더가 아닙니다"},
      {.current = "/home/u/work", .dir = "/etc", .error = "이 앱이 아는 작업 폴더가 아닙니다"},
  };
  for (const auto& c : cases) {
    auto got = workplanDir(c.current, store.get(), c.dir);
    if (c.error.empty()) {
      ASSERT_THAT(got, testkit::IsOk()) << c.dir;
      EXPECT_EQ(*got, c.want) << c.dir;
    } else {
      EXPECT_THAT(got, testkit::IsError(std::string(c.error))) << c.dir;
    }
  }
}

}  // namespace
}  // namespace dovrik::server
