#include "workspace/workspace.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/utf8.h"
#include "logging/log.h"
#include "platform/environ.h"
#include "platform/process.h"
#include "platform/userdir.h"
#include "workspace/confine.h"

namespace dovrik::workspace {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A hung git must not hold the engine build forever.
constexpr auto kGitInitLimit = 60s;
constexpr std::size_t kMaxGitOutput = 64u << 10;

std::string Clean(std::string_view p) {
  std::string s = fs::path(std::string(p)).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

base::Status GitInit(const std::string& dir) {
  auto git = platform::LookPath("git");
  if (!git) return base::Ok();  // without git the folder simply has no repository
  struct stat st;
  if (::lstat((fs::path(dir) / ".git").c_str(), &st) == 0 || errno != ENOENT) return base::Ok();
  platform::Command cmd;
  cmd.argv = {*git, "-c", "core.quotePath=false", "init", "-q"};
  // GIT_DIR and friends from our own environment would point git elsewhere.
  std::vector<std::string> env;
  for (auto& e : platform::ScrubbedEnviron()) {
    if (!e.starts_with("GIT_")) env.push_back(std::move(e));
  }
  env.push_back("GIT_CONFIG_NOSYSTEM=1");
  env.push_back("GIT_TERMINAL_PROMPT=0");
  cmd.env = std::move(env);
  cmd.dir = dir;
  cmd.output = platform::Output::kMerged;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kGitInitLimit);
  auto res = platform::Run(ctx, cmd, kMaxGitOutput);
  cancel();
  if (!res) return base::Fail(base::Errorf("git init workspace: {}: ", res.error().message()));
  if (!res->status.Success() || res->killed) {
    std::string why = res->killed ? "timed out" : res->status.String();
    return base::Fail(
        base::Errorf("git init workspace: {}: {}", why, std::string(base::TrimSpace(res->out))));
  }
  return base::Ok();
}

// Folders that belong to the system as a whole, with everything in them.
constexpr std::string_view kSystemTrees[] = {"/bin",  "/boot",  "/dev",   "/etc",
                                             "/lib",  "/lib32", "/lib64", "/libx32",
                                             "/proc", "/sbin",  "/sys"};
// Trees of the system that hold places of the user's own: refused except below those places.
struct MixedTree {
  std::string_view tree;
  std::string_view users_part;  // with everything below it, not the system's
};
constexpr MixedTree kMixedTrees[] = {{"/usr", "/usr/local/src"}, {"/run", "/run/media"}};
// Folders that hold other people's or programs' folders: refused themselves, not what is in them.
constexpr std::string_view kSystemFolders[] = {"/home", "/media", "/mnt", "/opt",
                                               "/root", "/srv",   "/tmp", "/var"};

bool Within(std::string_view p, std::string_view tree) {
  return p == tree || (p.starts_with(tree) && p.size() > tree.size() && p[tree.size()] == '/');
}

// Any C0 or C1 control character, or DEL: such a name breaks every line that shows it.
bool HasControl(std::string_view p) {
  for (std::size_t i = 0; i < p.size(); ++i) {
    auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < p.size()) {
      auto next = static_cast<unsigned char>(p[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

std::string SystemRefusal(const std::string& p) {
  if (p == "/") return "컴퓨터의 맨 위 폴더(/)는 작업 폴더로 쓸 수 없어요";
  auto system = [](std::string_view f) {
    return fmt::format("시스템 폴더({})는 작업 폴더로 쓸 수 없어요", f);
  };
  for (auto tree : kSystemTrees) {
    if (Within(p, tree)) return system(tree);
  }
  for (const auto& m : kMixedTrees) {
    if (!Within(p, m.tree)) continue;
    // /run/media/<user> holds that user's drives: a drive's folder is the user's, the rest not.
    bool users = m.tree == "/run"
                     ? Within(p, m.users_part) &&
                           std::count(p.begin() + m.users_part.size(), p.end(), '/') >= 2
                     : Within(p, m.users_part);
    if (!users) return system(m.tree);
  }
  for (auto folder : kSystemFolders) {
    if (p == folder) return system(folder);
  }
  for (const auto& name : fs::path(p)) {
    if (base::ToLowerASCII(name.string()) == ".git") {
      return "Git 저장소의 .git 폴더 안은 작업 폴더로 쓸 수 없어요";
    }
  }
  return {};
}

// Below the home folder: settings (and what starts at log-in), the user's programs and libraries
// (.local/bin, .local/lib, ~/bin on the search path, and the language tools' own: cargo's
// folder with its programs, configuration and registry token, go's programs), what shells and the
// editor load at their start (.bashrc.d, the shell framework's plugins and the editor's plugin
// folders) and key stores.
constexpr const char* kHomeOwnFolders[] = {".config", ".local",    "bin",   ".ssh",      ".gnupg",
                                           ".pki",    ".aws",      ".kube", ".docker",   ".cargo",
                                           "go/bin",  ".bashrc.d", ".vim",  ".oh-my-zsh"};

// The home folder, the folders of this program's own settings and data (and the coding agent's
// data, where its keys are written), and the home's folders of settings, keys and programs; each
// as written and with its links followed.
struct OwnPlaces {
  std::string home;
  std::vector<std::string> homes;
  std::vector<std::string> own;
  std::vector<std::string> home_own;
};

OwnPlaces FindOwnPlaces() {
  OwnPlaces o;
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') o.home = Clean(h);
  for (std::string dir : {platform::UserConfigDir(), config::openCodeDataDir()}) {
    if (dir.empty()) continue;
    o.own.push_back(Clean(dir));
    if (auto real = resolveDeepest(o.own.back())) o.own.push_back(Clean(*real));
  }
  if (!o.home.empty()) {
    o.homes.push_back(o.home);
    if (auto real = resolveDeepest(o.home)) o.homes.push_back(Clean(*real));
  }
  // A model's write there changes what starts at the next log-in or shell, or what a program
  // runs; a read there finds keys and sign-ins.
  auto add_home_own = [&](const std::string& dir) {
    if (dir.empty()) return;
    o.home_own.push_back(Clean(dir));
    if (auto real = resolveDeepest(o.home_own.back())) o.home_own.push_back(Clean(*real));
  };
  for (const char* sub : kHomeOwnFolders) {
    for (const auto& h : o.homes) add_home_own(h + "/" + sub);
  }
  for (const char* var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
    if (const char* v = std::getenv(var); v != nullptr && v[0] == '/') add_home_own(v);
  }
  return o;
}

// A work folder in one of them, or holding the home or this program's folders, would let a
// model's writes reach the shell's start-up files, the settings or the keys.
std::string OwnFoldersRefusal(const std::vector<std::string>& paths) {
  const OwnPlaces o = FindOwnPlaces();
  for (const std::string& p : paths) {
    for (const auto& h : o.homes) {
      if (p == h) {
        return fmt::format(
            "홈 폴더({})는 작업 폴더로 쓸 수 없어요 — 그 안에 프로젝트 폴더를 만들어 골라 주세요",
            o.home);
      }
    }
    for (const auto& dir : o.own) {
      if (Within(p, dir)) {
        return fmt::format("도브릭의 설정·데이터 폴더({}) 안은 작업 폴더로 쓸 수 없어요", dir);
      }
      if (Within(dir, p)) {
        return fmt::format(
            "도브릭의 설정·데이터 폴더({})가 들어 있는 폴더라 작업 폴더로 쓸 수 없어요", dir);
      }
    }
    for (const auto& dir : o.home_own) {
      if (Within(p, dir)) {
        return fmt::format("홈의 설정·키·프로그램 폴더({}) 안은 작업 폴더로 쓸 수 없어요", dir);
      }
    }
  }
  return {};
}

}  // namespace

std::string WorkFolderRefusal(std::string_view dir) {
  std::string_view trimmed = base::TrimSpace(dir);
  if (HasControl(trimmed)) return std::string(kReasonControl);
  if (!trimmed.starts_with('/')) return std::string(kReasonRelative);
  std::string clean = Clean(trimmed);
  auto resolved = resolveDeepest(clean);
  std::string real = resolved ? Clean(*resolved) : clean;
  for (const std::string& p : {clean, real}) {
    if (auto why = SystemRefusal(p); !why.empty()) return why;
  }
  if (auto why = OwnFoldersRefusal({clean, real}); !why.empty()) return why;
  // A folder still to be made becomes the user's own; an existing one must already be.
  struct stat st {};
  if (::stat(real.c_str(), &st) == 0 && st.st_uid != ::geteuid()) {
    return "다른 사용자의 폴더라 작업 폴더로 쓸 수 없어요";
  }
  return {};
}

std::string ReadableFolderRefusal(std::string_view folder) {
  std::string_view trimmed = base::TrimSpace(folder);
  if (HasControl(trimmed)) return "폴더 이름에 줄바꿈 같은 제어 문자가 있어요";
  if (!trimmed.starts_with('/')) return "/ 로 시작하는 전체 경로가 아니에요";
  std::string clean = Clean(trimmed);
  auto resolved = resolveDeepest(clean);
  std::string real = resolved ? Clean(*resolved) : clean;
  const OwnPlaces o = FindOwnPlaces();
  std::vector<std::string> sessions;
  if (const char* v = std::getenv("XDG_RUNTIME_DIR"); v != nullptr && *v == '/') {
    sessions.push_back(Clean(v));
  }
  sessions.push_back(fmt::format("/run/user/{}", ::getuid()));
  for (const std::string& p : {clean, real}) {
    if (p == "/") return "컴퓨터의 맨 위 폴더(/)는 통째로 보여 줄 수 없어요";
    for (const auto& h : o.homes) {
      if (Within(h, p)) return fmt::format("홈 폴더({})를 통째로 보여 줄 수 없어요", o.home);
    }
    for (const auto& dir : o.own) {
      if (Within(p, dir) || Within(dir, p)) {
        return fmt::format("도브릭의 설정·데이터 폴더({})는 보여 줄 수 없어요", dir);
      }
    }
    for (const auto& dir : o.home_own) {
      if (Within(p, dir) || Within(dir, p)) {
        return fmt::format("홈의 설정·키 폴더({})는 보여 줄 수 없어요", dir);
      }
    }
    for (const auto& dir : sessions) {
      if (Within(p, dir) || Within(dir, p)) {
        return fmt::format("세션의 실행 폴더({})는 보여 줄 수 없어요", dir);
      }
    }
  }
  return {};
}

std::string ChosenFolderRefusal(std::string_view dir) {
  std::string chosen(base::TrimSpace(dir));
  if (auto why = WorkFolderRefusal(chosen); !why.empty()) return why;
  struct stat st;
  if (::stat(chosen.c_str(), &st) != 0) {
    int err = errno;
    if (err == ENOENT) return std::string(kReasonMissing);
    std::string why = std::strerror(err);
    if (!why.empty() && why[0] >= 'A' && why[0] <= 'Z') why[0] = char(why[0] - 'A' + 'a');
    return std::string(kReasonUnreadable) + "stat " + chosen + ": " + why;
  }
  if (!S_ISDIR(st.st_mode)) return std::string(kReasonNotFolder);
  return {};
}

std::string DefaultWorkspace() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return "";
  fs::path h = home;
  platform::MigrateLegacyDir((h / "Quillmoor").string(), (h / "Dovrik").string());
  return (h / "Dovrik" / "workspace").string();
}

base::Result<std::string> EnsureWorkspace(const config::Settings& settings,
                                          const config::OpenCodeConfigInput& agent) {
  config::Settings s = config::NormalizeSettings(settings);
  std::string dir = s.repo_dir.empty() ? DefaultWorkspace() : s.repo_dir;
  if (dir.empty()) return base::Fail(base::Error("could not resolve a workspace path"));
  if (auto why = WorkFolderRefusal(dir); !why.empty()) return base::Fail(base::Error(why));
  if (auto made = base::EnsureDir(dir, 0755); !made) {
    return base::Fail(base::Wrapf(made.error(), "create workspace"));
  }
  if (auto st = GitInit(dir); !st) return base::Fail(st.error());
  if (auto st = config::removeOwnWorkFolderMembers(dir); !st) {
    logging::Printf("workspace: {}", st.error().message());
  }
  if (!agent.config_home.empty()) {
    if (auto st = config::writeAgentOpenCodeConfig(agent.config_home, s, agent); !st) {
      return base::Fail(st.error());
    }
  }
  return dir;
}

OpenedWorkspace OpenWorkspace(const config::Settings& settings,
                              const config::OpenCodeConfigInput& agent) {
  OpenedWorkspace out;
  std::string chosen(base::TrimSpace(settings.repo_dir));
  std::string def = DefaultWorkspace();
  if (!chosen.empty() && (def.empty() || Clean(chosen) != Clean(def))) {
    std::string reason = ChosenFolderRefusal(chosen);
    if (reason.empty()) {
      config::Settings s = settings;
      s.repo_dir = chosen;
      auto dir = EnsureWorkspace(s, agent);
      if (dir) {
        out.dir = std::move(*dir);
        return out;
      }
      reason = dir.error().message();
    }
    out.skipped = SkippedWorkspace{chosen, reason};
  }
  config::Settings s = settings;
  s.repo_dir.clear();
  auto dir = EnsureWorkspace(s, agent);
  if (!dir) {
    out.error = dir.error();
  } else {
    out.dir = std::move(*dir);
  }
  return out;
}

}  // namespace dovrik::workspace
