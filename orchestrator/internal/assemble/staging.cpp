// The tools a worker may call: reading, listing and searching the work folder through its
// confined handle, staging whole files in a private folder, and the chat lane's page fetch and
// web search. Each call holds its resources from the run's arbiter while it runs.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <boost/describe.hpp>

#include "assemble/internal.h"
#include "base/id.h"
#include "base/json.h"
#include "base/utf8.h"
#include "tools/args.h"
#include "tools/files.h"
#include "tools/web.h"

namespace dovrik::assemble {

struct ToolArgs {
  std::string path;
  std::string content;
  std::string base_version;
  std::string query;
  std::string ext;
  std::int64_t depth = 0;
};
BOOST_DESCRIBE_STRUCT(ToolArgs, (), (path, content, base_version, query, ext, depth))

namespace {

constexpr std::size_t kArgsMax = 64000;
constexpr std::size_t kAnswerMax = 48000;
constexpr int kWalkEntriesMax = 4000;
constexpr std::size_t kWalkLinesMax = 200;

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

std::string extOf(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(last.substr(dot));
}

int depthOf(const Walk& w, const std::string& path) {
  std::string_view rel = path;
  if (w.start != ".") rel.remove_prefix(w.start.size() + 1);
  return static_cast<int>(std::count(rel.begin(), rel.end(), '/'));
}

// Folders before their contents, entries of a folder in lexical order. False: stopped.
Status walkDir(Walk& w, const std::string& dir) {
  auto fd = w.root.OpenAt(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return base::Ok();  // a folder that cannot be opened is passed over
  DIR* d = ::fdopendir(fd->Get());
  if (d == nullptr) return base::Ok();
  (void)fd->Release();
  std::unique_ptr<DIR, int (*)(DIR*)> dir_closer(d, ::closedir);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (auto err = w.ctx.Err()) return base::Fail(*err);
    if (++w.counted > kWalkEntriesMax || w.lines.size() >= kWalkLinesMax) {
      w.limited = true;
      return base::Ok();
    }
    std::string path = dir == "." ? name : dir + "/" + name;
    if (!AssemblePath(path, false) || tools::SkippedDir(name)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(st.st_mode)) continue;
    int depth = depthOf(w, path);
    if (depth >= w.limit) continue;
    if (!w.grep) {
      w.lines.push_back(path);
    } else if (S_ISREG(st.st_mode) && (w.ext.empty() || extOf(path) == w.ext)) {
      if (auto f = AssembleRead(w.root, path)) {
        std::size_t line_no = 0, start = 0;
        const std::string& text = f->content;
        while (start <= text.size() && w.lines.size() < kWalkLinesMax) {
          auto nl = text.find('\n', start);
          std::string_view line(text.data() + start,
                                (nl == std::string::npos ? text.size() : nl) - start);
          ++line_no;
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

}  // namespace

std::string Assembler::readTool(Run&, Worker& w, const std::string& path) {
  bool staged = w.changes.contains(path);
  auto f = AssembleRead(staged ? w.stage : w.root, path);
  if (!f) return "error: " + f.error().message();
  base::OrderedJson j = {
      {"base_version", f->version}, {"content", f->content}, {"path", path}, {"staged", staged}};
  std::string answer = base::DumpPlain(j);
  if (answer.size() > kAnswerMax) {
    return "error: 읽기 결과가 너무 큽니다. 이 파일은 리더에게 넘겨 주세요";
  }
  w.reads[path] = f->version;
  return answer;
}

std::string Assembler::execAssembleTool(const Context& ctx, Run& run, Worker& w,
                                        const std::string& name, std::string_view raw) {
  const std::string step_id = base::NewID();
  auto step = [&](const std::string& status, const std::string& resource,
                  const std::string& decision, const std::string& text) {
    emitWorkerStep(run, w, step_id, "tool", name, status, resource, decision, text);
  };
  auto refuse = [&](const std::string& status, const std::string& resource,
                    const std::string& decision, const std::string& answer) {
    w.tool_errors.push_back(name + ": " + answer);
    step(status, resource, decision, answer);
    return answer;
  };

  if (!w.allowed.contains(name)) {
    return refuse("failed", "", "denied",
                  "error: 리더가 배정하지 않았거나 엔진에서 허용하지 않은 도구입니다");
  }
  if (ctx.Err()) return refuse("stopped", "", "canceled", "error: 작업이 중단되었습니다");
  auto args = raw.size() > kArgsMax ? Result<ToolArgs>(base::Fail(base::Error("too large")))
                                    : tools::DecodeArgs<ToolArgs>(raw, tools::Unknown::kIgnore);
  if (!args) {
    return refuse("failed", "", "denied", "error: 도구 인수가 올바르지 않거나 너무 큽니다");
  }

  const bool network = name == "fetch_url" || name == "web_search";
  std::vector<engine::ResourceClaim> claims;
  std::string label;
  std::string path;
  if (network) {
    claims.push_back({"network", false});
    label = "network";
  } else {
    auto ok = AssemblePath(args->path, name == "list_files" || name == "grep_files");
    if (!ok) return refuse("failed", "", "denied", "error: " + ok.error().message());
    path = *ok;
    label = "workspace / " + path;
    claims.push_back({"workspace", false});
    if (name == "write_file") {
      if (!w.writable.contains(path)) {
        return refuse("failed", label, "denied", "error: 배정된 write_paths 밖의 파일입니다");
      }
      claims.push_back({"worker/" + w.id, true});
      label = "staging / " + path;
    }
  }
  step("waiting", label, "queued", "도구 실행 자원을 기다립니다.");
  auto held = run.resources.acquire(ctx, claims);
  if (!held) return refuse("stopped", label, "canceled", "error: 도구 대기가 중단되었습니다");
  struct Release {
    engine::ResourceArbiter::Release fn;
    ~Release() { fn(); }
  } release{*held};
  step("running", label, name == "write_file" ? "private_write" : "shared",
       "허용 범위 안에서 도구를 실행합니다.");

  if (network) {
    tools::Outcome o = name == "fetch_url" ? tools::FetchURL(ctx, raw)
                                           : tools::WebSearch(ctx, e_.searchClient(), raw);
    if (o.failed()) w.tool_errors.push_back(name + ": " + o.detail);
    step(o.failed() ? "failed" : "done", label, "shared", o.detail);
    return o.failed() ? "error: " + o.result : o.result;
  }

  if (auto st = w.openWorkspace(e_.repoDir()); !st) {
    return refuse("failed", label, "denied", "error: 작업 폴더를 열 수 없습니다");
  }

  if (name == "read_file") {
    std::string answer = readTool(run, w, path);
    if (answer.starts_with("error: ")) {
      bool too_large = answer.find("읽기 결과가 너무 큽니다") != std::string::npos;
      return refuse("failed", label, too_large ? "output_limit" : "shared", answer);
    }
    step("done", label, "shared", path + " 읽기 완료 · 버전 " + w.reads[path]);
    return answer;
  }

  if (name == "list_files" || name == "grep_files") {
    if (auto st = w.root.NoSymlink(path); !st) {
      return refuse("failed", label, "denied", "error: " + st.error().message());
    }
    Walk walk{w.root, ctx};
    walk.grep = name == "grep_files";
    walk.start = path;
    if (walk.grep) {
      walk.limit = 8;
      if (base::TrimSpace(args->query).empty()) {
        return refuse("failed", label, "denied", "error: 검색어가 필요합니다");
      }
      walk.query = base::ToLowerASCII(args->query);
      walk.ext = args->ext;
    } else {
      walk.limit =
          args->depth == 0 ? 2 : static_cast<int>(std::clamp<std::int64_t>(args->depth, 1, 4));
    }
    if (auto st = walkDir(walk, path); !st) {
      return refuse("failed", label, "shared", "error: 목록/검색 작업이 중단되었습니다");
    }
    std::string answer = fmt::format("{}", fmt::join(walk.lines, "\n"));
    if (walk.limited) answer += "\n[탐색 한도에 도달했습니다. 폴더나 검색어를 좁혀 주세요.]";
    std::string text = fmt::format("{}에서 {} {}개 확인", path == "." ? "작업 폴더" : path,
                                   walk.grep ? "일치하는 줄" : "파일·폴더", walk.lines.size());
    if (walk.limited) text += " · 탐색 한도로 일부만 표시";
    step("done", label, "shared", text);
    return answer;
  }

  if (name == "write_file") {
    const std::string& content = args->content;
    if (content.size() > kFileMax || !base::ValidUTF8(content) ||
        content.find('\0') != std::string::npos) {
      return refuse("failed", label, "denied",
                    "error: 크기 제한 이내의 UTF-8 텍스트만 작성할 수 있습니다");
    }
    auto earlier = w.changes.find(path);
    auto current = AssembleRead(earlier != w.changes.end() ? w.stage : w.root, path);
    if (!current) return refuse("failed", label, "denied", "error: " + current.error().message());
    auto read = w.reads.find(path);
    if (args->base_version != current->version ||
        (current->version != kMissing &&
         (read == w.reads.end() || read->second != current->version))) {
      return refuse("failed", label, "version_conflict",
                    "error: 파일 버전이 바뀌었거나 읽지 않은 파일입니다. read_file로 다시 읽고 "
                    "수정하세요");
    }
    if (!w.stage.valid()) {
      std::string tmpl =
          (std::filesystem::temp_directory_path() / "dovrik-assemble-worker-XXXXXX").string();
      char* made = ::mkdtemp(tmpl.data());
      auto opened =
          made != nullptr ? Folder::Open(tmpl) : Result<Folder>(base::Fail(base::Error("")));
      if (!opened) {
        if (made != nullptr) ::rmdir(tmpl.c_str());
        return refuse("failed", label, "io_error", "error: 임시 작업 공간을 만들 수 없습니다");
      }
      w.stage_dir = tmpl;
      w.stage = std::move(*opened);
    }
    bool wrote = false;
    if (w.stage.MakeParents(path, 0700)) {
      w.stage.Remove(path);
      if (auto fd = w.stage.OpenAt(path, O_WRONLY | O_CREAT | O_EXCL, 0600)) {
        std::size_t off = 0;
        while (off < content.size()) {
          ssize_t n = ::write(fd->Get(), content.data() + off, content.size() - off);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          off += static_cast<std::size_t>(n);
        }
        wrote = off == content.size();
      }
    }
    if (!wrote)
      return refuse("failed", label, "io_error", "error: 임시 파일을 작성하지 못했습니다");
    Change c;
    if (earlier != w.changes.end()) {
      c = earlier->second;
    } else {
      c.path = path;
      c.base = current->version;
      c.before = current->content;
      c.mode = current->mode;
    }
    c.after = content;
    if (c.base != kMissing && c.after == c.before) {
      w.changes.erase(path);
      std::string answer = "원본과 같은 내용이어서 변경을 만들지 않았습니다.";
      step("done", label, "unchanged", answer);
      return answer;
    }
    w.changes[path] = std::move(c);
    std::string answer =
        "임시 작성 완료: " + path + ". 원본은 바뀌지 않았으며 엔진의 버전·권한 확인 후 반영됩니다.";
    step("staged", label, "private_write", answer);
    return answer;
  }

  return refuse("failed", label, "denied", "error: 지원하지 않는 도구입니다");
}

}  // namespace dovrik::assemble
