#include "tools/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>

#include "base/file.h"
#include "base/fold.h"
#include "base/gotext.h"
#include "base/json.h"
#include "base/owned_fd.h"
#include "base/utf8.h"
#include "docgen/reader.h"
#include "tools/args.h"
#include "workspace/confine.h"
#include "workspace/guard.h"

namespace dovrik::tools {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReadShowMax = 64000;
// The largest Word or PowerPoint file read_file turns into text: as large as a template the
// document tool reads.
constexpr std::uintmax_t kOfficeReadMax = 20971520;
constexpr std::size_t kBeforeMax = 200000;
// The most of a replaced file read to count its lines.
constexpr std::uint64_t kCountMax = std::uint64_t{8} << 20;
constexpr std::size_t kListMax = 400;
constexpr std::size_t kGrepMatchesMax = 60;
constexpr std::size_t kGrepLineMax = 240;
// A file larger than this is not searched: a text search never pulls a huge file into memory.
constexpr std::uintmax_t kGrepFileMax = 8u << 20;
// The most one call reads: past it the search stops (and says where), so a folder of many large
// files cannot hold a reply for long.
constexpr std::uintmax_t kGrepBytesMax = 128u << 20;
// How much is read, folded or searched between two looks at the call's stop: small enough that a
// busy machine still sees a stop soon after it is given.
constexpr std::size_t kGrepWindow = 256u << 10;

const std::set<std::string, std::less<>> kSkippedDirs = {
    ".git",  "node_modules", "target",      "dist",    "build", ".next",
    ".venv", "venv",         "__pycache__", ".gradle", ".idea", ".cxx"};

}  // namespace

bool SkippedDir(std::string_view name) { return kSkippedDirs.contains(name); }

mode_t RewriteMode(const std::string& abs) {
  struct stat st {};
  if (::stat(abs.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0644;
  return st.st_mode & 0777;
}

namespace {

struct ReadArgs {
  std::string path;
};
BOOST_DESCRIBE_STRUCT(ReadArgs, (), (path))

struct ListArgs {
  std::string path;
  std::int64_t depth = 0;
};
BOOST_DESCRIBE_STRUCT(ListArgs, (), (path, depth))

struct GrepArgs {
  std::string query;
  std::string path;
  std::string ext;
};
BOOST_DESCRIBE_STRUCT(GrepArgs, (), (query, path, ext))

struct CreateArgs {
  std::string path;
  std::string content;
};
BOOST_DESCRIBE_STRUCT(CreateArgs, (), (path, content))

// The model's arguments may carry members the schema does not name; they are passed over.
template <class T>
base::Result<T> Decode(std::string_view raw) {
  return DecodeArgs<T>(raw, Unknown::kIgnore);
}

// At most max bytes from the start of a regular file. The path is already resolved: a link
// found there now was put in place since, and is not followed.
base::Result<std::string> ReadPrefix(const fs::path& p, std::size_t max) {
  auto fd = base::OpenRegular(p, O_RDONLY | O_NOFOLLOW);
  if (!fd) return base::Fail(fd.error());
  auto read = base::ReadBounded(*fd, max, p);
  ::close(*fd);
  if (!read) return base::Fail(read.error());
  return std::move(read->bytes);
}

// What create_file keeps of the file it replaces: the start of its text and its line count.
struct OldFile {
  std::string head;
  std::int64_t lines = 0;
};

// Reads at most kCountMax bytes of a regular file of the measured size, keeping the first
// head_max of them. A file past the bound gets its line count scaled from the part read: the
// count is a figure for the page, and reading all of a huge (or sparse) file for it would hold
// the reply for minutes. The read stops when the call is cancelled.
base::Result<OldFile> ReadOldFile(const base::Context& ctx, const fs::path& p,
                                  std::size_t head_max) {
  auto opened = base::OpenRegular(p, O_RDONLY | O_NOFOLLOW);
  if (!opened) return base::Fail(opened.error());
  base::OwnedFd fd(*opened);
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0)
    return base::Fail(base::Errorf("stat {}: {}", p.string(), std::strerror(errno)));
  auto size = static_cast<std::uint64_t>(st.st_size);
  OldFile out;
  std::uint64_t read = 0;
  std::int64_t newlines = 0;
  char last = '\n';
  std::string buf(std::size_t{1} << 16, '\0');
  while (read < kCountMax) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), kCountMax - read));
    ssize_t n = ::read(fd.Get(), buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::Errorf("read {}: {}", p.string(), std::strerror(errno)));
    if (n == 0) break;
    auto got = static_cast<std::size_t>(n);
    if (out.head.size() < head_max) {
      out.head.append(buf.data(), std::min(got, head_max - out.head.size()));
    }
    newlines += std::count(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got), '\n');
    last = buf[got - 1];
    read += got;
  }
  if (read == 0) return out;
  if (read >= size || read < kCountMax) {
    out.lines = last == '\n' ? newlines : newlines + 1;
    return out;
  }
  auto scaled =
      static_cast<double>(newlines) * static_cast<double>(size) / static_cast<double>(read);
  out.lines = std::max<std::int64_t>(1, std::llround(scaled));
  return out;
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

