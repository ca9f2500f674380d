// The common frame of the settings-change tools (enablement, dispatch, the approval question and
// its tracker, the tool records) and the four skill tools.
#include <algorithm>
#include <optional>
#include <set>

#include "base/gotext.h"
#include "base/id.h"
#include "base/json.h"
#include "base/utf8.h"
#include "engine/chat_skills.h"
#include "engine/manage_tools.h"
#include "skills/places.h"
#include "skills/scan.h"
#include "tools/args.h"

namespace dovrik::engine {

namespace {

// SKILL.md does not count towards this limit, since its text comes in `content`. A call with
// exactly 20 extra files passes and one with 21 is refused.
constexpr std::size_t kMaxExtraFiles = 20;
// 524288 bytes for each file; the check uses `>`, so a file of exactly that size is accepted.
constexpr std::size_t kMaxExtraFileBytes = 512 * 1024;

// One entry of `files`. skillSave overwrites `path` with its cleaned form before checking it, so
// the check, the preview and the write all use the same string.
struct SkillFileArg {
  std::string path;
  std::string content;
  bool executable = false;
};
// Boost.Describe reflects only the members listed here, so a field added to the struct must be
// added to this list too. The same holds for the argument structs below.
BOOST_DESCRIBE_STRUCT(SkillFileArg, (), (path, content, executable))

struct SkillSaveArgs {
  std::string name;
  std::string description;
  std::string content;
  // Optional so that leaving it out differs from sending false: an omitted value keeps the flag
  // stored for the skill.
  std::optional<bool> always_on;
  // Empty means no rename, and the existing skill is then looked up by `name`.
  std::string rename_from;
  std::vector<SkillFileArg> files;
};
BOOST_DESCRIBE_STRUCT(SkillSaveArgs, (),
                      (name, description, content, always_on, rename_from, files))

struct SkillSetArgs {
  std::string name;
  // When both optionals are absent skillSet refuses the call; when one is absent, that flag keeps
  // its stored value.
  std::optional<bool> enabled;
  std::optional<bool> always_on;
};
BOOST_DESCRIBE_STRUCT(SkillSetArgs, (), (name, enabled, always_on))

struct SkillNameArgs {
  std::string name;
};
BOOST_DESCRIBE_STRUCT(SkillNameArgs, (), (name))

std::string useLabel(bool always) { return always ? "always" : "on demand"; }
// Goes into the approval question and the result texts, while skill_list gives the English
// useLabel.
std::string useKorean(bool always) { return always ? "항상" : "필요할 때"; }
// Takes the stored `disabled` flag as it is, so true gives the word for off.
std::string onOff(bool disabled) { return disabled ? "꺼짐" : "켜짐"; }
std::string orDash(std::string_view s) { return s.empty() ? "—" : std::string(s); }

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// A name with no entry reads as default flags. This is the counterpart of WriteFlags, which drops
// an entry once neither flag is set.
config::SkillFlags FlagsOf(const config::Settings& s, const std::string& name) {
  auto it = s.skill_state.find(name);
  return it == s.skill_state.end() ? config::SkillFlags{} : it->second;
}

// Both false removes the entry; a map left empty leaves the file with it.
void WriteFlags(config::Settings& s, const std::string& name, bool disabled, bool always_on) {
  if (!disabled && !always_on) {
    s.skill_state.erase(name);
  } else {
    // Replaces both flags at once, so a caller that changes one must pass the current value of the
    // other.
    s.skill_state[name] = {.disabled = disabled, .always_on = always_on};
  }
}

// Drops a '\r' only when a '\n' comes right after it. "a\r\nb\rc" becomes "a\nb\rc": the lone '\r'
// stays.
std::string CRLFToLF(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out.push_back(s[i]);
  }
  return out;
}

// A path cleaned with both "/" and "\" as separators and written with "/".
std::string CleanSkillPath(std::string_view raw) {
  std::string_view p = base::TrimSpace(raw);
  // Remembered before splitting, because flush drops the empty segment in front of a leading
  // separator and the parts alone could not tell "/a" from "a".
  bool rooted = !p.empty() && (p.front() == '/' || p.front() == '\\');
  std::vector<std::string> parts;
  std::string cur;
  // Closes the segment collected in `cur`. Empty and "." segments vanish and ".." cancels the
  // segment before it, so "scripts\.\..\a.sh" ends as "a.sh".
  auto flush = [&] {
    if (cur.empty() || cur == ".") {
    } else if (cur == "..") {
      // A ".." already kept must not be cancelled by the next one: "../../x" has to stay two
      // levels up, not turn into "x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        // A relative path keeps a ".." that has nothing to cancel, which lets checkSkillFilePath
        // refuse it. Under a root it is dropped, so "/../x" becomes "/x".
        parts.push_back(cur);
      }
    } else {
      parts.push_back(cur);
    }
    cur.clear();
  };
  for (char c : p) {
    if (c == '/' || c == '\\') {
      flush();
    } else {
      cur.push_back(c);
    }
  }
  // The last segment has no separator after it, so the loop has not closed it yet.
  flush();
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "/";
    out += parts[i];
  }
  // Reached for blank input and for paths that cancel out, such as "a/.."; checkSkillFilePath
  // refuses the resulting ".".
  if (out.empty()) out = ".";
  return out;
}

