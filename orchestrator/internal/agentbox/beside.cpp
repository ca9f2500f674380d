#include "agentbox/beside.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "base/owned_fd.h"
#include "platform/process.h"

namespace dovrik::agentbox {

namespace {

namespace fs = std::filesystem;

// Bounds on what one command line costs: its words, a path's length, the part of a script read
// and the paths taken from it, and the folders shown in all.
constexpr std::size_t kBesideMostWords = 256;
constexpr std::size_t kBesideLongestPath = 4096;
constexpr std::size_t kBesideScriptBytes = std::size_t{64} << 10;
constexpr std::size_t kBesideMostScriptPaths = 64;
constexpr std::size_t kBesideMostFolders = 64;

bool Inside(std::string_view p, std::string_view dir) {
  if (dir == "/") return p.size() > 1 && p.starts_with('/');
  return p.size() > dir.size() && p.starts_with(dir) && p[dir.size()] == '/';
}

bool WithinOrAt(std::string_view p, std::string_view dir) { return p == dir || Inside(p, dir); }

std::string Normal(const fs::path& p) {
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// An absolute host path from a word of a command line: "/…" as it is, "~/…" in the home; "" for
// anything else.
std::string PathOf(std::string_view word, const std::string& home) {
  if (word.empty() || word.size() > kBesideLongestPath) return "";
  if (word.starts_with("~/")) {
    if (home.empty()) return "";
    return Normal(fs::path(home) / word.substr(2));
  }
  if (!word.starts_with('/')) return "";
  return Normal(fs::path(word));
}

void AddRealOf(const std::string& path, std::vector<std::string>& out) {
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (!ec && real.string() != path) out.push_back(real.string());
}

// The folder an existing path names: itself when a folder, else the one it lies in, as written
// and where a link leads.
void AddFolderOf(const std::string& path, std::vector<std::string>& out) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    out.push_back(path);
    return;
  }
  out.push_back(Normal(fs::path(path).parent_path()));
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (!ec && real.string() != path) out.push_back(real.parent_path().string());
}

// The start of a script, or "" when the file is no script (no "#!" line).
std::string ScriptText(const std::string& path) {
  base::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  std::string text(kBesideScriptBytes, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.Get(), text.data() + got, text.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return text.starts_with("#!") ? text : "";
}

// The absolute paths a script's text names literally, and those in the home ("~/…", "$HOME/…");
// one with any other variable or a pattern in it names nothing that can be known before it runs.
std::vector<std::string> PathsInScript(std::string_view text) {
  constexpr std::string_view kEnds = " \t\r\n\"';|&<>()`:";
  constexpr std::string_view kUnknown = "$*?[{\\";
  constexpr std::string_view kHomeWords[] = {"~/", "$HOME/", "${HOME}/"};
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size() && out.size() < kBesideMostScriptPaths) {
    // After a separator, an assignment's '=' or the "#!" of the interpreter's line.
    const bool after = i == 0 || kEnds.find(text[i - 1]) != std::string_view::npos ||
                       text[i - 1] == '=' || text[i - 1] == '!';
    std::string_view rest = text.substr(i);
    std::size_t home_word = 0;
    for (auto w : kHomeWords) {
      if (rest.starts_with(w)) home_word = w.size();
    }
    if (!after || (text[i] != '/' && home_word == 0)) {
      ++i;
      continue;
    }
    std::size_t end = text.find_first_of(kEnds, i + home_word);
    if (end == std::string_view::npos) end = text.size();
    std::string_view path = text.substr(i + home_word, end - i - home_word);
    if (path.find_first_of(kUnknown) == std::string_view::npos) {
      out.push_back(home_word > 0 ? "~/" + std::string(path) : std::string(path));
    }
    i = end;
  }
  return out;
}

}  // namespace

