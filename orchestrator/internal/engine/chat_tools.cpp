// The chat tools that read and write the work folder.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "base/file.h"
#include "base/gotext.h"
#include "base/json.h"
#include "base/utf8.h"
#include "engine/chat_lane.h"
#include "workspace/confine.h"

namespace dovrik::engine {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReadShowMax = 64000;
constexpr std::size_t kBeforeMax = 200000;
constexpr std::size_t kListMax = 400;
constexpr std::size_t kGrepMatchesMax = 60;
constexpr std::size_t kGrepLineMax = 240;
// A file larger than this is not searched: a text search never pulls a huge file into memory.
constexpr std::uintmax_t kGrepFileMax = 8u << 20;

const std::set<std::string, std::less<>> kSkippedDirs = {
    ".git",  "node_modules", "target",      "dist",    "build", ".next",
    ".venv", "venv",         "__pycache__", ".gradle", ".idea", ".cxx"};

ChatToolOutcome Failed(std::string kind, std::string detail, std::string_view message) {
  ChatToolOutcome o;
  o.result = "error: " + std::string(message);
  o.kind = std::move(kind);
  o.detail = std::move(detail);
  o.status = model::ActivityFailed;
  return o;
}

struct Args {
  base::Json j = base::Json::object();
  std::string error;

  static Args Parse(std::string_view raw, bool empty_ok) {
    Args a;
    if (raw.empty() && empty_ok) return a;
    try {
      a.j = base::Json::parse(raw);
      if (!a.j.is_object()) a.error = "invalid arguments: not a JSON object";
    } catch (const std::exception& e) {
      a.error = std::string("invalid arguments: ") + e.what();
    }
    return a;
  }
  std::string Str(const char* key) {
    if (!error.empty() || !j.contains(key) || j[key].is_null()) return {};
    if (!j[key].is_string()) {
      error = fmt::format("invalid arguments: {} must be a string", key);
      return {};
    }
    return j[key].get<std::string>();
  }
  std::int64_t Int(const char* key) {
    if (!error.empty() || !j.contains(key) || j[key].is_null()) return 0;
    if (!j[key].is_number_integer()) {
      error = fmt::format("invalid arguments: {} must be an integer", key);
      return 0;
    }
    return j[key].get<std::int64_t>();
  }
};

// At most max bytes from the start of the file.
Result<std::string> ReadPrefix(const fs::path& p, std::size_t max) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return base::Fail(base::Error(fmt::format("open {}: cannot read file", p.string())));
  std::string buf(max, '\0');
  in.read(buf.data(), static_cast<std::streamsize>(max));
  if (in.bad()) return base::Fail(base::Error(fmt::format("read {}: read error", p.string())));
  buf.resize(static_cast<std::size_t>(in.gcount()));
  return buf;
}

// Lines of a file of any size, counted without holding it whole.
Result<std::int64_t> CountFileLines(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return base::Fail(base::Error("cannot read file"));
  std::int64_t n = 0;
  char last = '\n';
  bool any = false;
  std::string buf(1 << 16, '\0');
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    any = true;
    n += std::count(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got), '\n');
    last = buf[got - 1];
  }
  if (in.bad()) return base::Fail(base::Error("read error"));
  return any && last != '\n' ? n + 1 : n;
}

// A valid UTF-8 text cut to at most max bytes; a character split only by the read limit is
// dropped rather than counted as invalid.
bool ValidPrefix(std::string_view s, bool whole) {
  if (whole) return base::ValidUTF8(s);
  // Up to three trailing bytes may belong to a character the cut split.
  for (std::size_t drop = 0; drop <= 3 && drop <= s.size(); ++drop) {
    if (base::ValidUTF8(s.substr(0, s.size() - drop))) return true;
  }
  return false;
}

std::string BaseName(std::string_view rel) {
  auto slash = rel.rfind('/');
  return std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
}

bool IsEnvFile(std::string_view name) {
  if (name == ".env.example") return false;
  return name == ".env" || name.starts_with(".env.");
}

bool HasSegment(std::string_view rel, std::string_view seg) {
  std::size_t start = 0;
  while (start <= rel.size()) {
    auto end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    if (rel.substr(start, end - start) == seg) return true;
    start = end + 1;
  }
  return false;
}

