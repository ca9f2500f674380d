// The tools a worker may call, kept in a tool registry: reading, listing and searching the work
// folder through its confined handle, staging whole files in a private folder, and the chat lane's
// page fetch and web search. Each call holds its resources from the run's arbiter while it runs.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

#include <fmt/format.h>
#include <boost/describe.hpp>

#include "assemble/internal.h"
#include "base/id.h"
#include "base/json.h"
#include "base/utf8.h"
#include "tools/args.h"
#include "tools/files.h"
#include "tools/registry.h"
#include "tools/web.h"

namespace dovrik::assemble {

// A worker's tool call is checked against its allowance, decoded, and handed to a registry
// handler, which claims resources, does the work and reports steps under one id. Reads remember
// the version they returned; a write must name the current version, puts the whole file in a
// private folder and records a change for publishing. From then on that path is read from the
// private folder, while the change keeps the original's version and text. Refusals come back to
// the model as "error: " texts and are also kept with the worker. One argument struct serves the
// folder tools, and each handler uses the fields it needs.
struct ToolArgs {
  std::string path;
  std::string content;
  std::string base_version;
  std::string query;
  std::string ext;
  std::int64_t depth = 0;
};
// Generic code sees the members through this list, so a field added to the struct but not here
// stays invisible to it.
BOOST_DESCRIBE_STRUCT(ToolArgs, (), (path, content, base_version, query, ext, depth))

namespace {

// This counts the raw JSON, where a newline or quote takes two bytes. A 32,000-byte file therefore
// fits unless escaping nearly doubles it.
constexpr std::size_t kArgsMax = 64000;
constexpr std::size_t kAnswerMax = 48000;
constexpr int kWalkEntriesMax = 4000;
constexpr std::size_t kWalkLinesMax = 200;

// One object goes by reference through the whole recursion, so the entry and line caps hold for
// the entire walk and not per folder. The depth limit is exclusive, and limited marks a result
// that was cut short.
struct Walk {
  const Folder& root;
  const Context& ctx;
  bool grep = false;
  int limit = 2;
  std::string query;  // lower-cased
  std::string ext;
  std::string start;
  int counted = 0;
  bool limited = false;
  std::vector<std::string> lines;
};

// The dot belongs to the result: "a/b.tar.gz" gives ".gz", ".env" gives ".env" and "Makefile"
// gives "". A dot in a folder name is ignored. A search filter must therefore include the dot and
// match the case.
std::string extOf(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(last.substr(dot));
}

int depthOf(const Walk& w, const std::string& path) {
  std::string_view rel = path;
  // The path must lie beneath start; the extra one removes the slash. With start "src",
  // "src/a/b.c" becomes "a/b.c" and has depth 1. Paths under "." carry no prefix to remove.
  if (w.start != ".") rel.remove_prefix(w.start.size() + 1);
  return static_cast<int>(std::count(rel.begin(), rel.end(), '/'));
}

// Folders before their contents, entries of a folder in lexical order. False: stopped.
Status walkDir(Walk& w, const std::string& dir) {
  auto fd = w.root.OpenAt(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return base::Ok();  // a folder that cannot be opened is passed over
  // On success the stream owns the descriptor, so it is released from its holder right after. On
  // failure the holder still owns it and closes it.
  DIR* d = ::fdopendir(fd->Get());
  if (d == nullptr) return base::Ok();
  (void)fd->Release();
  std::unique_ptr<DIR, int (*)(DIR*)> dir_closer(d, ::closedir);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  // The system returns names in no fixed order; sorting makes the answer stable and decides which
  // entries a capped walk keeps.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (auto err = w.ctx.Err()) return base::Fail(*err);
    // Entries skipped further down still count toward the 4,000. Reaching a cap is not a failure:
    // the status stays good, limited is set, and the lines found so far are kept while the
    // recursion unwinds.
    if (++w.counted > kWalkEntriesMax || w.lines.size() >= kWalkLinesMax) {
      w.limited = true;
      return base::Ok();
    }
    std::string path = dir == "." ? name : dir + "/" + name;
    if (!AssemblePath(path, false) || tools::SkippedDir(name)) continue;
    struct stat st {};
    // The entry is examined without following a link, and links are then dropped, so the walk
    // cannot leave the folder or run in circles through them. An entry that vanished since the
    // listing is skipped.
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(st.st_mode)) continue;
    int depth = depthOf(w, path);
    // With limit 2 from the root, "a" and "a/b" are listed and "a/b/c" is not.
    if (depth >= w.limit) continue;
    if (!w.grep) {
      w.lines.push_back(path);
    } else if (S_ISREG(st.st_mode) && (w.ext.empty() || extOf(path) == w.ext)) {
      // A file that cannot be read is passed over without a note, and the search goes on.
      if (auto f = AssembleRead(w.root, path)) {
        std::size_t line_no = 0, start = 0;
        const std::string& text = f->content;
        while (start <= text.size() && w.lines.size() < kWalkLinesMax) {
          auto nl = text.find('\n', start);
          std::string_view line(text.data() + start,
                                (nl == std::string::npos ? text.size() : nl) - start);
          ++line_no;
          // Both sides are lowered for ASCII letters alone; other scripts must match exactly. The
          // query was lowered once in WalkCall.
          if (base::ToLowerASCII(line).find(w.query) != std::string::npos) {
            w.lines.push_back(fmt::format("{}:{}:{}", path, line_no, BoundedCut(line, 240)));
          }
          if (nl == std::string::npos) break;
          start = nl + 1;
        }
      }
    }
    if (S_ISDIR(st.st_mode)) {
      if (auto s = walkDir(w, path); !s) return s;
      if (w.limited) return base::Ok();
    }
  }
  return base::Ok();
}

// The answer of a read: the file's content and version, or an "error: " text.
std::string ReadAnswer(Worker& w, const std::string& path) {
  bool staged = w.changes.contains(path);
  // A path with a staged change is read from the private folder, so the worker sees its own latest
  // text instead of the original.
  auto f = AssembleRead(staged ? w.stage : w.root, path);
  if (!f) return "error: " + f.error().message();
  base::OrderedJson j = {
      {"base_version", f->version}, {"content", f->content}, {"path", path}, {"staged", staged}};
  std::string answer = base::DumpPlain(j);
  // Measured after JSON escaping, so a file within the read limit can still be refused: 32,000
  // bytes with 17,000 newlines take more than 49,000.
  if (answer.size() > kAnswerMax) {
    return "error: 읽기 결과가 너무 큽니다. 이 파일은 리더에게 넘겨 주세요";
  }
  // Recorded only once the answer fits. A file too large to show does not count as read, so
  // WriteFileCall will not let the worker overwrite it.
  w.reads[path] = f->version;
  return answer;
}

tools::Outcome Answer(std::string text) {
  tools::Outcome o;
  o.result = std::move(text);
  return o;
}

// The claims a call holds on the run's arbiter, given back when it ends.
struct Hold {
  engine::ResourceArbiter::Release release;
  ~Hold() {
    // Empty when the claims were never obtained, for example after a canceled wait.
    if (release) release();
  }
};

// One tool call of a worker: what its handler reaches, and the steps it reports under one id.
struct WorkerCall {
  Assembler& a;
  Run& run;
  Worker& w;
  const std::string& name;
  const std::string step_id = base::NewID();
  ToolArgs args;
  std::string path;   // a folder tool's checked path
  std::string label;  // the resource its steps name

