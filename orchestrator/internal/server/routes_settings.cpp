// The settings dialog's routes: GET and POST /api/settings, and the account's sign-in routes.
#include <algorithm>
#include <map>
#include <set>

#include "agentbox/agentbox.h"
#include "base/gotext.h"
#include "base/utf8.h"
#include "config/catalog.h"
#include "config/opencode_config.h"
#include "config/settings_request.h"
#include "engine/manage.h"
#include "logging/log.h"
#include "mirel/auth.h"
#include "mirel/tokens.h"
#include "platform/process.h"
#include "platform/userdir.h"
#include "server/routes.h"
#include "skills/places.h"
#include "workspace/confine.h"
#include "workspace/workspace.h"

namespace dovrik::server {
namespace {

// A whole settings record with skills and MCP servers stays far below this.
constexpr std::size_t kSettingsBodyLimit = 1u << 20;

// The engine facts of the last build with the three that can change without a build measured
// now, and the notice of a settings file moved aside.
base::OrderedJson EngineFacts(const SettingsDeps& d) {
  base::OrderedJson info = d.runs->EngineInfo();
  if (!info.is_object()) info = base::OrderedJson::object();
  info["producer_migrating"] = info.value("producer_migrating", false);
  info["opencode_detected"] = !config::DetectOpenCode().path.empty();
  info["git_available"] = platform::LookPath("git").has_value();
  // A damaged settings file this run moved aside: the user learns why the settings are gone.
  if (std::string notice = config::SettingsRecoveryNotice(); !notice.empty()) {
    info["settings_notice"] = notice;
  }
  if (std::string notice = HistoryOpenNotice(d.store.get()); !notice.empty()) {
    info["history_notice"] = notice;
  }
  return info;
}

base::OrderedJson SettingsReply(const SettingsDeps& d, const config::Settings& s) {
  base::OrderedJson reply = EngineFacts(d);
  reply["settings"] = s.Redacted();
  reply["catalog"] = config::CatalogJSON();
  if (auto views = discoveryViews(d.discovery, s); views && !views->empty()) {
    reply["discovery"] = std::move(*views);
  }
  return reply;
}

void handleSettingsGet(const SettingsDeps& d, ResponseWriter& w, Request& r) {
  // The dialog shows the account's call name and instructions, kept locally when it cannot say.
  if (d.account) {
    auto pulled = d.account->PullProfile(r.ctx);
    if (pulled.error && !pulled.error->Is(mirel::ErrNoSession())) {
      logging::Printf("server: 설정 열기 시 프로필 갱신 건너뜀(캐시 사용): {}",
                      pulled.error->message());
    }
  }
  config::Settings s;
  (void)config::LoadSettings(s);  // what could be read is shown
  writeJSON(w, 200, SettingsReply(d, s));
}

// Every entry that is new or changed in shape must pass the rules; names must not repeat.
bool CheckMCPServers(const std::vector<config::MCPServer>& requested, ResponseWriter& w) {
  std::map<std::string, config::MCPServer> stored;
  if (auto s = config::LoadSettings()) {
    for (const auto& m : s->mcp_servers) stored.emplace(m.name, m);
  }
  std::set<std::string> seen;
  for (const auto& m : requested) {
    auto it = stored.find(m.name);
    if (it == stored.end() || !config::sameMCPShape(it->second, m)) {
      if (auto st = engine::ValidateMCPServer(m); !st) {
        writeError(w, 400, "MCP 서버 " + base::Quote(m.name) + ": " + st.error().message());
        return false;
      }
    }
    if (!seen.insert(m.name).second) {
      writeError(w, 400, "MCP 서버 이름이 겹쳐요: " + m.name);
      return false;
    }
  }
  return true;
}

// A picked folder is judged before anything is saved or rebuilt: a refused one leaves the
// settings and the running engine as they were. False once it has answered.
bool CheckRequestedFolder(const std::optional<std::string>& requested, ResponseWriter& w) {
  if (!requested) return true;
  std::string dir = config::CleanRepoDir(*requested);
  if (dir.empty()) return true;  // blank: back to the default folder
  std::string why = workspace::ChosenFolderRefusal(dir);
  if (why.empty()) return true;
  // The folder picker gives whole paths; a relative one would name our own working folder.
  int status = why == workspace::kReasonRelative ? 400 : 409;
  writeError(w, status, base::Errorf("이 폴더를 작업 폴더로 열 수 없어요: {} — {}", dir, why));
  return false;
}

// A folder the agent may read is never one of Dovrik's or the agent's own, inside them or
// holding them: refused here with why, rather than left out of the box unsaid. False once it has
// answered.
bool CheckReadableFolders(const std::optional<std::vector<std::string>>& folders,
                          ResponseWriter& w) {
  if (!folders) return true;
  const std::string config_dir = platform::UserConfigDir();
  for (const auto& f : *folders) {
    std::string why =
        agentbox::ReadableFolderRefusal(f, config_dir, config::AgentConfigHome(config_dir));
    if (!why.empty()) {
      writeError(w, 409, why);
      return false;
    }
  }
  return true;
}

// The account's copy of the call name and instructions is written first, so the user's other
// clients never disagree with this one; without a session they are kept locally only. The sent
// fields then take the values the account returned. False once it has answered.
bool SaveProfileFirst(const SettingsDeps& d, config::settingsRequest& req, ResponseWriter& w,
                      Request& r) {
  if (!d.account || (!req.user_callname && !req.user_instructions)) return true;
  config::Settings stored;
  (void)config::LoadSettings(stored);
  config::Settings merged = req.merge(stored);
  // A save that will be refused changes nothing, at the account neither.
  if (!d.environment_key && !merged.HasModelRoute()) {
    writeError(w, 400, std::string(config::kErrNoModelRoute));
    return false;
  }
  auto saved = d.account->SaveProfile(
      r.ctx, {.callname = merged.user_callname, .instructions = merged.user_instructions});
  if (saved) {
    if (req.user_callname) req.user_callname = saved->callname;
    if (req.user_instructions) req.user_instructions = saved->instructions;
  } else if (!saved.error().Is(mirel::ErrNoSession())) {
    writeError(
        w, 502,
        "호칭·지침을 계정에 저장하지 못했어요 — 모바일과 어긋나지 않도록 저장을 취소했어요: " +
            saved.error().message());
    return false;
  }
  return true;
}

void handleSettingsPost(const SettingsDeps& d, ResponseWriter& w, Request& r) {
  if (!d.runs->CanRebuild()) {
    writeError(w, 501, "settings are read-only in this build");
    return;
  }
  auto body =
      ReadBodyOrRefuse(w, r, kSettingsBodyLimit, "invalid body: 설정 요청이 너무 커요(1 MiB까지)");
  if (!body) return;
  auto req = config::DecodeSettingsRequest(*body);
  if (!req) {
    writeError(w, 400, "invalid body: " + req.error().message());
    return;
  }
  if (!d.runs->Running().empty()) {
    writeError(w, 409, "cannot change settings while a task is running");
    return;
  }
  // The route is the page's alone, so every save here may carry MCP servers.
  if (req->mcp_servers && !CheckMCPServers(*req->mcp_servers, w)) return;
  if (!CheckRequestedFolder(req->repo_dir, w)) return;
  if (!CheckReadableFolders(req->agent_readable_folders, w)) return;
  if (!SaveProfileFirst(d, *req, w, r)) return;

  auto applied = config::ApplySettingsChange(*req, d.environment_key);
  if (!applied) {
    writeError(w, applied.error().message() == config::kErrNoModelRoute ? 400 : 500,
               applied.error());
    return;
  }
  config::Settings after = applied->after;
  if (req->skills) {
    // Skills sent in the older list form move into the library; the reply shows the result.
    if (auto moved = skills::MigrateLegacySkills(); !moved) {
      logging::Printf("server: 받은 스킬을 보관함으로 옮기지 못했다: {}", moved.error().message());
    }
    if (auto reread = config::LoadSettings()) after = *reread;
  }

  base::EventPtr checked = refreshChangedKeys(d.discovery, applied->before, after);
  // The call name and the instructions are read when needed: only the engine's own inputs
  // rebuild it, and with it restart the coding agent. A folder picked again while the engine
  // runs elsewhere (it was skipped at the start) is one of them.
  bool folder_asked = req->repo_dir && !config::CleanRepoDir(*req->repo_dir).empty();
  bool moves = folder_asked && !workspace::SameDir(after.repo_dir, d.runs->RepoDir());
  if (applied->engine_changed || moves) {
    if (auto st = d.runs->reconfigure(after); !st) {
      checked->Wait();
      writeError(w, 500, "apply settings: " + st.error().message());
      return;
    }
    if (folder_asked) {
      auto st = revertSkippedWorkspace(*d.runs, after.repo_dir, applied->before.repo_dir);
      if (!st) {
        checked->Wait();
        writeError(w, 409, st.error());
        return;
      }
    }
  }
  checked->Wait();
  writeJSON(w, 200, SettingsReply(d, after));
}

base::OrderedJson Status(std::string_view status) {
  base::OrderedJson j = base::OrderedJson::object();
  j["status"] = status;
  return j;
}

}  // namespace

// A build that could not open the chosen folder reports it as skipped: put the previous folder
// back (unless the user changed it again meanwhile), rebuild, and say why.
base::Status revertSkippedWorkspace(RunControl& runs, const std::string& requested,
                                    const std::string& previous) {
  base::OrderedJson info = runs.EngineInfo();
  auto skipped = info.find("repo_dir_skipped");
  if (skipped == info.end() || !skipped->is_object()) return base::Ok();
  std::string dir = skipped->value("dir", ""), reason = skipped->value("reason", "");
  auto restored = config::UpdateSettings([&](config::Settings& s) {
    if (s.repo_dir == requested) s.repo_dir = previous;
  });
  base::Status rebuilt = base::Ok();
  if (!restored) {
    rebuilt = base::Fail(restored.error());
  } else {
    rebuilt = runs.reconfigure(*restored);
  }
  if (!rebuilt) {
    logging::Printf(
        "server: 작업 폴더를 고르기 전({})으로 되돌리지 못했다 — 기본 폴더에서 계속 돈다: {}",
        base::Quote(previous), rebuilt.error().message());
  }
  return base::Fail(base::Errorf("이 폴더를 작업 폴더로 열 수 없어요: {} — {}", dir, reason));
}

base::OrderedJson AuthStatusJson(const std::shared_ptr<mirel::Auth>& auth) {
  mirel::AuthStatus st = auth ? auth->Status() : mirel::AuthStatus{};
  base::OrderedJson j;
  to_json(j, st);
  return j;
}

void RegisterSettingsRoutes(Router& router, SettingsDeps deps) {
  auto d = std::make_shared<const SettingsDeps>(std::move(deps));
  router.Add({.methods = {"GET"},
              .pattern = "/api/settings",
              .handler = [d](ResponseWriter& w, Request& r, const Params&) {
                handleSettingsGet(*d, w, r);
              }});
  router.Add({.methods = {"POST"},
              .pattern = "/api/settings",
              .refusal = kUIOnlyChange,
              .handler = [d](ResponseWriter& w, Request& r, const Params&) {
                handleSettingsPost(*d, w, r);
              }});
  router.Add({.methods = {"GET"},
              .pattern = "/api/auth/status",
              .handler = [d](ResponseWriter& w, Request&, const Params&) {
                writeJSON(w, 200, AuthStatusJson(d->auth));
              }});
  router.Add({.methods = {"POST"},
              .pattern = "/api/auth/login",
              .refusal = kUIOnlyChange,
              .handler = [d](ResponseWriter& w, Request&, const Params&) {
                if (!d->auth || !d->open_url) {
                  writeError(w, 409, "로그인이 이 빌드에서 비활성이에요");
                  return;
                }
                if (auto st = d->auth->StartLogin(d->open_url); !st) {
                  writeError(w, 409, st.error());
                  return;
                }
                writeJSON(w, 202, Status("pending"));
              }});
  router.Add({.methods = {"POST"},
              .pattern = "/api/auth/logout",
              .refusal = kUIOnlyChange,
              .handler = [d](ResponseWriter& w, Request&, const Params&) {
                if (d->auth) {
                  if (auto st = d->auth->Logout(); !st) {
                    writeError(w, 500, st.error());
                    return;
                  }
                }
                writeJSON(w, 200, Status("ok"));
              }});
}

}  // namespace dovrik::server
