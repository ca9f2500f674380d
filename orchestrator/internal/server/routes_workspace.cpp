// The work folder's files for the page's side panel: a file read as text, as a converted Office
// document, as raw bytes or only its size; and a document opened in its application or a file
// shown in the file manager. Every path is confined to the folder before anything is touched.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "base/file.h"
#include "base/json.h"
#include "base/owned_fd.h"
#include "base/utf8.h"
#include "docgen/reader.h"
#include "history/store.h"
#include "server/routes.h"
#include "server/workplan_dir.h"
#include "workspace/confine.h"

namespace dovrik::server {

namespace {

// Text shown in the panel is cut here.
constexpr std::size_t kTextMax = 512000;
// Most bytes looked at for a text or document reply: past it a document is not converted and a
// text's validity is judged on what was read. Raw replies stream and need no bound.
constexpr std::uint64_t kScanMax = std::uint64_t{64} << 20;
constexpr std::size_t kChunk = std::size_t{256} << 10;
// An open or reveal body holds one relative path.
constexpr std::size_t kOpenBodyMax = 64 << 10;

constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kConverted = {{
    {".docx", "Word 문서"},
    {".pptx", "PowerPoint 문서"},
}};
constexpr std::array<std::string_view, 3> kRawDocuments = {".docx", ".pptx", ".pdf"};
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kImageTypes = {{
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".bmp", "image/bmp"},
    {".avif", "image/avif"},
    {".svg", "image/svg+xml"},
}};
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kOpenable = {{
    {".docx", "Word 문서"},
    {".pptx", "PowerPoint 문서"},
    {".xlsx", "Excel 문서"},
    {".pdf", "PDF 문서"},
}};

template <std::size_t N>
std::string_view Lookup(const std::array<std::pair<std::string_view, std::string_view>, N>& table,
                        std::string_view key) {
  for (const auto& [k, v] : table) {
    if (k == key) return v;
  }
  return {};
}

// The lower-cased text from the last "." after the last separator, dot included.
std::string Extension(std::string_view path) {
  std::size_t sep = path.find_last_of("/\\");
  std::string_view name = sep == std::string_view::npos ? path : path.substr(sep + 1);
  std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? "" : base::ToLowerASCII(name.substr(dot));
}

std::string SysError(std::string_view op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}

// Checks UTF-8 across chunks: a sequence cut by a chunk's end is carried into the next one.
class UTF8Scan {
 public:
  void Feed(std::string_view chunk) {
    if (!valid_) return;
    carry_.append(chunk);
    std::size_t keep = IncompleteTail(carry_);
    std::string_view whole(carry_.data(), carry_.size() - keep);
    if (!base::ValidUTF8(whole)) valid_ = false;
    carry_.erase(0, carry_.size() - keep);
  }
  // Whether every byte fed was valid UTF-8; a sequence still open at the end is not, unless the
  // input goes on past what was fed.
  bool Valid(bool more) const { return valid_ && (more || carry_.empty()); }

 private:
  // How many bytes at the end begin a sequence that the next chunk may complete.
  static std::size_t IncompleteTail(std::string_view s) {
    for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
      auto c = static_cast<unsigned char>(s[s.size() - back]);
      if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
      std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      return need > back ? back : 0;
    }
    return 0;
  }
  std::string carry_;
  bool valid_ = true;
};