  void step(const std::string& status, const std::string& decision, const std::string& text) const {
    a.emitWorkerStep(run, w, step_id, "tool", name, status, label, decision, text);
  }
  // A refused or failed call: its answer, also kept among the worker's tool errors.
  tools::Outcome refuse(const std::string& status, const std::string& decision,
                        const std::string& answer) const {
    w.tool_errors.push_back(name + ": " + answer);
    step(status, decision, answer);
    return Answer(answer);
  }

  // Waits for the claims; the refusal when the wait ends first.
  std::optional<tools::Outcome> acquire(const Context& ctx,
                                        std::vector<engine::ResourceClaim> claims,
                                        const std::string& decision, Hold& hold) const {
    // Reported before the claim is tried, so a step that stays at "waiting" shows a call still
    // held up by others.
    step("waiting", "queued", "도구 실행 자원을 기다립니다.");
    auto held = run.resources.acquire(ctx, std::move(claims));
    if (!held) return refuse("stopped", "canceled", "error: 도구 대기가 중단되었습니다");
    hold.release = *held;
    step("running", decision, "허용 범위 안에서 도구를 실행합니다.");
    return std::nullopt;
  }

  // A page or search call, run once the network is held.
  tools::Outcome network(const Context& ctx, const std::function<tools::Outcome()>& call) {
    label = "network";
    Hold hold;
    if (auto refused = acquire(ctx, {{"network", false}}, "shared", hold)) return *refused;
    tools::Outcome o = call();
    // The detail goes to the step and the worker's errors, while the model receives the result,
    // prefixed with "error: " on failure.
    if (o.failed()) w.tool_errors.push_back(name + ": " + o.detail);
    step(o.failed() ? "failed" : "done", "shared", o.detail);
    return Answer(o.failed() ? "error: " + o.result : o.result);
  }