// Returns the message for the user, or an empty string when the path is acceptable. Expects a path
// from CleanSkillPath: there a ".." can remain only at the front, and separators are "/", so
// testing the beginning is enough to find a path that climbs out. The ':' test also stops drive
// forms such as "C:/x", which do not start with "/".
std::string checkSkillFilePath(const std::string& p) {
  if (p.empty() || p == "." || p == ".." || p.starts_with("/") || p.starts_with("~") ||
      p.starts_with("../") || p.find(':') != std::string::npos) {
    return "파일 경로는 스킬 폴더 안의 상대 경로여야 합니다: " + base::Quote(p);
  }
  std::size_t start = 0;
  // Looks at the first character of each segment, not just of the whole path: in "scripts/.env"
  // the second round starts at 8, finds '.' and refuses. The loop ends because `start` becomes
  // size + 1 after the last segment.
  while (start <= p.size()) {
    std::size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    if (end > start && p[start] == '.') return "숨김 파일은 넣을 수 없습니다: " + base::Quote(p);
    start = end + 1;
  }
  // Only the top-level file is meant, as skillSave writes that one from `content`; "docs/SKILL.md"
  // passes.
  if (p == "SKILL.md") return "SKILL.md 는 content 로 씁니다 — files 에 넣지 마세요";
  return "";
}

std::int64_t countTextLines(std::string_view s) {
  if (s.empty()) return 0;
  auto n = static_cast<std::int64_t>(std::count(s.begin(), s.end(), '\n'));
  // A last line without a newline still counts: "a\nb" has one '\n' and gives 2, and "a\nb\n" also
  // gives 2.
  return s.back() == '\n' ? n : n + 1;
}

model::ChangeFile previewFile(std::string path, std::string_view before, std::string_view after,
                              bool is_new, bool exec) {
  // The line count is taken from the whole new text, so it stays right when the text shown below
  // is cut.
  model::ChangeFile f{.path = std::move(path),
                      .status = is_new ? "new" : "changed",
                      .lines = countTextLines(after),
                      .exec = exec};
  f.before = std::string(base::CutBytes(before, model::ChangeFileTextLimit));
  f.after = std::string(base::CutBytes(after, model::ChangeFileTextLimit));
  // Either side being shorter than its source marks the preview as cut, so the user can be told
  // that not everything is shown.
  f.truncated = f.before.size() < before.size() || f.after.size() < after.size();
  return f;
}

// Names at most the first three paths but counts them all: four paths give "파일 4개(", three names,
// then " …)".
std::string fileSummary(const std::vector<std::string>& paths) {
  std::string shown;
  for (std::size_t i = 0; i < paths.size() && i < 3; ++i) {
    if (i > 0) shown += " · ";
    shown += paths[i];
  }
  return fmt::format("파일 {}개({}{})", paths.size(), shown, paths.size() > 3 ? " …" : "");
}

// The result for a change the user agreed to and that was carried out. Failures after the
// agreement go through afterApproval instead.
ManageResult Approved(std::string text, std::string kind, std::string detail) {
  return {.text = std::move(text),
          .kind = std::move(kind),
          .detail = std::move(detail),
          .approval = std::string(kApproved)};
}

