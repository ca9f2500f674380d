/*
 * Saves the files attached to a message into a folder of the workspace and builds the text that
 * presents them to the model. Each name is first reduced to a bare file name of limited length;
 * writeAttachments then stores the file under a free name and reports paths and failure reasons by
 * attachment index. augmentWithAttachments and inlineChatAttachments take an empty path to mean
 * that no file exists, inline text up to a size limit and describe the rest in one line.
 * Attachments found to hold credentials are withheld from both the folder and the text.
 * WorkspaceAttachments binds saving and augmenting to one folder.
 */
#include "engine/attachments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/gotext.h"
#include "base/id.h"
#include "base/utf8.h"
#include "credentials/credentials.h"
#include "docgen/reader.h"
#include "engine/chat_lane.h"
#include "logging/log.h"

namespace dovrik::engine {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOfficeNote =
    " (Word/PowerPoint 문서에서 뽑은 텍스트 — 서식·이미지는 빠져 있어요)";

std::string ErrnoText(int err) { return std::error_code(err, std::system_category()).message(); }

// Returns 0 or an errno. write may take only part of the data, so the view is advanced by what was
// accepted and the loop goes on; an interrupted call is simply repeated.
int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// 0, or the errno of the failure (EEXIST: the name is taken). The bytes go to a temporary first
// and are then moved to the name without replacing anything, so a reader never sees half a file
// and a failed write leaves nothing under the name.
int CreateExclusiveErrno(int dir, const std::string& name, std::string_view bytes) {
  std::string tmp = ".upload.tmp-" + base::RandomHex(6);
  // The temporary is made in the same directory as the target, since neither a rename nor a hard
  // link can cross file systems. O_EXCL makes a clash of random names an error instead of a shared
  // file.
  int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  int err = WriteAll(fd, bytes);
  // Data is flushed before the name appears, and a failed close counts as a failed write too. The
  // first error is the one kept.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0) {
    // After a successful rename the temporary name is gone, so this path returns without the
    // unlink below. The hard link path does need it: the link leaves the file under two names, and
    // removing the temporary keeps only the final one.
    if (::renameat2(dir, tmp.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
    err = errno;
    if (err == EINVAL || err == ENOSYS || err == ENOTSUP) {
      // A file system without no-replace renames: a hard link fails on a taken name just the same.
      err = ::linkat(dir, tmp.c_str(), dir, name.c_str(), 0) == 0 ? 0 : errno;
    }
  }
  ::unlinkat(dir, tmp.c_str(), 0);
  return err;
}

// Looks at the name itself without following a link, so a dangling symlink also counts as taken.
bool Exists(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The candidate of try i: the name, then stem-i + extension.
std::string Candidate(std::string_view name, int i) {
  // For try 2, "report.pdf" becomes "report-2.pdf" and "Makefile" becomes "Makefile-2". Only the
  // last dot counts: "a.tar.gz" becomes "a.tar-2.gz".
  if (i == 0) return std::string(name);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return fmt::format("{}-{}", name, i);
  return fmt::format("{}-{}{}", name.substr(0, dot), i, name.substr(dot));
}

// One shared sentinel, attached as the cause by TooMany, lets UnsavedReason recognise this case by
// identity and not by its message text.
const base::Error& ErrNamesTaken() {
  static const base::Error err = base::Error::Sentinel("too many files with this name");
  return err;
}

base::Error TooMany(std::string_view name) {
  return base::Error::WithCause(fmt::format("{}: too many files with this name", base::Quote(name)),
                                ErrNamesTaken());
}

// Why an attachment was not saved, for the user.
std::string UnsavedReason(const base::Error& err) {
  if (err.Is(ErrNamesTaken())) {
    return fmt::format("{} 폴더에 같은 이름의 파일이 이미 {}개 있어요", kAttachmentDir,
                       kUniqueNameTries);
  }
  return "파일을 쓰지 못했어요: " + err.message();
}

base::Error CreateError(const std::string& name, int err) {
  return base::Errorf("create {}: {}", name, ErrnoText(err));
}

// Directories are dropped before the dot is sought, so a dot in a folder name is not taken for an
// extension: "v1.2/readme" gives "", and "a/Report.DOCX" gives ".docx".
std::string LowerExt(std::string_view name) {
  auto slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return base::ToLowerASCII(name.substr(dot));
}

// A file name may take 255 bytes. A saved copy can gain "-99" before its extension and a PDF's
// text twin ".txt" after it, so a longer name is cut at a character boundary before its
// extension; an extension too long to be one is cut with the rest.
std::string FitName(const std::string& name) {
  // 255 - 3 - 4 leaves 248 bytes. A 300-byte name ending in ".docx" keeps its 5-byte extension and
  // at most 243 bytes of stem; with "-99" and ".txt" added it still fits in 255.
  constexpr std::size_t kNameMax = 255 - 3 - 4;
  constexpr std::size_t kExtMax = 32;
  if (name.size() <= kNameMax) return name;
  auto dot = name.rfind('.');
  std::string_view ext;
  // A dot in first place starts a hidden file's name, not an extension, so such a name is cut as a
  // whole.
  if (dot != std::string::npos && dot > 0 && name.size() - dot <= kExtMax) {
    ext = std::string_view(name).substr(dot);
  }
  std::string_view stem = std::string_view(name).substr(0, name.size() - ext.size());
  return std::string(base::CutBytes(stem, kNameMax - ext.size())) + std::string(ext);
}

}  // namespace

// Makes a single try: a taken name is an error here, where writeUniqueFile would move on to the
// next candidate.
base::Status createExclusive(int dir, std::string_view name, std::string_view bytes) {
  std::string n(name);
  if (int err = CreateExclusiveErrno(dir, n, bytes); err != 0) {
    return base::Fail(CreateError(n, err));
  }
  return {};
}

// Returns the name actually used, which can differ from the one asked for. Trying to create the
// file is itself the test for a free name, so no other writer can slip in between a check and the
// write.
base::Result<std::string> writeUniqueFile(int dir, std::string_view name, std::string_view bytes) {
  for (int i = 0; i < kUniqueNameTries; ++i) {
    std::string cand = Candidate(name, i);
    int err = CreateExclusiveErrno(dir, cand, bytes);
    if (err == 0) return cand;
    // Only a taken name is worth another candidate; other failures end the search at once.
    if (err != EEXIST) return base::Fail(CreateError(cand, err));
  }
  return base::Fail(TooMany(name));
}

// Stores a file and its extracted text as cand and cand + ".txt", both under the same candidate.
// If "a.pdf" is free but "a.pdf.txt" is taken, the pair becomes "a-1.pdf" and "a-1.pdf.txt", so a
// text twin always belongs to the file it is named after.
base::Result<std::string> writeUniquePair(int dir, std::string_view name, std::string_view bytes,
                                          std::string_view text) {
  for (int i = 0; i < kUniqueNameTries; ++i) {
    std::string cand = Candidate(name, i);
    std::string twin = cand + ".txt";
    // This early look merely saves writing a file that would have to be removed again. The
    // exclusive create of the twin below is what decides.
    if (Exists(dir, twin)) continue;
    int err = CreateExclusiveErrno(dir, cand, bytes);
    if (err == EEXIST) continue;
    if (err != 0) return base::Fail(CreateError(cand, err));
    err = CreateExclusiveErrno(dir, twin, text);
    if (err == 0) return cand;
    ::unlinkat(dir, cand.c_str(), 0);
    // The first file has just been removed, so neither outcome leaves half a pair. A twin name
    // taken since the look above leads to the next candidate; another error is returned.
    if (err != EEXIST) return base::Fail(CreateError(twin, err));
  }
  return base::Fail(TooMany(name));
}

// Reduces a client's path to its last component, with either kind of slash: "C:\docs\a.pdf" gives
// "a.pdf" and "docs/" gives "docs". An empty result means there is no usable name, and callers
// skip such an attachment, so "." and ".." can never reach the file calls.
std::string sanitizeAttachmentName(std::string_view name) {
  std::string_view s = base::TrimSpace(name);
  if (s.size() >= 2 && s[1] == ':' &&
      ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'))) {
    // The drive prefix goes first, because "C:a.pdf" has no separator that would cut it off later.
    s.remove_prefix(2);
  }
  while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.remove_suffix(1);
  auto sep = s.find_last_of("/\\");
  if (sep != std::string_view::npos) s.remove_prefix(sep + 1);
  s = base::TrimSpace(s);
  if (s.empty() || s == "." || s == "..") return {};
  std::string out(s);
  for (char& c : out) {
    // Control characters would break the one-line entries and headings built from this name. Bytes
    // of multi-byte UTF-8 characters are 128 or more and stay as they are.
    if (static_cast<unsigned char>(c) < 32) c = '_';
  }
  return FitName(out);
}

bool isPDFName(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  auto sep = name.find_last_of("/\\");
  // A dot before the last separator belongs to a folder: "x.pdf/readme" is no PDF.
  if (sep != std::string_view::npos && sep > dot) return false;
  return base::EqualFoldASCII(name.substr(dot), ".pdf");
}

// Judges by extension alone, ignoring case. The prompt builders use it to decide whether an image
// may be offered as a source for create_document.
bool docEmbeddable(std::string_view name) {
  auto dot = name.rfind('.');
  auto sep = name.find_last_of("/\\");
  if (dot == std::string_view::npos || (sep != std::string_view::npos && sep > dot)) return false;
  std::string ext = base::ToLowerASCII(name.substr(dot));
  return ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".gif";
}

namespace {

// An attachment that holds credentials, by its name or by what its text shows: it is neither
// saved into the work folder nor shown to the model.
bool credentialAttachment(const Attachment& a) {
  // The raw bytes are scanned only up to kCredentialScanMax, while extracted text is scanned
  // whole. The name is tested in its sanitized form, the one it would be saved under.
  std::string_view head = std::string_view(a.data).substr(0, credentials::kCredentialScanMax);
  return credentials::CredentialName(sanitizeAttachmentName(a.name)) ||
         credentials::CredentialContent(head) || credentials::CredentialContent(a.extracted);
}

constexpr std::string_view kCredentialUnsaved =
    "개인 키나 다른 자격증명이 들어 있어 일부러 저장하지 않았고, 모델에게도 내용을 보여 주지 "
    "않았어요";

// A format string with one placeholder for the name, shared by both prompt builders so that the
// model reads the same explanation in each.
constexpr std::string_view kCredentialNote =
    "- {} (holds a key or other credentials; its content is not shown to you and it was not "
    "saved)\n";

}  // namespace

AttachmentSave writeAttachments(const std::string& work_folder,
                                const std::vector<Attachment>& attachments) {
  AttachmentSave out;
  // Both lists run parallel to attachments. After the call a saved entry has a path, a failed or
  // withheld one has a reason, and one without a usable name has neither. With no work folder all
  // entries stay empty.
  out.paths.assign(attachments.size(), "");
  out.unsaved.assign(attachments.size(), "");
  if (attachments.empty() || work_folder.empty()) return out;
  // The folder cannot be used: no attachment is saved, each for that reason.
  auto no_folder = [&](base::Error err) {
    for (std::size_t i = 0; i < attachments.size(); ++i) {
      if (!sanitizeAttachmentName(attachments[i].name).empty()) {
        out.unsaved[i] = UnsavedReason(err);
      }
    }
    out.error = std::move(err);
    return std::move(out);
  };
  fs::path dir = fs::path(work_folder) / kAttachmentDir;
  auto symlink = [&] { return base::Errorf("{} is a symlink", kAttachmentDir); };
  struct stat st {};
  // This check comes before anything is created and gives a clear message. lstat looks at the link
  // itself, where stat would report its target.
  if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return no_folder(symlink());
  std::error_code ec;
  fs::create_directories(work_folder, ec);
  if (ec) return no_folder(base::Errorf("mkdir {}: {}", work_folder, ec.message()));
  // EEXIST is accepted here even if the existing thing is not a directory, because the open below
  // demands a real one.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return no_folder(base::Errorf("mkdir {}: {}", dir.string(), ErrnoText(errno)));
  }
  // Every file is made through this descriptor: a link put in place of the folder after the
  // check above is refused here, and none is followed later.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // errno is kept before lstat can overwrite it. The second look is there only to word the
    // error: a link that appeared meanwhile is reported as such.
    int err = errno;
    bool link = ::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    return no_folder(link ? symlink() : base::Errorf("open {}: {}", dir.string(), ErrnoText(err)));
  }
  for (std::size_t i = 0; i < attachments.size(); ++i) {
    const Attachment& a = attachments[i];
    std::string name = sanitizeAttachmentName(a.name);
    if (name.empty()) continue;
    if (credentialAttachment(a)) {
      // Withholding is deliberate, so the user gets a reason but out.error stays unset and the
      // caller logs no write failure.
      out.unsaved[i] = std::string(kCredentialUnsaved);
      continue;
    }
    // Only a PDF with extracted text gets a twin. savedPaths and pdfBody rely on the same
    // condition when they name the ".txt" file.
    auto saved = isPDFName(name) && !a.extracted.empty()
                     ? writeUniquePair(fd, name, a.data, a.extracted)
                     : writeUniqueFile(fd, name, a.data);
    if (!saved) {
      out.unsaved[i] = UnsavedReason(saved.error());
      // Only the first failure is kept as the overall error; each failed entry has its own reason,
      // and the loop goes on with the remaining files.
      if (!out.error) out.error = base::Wrapf(saved.error(), "write {}", name);
      continue;
    }
    out.paths[i] = fmt::format("{}/{}", kAttachmentDir, *saved);
    ++out.saved;
  }
  ::close(fd);
  return out;
}

