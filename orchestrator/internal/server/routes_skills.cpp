// The skills screen's routes (list, save, switch, delete, files, import, reveal) and the live MCP
// status of the coding agent. Reading is open to both tokens; every change is the page's alone,
// and the agent changes skills only through the engine, which asks the user first.
#include <filesystem>
#include <optional>

#include "base/jsonscan.h"
#include "base/utf8.h"
#include "config/settings.h"
#include "engine/engine.h"
#include "engine/manage.h"
#include "server/routes.h"
#include "skills/library.h"
#include "skills/places.h"
#include "skills/scan.h"

namespace dovrik::server {
namespace {

namespace fs = std::filesystem;

// A skill body and its description stay far below this; a file written through the route is at
// most 512 KiB.
constexpr std::size_t kSkillBodyLimit = 4u << 20;
// Upper bound on how long the status route waits for the coding agent, so the screen is not held
// up by one that does not respond.
constexpr auto kMCPStatusWait = std::chrono::seconds(4);

constexpr std::string_view kSkillChanged = "스킬 변경";
constexpr std::string_view kSkillImported = "스킬 가져오기";
constexpr std::string_view kNoSuchSkill = "그런 스킬이 없어요";

// `decodeBody`: the first JSON value of the body, read through read; unknown keys are ignored.
template <class Read>
bool decodeBody(ResponseWriter& w, Request& r, Read read) {
  // Answers 400 and returns false in one step. A caller that gets false must return without
  // writing, because the response is already written.
  auto refuse = [&](std::string_view why) {
    writeError(w, 400, "invalid body: " + std::string(why));
    return false;
  };
  auto body = r.Body(kSkillBodyLimit);
  if (!body) return refuse(body.error().message());
  // Cuts the body after its first value, so {"name":"a"} followed by other text is read as the
  // object alone. If the scan fails, the whole body goes to the parser, whose message then
  // explains what is wrong.
  base::JsonScanner scan(*body);
  std::string_view first = *body;
  if (scan.SkipValue()) first = first.substr(0, scan.Pos());
  auto j = base::ParseOrderedJson(first);
  if (!j) return refuse(j.error().message());
  // A bare null is let through along with objects; lists, numbers and texts are refused.
  if (!j->is_object() && !j->is_null()) return refuse("the body is not a JSON object");
  base::JsonIn in(*j, "");
  // The callback fills the caller's variables directly, and problems are collected until Result is
  // asked. On failure those variables must not be used.
  read(in);
  if (auto st = in.Result(); !st) return refuse(st.error().message());
  return true;
}

struct Flags {
  bool disabled = false;
  bool always_on = false;
};

// Writes a name's flags; both false removes the entry, and an empty map leaves the file.
void SetSkillState(config::Settings& s, const std::string& name, bool disabled, bool always_on) {
  if (!disabled && !always_on) {
    s.skill_state.erase(name);
  } else {
    s.skill_state[name] = {.disabled = disabled, .always_on = always_on};
  }
}

// The same skills in two shapes: the flat list serves lookups by name or folder, the groups go
// into the answer. Handlers move the groups out, so a Listing serves one answer.
struct Listing {
  std::vector<skills::Skill> all;
  std::string library_dir;
  base::OrderedJson groups = base::OrderedJson::array();
};

// Keeps no skill data of its own: each listing is read again from the folders and the stored
// settings, so there is no cache to refresh after a change. A typical change decodes the body,
// lets the library do the work and turn down bad input, updates the stored switches if they are
// affected, schedules the reconfiguration and answers with a fresh listing. That order matters,
// since the listing and the agent should both find the finished change.
class SkillRoutes {
 public:
  explicit SkillRoutes(SkillDeps d) : d_(std::move(d)) {}

  static void Register(Router& router, const std::shared_ptr<const SkillRoutes>& self);

 private:
  // `workspaceDir`: the current engine's work folder.
  std::string workspaceDir() const {
    // Without an engine the folder is empty, and the listing still runs with that.
    auto eng = d_.runs->Engine();
    return eng ? eng->repoDir() : std::string();
  }