// Files the user's own tools run or trust: the model may not plant them.
std::string ProtectedWrite(std::string_view rel) {
  if (HasSegment(rel, ".git"))
    return fmt::format("{} is inside a .git folder and cannot be written", rel);
  static const std::vector<std::string_view> kControl = {"opencode.json", "opencode.jsonc",
                                                         "dovrik.launch.json"};
  for (auto c : kControl) {
    if (rel == c) return fmt::format("{} is a control file of the app and cannot be written", rel);
  }
  static const std::vector<std::string_view> kSkillDirs = {".opencode/skills", ".opencode/skill"};
  for (auto d : kSkillDirs) {
    if (rel == d || (rel.starts_with(d) && rel.size() > d.size() && rel[d.size()] == '/')) {
      return fmt::format(
          "{} is inside a skill folder and cannot be written; skills are changed "
          "through the settings",
          rel);
    }
  }
  return {};
}

bool IsPDFName(std::string_view name) {
  return name.size() >= 4 && base::EqualFoldASCII(name.substr(name.size() - 4), ".pdf");
}

// Depth-first walk in name order. visit returns false to stop.
void Walk(const fs::path& dir, const std::string& prefix,
          const std::function<bool(const fs::directory_entry&, const std::string&, bool&)>& visit,
          bool& stop) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path().filename().string() < b.path().filename().string();
  });
  for (const auto& e : entries) {
    if (stop) return;
    std::string rel =
        prefix.empty() ? e.path().filename().string() : prefix + "/" + e.path().filename().string();
    bool enter = false;
    if (!visit(e, rel, enter)) {
      stop = true;
      return;
    }
    if (enter) Walk(e.path(), rel, visit, stop);
  }
}

}  // namespace

ChatToolOutcome ChatLane::execReadFile(const std::string& raw) {
  auto fail = [&](std::string_view msg) {
    return Failed("file-read", toolDetail("read_file", raw, ""), msg);
  };
  Args a = Args::Parse(raw, false);
  std::string path = a.Str("path");
  if (!a.error.empty()) return fail(a.error);
  auto c = workspace::Confine(e_.repo_dir_, path);
  if (!c) return fail(c.error().message());
  // Secrets stay out of the conversation.
  if (IsEnvFile(BaseName(c->rel)) || c->rel == ".git/config" || c->rel.ends_with("/.git/config")) {
    return fail(fmt::format("{} may hold secrets and is not read into the chat", c->rel));
  }
  std::error_code ec;
  auto st = fs::status(c->abs, ec);
  if (ec) return fail(ec.message());
  if (fs::is_directory(st)) return fail(fmt::format("{} is a folder — use list_files", c->rel));
  std::string shown = c->rel;
  fs::path target = c->abs;
  if (IsPDFName(c->rel)) {
    fs::path twin = c->abs + ".txt";
    auto tst = fs::symlink_status(twin, ec);
    if (ec || !fs::is_regular_file(tst)) {
      return fail(c->rel + " 은 PDF(이진 파일)예요. 채팅에 첨부하면 텍스트를 뽑아 " + c->rel +
                  ".txt" + " 로 함께 저장하고, 그 파일은 read_file 로 읽을 수 있어요");
    }
    target = twin;
    shown += ".txt";
  }
  auto size = fs::file_size(target, ec);
  if (ec) return fail(ec.message());
  // Measured first: only what is shown is read.
  // Three bytes more let the cut end on a whole character.
  auto text = ReadPrefix(target, kReadShowMax + 3);
  if (!text) return fail(text.error().message());
  bool cut = size > kReadShowMax;
  if (!ValidPrefix(*text, !cut)) return fail(fmt::format("{} is not UTF-8 text", shown));
  std::string note;
  if (cut) {
    *text = std::string(base::CutBytes(*text, kReadShowMax));
    note = fmt::format("\n… ({}바이트 중 앞 {}바이트만 표시)", size, kReadShowMax);
  }
  ChatToolOutcome o;
  o.result = fmt::format("{}\n```\n{}\n```{}", shown, *text, note);
  o.kind = "file-read";
  o.detail = shown;
  o.path = shown;
  o.status = model::ActivityDone;
  return o;
}

