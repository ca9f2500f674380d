/*
 * Turns environment variables and settings into an ordered list of skill folders, scans them, and
 * builds the coding agent's configuration from the result. SkillPlaces gathers the base folders,
 * List expands them, Discover scans them in that order, and DiscoverSkills lays the user's
 * switches over what was found. HiddenIDs reads those switches, so openCodeSkillConfig expects
 * skills that have already been through DiscoverSkills. Migration runs apart from this path: it
 * writes to the library first and changes the settings last, so a failure in between leaves the
 * old entries in place.
 */
#include "skills/places.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "base/file.h"
#include "base/gotext.h"
#include "base/utf8.h"
#include "logging/log.h"
#include "platform/userdir.h"
#include "skills/library.h"
#include "skills/scan.h"

namespace dovrik::skills {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxProjectConfigBytes = 8u << 20;

// An unset HOME comes back as "", since building a std::string from a null pointer is undefined;
// callers take "" as unknown.
std::string Home() {
  const char* h = std::getenv("HOME");
  return h == nullptr ? "" : h;
}

// Names must be relative: operator/= lets an absolute name replace everything before it. With no
// names the base comes back unchanged.
std::string Join(std::string_view base, std::initializer_list<std::string_view> names) {
  fs::path p(base);
  for (auto n : names) p /= n;
  return p.string();
}

}  // namespace

// The order decides which place keeps a folder that Discover reaches twice: library first, then
// project, then external.
std::vector<Place> Places::List() const {
  std::vector<Place> out;
  auto add = [&](const std::string& base, std::initializer_list<std::string_view> below,
                 std::string_view source) {
    // Without this check an unknown home would give the relative ".claude/skills", which resolves
    // against the process's current directory.
    if (base.empty()) return;
    out.push_back(Place{Join(base, below), std::string(source)});
  };
  add(LibraryDir, {}, kSourceLibrary);
  add(ProjectDir, {".opencode", "skills"}, kSourceProject);
  add(ProjectDir, {".opencode", "skill"}, kSourceProject);
  add(ProjectDir, {".claude", "skills"}, kSourceProject);
  add(ProjectDir, {".agents", "skills"}, kSourceProject);
  add(HomeDir, {".claude", "skills"}, kSourceExternal);
  add(HomeDir, {".agents", "skills"}, kSourceExternal);
  add(ConfigHome, {"opencode", "skills"}, kSourceExternal);
  add(ConfigHome, {"opencode", "skill"}, kSourceExternal);
  return out;
}

std::vector<Skill> Discover(const Places& places) {
  std::vector<Skill> out;
  std::set<std::string> seen;
  for (const Place& place : places.List()) {
    for (Skill& s : Scan(place.Root, place.source).skills) {
      char buf[PATH_MAX];
      // Comparing resolved paths is what makes a link and its target equal. When realpath fails,
      // the path as found serves as the key, so the skill is still kept. Two different folders
      // holding skills of the same name both stay.
      std::string key = ::realpath(s.dir.c_str(), buf) != nullptr ? std::string(buf) : s.dir;
      if (!seen.insert(key).second) continue;
      out.push_back(std::move(s));
    }
  }
  return out;
}

// The ids come from the folder, not from the skill's name, while skill_state is looked up by name.
std::vector<std::string> HiddenIDs(const std::vector<Skill>& skills) {
  std::set<std::string> ids;
  for (const Skill& s : skills) {
    if (s.dir.empty() || (s.enabled && !s.always_on)) continue;
    std::string name = fs::path(s.dir).lexically_normal().filename().string();
    // A path with a trailing slash has an empty filename: "/x/a/" gives "", so the parent "/x/a"
    // supplies "a".
    if (name.empty()) name = fs::path(s.dir).lexically_normal().parent_path().filename().string();
    if (!name.empty()) ids.insert(name);
  }
  return {ids.begin(), ids.end()};
}

std::string SkillsDir() {
  std::string dir = platform::UserConfigDir();
  return dir.empty() ? "" : Join(dir, {"skills"});
}

Places SkillPlaces(std::string_view work_folder) {
  Places p;
  p.LibraryDir = SkillsDir();
  p.HomeDir = Home();
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // An empty XDG_CONFIG_HOME counts as unset and falls back to ".config" under the home folder.
  // With neither known, ConfigHome stays empty and List leaves out its two folders.
  if (xdg != nullptr && *xdg != '\0') {
    p.ConfigHome = xdg;
  } else if (!p.HomeDir.empty()) {
    p.ConfigHome = Join(p.HomeDir, {".config"});
  }
  p.ProjectDir = std::string(work_folder);
  return p;
}

std::vector<Skill> DiscoverSkills(std::string_view work_folder, const config::Settings& settings) {
  std::vector<Skill> skills = Discover(SkillPlaces(work_folder));
  for (Skill& s : skills) {
    auto it = settings.skill_state.find(s.name);
    // A skill without an entry gets default flags, and both fields are overwritten either way. The
    // settings store "disabled", the inverse of the skill's "enabled".
    config::SkillFlags flags = it == settings.skill_state.end() ? config::SkillFlags{} : it->second;
    s.enabled = !flags.disabled;
    s.always_on = flags.always_on;
  }
  return skills;
}

// A leading slash or backslash counts even where is_absolute says no, as for "/x" without a drive
// on Windows, so such paths are not joined to the work folder.
bool rootedOrAbs(std::string_view path) {
  return fs::path(std::string(path)).is_absolute() || path.starts_with('/') ||
         path.starts_with('\\');
}