// `description`s of the seven tools, and their schemas as the model gets them.
std::vector<tools::Descriptor> BuildManageTools() {
  // The names must match the branches in Engine::ManageTool; a tool listed only here would end in
  // its unknown-tool error. Each schema is a raw string that ends at the first `)"`, so no
  // description inside it may have a closing parenthesis directly before its closing quote.
  return {
      {"skill_list",
       "List the user's skills: name, description, where each lives (the app's library, another "
       "tool's folder, or the current workspace), whether it is on and how it is used (on demand "
       "or always). Library skills also list their files. Call it before changing a skill you "
       "have not seen yet.",
       R"({"type":"object","properties":{}})"},
      {"skill_save",
       "Create a skill in the user's library, or replace the one already there with that name. "
       "A skill is an instruction document for one kind of work, plus optional files (scripts, "
       "references). The user sees exactly what will be written and must approve; a refusal "
       "gives an error and changes nothing. Write the content as the instructions a capable "
       "colleague would need: when it applies, the steps, the pitfalls. `description` is one "
       "sentence on what the skill does and when to use it; it is all a model sees when deciding "
       "to load the skill, so it must hold the trigger words. Changes apply from the next task.",
       R"({"type":"object","properties":{"name":{"type":"string","description":"Skill name, up to 64 characters. Korean and spaces are fine; no slashes or * ? [ ] { }."},"description":{"type":"string","description":"What it does and when to use it, one or two sentences. Required unless always_on is true."},"content":{"type":"string","description":"The SKILL.md body in markdown (without frontmatter)."},"always_on":{"type":"boolean","description":"true = attach to every task; false (default) = models load it when the description matches."},"rename_from":{"type":"string","description":"Set to the current name to rename an existing library skill."},"files":{"type":"array","description":"Extra text files to write inside the skill folder. Existing files not listed are kept.","items":{"type":"object","properties":{"path":{"type":"string","description":"Path inside the skill folder, e.g. \"scripts/check.sh\"."},"content":{"type":"string"},"executable":{"type":"boolean","description":"true for scripts meant to be run."}},"required":["path","content"]}}},"required":["name","content"]})"},
      {"skill_set",
       "Turn a skill on or off, or switch how it is used (always or on demand). Works for any "
       "listed skill, including those in other tools' folders. Needs the user's approval.",
       R"({"type":"object","properties":{"name":{"type":"string"},"enabled":{"type":"boolean"},"always_on":{"type":"boolean"}},"required":["name"]})"},
      {"skill_delete",
       "Remove a skill from the user's library by moving it to the library's trash folder, not "
       "erasing it. Only library skills can be removed; turn another tool's skill off with "
       "skill_set instead. The user must approve.",
       R"({"type":"object","properties":{"name":{"type":"string"}},"required":["name"]})"},
      {"mcp_list",
       "List the MCP servers configured in the app: name, type, command or URL, whether each is "
       "on, and the NAMES of its environment variables or headers, never their values.",
       R"({"type":"object","properties":{}})"},
      {"mcp_save",
       "Add an MCP server, or replace the one with the same name. A local server is a command the "
       "app runs on the user's computer every time a code task starts; a remote server is a URL. "
       "The user sees the exact command or URL and must approve. Use the command exactly as the "
       "server's own documentation gives it; never invent package names. When replacing a "
       "server, leave env or headers out (or send the value \"***\") to keep the stored values. "
       "The server's tools become available after the current task ends.",
       R"({"type":"object","properties":{"name":{"type":"string","description":"Short id: letters, digits, - and _ only."},"type":{"type":"string","enum":["local","remote"]},"command":{"type":"array","items":{"type":"string"},"description":"local: the program and its arguments, e.g. [\"npx\", \"-y\", \"@modelcontextprotocol/server-filesystem\", \"/path\"]."},"url":{"type":"string","description":"remote: the server URL."},"env":{"type":"object","additionalProperties":{"type":"string"},"description":"local: environment variables."},"headers":{"type":"object","additionalProperties":{"type":"string"},"description":"remote: HTTP headers."},"enabled":{"type":"boolean","description":"Default true."}},"required":["name","type"]})"},
      {"mcp_delete", "Remove an MCP server from the app's settings. The user must approve.",
       R"({"type":"object","properties":{"name":{"type":"string"}},"required":["name"]})"},
  };
}

}  // namespace

const std::vector<tools::Descriptor>& manageTools() {
  // Built on the first call, which C++ makes thread-safe for a local static, and kept until the
  // program ends, so callers may hold on to the reference.
  static const std::vector<tools::Descriptor> table = BuildManageTools();
  return table;
}