ChatToolOutcome ChatLane::execListFiles(const std::string& raw) {
  auto fail = [](std::string_view msg) { return Failed("file-read", "list_files", msg); };
  Args a = Args::Parse(raw, true);
  std::string path = a.Str("path");
  std::int64_t depth = a.Int("depth");
  if (!a.error.empty()) return fail(a.error);
  if (base::TrimSpace(path).empty()) path = ".";
  if (depth < 1) depth = 2;
  if (depth > 4) depth = 4;
  auto c = workspace::Confine(e_.repo_dir_, path);
  if (!c) return fail(c.error().message());
  std::error_code ec;
  auto st = fs::status(c->abs, ec);
  if (ec) return fail(ec.message());
  if (!fs::is_directory(st)) return fail(fmt::format("{} is a file — use read_file", c->rel));
  std::vector<std::string> listed;
  bool cut = false, stop = false;
  Walk(
      c->abs, "",
      [&](const fs::directory_entry& e, const std::string& rel, bool& enter) {
        std::string name = e.path().filename().string();
        std::error_code dec;
        bool dir = e.is_directory(dec) && !e.is_symlink(dec);
        if ((name.starts_with(".") && name != ".env.example") || kSkippedDirs.contains(name)) {
          return true;
        }
        auto d = std::count(rel.begin(), rel.end(), '/') + 1;
        if (d > depth) return true;
        if (listed.size() >= kListMax) {
          cut = true;
          return false;
        }
        listed.push_back(dir ? rel + "/" : rel);
        enter = dir;
        return true;
      },
      stop);
  std::sort(listed.begin(), listed.end());
  std::string body = listed.empty() ? "(빈 폴더)" : fmt::format("{}", fmt::join(listed, "\n"));
  if (cut) body += fmt::format("\n… ({}개까지만 표시)", kListMax);
  ChatToolOutcome o;
  o.result = fmt::format("{} (depth {})\n{}", c->rel, depth, body);
  o.kind = "file-read";
  o.detail = c->rel + "/";
  o.status = model::ActivityDone;
  return o;
}

ChatToolOutcome ChatLane::execGrepFiles(const std::string& raw) {
  auto fail = [](std::string_view msg) { return Failed("file-read", "grep_files", msg); };
  Args a = Args::Parse(raw, false);
  std::string query(base::TrimSpace(a.Str("query")));
  std::string path = a.Str("path");
  std::string ext(base::TrimSpace(a.Str("ext")));
  if (!a.error.empty()) return fail(a.error);
  if (query.empty()) return fail("empty query");
  if (base::TrimSpace(path).empty()) path = ".";
  auto c = workspace::Confine(e_.repo_dir_, path);
  if (!c) return fail(c.error().message());
  if (!ext.empty() && ext[0] != '.') ext = "." + ext;
  std::string needle = base::ToLowerASCII(query);
  std::vector<std::string> matches;
  bool cut = false, stop = false;
  Walk(
      c->abs, "",
      [&](const fs::directory_entry& e, const std::string& rel, bool& enter) {
        std::string name = e.path().filename().string();
        std::error_code dec;
        if (e.is_directory(dec)) {
          enter = !e.is_symlink(dec) && !name.starts_with(".") && !kSkippedDirs.contains(name);
          return true;
        }
        // A link may point outside the work folder: only plain files are searched.
        if (name.starts_with(".") || e.is_symlink(dec) || !e.is_regular_file(dec)) return true;
        if (!ext.empty()) {
          auto dot = name.rfind('.');
          if (dot == std::string::npos || name.substr(dot) != ext) return true;
        }
        if (matches.size() >= kGrepMatchesMax) {
          cut = true;
          return false;
        }
        auto size = e.file_size(dec);
        if (dec || size > kGrepFileMax) return true;
        auto text = ReadPrefix(e.path(), static_cast<std::size_t>(size));
        if (!text || !base::ValidUTF8(*text)) return true;
        std::string_view rest = *text;
        std::int64_t line_no = 0;
        while (!rest.empty() || line_no == 0) {
          auto nl = rest.find('\n');
          std::string_view line = rest.substr(0, nl);
          rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
          ++line_no;
          if (base::ToLowerASCII(line).find(needle) != std::string::npos) {
            if (matches.size() >= kGrepMatchesMax) {
              cut = true;
              return false;
            }
            std::string_view t = base::TrimSpace(line);
            std::string shown(base::CutBytes(t, kGrepLineMax));
            if (shown.size() < t.size()) shown += "…";
            matches.push_back(fmt::format("{}:{}: {}", rel, line_no, shown));
          }
          if (nl == std::string_view::npos) break;
        }
        return true;
      },
      stop);
  ChatToolOutcome o;
  o.kind = "file-read";
  o.detail = query;
  o.status = model::ActivityDone;
  if (matches.empty()) {
    o.result = fmt::format("{}: 일치하는 내용이 없습니다 ({} 아래).", base::Quote(query), c->rel);
  } else {
    o.result =
        fmt::format("{} ({} 아래)\n{}", base::Quote(query), c->rel, fmt::join(matches, "\n"));
    if (cut) o.result += fmt::format("\n… ({}건까지만 표시)", kGrepMatchesMax);
  }
  return o;
}