  // A work-folder call: its path checked, the folder claimed (and, for a write, the worker's own
  // staging), the work folder opened. The refusal when any of that fails.
  std::optional<tools::Outcome> enterFolder(const Context& ctx, bool root_ok, bool write,
                                            Hold& hold) {
    auto ok = AssemblePath(args.path, root_ok);
    if (!ok) return refuse("failed", "denied", "error: " + ok.error().message());
    path = *ok;
    label = "workspace / " + path;
    // Even a write claims the work folder as shared, since it changes just the private copy.
    // Publishing claims the same name exclusively and so waits until these calls end.
    std::vector<engine::ResourceClaim> claims = {{"workspace", false}};
    if (write) {
      // Tested before any claim, so a call for an unassigned path is refused without queueing.
      if (!w.writable.contains(path)) {
        return refuse("failed", "denied", "error: 배정된 write_paths 밖의 파일입니다");
      }
      // Exclusive per worker: two writes of one worker run one after the other, while other
      // workers are not held up.
      claims.push_back({"worker/" + w.id, true});
      label = "staging / " + path;
    }
    if (auto refused = acquire(ctx, std::move(claims), write ? "private_write" : "shared", hold)) {
      return refused;
    }
    if (auto st = w.openWorkspace(a.engine().repoDir()); !st) {
      return refuse("failed", "denied", "error: 작업 폴더를 열 수 없습니다");
    }
    // This test needs the opened root to judge the absolute place, so it cannot join the earlier
    // checks.
    if (write && StartupPlace(w.root, path)) {
      return refuse("failed", "denied", std::string("error: ") + kStartupScope);
    }
    return std::nullopt;
  }
};

tools::Outcome ReadFileCall(WorkerCall& c, const Context& ctx) {
  Hold hold;
  if (auto refused = c.enterFolder(ctx, false, false, hold)) return *refused;
  std::string answer = ReadAnswer(c.w, c.path);
  // A successful answer is a JSON object and begins with a brace, so file content that itself
  // starts with "error: " is not mistaken for a failure.
  if (answer.starts_with("error: ")) {
    // The phrase must stay the same as the one in ReadAnswer, or an oversized file would be
    // recorded under the wrong decision.
    bool too_large = answer.find("읽기 결과가 너무 큽니다") != std::string::npos;
    return c.refuse("failed", too_large ? "output_limit" : "shared", answer);
  }
  c.step("done", "shared", c.path + " 읽기 완료 · 버전 " + c.w.reads[c.path]);
  return Answer(answer);
}

tools::Outcome WalkCall(WorkerCall& c, const Context& ctx, bool grep) {
  Hold hold;
  if (auto refused = c.enterFolder(ctx, true, false, hold)) return *refused;
  // walkDir silently passes over a folder it cannot open, so without this check a linked start
  // folder would give an empty list instead of an error.
  if (auto st = c.w.root.NoSymlink(c.path); !st) {
    return c.refuse("failed", "denied", "error: " + st.error().message());
  }
  Walk walk{c.w.root, ctx};
  walk.grep = grep;
  walk.start = c.path;
  if (grep) {
    walk.limit = 8;
    if (base::TrimSpace(c.args.query).empty()) {
      return c.refuse("failed", "denied", "error: 검색어가 필요합니다");
    }
    walk.query = base::ToLowerASCII(c.args.query);
    walk.ext = c.args.ext;
  } else {
    // Zero, also the value when no depth is given, means 2. Other values are held between 1 and 4,
    // so 9 becomes 4 and -3 becomes 1.
    walk.limit =
        c.args.depth == 0 ? 2 : static_cast<int>(std::clamp<std::int64_t>(c.args.depth, 1, 4));
  }
  // A walk fails only when the context has ended; unreadable entries and reached caps do not end
  // up here.
  if (auto st = walkDir(walk, c.path); !st) {
    return c.refuse("failed", "shared", "error: 목록/검색 작업이 중단되었습니다");
  }
  std::string answer = fmt::format("{}", fmt::join(walk.lines, "\n"));
  if (walk.limited) answer += "\n[탐색 한도에 도달했습니다. 폴더나 검색어를 좁혀 주세요.]";
  std::string text = fmt::format("{}에서 {} {}개 확인", c.path == "." ? "작업 폴더" : c.path,
                                 grep ? "일치하는 줄" : "파일·폴더", walk.lines.size());
  if (walk.limited) text += " · 탐색 한도로 일부만 표시";
  c.step("done", "shared", text);
  return Answer(answer);
}

// Opens the worker's private staging folder the first time it writes.
bool OpenStage(Worker& w) {
  if (w.stage.valid()) return true;
  std::string tmpl =
      (std::filesystem::temp_directory_path() / "dovrik-assemble-worker-XXXXXX").string();
  // mkdtemp replaces the trailing X characters in place, so tmpl holds the real folder name
  // afterwards. The folder is created for its owner alone.
  char* made = ::mkdtemp(tmpl.data());
  auto opened = made != nullptr ? Folder::Open(tmpl) : Result<Folder>(base::Fail(base::Error("")));
  if (!opened) {
    // The worker learns the folder's name only on success, so a folder that was made but not
    // opened must be removed here or it would stay behind.
    if (made != nullptr) ::rmdir(tmpl.c_str());
    return false;
  }
  w.stage_dir = tmpl;
  w.stage = std::move(*opened);
  return true;
}

// Writes content as rel in the staging folder, replacing what an earlier write staged there.
bool WriteStaged(const Folder& stage, const std::string& rel, const std::string& content) {
  if (!stage.MakeParents(rel, 0700)) return false;
  // Creation below is exclusive and would fail on a second write of the same path if the earlier
  // copy were still there.
  stage.Remove(rel);
  auto fd = stage.OpenAt(rel, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd) return false;
  std::size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd->Get(), content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  // A write that stopped early leaves off short of the size and counts as a failure.
  return off == content.size();
}

tools::Outcome WriteFileCall(WorkerCall& c, const Context& ctx) {
  Hold hold;
  if (auto refused = c.enterFolder(ctx, false, true, hold)) return *refused;
  Worker& w = c.w;
  const std::string& path = c.path;
  const std::string& content = c.args.content;
  // A zero byte is valid UTF-8, so it needs its own test.
  if (content.size() > kFileMax || !base::ValidUTF8(content) ||
      content.find('\0') != std::string::npos) {
    return c.refuse("failed", "denied",
                    "error: 크기 제한 이내의 UTF-8 텍스트만 작성할 수 있습니다");
  }
  auto earlier = w.changes.find(path);
  // After the first write, the version to match is that of the staged copy, not of the original.
  auto current = AssembleRead(earlier != w.changes.end() ? w.stage : w.root, path);
  if (!current) return c.refuse("failed", "denied", "error: " + current.error().message());
  auto read = w.reads.find(path);
  // Two things must hold: the model names the current version, and for an existing file the worker
  // has read that version. After staging new text B over version A, a second write that names A is
  // refused until B is read. A new file needs no read, just the base "missing".
  if (c.args.base_version != current->version ||
      (current->version != kMissing &&
       (read == w.reads.end() || read->second != current->version))) {
    return c.refuse("failed", "version_conflict",
                    "error: 파일 버전이 바뀌었거나 읽지 않은 파일입니다. read_file로 다시 읽고 "
                    "수정하세요");
  }
  // Opened after the checks, so a refused first write leaves no folder behind.
  if (!OpenStage(w)) {
    return c.refuse("failed", "io_error", "error: 임시 작업 공간을 만들 수 없습니다");
  }
  if (!WriteStaged(w.stage, path, content)) {
    return c.refuse("failed", "io_error", "error: 임시 파일을 작성하지 못했습니다");
  }
  Change change;
  if (earlier != w.changes.end()) {
    // A repeated write keeps the first one's base, earlier text and mode, all taken from the
    // original. Taking the staged version as base would make publishing report a conflict with the
    // untouched original.
    change = earlier->second;
  } else {
    change.path = path;
    change.base = current->version;
    change.before = current->content;
    change.mode = current->mode;
  }
  change.after = content;
  // Writing the original text back cancels the change, so there is nothing left to publish and
  // later reads go to the work folder again. A new file stays a change even when it is empty.
  if (change.base != kMissing && change.after == change.before) {
    w.changes.erase(path);
    std::string answer = "원본과 같은 내용이어서 변경을 만들지 않았습니다.";
    c.step("done", "unchanged", answer);
    return Answer(answer);
  }
  w.changes[path] = std::move(change);
  std::string answer =
      "임시 작성 완료: " + path + ". 원본은 바뀌지 않았으며 엔진의 버전·권한 확인 후 반영됩니다.";
  c.step("staged", "private_write", answer);
  return Answer(answer);
}

tools::Descriptor WriteFileDescriptor() {
  return {
      "write_file",
      "Write one complete UTF-8 file into your private staging area. Only the exact "
      "write_paths the leader assigned are allowed. Office, HWPX and PDF packages are not "
      "supported; they belong to the leader's document tool. Read an existing file first and "
      "give its base_version; use \"missing\" for a new file. The shared workspace is not "
      "overwritten: the engine checks versions and permissions before publishing. Your staged "
      "paths go back to the leader; never claim them as applied.",
      R"({"type":"object","properties":{"path":{"type":"string"},"content":{"type":"string"},"base_version":{"type":"string","description":"SHA-256 version returned by read_file, or missing for a new file."}},"required":["path","content","base_version"]})"};
}

// The tools a worker can be given, each with what the model is told and its handler.
const tools::Registry<WorkerCall>& WorkerTools() {
  // Built once, on first use, and shared by all runs. That works because the handlers capture
  // nothing and get the state of a call through WorkerCall.
  static const tools::Registry<WorkerCall> reg = [] {
    tools::Registry<WorkerCall> r;
    using Tool = tools::Registry<WorkerCall>::Tool;
    const Tool all[] = {
        {.descriptor = tools::ReadFileTool(),
         .run = [](WorkerCall& c, const Context& ctx,
                   std::string_view) { return ReadFileCall(c, ctx); }},
        {.descriptor = tools::ListFilesTool(),
         .run = [](WorkerCall& c, const Context& ctx,
                   std::string_view) { return WalkCall(c, ctx, false); }},
        {.descriptor = tools::GrepFilesTool(),
         .run = [](WorkerCall& c, const Context& ctx,
                   std::string_view) { return WalkCall(c, ctx, true); }},
        {.descriptor = tools::FetchURLTool(),
         .run =
             [](WorkerCall& c, const Context& ctx, std::string_view raw) {
               // The page and search tools receive the raw arguments and read their own fields
               // from them, not from ToolArgs.
               return c.network(ctx, [&] { return tools::FetchURL(ctx, raw); });
             }},
        {.descriptor = tools::WebSearchTool(),
         .run =
             [](WorkerCall& c, const Context& ctx, std::string_view raw) {
               return c.network(
                   ctx, [&] { return tools::WebSearch(ctx, c.a.engine().searchClient(), raw); });
             }},
        {.descriptor = WriteFileDescriptor(),
         .run = [](WorkerCall& c, const Context& ctx,
                   std::string_view) { return WriteFileCall(c, ctx); }},
    };
    for (const Tool& t : all) (void)r.Add(t);
    return r;
  }();
  return reg;
}

}  // namespace