// Checks against the descriptor table itself, so a tool added there is recognised without a second
// list.
bool IsManageTool(std::string_view name) {
  const auto& t = manageTools();
  return std::any_of(t.begin(), t.end(),
                     [&](const tools::Descriptor& d) { return d.name == name; });
}

// Exact match against the kinds of permission that stand for a settings change. The skill tools
// pass the three skill kinds to askChange; a new kind has to be added here as well.
bool IsChangePermission(std::string_view p) {
  for (std::string_view k : {"skill_write", "skill_state", "skill_delete", "mcp_write",
                             "mcp_delete", "assemble_write"}) {
    if (p == k) return true;
  }
  return false;
}

// ---- approvalTracker ----

void approvalTracker::add(int delta) {
  // Each event serves one change. The current one is taken out and replaced under the lock, then
  // fired after the lock is released, so a woken waiter can call back into the tracker without
  // running into a held mutex.
  base::EventPtr fired;
  {
    std::lock_guard lock(mu_);
    n_ += delta;
    fired = std::move(changed_);
    changed_ = std::make_shared<base::Event>();
  }
  // Empty when nobody had asked for an event before the first change.
  if (fired) fired->Fire();
}

// Reads the state and the event under one lock. A change that comes after the snapshot fires
// exactly the event returned, so a caller that checks the flag and then waits cannot miss it.
std::pair<bool, base::EventPtr> approvalTracker::snapshot() {
  std::lock_guard lock(mu_);
  // Created on demand, so the returned event is never null.
  if (!changed_) changed_ = std::make_shared<base::Event>();
  return {n_ > 0, changed_};
}

int approvalTracker::pendingApprovals() {
  std::lock_guard lock(mu_);
  return n_;
}

// Goes through snapshot to get the event created if needed. Ask again after each firing, because
// add puts a new event in place for the next change.
base::EventPtr approvalTracker::approvalsChanged() { return snapshot().second; }

// ---- the frame ----

ManageResult manageFail(std::string kind, std::string detail, std::string_view subject,
                        std::string message) {
  // With a subject the text reads "subject — message". Callers whose message already names the
  // skill, or that have no name yet, pass an empty subject.
  std::string text = subject.empty() ? std::move(message) : std::string(subject) + " — " + message;
  return {.text = std::move(text),
          .is_error = true,
          .kind = std::move(kind),
          .detail = std::move(detail)};
}

bool Engine::ManageEnabled() const {
  // All three are needed: the option switched on, a gate that can put the approval question, and a
  // folder for the library.
  return opts_.ManageSettings && gate_ != nullptr && !skills::SkillsDir().empty();
}

// Runs one tool call. Problems come back as a result with `is_error` set, and the tools that only
// list take neither the context nor the task id because they ask for no approval.
ManageResult Engine::ManageTool(const Context& ctx, const std::string& task_id,
                                std::string_view name, std::string_view args) {
  std::string tool(name);
  if (!ManageEnabled()) return manageFail("skill", tool, "", std::string(kManageDisabled));
  // A call without arguments is decoded as an empty object, so it gets as far as the tool's own
  // checks for missing values.
  if (base::TrimSpace(args).empty()) args = "{}";
  Manage m(*this);
  if (name == "skill_list") return m.skillList();
  if (name == "skill_save") return m.skillSave(ctx, task_id, args);
  if (name == "skill_set") return m.skillSet(ctx, task_id, args);
  if (name == "skill_delete") return m.skillDelete(ctx, task_id, args);
  if (name == "mcp_list") return m.mcpList();
  if (name == "mcp_save") return m.mcpSave(ctx, task_id, args);
  if (name == "mcp_delete") return m.mcpDelete(ctx, task_id, args);
  return manageFail("skill", tool, "", "모르는 도구입니다: " + tool);
}

// Returns the list together with the settings it was built from, so that a caller compares skills
// and flags from the same load.
std::pair<std::vector<skills::Skill>, config::Settings> Manage::allSkills() {
  config::Settings s;
  (void)config::LoadSettings(s);  // the empty settings stand in for an unreadable file
  return {skills::DiscoverSkills(e_.repoDir(), s), s};
}

skills::Library Manage::library() const { return skills::Library(skills::SkillsDir()); }