// Turns the reasons from writeAttachments into one message per unsaved file. The entries must be
// in the same order as the attachments; if the lists differ in length, the surplus is ignored.
std::vector<std::string> unsavedAttachmentNotices(const std::vector<Attachment>& attachments,
                                                  const std::vector<std::string>& unsaved) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < attachments.size() && i < unsaved.size(); ++i) {
    if (unsaved[i].empty()) continue;
    out.push_back(fmt::format("첨부 {}은(는) 워크스페이스에 저장하지 못했어요 — {}",
                              sanitizeAttachmentName(attachments[i].name), unsaved[i]));
  }
  return out;
}

// Entries without a usable name are dropped, so positions in the result need not match those in
// attachments.
std::vector<std::string> attachmentNames(const std::vector<Attachment>& attachments) {
  std::vector<std::string> names;
  for (const auto& a : attachments) {
    std::string n = sanitizeAttachmentName(a.name);
    if (!n.empty()) names.push_back(std::move(n));
  }
  return names;
}

// Lists the files that were written, text twins included: a PDF saved as "d/a.pdf" with extracted
// text also yields "d/a.pdf.txt".
std::vector<std::string> savedPaths(const std::vector<Attachment>& attachments,
                                    const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < attachments.size() && i < paths.size(); ++i) {
    if (paths[i].empty()) continue;
    out.push_back(paths[i]);
    if (isPDFName(paths[i]) && !attachments[i].extracted.empty()) out.push_back(paths[i] + ".txt");
  }
  return out;
}