base::Result<std::size_t> ReadSome(int fd, char* buf, std::size_t n, const std::string& path) {
  for (;;) {
    ssize_t got = ::read(fd, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return base::Fail(base::Error(SysError("read", path, errno)));
  }
}

struct FileReply {
  std::string path;
  std::string content;
  std::int64_t size = 0;
  bool truncated = false;
  bool binary = false;
  std::string document;
  // Why a document could not be converted, in the reader's words.
  std::string document_error;

  base::OrderedJson ToJson() const {
    base::OrderedJson j = base::OrderedJson::object();
    j["path"] = path;
    j["content"] = content;
    j["size"] = size;
    if (truncated) j["truncated"] = true;
    if (binary) j["binary"] = true;
    if (!document.empty()) j["document"] = document;
    if (!document_error.empty()) j["document_error"] = document_error;
    return j;
  }
};

// Streams the file as it is: images and documents the page draws itself.
void serveRaw(ResponseWriter& w, int fd, const std::string& abs, std::string_view type) {
  w.Header().Set("Content-Type", std::string(type));
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Content-Disposition", "inline");
  w.WriteHeader(200);
  std::string buf(kChunk, '\0');
  for (;;) {
    auto n = ReadSome(fd, buf.data(), buf.size(), abs);
    // The status is out: a failed read can only end the reply short.
    if (!n || *n == 0) break;
    if (!w.Write(std::string_view(buf.data(), *n)) || !w.Flush()) break;
  }
}

// The root a request reads from: the current work folder, or the known folder `dir` names.
base::Result<std::string> rootOf(const WorkspaceDeps& d, const Request& r) {
  std::string current = d.runs->RepoDir();
  std::string dir = r.Query("dir");
  if (dir.empty()) return current;
  return workplanDir(current, d.store.get(), dir);
}

void handleWorkspaceFile(const WorkspaceDeps& d, ResponseWriter& w, Request& r) {
  auto root = rootOf(d, r);
  if (!root) return writeError(w, 400, root.error());
  auto c = workspace::Confine(*root, r.Query("path"));
  if (!c) return writeError(w, 400, c.error());
  struct stat st {};
  if (::stat(c->abs.c_str(), &st) != 0) return writeError(w, 404, SysError("stat", c->abs, errno));
  if (S_ISDIR(st.st_mode)) return writeError(w, 400, "path is a folder");
  // Named as asked: a link's target is not what the panel opened.
  FileReply reply{.path = c->asked, .size = static_cast<std::int64_t>(st.st_size)};
  if (r.Query("stat") == "1") {
    base::OrderedJson j = base::OrderedJson::object();
    j["path"] = reply.path;
    j["size"] = reply.size;
    return writeJSON(w, 200, j);
  }
  // The path was resolved by Confine: a link found at its end now was put there since.
  auto opened = base::OpenRegular(c->abs, O_RDONLY | O_NOFOLLOW);
  if (!opened) return writeError(w, 500, opened.error());
  base::OwnedFd fd(*opened);

  std::string ext = Extension(c->rel);
  if (r.Query("raw") == "1") {
    std::string_view type = Lookup(kImageTypes, ext);
    bool document =
        std::find(kRawDocuments.begin(), kRawDocuments.end(), ext) != kRawDocuments.end();
    if (type.empty() && !document) {
      return writeError(w, 400, "raw is only served for documents (docx, pptx, pdf) and images");
    }
    return serveRaw(w, fd.Get(), c->abs, type.empty() ? "application/octet-stream" : type);
  }

  std::string_view label = Lookup(kConverted, ext);
  // A document is converted whole, so it is read whole (up to the bound); text keeps its start.
  std::size_t keep = label.empty() ? kTextMax + 1 : kScanMax;
  std::string head;
  UTF8Scan scan;
  std::uint64_t seen = 0;
  std::string buf(kChunk, '\0');
  while (seen < kScanMax) {
    auto n = ReadSome(fd.Get(), buf.data(), buf.size(), c->abs);
    if (!n) return writeError(w, 500, n.error());
    if (*n == 0) break;
    std::string_view chunk(buf.data(), *n);
    if (head.size() < keep) head.append(chunk.substr(0, keep - head.size()));
    scan.Feed(chunk);
    seen += *n;
  }
  bool whole = seen <= kScanMax && static_cast<std::int64_t>(seen) == reply.size;
  if (!label.empty() && whole) {
    auto doc = docgen::ReadDocument(head, ext);
    if (doc) {
      reply.document = std::string(label);
      reply.binary = true;
      reply.content = doc->Markdown();
      return writeJSON(w, 200, reply.ToJson());
    }
    reply.document_error = doc.error().message();
  }
  if (!scan.Valid(/*more=*/!whole)) {
    reply.binary = true;
    return writeJSON(w, 200, reply.ToJson());
  }
  if (seen > kTextMax) {
    // The cut may split a character; its broken bytes reach the page as U+FFFD.
    reply.content = base::ToValidUTF8(std::string_view(head).substr(0, kTextMax));
    reply.truncated = true;
  } else {
    reply.content = std::move(head);
  }
  writeJSON(w, 200, reply.ToJson());
}

struct OpenFileRequest {
  std::string path;
};
void from_json(const base::OrderedJson& j, OpenFileRequest& v) {
  base::JsonIn(j, "openFileRequest")("path", v.path);
}

// The body of open and reveal, confined to the current work folder; nothing once refused.
std::optional<workspace::Confined> openTarget(const WorkspaceDeps& d, ResponseWriter& w,
                                              Request& r) {
  auto body = ReadBodyOrRefuse(w, r, kOpenBodyMax, "invalid body: request body too large");
  if (!body) return std::nullopt;
  OpenFileRequest req;
  if (auto st = base::UnmarshalInto(*body, req); !st) {
    writeError(w, 400, "invalid body: " + st.error().message());
    return std::nullopt;
  }
  auto c = workspace::Confine(d.runs->RepoDir(), req.path);
  if (!c) {
    writeError(w, 400, c.error());
    return std::nullopt;
  }
  return *c;
}

void handleWorkspaceOpen(const WorkspaceDeps& d, ResponseWriter& w, Request& r) {
  auto c = openTarget(d, w, r);
  if (!c) return;
  std::string ext = Extension(c->rel);
  std::string_view kind = Lookup(kOpenable, ext);
  if (kind.empty()) {
    return writeError(w, 400, ext + " 형식은 앱에서 열 수 없습니다 (문서 파일만 지원)");
  }
  struct stat st {};
  if (::lstat(c->abs.c_str(), &st) != 0)
    return writeError(w, 404, SysError("lstat", c->abs, errno));
  // A path that went through a symbolic link is not a regular file of its own either.
  if (!S_ISREG(st.st_mode) || c->asked != c->rel) {
    return writeError(w, 400, "일반 파일이 아니라 열 수 없습니다");
  }
  if (!d.open_file) return writeError(w, 500, "열기 실패: no desktop opener");
  if (auto opened = d.open_file(c->abs); !opened) {
    return writeError(w, 500, base::Wrapf(opened.error(), "열기 실패"));
  }
  base::OrderedJson j = base::OrderedJson::object();
  j["path"] = c->rel;
  j["kind"] = std::string(kind);
  writeJSON(w, 200, j);
}

void handleWorkspaceReveal(const WorkspaceDeps& d, ResponseWriter& w, Request& r) {
  auto c = openTarget(d, w, r);
  if (!c) return;
  struct stat st {};
  if (::lstat(c->abs.c_str(), &st) != 0)
    return writeError(w, 404, SysError("lstat", c->abs, errno));
  if (!d.reveal) return writeError(w, 500, "위치 열기 실패: no file manager");
  if (auto shown = d.reveal(c->abs); !shown) {
    return writeError(w, 500, base::Wrapf(shown.error(), "위치 열기 실패"));
  }
  base::OrderedJson j = base::OrderedJson::object();
  j["path"] = c->rel;
  writeJSON(w, 200, j);
}

}  // namespace

void RegisterWorkspaceRoutes(Router& router, WorkspaceDeps deps) {
  auto d = std::make_shared<const WorkspaceDeps>(std::move(deps));
  using Handler = void (*)(const WorkspaceDeps&, ResponseWriter&, Request&);
  auto add = [&](std::string method, std::string pattern, Handler fn) {
    router.Add(
        {.methods = {std::move(method)},
         .pattern = std::move(pattern),
         .handler = [d, fn](ResponseWriter& w, Request& r, const Params&) { fn(*d, w, r); }});
  };
  add("GET", "/api/workspace/file", handleWorkspaceFile);
  // The coding agent's token never reaches these two: it cannot make the desktop open a file it
  // wrote.
  add("POST", "/api/workspace/open", handleWorkspaceOpen);
  add("POST", "/api/workspace/reveal", handleWorkspaceReveal);
}

}  // namespace dovrik::server