// Puts the question to the user and reports one of three outcomes: an error when no answer could
// be had, approved, or neither, which means refused. Tools call it after their checks and before
// their first write.
Asked Manage::askChange(const Context& ctx, const std::string& task_id, std::string_view kind,
                        const model::ChangeRequest& change) {
  if (e_.gate_ == nullptr) return {.error = base::Error("승인을 받을 화면이 없습니다")};
  if (task_id.empty()) return {.error = base::Error("이 요청이 어느 대화의 것인지 알 수 없습니다")};
  // Raised before the question is put, so that watchers of the tracker see it as pending for as
  // long as DecidePermission runs.
  e_.approvals_->add(1);
  // The destructor takes the count back on every way out, including the early return on an error.
  // Without it a failed question would look pending forever.
  struct Done {
    approvalTracker& t;
    ~Done() { t.add(-1); }
  } done{*e_.approvals_};
  model::PermissionRequest req{.id = base::NewID(),
                               .permission = std::string(kind),
                               .patterns = {change.name},
                               .change = change};
  auto answer = e_.gate_->DecidePermission(ctx, task_id, req);
  // Kept apart from a refusal, so that unapproved does not record a denial the user never gave.
  if (!answer) return {.error = answer.error()};
  // "always" is not remembered: every change asks again.
  return {.approved = *answer == model::ChoiceOnce || *answer == model::ChoiceAlways};
}

// Turns the outcome into the tool's result. nullopt means the user agreed and the caller may
// write; with any value the caller must return it at once and change nothing.
std::optional<ManageResult> Manage::unapproved(const Asked& asked, const std::string& kind,
                                               const std::string& detail, std::string_view subject,
                                               std::string_view refusal) {
  if (asked.error) {
    return manageFail(kind, detail, subject,
                      "사용자의 답을 받지 못했습니다: " + asked.error->message());
  }
  if (asked.approved) return std::nullopt;
  ManageResult r = manageFail(kind, detail, subject, std::string(refusal));
  // Set only for a real refusal; a question that got no answer leaves it unset.
  r.approval = kDenied;
  return r;
}

void Manage::settingsChanged(std::string_view reason) {
  if (e_.opts_.OnSettingsChanged) e_.opts_.OnSettingsChanged(std::string(reason));
}

// ---- skill tools ----

ManageResult Manage::skillList() {
  auto [all, _] = allSkills();
  skills::Library lib = library();
  base::OrderedJson list = base::OrderedJson::array();
  for (const auto& k : all) {
    base::OrderedJson r = base::OrderedJson::object();
    r["name"] = k.name;
    r["description"] = k.description;
    r["where"] = k.source;
    r["dir"] = k.dir;
    r["enabled"] = k.enabled;
    r["use"] = useLabel(k.always_on);
    // FolderOf gives an empty string for a directory outside the library. Such skills get no
    // `editable` key at all, rather than one set to false.
    if (!lib.FolderOf(k.dir).empty()) {
      r["editable"] = true;
      std::vector<std::string> files;
      for (const auto& f : skills::ListFiles(k.dir).files) files.push_back(f.path);
      if (!files.empty()) r["files"] = files;
    }
    list.push_back(std::move(r));
  }
  base::OrderedJson out = base::OrderedJson::object();
  out["library_dir"] = lib.path().string();
  out["skills"] = std::move(list);
  return {
      .text = out.dump(1), .kind = "skill", .detail = fmt::format("스킬 목록 — {}개", all.size())};
}