// path confined to the work folder, refused when it leads (links resolved) where the model may
// not read, so a link cannot carry a secret past the check.
base::Result<workspace::Confined> ConfineReadable(const std::string& work_folder,
                                                  std::string_view path) {
  auto c = workspace::Confine(work_folder, path);
  if (!c) return c;
  if (auto why = workspace::ReadRefusal(c->rel); !why.empty()) {
    return base::Fail(base::Errorf("{}", why));
  }
  return c;
}

// The workspace-relative path of an entry found under the folder start.
std::string UnderFolder(std::string_view start, std::string_view rel) {
  return start == "." ? std::string(rel) : fmt::format("{}/{}", start, rel);
}

bool IsPDFName(std::string_view name) {
  return name.size() >= 4 && base::EqualFoldASCII(name.substr(name.size() - 4), ".pdf");
}

// The extension of a Word or PowerPoint file name, lower-cased; empty for any other name.
std::string OfficeExt(std::string_view name) {
  if (name.size() < 5) return {};
  std::string ext = base::ToLowerASCII(name.substr(name.size() - 5));
  return ext == ".docx" || ext == ".pptx" ? ext : std::string();
}

// A fence of backticks longer than any run in text, so that the text's own fences stay inside.
std::string FenceFor(std::string_view text) {
  std::size_t longest = 0, run = 0;
  for (char ch : text) {
    run = ch == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return std::string(std::max<std::size_t>(3, longest + 1), '`');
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

Descriptor ReadFileTool() {
  return {
      "read_file",
      "Read a UTF-8 text file of the work folder. Use it before answering about existing code "
      "or planning changes to it; never guess at contents. Long files come back cut. A Word "
      "(.docx) or PowerPoint (.pptx) file comes back as its text in Markdown.",
      R"({"type":"object","properties":{"path":{"type":"string","description":"Workspace-relative path. No absolute paths and no \"..\" segments."}},"required":["path"]})"};
}

Descriptor ListFilesTool() {
  return {
      "list_files",
      "List files and folders of the work folder to learn its structure. Build output and "
      "dependency folders (.git, node_modules, target, dist, ...) are skipped; long listings "
      "are cut.",
      R"({"type":"object","properties":{"path":{"type":"string","description":"Folder; omitted or \".\" for the root."},"depth":{"type":"integer","description":"1-4, default 2"}}})"};
}

Descriptor GrepFilesTool() {
  return {
      "grep_files",
      "Find a substring in the work folder's text files; returns matching lines with file and "
      "line number. Case-insensitive. Use it to locate code before reading whole files.",
      R"({"type":"object","properties":{"query":{"type":"string","description":"Literal substring, not a regex."},"path":{"type":"string","description":"Folder; omitted for the whole work folder."},"ext":{"type":"string","description":"Extension filter such as \".go\"."}},"required":["query"]})"};
}

Descriptor CreateFileTool() {
  return {
      "create_file",
      "Create or overwrite one file of the work folder with the given text. Whole-file writes "
      "only: no in-place edit, delete or command.",
      R"({"type":"object","properties":{"path":{"type":"string","description":"Workspace-relative path. No absolute paths and no \"..\" segments."},"content":{"type":"string","description":"The full text of the file."}},"required":["path","content"]})"};
}