// An empty path stays empty instead of becoming ".txt", so inlineBody names no full copy for a
// file that was not saved.
std::string sidecarPath(std::string_view path) {
  return path.empty() ? std::string() : std::string(path) + ".txt";
}

void inlineBody(std::string& out, std::string_view heading, std::string_view full_copy,
                std::string_view text) {
  // Text of exactly kInlineMax bytes is shown whole. Longer text is cut at a character boundary
  // and may thus end a few bytes short of the limit that the note states.
  bool cut = text.size() > kInlineMax;
  std::string_view shown = cut ? base::CutBytes(text, kInlineMax) : text;
  out += fmt::format("\n### {}\n```\n{}\n```\n", heading, shown);
  if (!cut) return;
  if (!full_copy.empty()) {
    out += fmt::format("({}바이트까지만 실었어요 — 전체는 {} 에 있어요)\n", kInlineMax, full_copy);
  } else {
    out += fmt::format("({}바이트까지만 실었어요)\n", kInlineMax);
  }
}

// Shows at most 12 pages and then the total: 14 pages give "p.1" to "p.12" style entries followed
// by the count 14, while exactly 12 give no tail.
std::string pageList(const std::vector<std::int64_t>& pages) {
  constexpr std::size_t kShown = 12;
  std::string out;
  for (std::size_t i = 0; i < pages.size() && i < kShown; ++i) {
    if (!out.empty()) out += ", ";
    out += fmt::format("p.{}", pages[i]);
  }
  if (pages.size() > kShown) out += fmt::format(", … (총 {}페이지)", pages.size());
  return out;
}