  // `listSkills`
  Listing listSkills() const {
    Listing out;
    config::Settings s;
    (void)config::LoadSettings(s);  // what could be read decides the switches
    out.all = skills::DiscoverSkills(workspaceDir(), s);
    out.library_dir = lib().path().string();
    // Runs parallel to the groups: roots[i] is the root of groups[i], so both must grow together.
    std::vector<std::string> roots;
    // The library's group comes first and is present even without skills, so the page can show
    // where new ones go.
    if (lib().known()) {
      out.groups.push_back(Group(out.library_dir, std::string(skills::kSourceLibrary)));
      roots.push_back(out.library_dir);
    }
    for (const auto& k : out.all) {
      // Groups follow the order in which roots first turn up. With library L and skills from L, P,
      // L, the result is L with two skills and P with one. For a new root, the index equals the
      // old size and so fits the group just added.
      std::size_t at = std::find(roots.begin(), roots.end(), k.root) - roots.begin();
      if (at == roots.size()) {
        out.groups.push_back(Group(k.root, k.source));
        roots.push_back(k.root);
      }
      out.groups[at]["skills"].push_back(View(k));
    }
    return out;
  }

  static base::OrderedJson Group(const std::string& root, const std::string& source) {
    base::OrderedJson g = base::OrderedJson::object();
    g["root"] = root;
    g["source"] = source;
    // Set explicitly so that a group without skills is sent as an empty list.
    g["skills"] = base::OrderedJson::array();
    return g;
  }

  base::OrderedJson View(const skills::Skill& k) const {
    base::OrderedJson v = k;
    // The save, delete and file-changing routes address a skill by this folder, while reading a
    // file and revealing go by its full path. A skill without a folder name here therefore cannot
    // be named to the changing routes.
    if (std::string folder = lib().FolderOf(k.dir); !folder.empty()) v["folder"] = folder;
    v["body"] = k.body;
    skills::FileList files = skills::ListFiles(k.dir);
    v["files"] = base::OrderedJson::array();
    for (const auto& f : files.files) v["files"].push_back(f);
    // Present only when the list was cut short; its absence means the file list is whole.
    if (files.truncated) v["files_truncated"] = true;
    return v;
  }

  // The library as the configuration folder places it now.
  static skills::Library lib() { return skills::Library(skills::SkillsDir()); }

  void handleList(ResponseWriter& w, Request&) const { replyList(w); }

  void replyList(ResponseWriter& w) const {
    Listing l = listSkills();
    base::OrderedJson j = base::OrderedJson::object();
    j["library_dir"] = l.library_dir;
    j["groups"] = std::move(l.groups);
    writeJSON(w, 200, j);
  }

  // To be called once the change is stored. The import preview and reveal handlers leave it out,
  // as the agent has nothing new to read after them.
  void changed(std::string_view reason) const { d_.runs->ScheduleReconfigure(std::string(reason)); }

  void handleSkills(ResponseWriter& w, Request& r) const;
  void handleSkillState(ResponseWriter& w, Request& r) const;
  void handleSkillDelete(ResponseWriter& w, Request& r) const;
  void handleSkillFileGet(ResponseWriter& w, Request& r) const;
  void handleSkillFile(ResponseWriter& w, Request& r) const;
  void handleSkillFileDelete(ResponseWriter& w, Request& r) const;
  void handleSkillFileAdd(ResponseWriter& w, Request& r) const;
  void handleSkillImportPreview(ResponseWriter& w, Request& r) const;
  void handleSkillImport(ResponseWriter& w, Request& r) const;
  void handleSkillReveal(ResponseWriter& w, Request& r) const;
  void handleMCPStatus(ResponseWriter& w, Request& r) const;