std::int64_t countLines(std::string_view bytes) {
  if (bytes.empty()) return 0;
  auto n = static_cast<std::int64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
  return bytes.back() == '\n' ? n : n + 1;
}

Outcome ReadFile(const std::string& work_folder, std::string_view raw) {
  auto fail = [&](std::string_view msg) {
    return Failed("file-read", toolDetail("read_file", raw, ""), std::string(msg));
  };
  auto a = Decode<ReadArgs>(raw);
  if (!a) return fail(a.error().message());
  auto c = ConfineReadable(work_folder, a->path);
  if (!c) return fail(c.error().message());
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
  if (std::string ext = OfficeExt(c->rel); !ext.empty()) {
    if (size > kOfficeReadMax) {
      return fail(
          fmt::format("{} 은 {}MB가 넘는 문서라 읽지 않았어요", shown, kOfficeReadMax >> 20));
    }
    auto bytes = ReadPrefix(target, kOfficeReadMax);
    if (!bytes) return fail(bytes.error().message());
    auto doc = docgen::ReadDocument(*bytes, ext);
    // A document that is no package but text (Markdown saved under the name) reads as text.
    if (!doc && !base::ValidUTF8(*bytes)) {
      return fail(fmt::format("{} 을 Word/PowerPoint 문서로 읽지 못했어요 — {}", shown,
                              doc.error().message()));
    }
    if (doc) {
      std::string md(base::TrimSpace(doc->Markdown()));
      if (auto why = workspace::ContentRefusal(shown, md); !why.empty()) return fail(why);
      std::string note;
      if (md.size() > kReadShowMax) {
        note = fmt::format("\n… ({}바이트 중 앞 {}바이트만 표시)", md.size(), kReadShowMax);
        md = std::string(base::CutBytes(md, kReadShowMax));
      }
      const std::string fence = FenceFor(md);
      Outcome o;
      o.result = fmt::format(
          "{} (Word/PowerPoint 문서에서 뽑은 텍스트 — 서식·이미지는 빠져 있어요)\n{}\n{}\n{}{}",
          shown, fence, md, fence, note);
      o.kind = "file-read";
      o.detail = shown;
      o.path = shown;
      o.status = model::ActivityDone;
      return o;
    }
  }
  // A key may follow any amount of text: the file is searched well past what is shown. Three
  // bytes more than shown let the cut end on a whole character.
  auto text = ReadPrefix(target, std::max(kReadShowMax + 3, credentials::kCredentialScanMax));
  if (!text) return fail(text.error().message());
  if (auto why = workspace::ContentRefusal(shown, *text); !why.empty()) return fail(why);
  if (text->size() > kReadShowMax + 3) text->resize(kReadShowMax + 3);
  bool cut = size > kReadShowMax;
  if (!ValidPrefix(*text, !cut)) return fail(fmt::format("{} is not UTF-8 text", shown));
  std::string note;
  if (cut) {
    *text = std::string(base::CutBytes(*text, kReadShowMax));
    note = fmt::format("\n… ({}바이트 중 앞 {}바이트만 표시)", size, kReadShowMax);
  }
  Outcome o;
  o.result = fmt::format("{}\n```\n{}\n```{}", shown, *text, note);
  o.kind = "file-read";
  o.detail = shown;
  o.path = shown;
  o.status = model::ActivityDone;
  return o;
}

Outcome ListFiles(const std::string& work_folder, std::string_view raw) {
  auto fail = [](std::string_view msg) {
    return Failed("file-read", "list_files", std::string(msg));
  };
  auto a = Decode<ListArgs>(raw);
  if (!a) return fail(a.error().message());
  std::string path = a->path;
  std::int64_t depth = a->depth;
  if (base::TrimSpace(path).empty()) path = ".";
  if (depth < 1) depth = 2;
  if (depth > 4) depth = 4;
  auto c = ConfineReadable(work_folder, path);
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
  Outcome o;
  o.result = fmt::format("{} (depth {})\n{}", c->rel, depth, body);
  o.kind = "file-read";
  o.detail = c->rel + "/";
  o.status = model::ActivityDone;
  return o;
}