// Works in two halves around askChange. The first validates the arguments and builds the preview
// without writing anything. The second writes SKILL.md, then the extra files, then the flags, and
// reports what failed along the way.
ManageResult Manage::skillSave(const Context& ctx, const std::string& task_id,
                               std::string_view raw) {
  auto a = tools::DecodeArgs<SkillSaveArgs>(raw);
  if (!a)
    return manageFail("skill", "스킬 저장", "", "인자를 읽을 수 없습니다: " + a.error().message());
  std::string name(base::TrimSpace(a->name));
  std::string detail = "스킬 저장 — " + name;
  auto fail = [&](std::string msg) { return manageFail("skill", detail, name, std::move(msg)); };
  if (auto st = skills::ValidateName(name); !st) return fail(st.error().message());
  if (Blank(a->content)) return fail("content(스킬의 지침 본문)가 필요합니다");

  auto [all, settings] = allSkills();
  skills::Library lib = library();
  std::string rename_from(base::TrimSpace(a->rename_from));
  // For a rename, both the existing skill and its stored flags are found under the old name.
  const std::string& lookup = rename_from.empty() ? name : rename_from;
  // Points into `all`, which must therefore stay alive and unmodified until the end of the method.
  const skills::Skill* existing = nullptr;
  for (const auto& k : all) {
    // Only a library skill can be replaced. A skill of the same name in another tool's folder is
    // passed over, and the call then creates a new one.
    if (k.name == lookup && !lib.FolderOf(k.dir).empty()) {
      existing = &k;
      break;
    }
  }
  if (!rename_from.empty() && existing == nullptr) {
    return fail("이름을 바꿀 보관함 스킬이 없습니다: " + rename_from);
  }
  // An omitted `always_on` takes the stored flag under the lookup name, so editing or renaming an
  // always-on skill does not switch it to on demand.
  bool always = a->always_on.value_or(FlagsOf(settings, lookup).always_on);
  std::string description(base::TrimSpace(a->description));
  if (description.empty() && !always) {
    return fail(
        "「필요할 때」 쓰는 스킬은 description 이 필요합니다 — 모델이 그 글을 보고 언제 부를지 "
        "정합니다");
  }
  if (a->files.size() > kMaxExtraFiles) {
    return fail(fmt::format("딸린 파일이 너무 많습니다({}개) — 한 번에 {}개까지입니다",
                            a->files.size(), kMaxExtraFiles));
  }
  std::set<std::string> seen;
  for (auto& f : a->files) {
    // Cleaning comes before the duplicate check, because different spellings can mean one file:
    // "a/./b.sh" and "a\b.sh" both become "a/b.sh", and the second is refused.
    f.path = CleanSkillPath(f.path);
    if (std::string why = checkSkillFilePath(f.path); !why.empty()) return fail(why);
    if (!seen.insert(f.path).second) return fail("같은 파일 경로가 두 번 있습니다: " + f.path);
    if (f.content.size() > kMaxExtraFileBytes)
      return fail("파일이 너무 큽니다(512KB 초과): " + f.path);
  }

  // Converted before the preview is built, so the text the user approves is the text passed to
  // Save. Extra files keep their line endings.
  std::string content = CRLFToLF(a->content);
  model::ChangeRequest change{
      .kind = "skill",
      .action = existing ? "update" : "create",
      .name = name,
      .target = existing ? existing->dir : (lib.path() / skills::FolderName(name)).string()};
  if (existing && existing->name != name) {
    change.lines.push_back({.label = "이름", .value = existing->name + " → " + name});
  }
  change.lines.push_back({.label = "설명", .value = orDash(description)});
  // SKILL.md comes first and is counted, so a call with two extra files is summarised as three.
  std::vector<std::string> paths = {"SKILL.md"};
  for (const auto& f : a->files) paths.push_back(f.path);
  change.lines.push_back(
      {.label = "쓰임", .value = useKorean(always) + " · " + fileSummary(paths)});
  change.files.push_back(
      previewFile("SKILL.md", existing ? existing->body : "", content, !existing, false));
  int execs = 0;
  for (const auto& f : a->files) {
    std::string before;
    bool is_new = true;
    if (existing) {
      // A file that cannot be read from the existing skill is shown as new, with nothing on the
      // before side.
      if (auto text = skills::ReadFile(existing->dir, f.path)) {
        before = std::move(*text);
        is_new = false;
      }
    }
    change.files.push_back(previewFile(f.path, before, f.content, is_new, f.executable));
    if (f.executable) ++execs;
  }
  if (execs > 0) {
    change.warning = fmt::format(
        "실행 파일 {}개가 들어 있어요 — 미렐가 이 스킬을 쓰면서 실행할 수 있어요.", execs);
  }

  // Nothing has been written up to here; everything below runs only after the user agreed.
  Asked asked = askChange(ctx, task_id, "skill_write", change);
  if (auto out = unapproved(asked, "skill", detail, name,
                            "사용자가 거부해 저장하지 않았습니다. 사용자가 다시 요청하기 전에는 "
                            "다시 시도하지 마세요.")) {
    return *out;
  }
  // Empty for a new skill; Save then gets no existing folder to replace.
  std::string folder = existing ? lib.FolderOf(existing->dir) : "";
  auto saved = lib.Save(folder, name, description, content);
  if (!saved) {
    // The user has already agreed, so from here on failures are wrapped in afterApproval, unlike
    // the plain ones above.
    return afterApproval(fail(saved.error().message()));
  }
  std::string saved_dir = saved->skill.dir;
  // Save may leave the directory empty; it is then looked up from the folder, which for a new
  // skill comes from the name.
  if (saved_dir.empty()) {
    if (auto d = lib.Dir(folder.empty() ? skills::FolderName(name) : folder))
      saved_dir = d->string();
  }
  std::string saved_folder = lib.FolderOf(saved_dir);
  std::vector<std::string> problems;
  // A file that fails does not stop the others. The problems are collected and reported together,
  // because SKILL.md is already saved by then.
  for (const auto& f : a->files) {
    if (auto st = lib.WriteFile(saved_folder, f.path, f.content, f.executable); !st) {
      problems.push_back(f.path + ": " + st.error().message());
    }
  }
  // The name the skill had before Save, or the new name when there was no earlier skill.
  std::string previous = saved->before ? saved->before->name : name;
  auto st = config::UpdateSettings([&](config::Settings& s) {
    // Read from the settings handed to the callback, not from the copy loaded before the question,
    // so an on/off change made while the user was deciding is kept.
    bool disabled = FlagsOf(s, name).disabled;
    // A rename moves the state along: if "a" was off and becomes "b", the entry for "a" goes and
    // "b" is written as off.
    if (previous != name) {
      disabled = FlagsOf(s, previous).disabled;
      s.skill_state.erase(previous);
    }
    WriteFlags(s, name, disabled, always);
  });
  if (!st) problems.push_back("settings: " + st.error().message());
  // Sent even when there are problems, since the skill itself has been saved.
  settingsChanged(kSkillsChanged);
  if (!problems.empty()) {
    std::string joined;
    for (const auto& p : problems) joined += (joined.empty() ? "" : "; ") + p;
    return afterApproval(manageFail(
        "skill", detail, "", name + " — 스킬은 저장했지만 일부를 쓰지 못했습니다: " + joined));
  }
  return Approved(fmt::format("저장했습니다: 스킬 {} ({} · 쓰임 {}). 다음 작업부터 적용됩니다.",
                              name, saved_dir, useKorean(always)),
                  "skill", detail);
}

