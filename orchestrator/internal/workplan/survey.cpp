/*
 * Walks a work folder depth-first, sorts its regular files into documents and other files, and
 * picks from the result how a plan start goes. Inspect opens the root and hands the descriptor to
 * a Walk, whose Folder and Entry call each other down the tree and add to one shared Survey.
 * Inspect then orders and cuts the document list, while doc_count and doc_bytes still cover what
 * was cut. Decide weighs that Survey against a plan snapshot.
 */
#include "workplan/survey.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "base/json.h"
#include "base/utf8.h"

namespace dovrik::workplan {

namespace {

using namespace std::string_view_literals;

// Matched by exact case and at every depth: "build" is passed over wherever it lies, "Build" is
// entered.
constexpr std::array kSkipDirs = {"node_modules"sv, "target"sv,      "dist"sv,    "build"sv,
                                  "out"sv,          "vendor"sv,      "venv"sv,    "__pycache__"sv,
                                  "Pods"sv,         "DerivedData"sv, "coverage"sv};
// Keep these lower case and with their dot, since the extension is lower-cased before the lookup.
constexpr std::array kDocExts = {".md"sv,  ".markdown"sv, ".mdx"sv, ".txt"sv,
                                 ".rst"sv, ".adoc"sv,     ".org"sv};
constexpr std::array kDocDirs = {"docs"sv,     "doc"sv,  "documentation"sv, "notes"sv,
                                 "design"sv,   "spec"sv, "specs"sv,         "plans"sv,
                                 "planning"sv, "문서"sv, "기획"sv,          "계획"sv};
// The coding agent's configuration, which the app itself writes into the folder.
constexpr std::array kRootSkipFiles = {"opencode.json"sv};
// Keep these upper case: planLikeName upper-cases the stem and compares the prefixes as they
// stand.
constexpr std::array kPlanLikePrefixes = {
    "README"sv,  "STATUS"sv, "TODO"sv,    "ROADMAP"sv,   "PLAN"sv,   "CHANGELOG"sv,
    "HISTORY"sv, "NOTES"sv,  "BACKLOG"sv, "MILESTONE"sv, "TASKS"sv,  "PROGRESS"sv,
    "계획"sv,    "할일"sv,   "할 일"sv,   "현황"sv,      "로드맵"sv, "진행"sv};

template <std::size_t N>
bool In(const std::array<std::string_view, N>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// Each character through fn; bytes that do not decode stay as they are, so a name is never
// changed into another.
std::string MapRunes(std::string_view s, char32_t (*fn)(char32_t)) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    char32_t r = base::DecodeRune(s, i, len);
    // A genuine U+FFFD takes three bytes in UTF-8, so a length of 1 marks a byte that failed to
    // decode.
    if (r == 0xFFFD && len == 1) {
      out.push_back(s[i]);
    } else {
      base::AppendRune(out, fn(r));
    }
    i += len;
  }
  return out;
}

std::string LowerRunes(std::string_view s) { return MapRunes(s, base::ToLowerRune); }
std::string UpperRunes(std::string_view s) { return MapRunes(s, base::ToUpperRune); }

// The dot stays in the result: "a.tar.md" gives ".md", and "README" gives an empty view, which
// matches no entry of kDocExts.
std::string_view Extension(std::string_view name) {
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

// Good for one walk, as entries_ and stopped_ are not reset; the Survey is held by reference and
// must outlive it.
class Walk {
 public:
  Walk(Survey& out, std::chrono::steady_clock::time_point deadline)
      : out_(out), deadline_(deadline) {}

  // Visits the entries of the open folder fd (taken over), whose path below the root is rel
  // ("" for the root) at depth, where the folder's own children have depth + 1.
  void Folder(int fd, const std::string& rel, int depth, const std::string& top) {
    // On success the stream owns fd and closedir closes it; only a failure leaves fd to be closed
    // here.
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      return;
    }
    std::vector<std::string> names;
    while (dirent* d = ::readdir(dir)) {
      std::string_view n = d->d_name;
      if (n == "." || n == "..") continue;
      names.emplace_back(n);
    }
    // readdir promises no order; sorting fixes which entries come before the entry limit.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      if (stopped_) break;
      // Each child of the root becomes the top of its own subtree, so "docs/guide/intro.md" is
      // later judged by "docs".
      Entry(::dirfd(dir), name, rel.empty() ? name : rel + "/" + name, depth + 1,
            depth == 0 ? name : top);
    }
    ::closedir(dir);
  }

  bool stopped() const { return stopped_; }