namespace {

// One grep_files call under way: what it looks for, what it found and what it has spent.
struct GrepRun {
  const base::Context& ctx;
  const GrepReadProbe* probe = nullptr;
  std::string needle;  // case-folded
  std::vector<std::string> matches;
  std::uint64_t searched = 0;  // bytes read so far
  bool full = false;           // the match cap was reached
  std::string cut_at;          // the file the byte bound stopped the search at
  bool stopped = false;        // the call was cancelled
  std::string folded;          // reused between files

  // Whether the call was cancelled, noted for the reply.
  bool Cancelled() {
    stopped = stopped || ctx.Err().has_value();
    return stopped;
  }
};

// The first folded needle at or after from, looked for a window at a time so that a stop is seen
// within a long line too; npos when there is none or the call was cancelled.
std::size_t FindFolded(GrepRun& g, std::size_t from) {
  const std::string& hay = g.folded;
  const std::size_t n = g.needle.size();
  for (std::size_t at = from; at + n <= hay.size(); at += kGrepWindow) {
    if (g.Cancelled()) return std::string::npos;
    std::size_t end = std::min(hay.size(), at + kGrepWindow + n - 1);
    std::string_view window(hay.data() + at, end - at);
    if (auto hit = window.find(g.needle); hit != std::string_view::npos) return at + hit;
  }
  return std::string::npos;
}

// Whether text is UTF-8, checked a window at a time with a look at the stop between windows;
// false once stopped. A window ends where a character starts, so a valid text is valid in each.
bool ValidUTF8ForSearch(GrepRun& g, std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    if (g.Cancelled()) return false;
    std::size_t end = std::min(text.size(), at + kGrepWindow);
    for (int k = 0; k < 3 && end < text.size() && (text[end] & 0xC0) == 0x80; ++k) ++end;
    if (!base::ValidUTF8(text.substr(at, end - at))) return false;
    at = end;
  }
  return true;
}

// Searches the text of one file, shown as rel; false when the search has to end (a stop, or the
// match cap reached).
bool GrepText(GrepRun& g, std::string_view text, const std::string& rel) {
  // Folded a window at a time, whole characters only: a stop is seen within a long line too.
  g.folded.clear();
  // Made room for at once: growing a window at a time copies megabytes between two looks at
  // the stop.
  g.folded.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    if (g.Cancelled()) return false;
    std::string_view piece = base::CutBytes(text.substr(at), kGrepWindow);
    if (piece.empty()) piece = text.substr(at, std::min<std::size_t>(4, text.size() - at));
    base::AppendFoldedCase(g.folded, piece);
    at += piece.size();
  }
  // Folding keeps every line feed and makes none, so the folded text's line numbers are the
  // file's: a line is found in the folded text and shown from the file.
  std::size_t pos = 0, counted = 0, line_start = 0;
  std::int64_t line_no = 1, shown_no = 1;
  for (;;) {
    std::size_t hit = FindFolded(g, pos);
    if (hit == std::string::npos) return !g.stopped;
    line_no += std::count(g.folded.begin() + static_cast<std::ptrdiff_t>(counted),
                          g.folded.begin() + static_cast<std::ptrdiff_t>(hit), '\n');
    for (; shown_no < line_no; ++shown_no) line_start = text.find('\n', line_start) + 1;
    if (g.matches.size() >= kGrepMatchesMax) {
      g.full = true;
      return false;
    }
    std::string_view line = text.substr(line_start);
    line = line.substr(0, line.find('\n'));
    std::string_view t = base::TrimSpace(line);
    std::string shown(base::CutBytes(t, kGrepLineMax));
    if (shown.size() < t.size()) shown += "…";
    g.matches.push_back(fmt::format("{}:{}: {}", rel, line_no, shown));
    // One match per line: go on from the next line.
    std::size_t nl = g.folded.find('\n', hit);
    if (nl == std::string::npos) return true;
    pos = counted = nl + 1;
    ++line_no;
  }
}