// A missing file, broken JSON or a member of the wrong type gives an empty list rather than an
// error.
std::vector<std::string> projectSkillPaths(std::string_view work_folder) {
  std::vector<std::string> out;
  if (work_folder.empty()) return out;
  auto text =
      base::ReadFileLimited(fs::path(work_folder) / "opencode.json", kMaxProjectConfigBytes);
  if (!text) return out;
  auto j = base::ParseJson(*text);
  if (!j || !j->is_object()) return out;
  auto skills = j->find("skills");
  if (skills == j->end() || !skills->is_object()) return out;
  auto paths = skills->find("paths");
  if (paths == skills->end() || !paths->is_array()) return out;
  // The file is the user's: one entry of another kind makes the whole list unreadable, as a
  // strict decoder would.
  for (const auto& p : *paths) {
    if (!p.is_string()) return {};
  }
  std::string home = Home();
  for (const auto& p : *paths) {
    // The loop above has already shown that each entry is a string, so get meets no other type
    // here.
    std::string path(base::TrimSpace(p.get<std::string>()));
    if (path.empty()) continue;
    // Home expansion comes before the rooted check: with home "/h", "~/my-skills" becomes
    // "/h/my-skills" and is then left alone, while "team/skills" goes under the work folder.
    if (path.starts_with("~/") && !home.empty()) path = Join(home, {path.substr(2)});
    if (!rootedOrAbs(path)) path = Join(work_folder, {path});
    out.push_back(std::move(path));
  }
  return out;
}

base::Json openCodeSkillConfig(const std::vector<Skill>& skills, std::string_view work_folder) {
  base::Json out = base::Json::object();
  std::vector<std::string> paths;
  // The library goes first, ahead of the project's paths in the order their file lists them.
  if (std::string lib = SkillsDir(); !lib.empty()) paths.push_back(std::move(lib));
  for (auto& p : projectSkillPaths(work_folder)) paths.push_back(std::move(p));
  if (!paths.empty()) out["skills"] = {{"paths", paths}};
  std::vector<std::string> hidden = HiddenIDs(skills);
  if (!hidden.empty()) {
    base::Json deny = base::Json::object();
    for (const auto& id : hidden) deny[id] = "deny";
    out["permission"] = {{"skill", std::move(deny)}};
  }
  return out;
}

std::string legacySkillName(std::string_view name) {
  static constexpr std::string_view kReplaced = "/\\*?[]{}<>|\"";
  std::string s(base::TrimSpace(name));
  for (char& c : s) {
    // The cast matters where char is signed: bytes of multi-byte UTF-8 characters would be
    // negative, count as below 0x20 and turn into dashes.
    if (static_cast<unsigned char>(c) < 0x20 || kReplaced.find(c) != std::string_view::npos) {
      c = '-';
    }
  }
  std::string_view v = base::TrimSpace(s);
  while (v.starts_with('.')) v.remove_prefix(1);
  std::string out(v);
  // The limit counts characters, not bytes, so a cut does not split one. The cut can leave a space
  // at the end, hence the second trim.
  if (base::RuneCount(out) > kMaxNameChars) {
    out = std::string(base::TrimSpace(base::CutRunes(out, kMaxNameChars)));
  }
  return out.empty() ? "skill" : out;
}

base::Result<int> MigrateLegacySkills() {
  auto loaded = config::LoadSettings();
  if (!loaded) return base::Fail(loaded.error());
  // This return precedes the library check, so an unknown configuration folder is no error when
  // there is nothing to move.
  if (loaded->skills.empty()) return 0;
  Library lib(SkillsDir());
  if (!lib.known()) return base::Fail(base::Error(std::string(kErrLibraryUnknown)));
  // Names already in the library are not saved again: the library's copy wins and only the old
  // entry's flags carry over.
  std::set<std::string> names;
  for (const Skill& s : Scan(lib.path(), kSourceLibrary).skills) names.insert(s.name);

  // One record per old entry that may leave the settings. An entry whose save failed gets none and
  // therefore stays.
  struct Handled {
    std::string old_name;
    std::string new_name;  // "" : dropped without state
    config::SkillFlags flags;
  };
  std::vector<Handled> handled;
  for (const config::Skill& old : loaded->skills) {
    // Blank content leaves nothing to save, yet the entry is recorded, so it leaves the list and
    // is counted.
    if (base::TrimSpace(old.content).empty()) {
      handled.push_back({old.name, "", {}});
      continue;
    }
    std::string name = legacySkillName(old.name);
    if (!names.contains(name)) {
      auto saved = lib.Save("", name, old.description, old.content);
      if (!saved) {
        logging::Printf("skills: 옛 스킬 {} 을 보관함으로 옮기지 못했다 — 설정에 그대로 둔다: {}",
                        base::Quote(old.name), saved.error().message());
        // One failed save does not stop the others.
        continue;
      }
      names.insert(name);
    }
    handled.push_back({old.name, name, {.disabled = !old.enabled, .always_on = old.always_on}});
  }
  if (handled.empty()) return 0;

  auto updated = config::UpdateSettings([&](config::Settings& s) {
    std::set<std::string> gone;
    for (const auto& h : handled) gone.insert(h.old_name);
    std::erase_if(s.skills, [&](const config::Skill& k) { return gone.contains(k.name); });
    for (const auto& h : handled) {
      if (h.new_name.empty()) continue;
      // Default flags are stored as no entry at all, which DiscoverSkills reads the same way;
      // erasing also clears switches set earlier under that name.
      if (!h.flags.disabled && !h.flags.always_on) {
        s.skill_state.erase(h.new_name);
      } else {
        s.skill_state[h.new_name] = h.flags;
      }
    }
  });
  if (!updated) return base::Fail(base::Wrapf(updated.error(), "옮긴 스킬을 설정에 적지 못했어요"));
  return static_cast<int>(handled.size());
}

}  // namespace dovrik::skills