 private:
  void Entry(int parent, const std::string& name, const std::string& rel, int depth,
             const std::string& top) {
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    // Counted before the type is looked at, so hidden, skipped and linked entries use up the limit
    // too. Exactly 20000 entries pass; the next one ends the whole walk.
    if (++entries_ > kSurveyMaxEntries || std::chrono::steady_clock::now() > deadline_) {
      out_.truncated = true;
      stopped_ = true;
      return;
    }
    if (S_ISDIR(st.st_mode)) {
      if (name.starts_with(".") || In(kSkipDirs, name)) return;
      // Unlike the limit above, this leaves out one folder and the walk goes on with its siblings.
      if (depth > kSurveyMaxDepth) {
        out_.truncated = true;
        return;
      }
      // O_NOFOLLOW: a folder swapped for a link since the look above is not followed out.
      int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return;
      Folder(fd, rel, depth, top);
      return;
    }
    if (!S_ISREG(st.st_mode)) return;
    if (name.starts_with(".") || (depth == 1 && In(kRootSkipFiles, name))) return;
    // "docs/a/b/c.md" has depth 4 and is a document; one folder deeper it counts as a plain file.
    bool doc = In(kDocExts, LowerRunes(Extension(name))) &&
               (depth == 1 || (depth <= 4 && In(kDocDirs, LowerRunes(top))));
    if (!doc) {
      ++out_.files;
      return;
    }
    ++out_.doc_count;
    out_.doc_bytes += st.st_size;
    out_.docs.push_back({.path = rel, .size = st.st_size, .plan = planLikeName(name)});
  }

  Survey& out_;
  std::chrono::steady_clock::time_point deadline_;
  int entries_ = 0;
  bool stopped_ = false;
};

}  // namespace

void to_json(base::OrderedJson& j, const SurveyDoc& d) {
  base::JsonOut o(j);
  o.Always("path", d.path).Always("size", d.size).OmitEmpty("plan", d.plan);
}

// truncated appears only when true, whereas an empty docs list is still written as [].
void to_json(base::OrderedJson& j, const Survey& s) {
  base::JsonOut o(j);
  o.Always("docs", s.docs)
      .Always("doc_count", s.doc_count)
      .Always("doc_bytes", s.doc_bytes)
      .Always("files", s.files)
      .Always("commits", s.commits)
      .Always("sessions", s.sessions)
      .OmitEmpty("truncated", s.truncated);
}

void to_json(base::OrderedJson& j, const Start& s) {
  base::JsonOut o(j);
  o.Always("branch", s.branch).OmitEmpty("reason", s.reason);
}

bool planLikeName(std::string_view name) {
  auto sep = name.find_last_of("/\\");
  auto dot = name.rfind('.');
  std::string_view stem =
      dot != std::string_view::npos && (sep == std::string_view::npos || dot > sep)
          ? name.substr(0, dot)
          : name;
  std::string upper = UpperRunes(stem);
  // A prefix is enough: "PLANNING" fits "PLAN", but "MY-PLAN" fits nothing.
  return std::any_of(kPlanLikePrefixes.begin(), kPlanLikePrefixes.end(),
                     [&](std::string_view p) { return upper.starts_with(p); });
}

Survey Inspect(std::string_view folder, std::chrono::steady_clock::duration budget) {
  Survey out;
  std::string root = CleanSlashPath(folder);
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    Walk(out, std::chrono::steady_clock::now() + budget).Folder(fd, "", 0, "");
  }
  // Sorting has to come before the cut to 40, so that plan-like and then larger documents are the
  // ones kept. The path settles ties.
  std::stable_sort(out.docs.begin(), out.docs.end(), [](const SurveyDoc& a, const SurveyDoc& b) {
    if (a.plan != b.plan) return a.plan;
    if (a.size != b.size) return a.size > b.size;
    return a.path < b.path;
  });
  if (out.docs.size() > kSurveyListed) out.docs.resize(kSurveyListed);
  return out;
}

// The order of the checks matters: an existing plan wins even with no model ready, and a missing
// model wins over anything the survey found.
Start Decide(const Snapshot& snap, const Survey& survey, bool model_ready) {
  if (snap.exists && snap.error.empty()) return {"existing", ""};
  if (snap.exists) return {"broken", ""};
  if (!model_ready) return {"empty", "no-model"};
  if (survey.HasDocs()) return {"survey", "docs"};
  if (survey.HasTraces()) return {"survey", "traces"};
  return {"empty", "nothing-to-read"};
}

}  // namespace dovrik::workplan