// Reads at most size bytes of a plain file for the search, a window at a time with a look at the
// call's stop before each: a large file is not read whole before a stop is seen. The path is
// already resolved: a link found there now was put in place since, and is not followed. A stop
// is an error, and leaves g.stopped set.
base::Result<std::string> ReadForSearch(GrepRun& g, const fs::path& p, std::size_t size) {
  auto opened = base::OpenRegular(p, O_RDONLY | O_NOFOLLOW);
  if (!opened) return base::Fail(opened.error());
  base::OwnedFd fd(*opened);
  std::string text;
  int read_errno = 0;
  // Filled as it is read, not zeroed first: clearing megabytes ahead of the first look at the
  // stop would hold it up.
  text.resize_and_overwrite(size, [&](char* buf, std::size_t cap) {
    std::size_t got = 0;
    while (got < cap && !g.Cancelled()) {
      ssize_t n = ::read(fd.Get(), buf + got, std::min(kGrepWindow, cap - got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        read_errno = errno;
        break;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
      if (g.probe != nullptr && *g.probe) (*g.probe)(got);
    }
    return got;
  });
  if (g.stopped) return base::Fail(g.ctx.Err().value_or(base::ErrCanceled()));
  if (read_errno != 0) {
    return base::Fail(base::Errorf("read {}: {}", p.string(), std::strerror(read_errno)));
  }
  return text;
}

// Reads and searches one plain file of the given size; false when the search has to end. A file
// that would take the call past its byte bound is not read: the search stops before it.
bool GrepFile(GrepRun& g, const fs::path& abs, std::uintmax_t size, const std::string& rel) {
  if (g.Cancelled()) return false;
  if (g.matches.size() >= kGrepMatchesMax) {
    g.full = true;
    return false;
  }
  if (g.searched + size > kGrepBytesMax) {
    g.cut_at = rel;
    return false;
  }
  g.searched += size;
  auto text = ReadForSearch(g, abs, static_cast<std::size_t>(size));
  if (g.stopped) return false;
  if (!text || !ValidUTF8ForSearch(g, *text)) return !g.stopped;
  // A file holding a key is passed over whole: none of its lines is shown. The scan for a key
  // looks nowhere for the stop, so it runs only on a file that has a line to show.
  const std::size_t before = g.matches.size();
  const bool go_on = GrepText(g, *text, rel);
  if (g.matches.size() == before || g.stopped || !credentials::CredentialContent(*text)) {
    return go_on;
  }
  g.matches.resize(before);
  g.full = false;
  return true;
}

// A stopped call is recorded as stopped; the lane ends the reply after it.
Outcome GrepStoppedOutcome(const base::Context& ctx) {
  auto err = ctx.Err();
  return Failed("file-read", "grep_files (stopped)",
                err ? err->message() : std::string("context canceled"));
}

}  // namespace

Outcome GrepFiles(const base::Context& ctx, const std::string& work_folder, std::string_view raw) {
  return GrepFiles(ctx, work_folder, raw, GrepReadProbe());
}

Outcome GrepFiles(const base::Context& ctx, const std::string& work_folder, std::string_view raw,
                  const GrepReadProbe& probe) {
  auto fail = [](std::string_view msg) {
    return Failed("file-read", "grep_files", std::string(msg));
  };
  auto a = Decode<GrepArgs>(raw);
  if (!a) return fail(a.error().message());
  std::string query(base::TrimSpace(a->query));
  std::string path = a->path;
  std::string ext(base::TrimSpace(a->ext));
  if (query.empty()) return fail("empty query");
  if (base::TrimSpace(path).empty()) path = ".";
  auto c = ConfineReadable(work_folder, path);
  if (!c) return fail(c.error().message());
  if (!ext.empty() && ext[0] != '.') ext = "." + ext;
  GrepRun g{.ctx = ctx, .probe = &probe};
  base::AppendFoldedCase(g.needle, query);
  std::error_code ec;
  auto st = fs::status(c->abs, ec);
  if (ec) return fail(ec.message());
  // A file named as the path is searched itself (the same lines as under a folder).
  bool one_file = !fs::is_directory(st);
  if (one_file) {
    if (!fs::is_regular_file(st)) return fail(fmt::format("{} is not a regular file", c->rel));
    auto size = fs::file_size(c->abs, ec);
    if (ec) return fail(ec.message());
    if (size > kGrepFileMax) {
      return fail(
          fmt::format("{} is larger than {} MiB and is not searched", c->rel, kGrepFileMax >> 20));
    }
    auto text = ReadForSearch(g, c->abs, static_cast<std::size_t>(size));
    if (g.stopped) return GrepStoppedOutcome(ctx);
    if (!text) return fail(text.error().message());
    if (!base::ValidUTF8(*text)) return fail(fmt::format("{} is not UTF-8 text", c->rel));
    if (auto why = workspace::ContentRefusal(c->rel, *text); !why.empty()) return fail(why);
    g.searched = size;
    GrepText(g, *text, c->rel);
  } else {
    bool stop = false;
    Walk(
        c->abs, "",
        [&](const fs::directory_entry& e, const std::string& rel, bool& enter) {
          if (g.Cancelled()) return false;
          std::string name = e.path().filename().string();
          std::error_code dec;
          if (e.is_directory(dec)) {
            enter = !e.is_symlink(dec) && !name.starts_with(".") && !kSkippedDirs.contains(name);
            return true;
          }
          // A link may point outside the work folder: only plain files are searched.
          if (name.starts_with(".") || e.is_symlink(dec) || !e.is_regular_file(dec)) return true;
          if (!workspace::ReadRefusal(UnderFolder(c->rel, rel)).empty()) return true;
          if (!ext.empty()) {
            auto dot = name.rfind('.');
            if (dot == std::string::npos || name.substr(dot) != ext) return true;
          }
          auto size = e.file_size(dec);
          if (dec || size > kGrepFileMax) return true;
          return GrepFile(g, e.path(), size, rel);
        },
        stop);
  }
  if (g.stopped) return GrepStoppedOutcome(ctx);
  Outcome o;
  o.kind = "file-read";
  o.detail = query;
  o.status = model::ActivityDone;
  std::string where = one_file ? c->rel : c->rel + " 아래";
  if (g.matches.empty()) {
    o.result = fmt::format("{}: 일치하는 내용이 없습니다 ({}).", base::Quote(query), where);
  } else {
    o.result = fmt::format("{} ({})\n{}", base::Quote(query), where, fmt::join(g.matches, "\n"));
    if (g.full) o.result += fmt::format("\n… ({}건까지만 표시)", kGrepMatchesMax);
  }
  if (!g.cut_at.empty()) {
    o.result += fmt::format(
        "\n… (한 번에 {} MiB까지만 찾아 {} 앞에서 멈췄습니다. 그 뒤는 찾지 않았으니 path나 ext로 "
        "범위를 좁혀 다시 찾으세요)",
        kGrepBytesMax >> 20, UnderFolder(c->rel, g.cut_at));
  }
  return o;
}

Outcome CreateFile(const base::Context& ctx, const std::string& work_folder, std::string_view raw) {
  auto fail = [&](std::string_view msg) {
    return Failed("file-write", toolDetail("create_file", raw, ""), std::string(msg));
  };
  auto a = Decode<CreateArgs>(raw);
  if (!a) return fail(a.error().message());
  const std::string& content = a->content;
  auto c = workspace::Confine(work_folder, a->path);
  if (!c) return fail(c.error().message());
  if (auto why = workspace::WriteRefusal(*c); !why.empty()) return fail(why);
  std::error_code ec;
  auto st = fs::status(c->abs, ec);
  if (fs::is_directory(st)) return fail(fmt::format("{} is a folder", c->rel));
  Outcome o;
  bool existed = fs::is_regular_file(st);
  std::int64_t removed = 0;
  if (existed) {
    // Three bytes more let the kept text end on a whole character.
    auto old = ReadOldFile(ctx, c->abs, kBeforeMax + 3);
    // Stopped: nothing is written.
    if (auto err = ctx.Err()) return fail(err->message());
    if (!old) {
      existed = false;
    } else {
      removed = old->lines;
      bool cut = old->head.size() > kBeforeMax;
      if (ValidPrefix(old->head, !cut)) {
        o.before = std::string(base::CutBytes(old->head, kBeforeMax));
        o.before_truncated = cut;
      }
    }
  }
  if (auto made = base::EnsureDir(fs::path(c->abs).parent_path(), 0755); !made) {
    return fail(made.error().message());
  }
  // Through a temporary and a rename: a failed write keeps the old file, and the new one keeps
  // its permission bits.
  if (auto w = base::WriteFileAtomic(c->abs, content, RewriteMode(c->abs)); !w) {
    return fail(w.error().message());
  }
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

}  // namespace dovrik::tools