// The opening parenthesis comes with the first piece and is closed at the return, so further
// remarks must be added in between.
std::string pdfHeading(const Attachment& a) {
  std::string h = fmt::format(
      " (PDF {}페이지에서 뽑은 텍스트 — '--- p.N ---' 이 페이지 경계. 서식·이미지는 빠져 있어요",
      a.pages);
  if (!a.pages_without_text.empty()) {
    h += fmt::format("; {} 은 글자가 없고 이미지만 있어요", pageList(a.pages_without_text));
  }
  if (a.extract_note == "truncated") h += "; 페이지·용량 상한에 걸려 앞부분만 뽑았어요";
  return h + ")";
}

// Used when there is no extracted text. The order matters: failure and encryption are named before
// the page count is looked at, since a count of 0 would otherwise hide the real cause behind the
// general remark.
std::string pdfFactLine(const Attachment& a) {
  if (a.extract_note == "failed") {
    return " (PDF — 텍스트를 뽑지 못했어요: 파일이 손상됐거나 지원하지 않는 형식이에요)";
  }
  if (a.extract_note == "encrypted") return " (PDF — 암호가 걸려 있어 열지 못했어요)";
  if (a.pages == 0) return " (PDF — 텍스트를 뽑지 않았어요)";
  return fmt::format(
      " (PDF {}페이지 · 추출된 텍스트 0자 · 이미지 {}장 — 텍스트 레이어가 없어요. 이 문서의 내용이 "
      "필요하면, 이미지 입력이 가능한 모델로 바꾸고 페이지를 이미지로 붙여 달라고 사용자에게 "
      "안내하세요)",
      a.pages, a.images);
}