  SkillDeps d_;
};

// Creates or edits a skill in two steps, first its file in the library, then its switches in the
// settings. The two are not one transaction, which is why a failure in the second step says that
// the skill itself was saved.
void SkillRoutes::handleSkills(ResponseWriter& w, Request& r) const {
  std::string folder, name, description, content;
  bool always_on = false;
  if (!decodeBody(w, r, [&](base::JsonIn& in) {
        in("folder", folder)("name", name)("description", description)("content", content)(
            "always_on", always_on);
      })) {
    return;
  }
  // Trimmed because the name can become the key of the switches below, where stray spaces would
  // make a different entry.
  name = std::string(base::TrimSpace(name));
  // The description is what the agent goes by when deciding on a skill. One that is always on
  // needs no such decision and may leave it blank.
  if (base::TrimSpace(description).empty() && !always_on) {
    writeError(w, 400,
               "「필요할 때」로 쓰려면 설명이 필요해요 — 미렐가 설명을 보고 언제 쓸지 정해요");
    return;
  }
  auto saved = lib().Save(folder, name, description, content);
  if (!saved) {
    writeError(w, 400, saved.error());
    return;
  }
  // The name as read back from the saved file wins; the requested one is used only if reading back
  // failed.
  std::string saved_name = saved->reload_error ? name : saved->skill.name;
  // A new skill has no earlier name, so both names are equal and the rename branch below is
  // skipped.
  std::string previous = saved->before ? saved->before->name : saved_name;
  auto st = config::UpdateSettings([&](config::Settings& s) {
    auto flags = [&](const std::string& n) {
      auto it = s.skill_state.find(n);
      return it == s.skill_state.end() ? config::SkillFlags{} : it->second;
    };
    // The request carries always_on but not the on/off switch, so that one is taken from the
    // stored state. If a disabled "old" is renamed to "new", its entry is removed and "new" is
    // written as disabled, with always_on from the request.
    bool disabled = flags(saved_name).disabled;
    if (previous != saved_name) {
      disabled = flags(previous).disabled;
      s.skill_state.erase(previous);
    }
    SetSkillState(s, saved_name, disabled, always_on);
  });
  if (!st) {
    writeError(w, 500, "스킬은 저장했지만 쓰임을 적지 못했어요: " + st.error().message());
    return;
  }
  changed(kSkillChanged);
  Listing l = listSkills();
  base::OrderedJson j = base::OrderedJson::object();
  // Tells the page which of the listed skills it has just saved.
  j["dir"] = saved->skill.dir;
  j["groups"] = std::move(l.groups);
  j["library_dir"] = l.library_dir;
  writeJSON(w, 200, j);
}

void SkillRoutes::handleSkillState(ResponseWriter& w, Request& r) const {
  std::string name;
  // Optional, so that a switch missing from the request keeps its current value instead of turning
  // off.
  std::optional<bool> enabled, always_on;
  if (!decodeBody(w, r, [&](base::JsonIn& in) {
        in("name", name)("enabled", enabled)("always_on", always_on);
      })) {
    return;
  }
  // The name must belong to a skill found now, so no switches are stored for a name that nothing
  // bears.
  Listing l = listSkills();
  auto it = std::find_if(l.all.begin(), l.all.end(),
                         [&](const skills::Skill& k) { return k.name == name; });
  if (it == l.all.end()) {
    writeError(w, 404, "그런 스킬이 없어요: " + name);
    return;
  }
  // For a disabled skill, a request with only always_on set to true gives on = false and always =
  // true: it stays disabled and remembers the new mode.
  bool on = enabled.value_or(it->enabled);
  bool always = always_on.value_or(it->always_on);
  // Asked only of the resulting state. Turning a skill off works without a description.
  if (on && !always && base::TrimSpace(it->description).empty()) {
    writeError(w, 400,
               "설명이 없는 스킬은 「필요할 때」로 쓸 수 없어요 — 미렐가 언제 쓸지 알 수 없어요");
    return;
  }
  // The settings store the opposite of the page's switch, hence the negation.
  auto st =
      config::UpdateSettings([&](config::Settings& s) { SetSkillState(s, name, !on, always); });
  if (!st) {
    writeError(w, 500, st.error());
    return;
  }
  changed(kSkillChanged);
  replyList(w);
}

void SkillRoutes::handleSkillDelete(ResponseWriter& w, Request& r) const {
  std::string folder;
  if (!decodeBody(w, r, [&](base::JsonIn& in) { in("folder", folder); })) return;
  auto dir = lib().Dir(folder);
  if (!dir) {
    writeError(w, 400, dir.error());
    return;
  }
  // Must be read before the deletion: the switches are kept by the skill's name, which is in its
  // file and may differ from the folder name.
  auto loaded = skills::Load(*dir, skills::kSourceLibrary, lib().path());
  if (auto st = lib().Delete(folder); !st) {
    writeError(w, 400, st.error());
    return;
  }
  // If the skill could not be read, its name is unknown and the stored switches are left alone.
  if (loaded) {
    // A same-named skill elsewhere shares the state: it stays while one still bears the name.
    Listing l = listSkills();
    // The listing was made after the deletion, so the deleted skill does not count as a bearer of
    // its own name.
    bool still = std::any_of(l.all.begin(), l.all.end(),
                             [&](const skills::Skill& k) { return k.name == loaded->name; });
    if (!still) {
      (void)config::UpdateSettings([&](config::Settings& s) { s.skill_state.erase(loaded->name); });
    }
  }
  changed(kSkillChanged);
  replyList(w);
}

void SkillRoutes::handleSkillFileGet(ResponseWriter& w, Request& r) const {
  std::string dir = r.Query("dir"), path = r.Query("path");
  Listing l = listSkills();
  // The folder has to equal the path of a listed skill exactly. This also covers skills outside
  // the library, which can be read but have no folder name for the changing routes.
  if (std::none_of(l.all.begin(), l.all.end(),
                   [&](const skills::Skill& k) { return k.dir == dir; })) {
    writeError(w, 404, kNoSuchSkill);
    return;
  }
  auto text = skills::ReadFile(dir, path);
  if (!text) {
    writeError(w, 400, text.error());
    return;
  }
  base::OrderedJson j = base::OrderedJson::object();
  j["content"] = std::move(*text);
  j["path"] = path;
  writeJSON(w, 200, j);
}

void SkillRoutes::handleSkillFile(ResponseWriter& w, Request& r) const {
  std::string folder, path, content;
  // A request that leaves this out writes an ordinary, non-executable file.
  bool executable = false;
  if (!decodeBody(w, r, [&](base::JsonIn& in) {
        in("folder", folder)("path", path)("content", content)("executable", executable);
      })) {
    return;
  }
  if (auto st = lib().WriteFile(folder, path, content, executable); !st) {
    writeError(w, 400, st.error());
    return;
  }
  changed(kSkillChanged);
  replyList(w);
}

void SkillRoutes::handleSkillFileDelete(ResponseWriter& w, Request& r) const {
  std::string folder, path;
  if (!decodeBody(w, r, [&](base::JsonIn& in) { in("folder", folder)("path", path); })) return;
  if (auto st = lib().RemoveFile(folder, path); !st) {
    writeError(w, 400, st.error());
    return;
  }
  changed(kSkillChanged);
  replyList(w);
}

void SkillRoutes::handleSkillFileAdd(ResponseWriter& w, Request& r) const {
  std::string folder, source;
  if (!decodeBody(w, r, [&](base::JsonIn& in) { in("folder", folder)("source", source); })) {
    return;
  }
  source = std::string(base::TrimSpace(source));
  // A relative path would be resolved against the server's working directory, which the user does
  // not see. An empty text is refused here as well.
  if (!fs::path(source).is_absolute()) {
    writeError(w, 400, "넣을 파일의 전체 경로가 필요해요");
    return;
  }
  if (auto added = lib().AddFile(folder, source); !added) {
    writeError(w, 400, added.error());
    return;
  }
  changed(kSkillChanged);
  replyList(w);
}

void SkillRoutes::handleSkillImportPreview(ResponseWriter& w, Request& r) const {
  std::string path;
  if (!decodeBody(w, r, [&](base::JsonIn& in) { in("path", path); })) return;
  // Only reports what an import of the path would find, so neither the switches nor the agent's
  // configuration are touched.
  auto preview = lib().PreviewImport(path);
  if (!preview) {
    writeError(w, 400, preview.error());
    return;
  }
  writeJSON(w, 200, base::OrderedJson(*preview));
}

void SkillRoutes::handleSkillImport(ResponseWriter& w, Request& r) const {
  std::string path;
  std::vector<std::string> picks;
  if (!decodeBody(w, r, [&](base::JsonIn& in) { in("path", path)("picks", picks); })) return;
  // The result can hold both imported skills and an error. That is why the agent is notified
  // before the error is looked at, and a 400 does not mean that nothing came in.
  skills::ImportResult got = lib().Import(path, picks);
  // What came in before a failure stays, and the agent must see it.
  if (!got.skills.empty()) changed(kSkillImported);
  if (got.error) {
    writeError(w, 400, *got.error);
    return;
  }
  Listing l = listSkills();
  base::OrderedJson j = base::OrderedJson::object();
  j["groups"] = std::move(l.groups);
  j["imported"] = base::OrderedJson::array();
  for (const auto& k : got.skills) j["imported"].push_back(k.name);
  j["library_dir"] = l.library_dir;
  writeJSON(w, 200, j);
}

// With a folder it shows that skill's SKILL.md, without one the library folder. The path is taken
// from the request only after it matches a listed skill.
void SkillRoutes::handleSkillReveal(ResponseWriter& w, Request& r) const {
  std::string dir;
  if (!decodeBody(w, r, [&](base::JsonIn& in) { in("dir", dir); })) return;
  std::string target;
  if (!dir.empty()) {
    Listing l = listSkills();
    if (std::none_of(l.all.begin(), l.all.end(),
                     [&](const skills::Skill& k) { return k.dir == dir; })) {
      writeError(w, 404, kNoSuchSkill);
      return;
    }
    target = (fs::path(dir) / "SKILL.md").string();
  } else if (lib().known()) {
    target = lib().path().string();
    std::error_code ec;
    // Creates the library on first use so that there is something to show. The permissions are set
    // only for a folder made here, leaving an existing one as the user has it, and the error code
    // keeps these calls from throwing.
    if (!fs::exists(target, ec)) {
      fs::create_directories(target, ec);
      fs::permissions(target, fs::perms(0755), ec);
    }
  }
  // Reached only if no skill was named and the library's place is unknown.
  if (target.empty()) {
    writeError(w, 404, skills::kErrLibraryUnknown);
    return;
  }
  // The opener is an optional dependency and must be checked before the call.
  if (!d_.reveal) {
    writeError(w, 500, "위치 열기 실패: no file manager");
    return;
  }
  if (auto st = d_.reveal(target); !st) {
    writeError(w, 500, "위치 열기 실패: " + st.error().message());
    return;
  }
  base::OrderedJson j = base::OrderedJson::object();
  j["path"] = target;
  writeJSON(w, 200, j);
}

void SkillRoutes::handleMCPStatus(ResponseWriter& w, Request& r) const {
  // The answer starts out as "not live" with no servers and is filled in only on success. No
  // engine, a failed query or an empty result thus all give a normal 200, not an error.
  base::OrderedJson j = base::OrderedJson::object();
  j["live"] = false;
  j["servers"] = base::OrderedJson::object();
  auto eng = d_.runs->Engine();
  if (eng) {
    // Derived from the request's context, so the wait also ends when the request does.
    auto [ctx, cancel] = base::WithTimeout(r.ctx, kMCPStatusWait);
    auto status = eng->MCPStatus(ctx);
    cancel();
    // Two checks for two layers: whether the query succeeded, and whether it brought a status at
    // all.
    if (status && *status) {
      j["live"] = true;
      for (const auto& [name, s] : **status) {
        // The orchestrator's own tool server, as the agent knows it.
        if (name == engine::kOwnMCPName) continue;
        base::OrderedJson one = base::OrderedJson::object();
        one["status"] = s.status;
        // Sent only for a server that reports a problem.
        if (!s.error.empty()) one["error"] = s.error;
        j["servers"][name] = std::move(one);
      }
    }
  }
  writeJSON(w, 200, j);
}

void SkillRoutes::Register(Router& router, const std::shared_ptr<const SkillRoutes>& self) {
  using Method = void (SkillRoutes::*)(ResponseWriter&, Request&) const;
  // Ties one method and path to a member function. Each handler keeps its own copy of the shared
  // pointer, so the routes object lives as long as the router holds a handler. A caller without
  // the needed access gets the fixed refusal text.
  auto add = [&](std::string method, std::string pattern, Access access, Method m) {
    router.Add({.methods = {std::move(method)},
                .pattern = std::move(pattern),
                .access = access,
                .refusal = kUIOnlyChange,
                .handler = [self, m](ResponseWriter& w, Request& r, const Params&) {
                  ((*self).*m)(w, r);
                }});
  };
  // The GET routes accept either token and the POST routes only the page's, including preview and
  // reveal, which change no skill but touch the user's folders or screen. A new route has to pick
  // its access by the same rule.
  add("GET", "/api/skills", Access::kAnyToken, &SkillRoutes::handleList);
  add("POST", "/api/skills", Access::kPage, &SkillRoutes::handleSkills);
  add("POST", "/api/skills/state", Access::kPage, &SkillRoutes::handleSkillState);
  add("POST", "/api/skills/delete", Access::kPage, &SkillRoutes::handleSkillDelete);
  add("GET", "/api/skills/file", Access::kAnyToken, &SkillRoutes::handleSkillFileGet);
  add("POST", "/api/skills/file", Access::kPage, &SkillRoutes::handleSkillFile);
  add("POST", "/api/skills/file/delete", Access::kPage, &SkillRoutes::handleSkillFileDelete);
  add("POST", "/api/skills/file/add", Access::kPage, &SkillRoutes::handleSkillFileAdd);
  add("POST", "/api/skills/import/preview", Access::kPage, &SkillRoutes::handleSkillImportPreview);
  add("POST", "/api/skills/import", Access::kPage, &SkillRoutes::handleSkillImport);
  add("POST", "/api/skills/reveal", Access::kPage, &SkillRoutes::handleSkillReveal);
  add("GET", "/api/mcp/status", Access::kAnyToken, &SkillRoutes::handleMCPStatus);
}

}  // namespace

void RegisterSkillRoutes(Router& router, SkillDeps deps) {
  // The local pointer ends with this call; from then on the copies in the registered handlers own
  // the object and its dependencies.
  SkillRoutes::Register(router, std::make_shared<const SkillRoutes>(std::move(deps)));
}

}  // namespace dovrik::server
