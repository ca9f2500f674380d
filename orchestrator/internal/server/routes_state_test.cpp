/*
 * Checks the version opener, the state snapshot, the tag shared by the health and state answers,
 * and the reuse of encoded tasks, by calling the routes on a server built for the test. The tests
 * of tags and reuse keep their own handle on the memory store, change it directly and look at the
 * next answer. State bodies go through untaggedState first, so the expected texts need not contain
 * a hash.
 */
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "history/store.h"
#include "server/server_test_util.h"

namespace dovrik::server {
namespace {

using namespace testing;

// The state answer without its tag (checked to close it, 16 hexadecimal digits).
std::string untaggedState(const std::string& body) {
  // The whole body has to match, with the tag as its last member. The captured text lacks the
  // closing brace and newline, so they are put back: {"tasks":[],"state_tag":"…"} becomes
  // {"tasks":[]}. A body that does not match comes back with a prefix, so the comparison fails and
  // prints it.
  static const std::regex tagged(R"((.*),"state_tag":"[0-9a-f]{16}"\}\n)");
  std::smatch m;
  if (!std::regex_match(body, m, tagged)) return "untagged: " + body;
  return m[1].str() + "}\n";
}

// The rows follow the order of the handler's checks: configuration, then a missing address, then
// whether the address belongs to the service, then the opener's own result. The rows for a foreign
// address have a working opener, so their 502 comes from the address check alone.
TEST(Routes, VersionOpen) {
  const std::string kNotOnService =
      "{\"error\":\"내려받을 주소가 도브릭 서비스의 https 주소가 아니라 열지 않았어요\"}\n";
  struct Case {
    const char* name;
    std::string base_url;
    // False leaves open_url unset, which is refused before the version is fetched. open_fails
    // instead installs an opener that reports an error, which gives a 500 at the last step.
    bool opener;
    std::string download;
    // Rows that leave this out get false, since members without an initializer are
    // value-initialized.
    bool open_fails;
    int status;
    std::string body;
  } cases[] = {
      {.name = "no service",
       .base_url = "",
       .opener = true,
       .download = "https://dl/x",
       .status = 503,
       .body = "{\"error\":\"다운로드 주소를 확인할 수 없습니다\"}\n"},
      {.name = "no opener",
       .base_url = "https://svc",
       .opener = false,
       .download = "https://dl/x",
       .status = 503,
       .body = "{\"error\":\"다운로드 주소를 확인할 수 없습니다\"}\n"},
      {.name = "no address",
       .base_url = "https://svc",
       .opener = true,
       .download = "",
       .status = 503,
       .body = "{\"error\":\"아직 내려받을 곳이 준비되지 않았습니다\"}\n"},
      {.name = "browser fails",
       .base_url = "https://svc",
       .opener = true,
       .download = "https://svc/x",
       .open_fails = true,
       .status = 500,
       .body = "{\"error\":\"브라우저를 열지 못했습니다\"}\n"},
      // Only the configured service's own https address is opened.
      {.name = "another host",
       .base_url = "https://svc",
       .opener = true,
       .download = "https://dl/x",
       .status = 502,
       .body = kNotOnService},
      {.name = "plain http",
       .base_url = "https://svc",
       .opener = true,
       .download = "http://svc/x",
       .status = 502,
       .body = kNotOnService},
      {.name = "a user before the host",
       .base_url = "https://svc",
       .opener = true,
       .download = "https://svc@dl/x",
       .status = 502,
       .body = kNotOnService},
      {.name = "another port",
       .base_url = "https://svc",
       .opener = true,
       .download = "https://svc:8443/x",
       .status = 502,
       .body = kNotOnService},
      {.name = "opened",
       .base_url = "https://svc/",
       .opener = true,
       .download = "https://SVC/x?a=1&b=2",
       .status = 200,
       .body = "{\"opened\":\"https://SVC/x?a=1\\u0026b=2\"}\n"},
  };
  for (const auto& c : cases) {
    // Declared before the server, whose callbacks write to them by reference, so they outlive it.
    std::string asked_base, opened;
    Options o;
    o.mirel_base_url = c.base_url;
    // Stands in for the version service and notes the base address it was asked for. It is not
    // called when the base address is empty.
    o.fetch_version = [&](const base::Context&, const std::string& base_url) {
      asked_base = base_url;
      VersionInfo v;
      v.current = "1.0.0";
      v.status = "ok";
      v.download_url = c.download;
      return v;
    };
    if (c.opener) {
      bool fails = c.open_fails;
      o.open_url = [&opened, fails](const std::string& url) -> base::Status {
        if (fails) return base::Fail(base::Error("no browser"));
        // Set only when the opener succeeds, so the check below proves that the address reached
        // it.
        opened = url;
        return {};
      };
    }
    auto s = NewServer(std::move(o));
    ResponseRecorder w =
        Call(*s, "POST", "/api/version/open", {{"Host", kHost}, {"X-Dovrik-Token", kLaunch}});
    EXPECT_EQ(w.status(), c.status) << c.name;
    EXPECT_EQ(w.body(), c.body) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(opened, c.download);
      EXPECT_EQ(asked_base, "https://svc");  // trailing "/" trimmed
    }
  }
}

TEST(Routes, StateShowsTheRunSlot) {
  auto s = NewServer({.store = history::Store::NewMemoryStore()});
  const HeaderList auth = {{"Host", kHost}, {"X-Dovrik-Token", kLaunch}};
  // With the run slot empty, running_task and plan_pending are left out rather than sent as empty
  // strings.
  EXPECT_EQ(untaggedState(Call(*s, "GET", "/api/state", auth).body()), "{\"tasks\":[]}\n");
  // The claim lasts as long as this object, so it must stay in scope for the answers below to show
  // t1.
  auto run = s->Runs().Claim("t1");
  ASSERT_TRUE(run.has_value());
  s->Runs().SetPlanStartingForTests("p0");
  EXPECT_EQ(untaggedState(Call(*s, "GET", "/api/state", auth).body()),
            "{\"tasks\":[],\"running_task\":\"t1\",\"plan_pending\":\"p0\"}\n");
  // A plan that waits for the user is shown before one still starting.
  s->Runs().SetPlanPendingForTests("p1");
  // p0 is still set as starting here, so p1 in the answer shows which of the two wins.
  EXPECT_EQ(untaggedState(Call(*s, "GET", "/api/state", auth).body()),
            "{\"tasks\":[],\"running_task\":\"t1\",\"plan_pending\":\"p1\"}\n");
}

// The idle page pings the health route and asks for the state only when the health's tag differs
// from the one its state came with: every change of the state moves the tag (a task added,
// changed or deleted, the run slot taken or freed), and both answers name the state alike.
TEST(Routes, HealthAndStateTagTheStateAlike) {
  auto store = history::Store::NewMemoryStore();
  auto s = NewServer({.store = store});
  const HeaderList auth = {{"Host", kHost}, {"X-Dovrik-Token", kLaunch}};
  // Reads the tag out of a route's answer. An answer that does not parse is reported and gives an
  // empty string, so the test goes on.
  auto tag = [&](const char* path) {
    auto j = base::ParseJson(Call(*s, "GET", path, auth).body());
    EXPECT_TRUE(j.has_value()) << path;
    return j ? (*j)["state_tag"].get<std::string>() : std::string();
  };
  std::vector<std::string> seen;
  // Requires both routes to agree on the tag, then records it. The indexes used below are 0 for
  // empty, 1 for added, 2 for renamed and 3 for the slot taken.
  auto look = [&](const char* what) {
    std::string health = tag("/api/health");
    EXPECT_EQ(health, tag("/api/state")) << what;
    seen.push_back(health);
  };
  look("empty");
  EXPECT_EQ(tag("/api/health"), seen.back()) << "asked again with nothing changed";
  model::Task a;
  a.id = "a";
  store->TaskUpdated(a);
  look("a task added");
  a.title = "renamed";
  // The same id again replaces the task, so the list still has one entry and the tag moves because
  // of the title alone.
  store->TaskUpdated(a);
  look("the task changed");
  auto run = s->Runs().Claim("a");
  ASSERT_TRUE(run.has_value());
  look("the slot taken");
  // Dropping the claim frees the slot. The tag is a hash of the state's text, with no counter or
  // time in it, so going back to an earlier state gives the earlier tag.
  run.reset();
  EXPECT_EQ(tag("/api/health"), seen[2]) << "the slot freed is the state before it was taken";
  ASSERT_TRUE(store->Delete({"a"}).has_value());
  EXPECT_EQ(tag("/api/health"), seen[0]) << "the one task deleted is the empty state again";
  // A set drops duplicates, so equal sizes mean that the four recorded states had four different
  // tags.
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), seen.size());
}