ChatToolOutcome ChatLane::execCreateFile(const std::string& raw) {
  auto fail = [&](std::string_view msg) {
    return Failed("file-write", toolDetail("create_file", raw, ""), msg);
  };
  Args a = Args::Parse(raw, false);
  std::string path = a.Str("path");
  std::string content = a.Str("content");
  if (!a.error.empty()) return fail(a.error);
  auto c = workspace::Confine(e_.repo_dir_, path);
  if (!c) return fail(c.error().message());
  if (auto why = ProtectedWrite(c->rel); !why.empty()) return fail(why);
  std::error_code ec;
  auto st = fs::status(c->abs, ec);
  if (fs::is_directory(st)) return fail(fmt::format("{} is a folder", c->rel));
  ChatToolOutcome o;
  bool existed = fs::is_regular_file(st);
  std::int64_t removed = 0;
  if (existed) {
    auto size = fs::file_size(c->abs, ec);
    auto before = ReadPrefix(c->abs, kBeforeMax + 3);
    auto lines = CountFileLines(c->abs);
    if (ec || !before || !lines) {
      existed = false;
    } else {
      removed = *lines;
      bool cut = size > kBeforeMax;
      if (ValidPrefix(*before, !cut)) {
        o.before = std::string(base::CutBytes(*before, kBeforeMax));
        o.before_truncated = cut;
      }
    }
  }
  if (auto made = base::EnsureDir(fs::path(c->abs).parent_path(), 0755); !made) {
    return fail(made.error().message());
  }
  // Through a temporary and a rename: a failed write keeps the old file.
  if (auto w = base::WriteFileAtomic(c->abs, content, 0644); !w) return fail(w.error().message());
  o.result =
      fmt::format("{} {} ({} bytes)", existed ? "overwrote" : "created", c->rel, content.size());
  o.kind = "file-write";
  o.detail = c->rel;
  o.created = c->rel;
  o.path = c->rel;
  o.status = model::ActivityDone;
  o.stats = model::FileStat{countLines(content), removed, !existed};
  return o;
}

std::string truncateText(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  return std::string(base::CutBytes(text, max)) + "…";
}

std::string formatSearchResults(const std::string& answer,
                                const std::vector<SearchResult>& results) {
  std::string out;
  if (!answer.empty()) out += fmt::format("Answer: {}\n\n", answer);
  if (results.empty()) return out + "No results found.";
  out += "Results:\n";
  for (std::size_t i = 0; i < results.size(); ++i) {
    const auto& r = results[i];
    out += fmt::format("[{}] {}\n{}\n{}\n\n", i + 1, r.Title, r.URL, truncateText(r.Content, 600));
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

ChatToolOutcome ChatLane::execWebSearch(const Context& ctx, const std::string& raw) {
  if (!e_.search_)
    return Failed("web-search", "web_search (failed)", "web search is not configured");
  Args a = Args::Parse(raw, false);
  std::string query(base::TrimSpace(a.Str("query")));
  std::int64_t max = a.Int("max_results");
  if (!a.error.empty()) return Failed("web-search", "web_search (failed)", a.error);
  if (query.empty()) return Failed("web-search", "web_search (failed)", "empty query");
  auto res = e_.search_->Search(ctx, query,
                                static_cast<int>(std::clamp<std::int64_t>(max, -1, 100)), "chat");
  if (!res) return Failed("web-search", query + " (failed)", res.error().message());
  ChatToolOutcome o;
  o.result = formatSearchResults(res->Answer, res->Results);
  o.kind = "web-search";
  o.detail = query;
  o.status = model::ActivityDone;
  return o;
}

}  // namespace dovrik::engine