// Changes only the stored flags, never the skill's files, which is why it accepts skills from any
// listed place and not just the library.
ManageResult Manage::skillSet(const Context& ctx, const std::string& task_id,
                              std::string_view raw) {
  auto a = tools::DecodeArgs<SkillSetArgs>(raw);
  if (!a)
    return manageFail("skill", "스킬 설정", "", "인자를 읽을 수 없습니다: " + a.error().message());
  std::string name(base::TrimSpace(a->name));
  std::string detail = "스킬 설정 — " + name;
  auto fail = [&](std::string msg) { return manageFail("skill", detail, name, std::move(msg)); };
  if (!a->enabled && !a->always_on)
    return fail("바꿀 것이 없습니다 — enabled 나 always_on 을 주세요");
  auto [all, settings] = allSkills();
  const skills::Skill* k = findSkill(all, name);
  if (k == nullptr) return fail("그런 스킬이 없습니다 — skill_list 로 이름을 확인하세요");
  config::SkillFlags old = FlagsOf(settings, name);
  // `enabled` is the inverse of the stored flag. With old flags {disabled false, always_on true},
  // sending only enabled=false gives {true, true}: the skill is off but stays "always" for when it
  // is turned on again.
  config::SkillFlags now{.disabled = a->enabled ? !*a->enabled : old.disabled,
                         .always_on = a->always_on.value_or(old.always_on)};
  // Answers without asking the user, and not as an error, so a repeated request raises no needless
  // question.
  if (now == old) {
    return {.text = fmt::format("스킬 {} 은 이미 그 상태입니다 — 바뀐 것이 없습니다.", name),
            .kind = "skill",
            .detail = detail};
  }
  // An on-demand skill is picked by its description, so one without it must be always on. Turning
  // such a skill off is still allowed, as the test applies only to skills that end up enabled.
  if (!now.disabled && !now.always_on && Blank(k->description)) {
    return fail(
        "설명이 없는 스킬은 「필요할 때」로 쓸 수 없습니다(모델이 언제 부를지 알 수 없습니다) — "
        "「항상」으로 두거나 설명을 먼저 넣으세요");
  }
  model::ChangeRequest change{.kind = "skill", .action = "state", .name = name, .target = k->dir};
  // Only the flags that differ get a line; the equality check above ensures there is at least one.
  if (now.disabled != old.disabled) {
    change.lines.push_back(
        {.label = "켬/끔", .value = onOff(old.disabled) + " → " + onOff(now.disabled)});
  }
  if (now.always_on != old.always_on) {
    change.lines.push_back(
        {.label = "쓰임", .value = useKorean(old.always_on) + " → " + useKorean(now.always_on)});
  }
  Asked asked = askChange(ctx, task_id, "skill_state", change);
  if (auto out = unapproved(asked, "skill", detail, name,
                            "사용자가 거부해 바꾸지 않았습니다. 사용자가 다시 요청하기 전에는 다시 "
                            "시도하지 마세요.")) {
    return *out;
  }
  auto st = config::UpdateSettings(
      [&](config::Settings& s) { WriteFlags(s, name, now.disabled, now.always_on); });
  if (!st) {
    return afterApproval(fail(st.error().message()));
  }
  settingsChanged(kSkillsChanged);
  return Approved(fmt::format("바꿨습니다: 스킬 {} — {} · 쓰임 {}. 다음 작업부터 적용됩니다.", name,
                              onOff(now.disabled), useKorean(now.always_on)),
                  "skill", detail);
}