void pdfBody(std::string& out, std::string_view shown, std::string_view saved,
             const Attachment& a) {
  if (!a.extracted.empty()) {
    // The path given for the full copy is the text twin, not the PDF, because the twin is what
    // holds the whole extracted text.
    inlineBody(out, std::string(shown) + pdfHeading(a), sidecarPath(saved), a.extracted);
    return;
  }
  out += fmt::format("- {}{}\n", shown, pdfFactLine(a));
}

// Yields a document's text as Markdown, or nullopt when the attachment is already text, has
// another extension, cannot be read or holds nothing but white space. Callers then fall through to
// their descriptions of binary files. The document is parsed anew on each call.
std::optional<std::string> officeText(const Attachment& a) {
  if (a.text) return std::nullopt;
  std::string ext = LowerExt(a.name);
  if (ext != ".docx" && ext != ".pptx") return std::nullopt;
  auto doc = docgen::ReadDocument(a.data, ext);
  if (!doc) {
    logging::Printf("첨부 {} 를 문서로 읽지 못했다 — {}", base::Quote(a.name),
                    doc.error().message());
    return std::nullopt;
  }
  std::string md(base::TrimSpace(doc->Markdown()));
  if (md.empty()) return std::nullopt;
  return md;
}

// Puts a section on the files ahead of the instruction, which itself is unchanged. paths must be
// parallel to attachments, with "" for a file that was not saved.
std::string augmentWithAttachments(const std::string& instruction,
                                   const std::vector<Attachment>& attachments,
                                   const std::vector<std::string>& paths) {
  if (attachments.empty()) return instruction;
  std::string out = "## Attached files (in the workspace — read them as needed)\n";
  for (std::size_t i = 0; i < attachments.size() && i < paths.size(); ++i) {
    const std::string& p = paths[i];
    const Attachment& a = attachments[i];
    // Tested before the path, since a withheld file also has an empty path and would otherwise
    // have its content inlined as merely unsaved.
    if (credentialAttachment(a)) {
      if (std::string name = sanitizeAttachmentName(a.name); !name.empty())
        out += fmt::format(kCredentialNote, name);
      continue;
    }
    if (p.empty()) {
      // Not saved: the model still gets what it can read, under the name alone.
      std::string name = sanitizeAttachmentName(a.name);
      if (name.empty()) continue;
      name += " (not saved — no file in the workspace)";
      if (a.text) {
        inlineBody(out, name, "", a.data);
      } else if (auto office = officeText(a)) {
        inlineBody(out, name + std::string(kOfficeNote), "", *office);
      } else {
        out += fmt::format("- {} (binary; not saved, so there is no path to use)\n", name);
      }
      continue;
    }
    if (a.text) {
      inlineBody(out, p, p, a.data);
    } else if (isPDFName(a.name)) {
      pdfBody(out, p, p, a);
    } else if (auto office = officeText(a)) {
      inlineBody(out, p + std::string(kOfficeNote), p, *office);
    } else if (docEmbeddable(p)) {
      out += fmt::format(
          "- {} (image — you cannot view it, but you can put it in a document by passing this "
          "exact path as `src` to {})\n",
          p, "create_document");
    } else {
      out += fmt::format("- {} (binary; not readable as text)\n", p);
    }
  }
  return out + "\n" + instruction;
}