std::vector<std::string> FoldersNamedBy(const std::vector<std::string>& argv,
                                        const std::string& home) {
  std::vector<std::string> out;
  if (argv.empty()) return out;
  std::string program;
  if (argv[0].find('/') == std::string::npos && !argv[0].empty()) {
    if (auto found = platform::LookPath(argv[0])) program = Normal(fs::path(*found));
  } else {
    program = PathOf(argv[0], home);
  }
  struct stat st {};
  if (!program.empty() && ::stat(program.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    const fs::path dir = fs::path(program).parent_path();
    // A virtualenv's interpreter reads the folder above its bin folder.
    std::error_code ec;
    if (dir.filename() == "bin" && fs::is_regular_file(dir.parent_path() / "pyvenv.cfg", ec)) {
      const std::string venv = Normal(dir.parent_path());
      out.push_back(venv);
      AddRealOf(venv, out);
    }
    AddFolderOf(program, out);
    for (const auto& p : PathsInScript(ScriptText(program))) AddFolderOf(PathOf(p, home), out);
  }
  const std::size_t words = std::min(argv.size(), kBesideMostWords);
  for (std::size_t i = 1; i < words; ++i) {
    std::string_view word = argv[i];
    // --name=/path
    if (const auto eq = word.find('='); word.starts_with('-') && eq != std::string_view::npos) {
      word = word.substr(eq + 1);
    }
    AddFolderOf(PathOf(word, home), out);
  }
  return out;
}

std::vector<LeftOut> ShowBeside(Layout& layout,
                                const std::vector<std::vector<std::string>>& commands,
                                const FolderRefusal& refusal) {
  std::vector<LeftOut> left;
  std::vector<Layout::ReadOnlyFolder> found;
  const bool home_hidden = !layout.home.empty() && layout.home != "/";
  // Only the private /tmp and the emptied home hide a host folder; the rest of the system is seen.
  auto hidden = [&](const std::string& p) {
    return Inside(p, "/tmp") || (home_hidden && Inside(p, layout.home));
  };
  auto seen_already = [&](const std::string& p) {
    if (WithinOrAt(p, layout.work_folder)) return true;
    for (const auto* dirs : {&layout.home_readable, &layout.agent_dirs}) {
      for (const auto& d : *dirs) {
        if (WithinOrAt(p, d)) return true;
      }
    }
    return false;
  };
  for (const auto& command : commands) {
    for (const auto& folder : FoldersNamedBy(command, layout.home)) {
      std::error_code ec;
      const fs::path real_path = fs::canonical(folder, ec);
      if (ec || !fs::is_directory(real_path, ec)) continue;
      const std::string real = real_path.string();
      for (const std::string& at : {folder, real}) {
        if (!hidden(at) || seen_already(at)) continue;
        std::string why = refusal ? refusal(folder) : "";
        if (why.empty() && refusal) why = refusal(real);
        if (!why.empty()) {
          if (std::none_of(left.begin(), left.end(),
                           [&](const LeftOut& l) { return l.folder == folder; })) {
            left.push_back({folder, std::move(why)});
          }
          break;
        }
        found.push_back({.host = real, .at = at});
      }
    }
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return a.at.size() != b.at.size() ? a.at.size() < b.at.size() : a.at < b.at;
  });
  // Shortest first: a folder inside one already shown comes with it.
  std::vector<Layout::ReadOnlyFolder> kept;
  for (auto& f : found) {
    if (kept.size() >= kBesideMostFolders) break;
    if (std::any_of(kept.begin(), kept.end(),
                    [&](const auto& k) { return WithinOrAt(f.at, k.at); })) {
      continue;
    }
    kept.push_back(std::move(f));
  }
  for (const auto& k : kept) {
    if (!layout.credentials_visible) {
      for (const auto& file : CredentialFiles(k.host)) {
        if (file.starts_with(k.host))
          layout.masked_files.push_back(k.at + file.substr(k.host.size()));
      }
    }
    layout.beside.push_back(k);
  }
  return left;
}

}  // namespace dovrik::agentbox