// Finds the library copy, asks, moves it away through the library, and then drops its flags if no
// other skill needs them.
ManageResult Manage::skillDelete(const Context& ctx, const std::string& task_id,
                                 std::string_view raw) {
  auto a = tools::DecodeArgs<SkillNameArgs>(raw);
  if (!a)
    return manageFail("skill", "스킬 삭제", "", "인자를 읽을 수 없습니다: " + a.error().message());
  std::string name(base::TrimSpace(a->name));
  std::string detail = "스킬 삭제 — " + name;
  auto fail = [&](std::string msg) { return manageFail("skill", detail, name, std::move(msg)); };
  auto [all, _] = allSkills();
  skills::Library lib = library();
  const skills::Skill* target = nullptr;
  // The state is shared by name: a same-named skill of another place, wherever it is listed,
  // keeps it.
  bool elsewhere = false;
  // Runs through the whole list instead of stopping at the target. With one "x" in the library and
  // one in another tool's folder, `target` is the first and `elsewhere` is true whichever comes
  // first.
  for (const auto& k : all) {
    if (k.name != name) continue;
    if (target == nullptr && !lib.FolderOf(k.dir).empty()) {
      target = &k;
    } else if (lib.FolderOf(k.dir).empty()) {
      elsewhere = true;
    }
  }
  if (target == nullptr) {
    // With no library copy, `elsewhere` separates a skill that exists but is not ours to remove
    // from a name the library does not have.
    return fail(elsewhere ? "다른 도구의 폴더에 있는 스킬이라 여기서 지울 수 없습니다 — 쓰지 "
                            "않으려면 skill_set 으로 끄세요"
                          : "보관함에 그런 스킬이 없습니다");
  }
  model::ChangeRequest change{
      .kind = "skill", .action = "delete", .name = name, .target = target->dir};
  change.lines.push_back({.label = "설명", .value = orDash(target->description)});
  change.lines.push_back(
      {.label = "파일", .value = fmt::format("{}개", skills::ListFiles(target->dir).files.size())});
  Asked asked = askChange(ctx, task_id, "skill_delete", change);
  if (auto out = unapproved(asked, "skill", detail, name,
                            "사용자가 거부해 지우지 않았습니다. 사용자가 다시 요청하기 전에는 다시 "
                            "시도하지 마세요.")) {
    return *out;
  }
  if (auto st = lib.Delete(lib.FolderOf(target->dir)); !st) {
    return afterApproval(fail(st.error().message()));
  }
  // The flags go only after Delete has succeeded, so a failed removal leaves the skill with the
  // state it had.
  if (!elsewhere) {
    (void)config::UpdateSettings([&](config::Settings& s) { s.skill_state.erase(name); });
  }
  settingsChanged(kSkillsChanged);
  return Approved(fmt::format("지웠습니다: 스킬 {} (보관함의 휴지통 폴더로 옮겼습니다).", name),
                  "skill", detail);
}

}  // namespace dovrik::engine