// The page polls every second; a task that did not change is not encoded again.
TEST(Routes, StateEncodesOnlyChangedTasks) {
  auto store = history::Store::NewMemoryStore();
  // Counts the encodings per task id. The view below runs when the route has no kept text for a
  // task's current record, so a count that stands still means the text was reused.
  std::map<std::string, int> views;
  auto s = NewServer({.store = store, .task_list_view = [&](const model::Task& t) {
                        ++views[t.id];
                        base::OrderedJson j = base::OrderedJson::object();
                        j["id"] = t.id;
                        j["title"] = t.title;
                        return j;
                      }});
  const HeaderList auth = {{"Host", kHost}, {"X-Dovrik-Token", kLaunch}};
  model::Task a, b;
  a.id = "a";
  a.title = "first <a>";
  b.id = "b";
  store->TaskUpdated(a);
  store->TaskUpdated(b);
  const std::string both =
      R"({"tasks":[{"id":"a","title":"first \u003ca\u003e"},{"id":"b","title":""}]})"
      "\n";
  EXPECT_EQ(untaggedState(Call(*s, "GET", "/api/state", auth).body()), both);
  EXPECT_EQ(untaggedState(Call(*s, "GET", "/api/state", auth).body()), both);
  // Two polls, but one encoding per task: the second answer was put together from the kept texts.
  EXPECT_EQ(views, (std::map<std::string, int>{{"a", 1}, {"b", 1}}));
  a.title = "second";
  store->TaskUpdated(a);
  EXPECT_EQ(untaggedState(Call(*s, "GET", "/api/state", auth).body()),
            R"({"tasks":[{"id":"a","title":"second"},{"id":"b","title":""}]})"
            "\n");
  // The update stored a new record for a, so a was encoded a second time while b kept its text.
  EXPECT_EQ(views, (std::map<std::string, int>{{"a", 2}, {"b", 1}}));
  // The kept texts now number two against one listed task, so the next poll drops the entry for a.
  // The entry for b has to survive that, which the last count checks.
  ASSERT_TRUE(store->Delete({"a"}).has_value());
  EXPECT_EQ(untaggedState(Call(*s, "GET", "/api/state", auth).body()),
            R"({"tasks":[{"id":"b","title":""}]})"
            "\n");
  EXPECT_EQ(views["b"], 1);
}

}  // namespace
}  // namespace dovrik::server