// The chat form of the same section. Here each entry carries its own saved path, the heading tells
// whether all, some or none of the files were saved, and vision changes only the wording for
// images.
std::string inlineChatAttachments(const std::string& text,
                                  const std::vector<ListedAttachment>& listed, bool any_saved,
                                  bool vision) {
  if (listed.empty()) return text;
  bool all_saved = std::all_of(listed.begin(), listed.end(),
                               [](const ListedAttachment& l) { return !l.saved.empty(); });
  std::string out = !any_saved ? "## Attached files (content inlined below)\n"
                    : all_saved
                        ? "## Attached files (saved in the workspace at these paths)\n"
                        : "## Attached files (saved in the workspace at the paths shown; those "
                          "marked not saved have no file there)\n";
  for (const auto& l : listed) {
    const Attachment& a = *l.attachment;
    std::string shown = l.saved.empty() ? sanitizeAttachmentName(a.name) : l.saved;
    if (shown.empty()) continue;
    if (credentialAttachment(a)) {
      out += fmt::format(kCredentialNote, shown);
      continue;
    }
    // Beside saved ones, a bare name would read as a path: it says it has no file.
    if (any_saved && l.saved.empty() && (a.text || isPDFName(a.name) || officeText(a))) {
      shown += " (not saved — no file in the workspace)";
    }
    if (a.text) {
      inlineBody(out, shown, l.saved, a.data);
    } else if (isPDFName(a.name)) {
      pdfBody(out, shown, l.saved, a);
    } else if (auto office = officeText(a)) {
      // Past this branch and the next one the file is known to be saved, so shown is its exact
      // path and can be offered as a value for src.
      inlineBody(out, shown + std::string(kOfficeNote), l.saved, *office);
    } else if (l.saved.empty()) {
      out += fmt::format("- {} (binary/image; not saved, so there is no path to use)\n", shown);
    } else if (docEmbeddable(shown)) {
      out += fmt::format(
          "- {} (image — {} put it in a document by passing this exact path as "
          "`src` to {})\n",
          shown, vision ? "shown above; you can also" : "you cannot view it, but you can",
          "create_document");
    } else if (!imageMime(shown).empty()) {
      out += fmt::format(
          "- {} (image — {}, and it cannot go into a document: {} embeds PNG, JPEG and GIF "
          "only)\n",
          shown, vision ? "shown above" : "you cannot view it", "create_document");
    } else {
      out += fmt::format("- {} (binary; not readable as text)\n", shown);
    }
  }
  return out + "\n" + text;
}

namespace {

class WorkspaceAttachments : public Attachments {
 public:
  explicit WorkspaceAttachments(std::string folder) : folder_(std::move(folder)) {}
  // Reports success even when writes failed: the reasons travel in the result's unsaved list, and
  // the overall error is only logged.
  Result<SavedAttachments> save(const Context&,
                                const std::vector<Attachment>& attachments) override {
    AttachmentSave s = writeAttachments(folder_, attachments);
    // The task goes on with what was saved; the content of the others is still shown to the
    // model, and the user is told which were not saved and why.
    if (s.error) {
      logging::Printf("engine: 첨부를 워크스페이스에 쓰지 못했다({}/{} 저장됨) — {}", s.saved,
                      attachments.size(), s.error->message());
    }
    return SavedAttachments{std::move(s.paths), std::move(s.unsaved)};
  }
  std::string augment(const std::string& text, const std::vector<Attachment>& attachments,
                      const SavedAttachments& saved) override {
    return augmentWithAttachments(text, attachments, saved.paths);
  }

 private:
  std::string folder_;
};

}  // namespace

std::shared_ptr<Attachments> NewWorkspaceAttachments(std::string work_folder) {
  return std::make_shared<WorkspaceAttachments>(std::move(work_folder));
}

}  // namespace dovrik::engine