std::optional<chat::Tool> WorkerTool(std::string_view name) {
  auto d = WorkerTools().Describe(name);
  if (!d) return std::nullopt;
  return chat::Tool{std::move(d->name), std::move(d->description), std::move(d->schema)};
}

std::string Assembler::execAssembleTool(const Context& ctx, Run& run, Worker& w,
                                        const std::string& name, std::string_view raw) {
  // Made before the checks, so that even a refused call has a step id and is recorded.
  WorkerCall call{.a = *this, .run = run, .w = w, .name = name};
  if (!w.allowed.contains(name)) {
    return call
        .refuse("failed", "denied",
                "error: 리더가 배정하지 않았거나 엔진에서 허용하지 않은 도구입니다")
        .result;
  }
  if (ctx.Err()) return call.refuse("stopped", "canceled", "error: 작업이 중단되었습니다").result;
  // The size is tested before any parsing. Unknown keys are ignored because this decoding also
  // runs for the network tools, whose arguments may have fields that ToolArgs lacks.
  auto args = raw.size() > kArgsMax ? Result<ToolArgs>(base::Fail(base::Error("too large")))
                                    : tools::DecodeArgs<ToolArgs>(raw, tools::Unknown::kIgnore);
  if (!args) {
    return call.refuse("failed", "denied", "error: 도구 인수가 올바르지 않거나 너무 큽니다").result;
  }
  call.args = std::move(*args);
  auto out = WorkerTools().Run(call, ctx, name, raw, nullptr);
  // Covers a name that was allowed for the worker but has no handler in the registry.
  if (!out) return call.refuse("failed", "denied", "error: 지원하지 않는 도구입니다").result;
  return std::move(out->result);
}

}  // namespace dovrik::assemble
