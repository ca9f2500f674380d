/*
 * Carries out the agent's preview and dev-server tools and turns failures into reply text the
 * model can act on. Opening checks the address, probes it, and only then tells the page. Starting
 * looks a name up in the launch file and hands its entry to the manager, whose id the agent then
 * uses for logs and for stopping. The methods keep nothing between calls; running servers live in
 * the manager.
 */
#include "preview/tools.h"

#include <fmt/format.h>

#include "base/gotext.h"
#include "base/utf8.h"
#include "devserver/launch.h"
#include "preview/probe.h"

namespace dovrik::preview {

namespace {

Reply Ok(std::string text) { return {.text = std::move(text)}; }
Reply Err(std::string text) { return {.text = std::move(text), .is_error = true}; }

constexpr std::int64_t kDefaultLogLines = 60;

}  // namespace

Reply Tools::Open(const base::Context& ctx, std::string_view url, std::string_view title) const {
  // From here on the normal form is used, not the caller's text, so the probe, the frame and the
  // reply all name the same address.
  auto u = localPreviewURL(url);
  if (!u) return Err(u.error().message());
  auto probe = probePreviewURL(ctx, *u);
  if (!probe) {
    return Err(fmt::format(
        "{} 에 연결할 수 없어 미리보기를 열지 않았습니다 ({}). 개발 서버가 실행 중인지 확인하고, "
        "꺼져 있으면 다시 띄운 뒤 이 도구를 호출하세요.",
        *u, probe.error().message()));
  }
  // Sent before the refusal is looked at: a page that cannot be framed still opens the panel, and
  // the call counts as a success with advice.
  if (d_.send) d_.send("open", *u, title, 0);
  if (!probe->refusal.empty()) {
    return Ok(fmt::format(
        "미리보기 패널을 {} 로 열었지만, 이 서버가 `{}` 를 보내고 있어 페이지가 iframe 안에서 "
        "렌더되지 않습니다. 패널에는 빈 화면 대신 이 사실이 표시됩니다.\n개발 서버 설정에서 이 "
        "헤더를 끄면(프레임워크의 보안 헤더 옵션) 미리보기가 동작합니다. 그대로 두기로 했다면 "
        "사용자에게 브라우저에서 {} 를 직접 열어보라고 안내하세요.",
        *u, probe->refusal, *u));
  }
  return Ok(
      fmt::format("미리보기 패널을 {} 로 열었습니다. 사용자가 화면에서 확인할 수 있습니다.", *u));
}

Reply Tools::Close() const {
  if (d_.send) d_.send("close", "", "", 0);
  return Ok("미리보기 패널을 닫았습니다.");
}

Reply Tools::Start(const std::string& name) const {
  // Trimmed only to detect a blank name; the lookup below compares the name as given, so " web"
  // does not find "web".
  if (base::TrimSpace(name).empty()) return Err("서버 이름이 필요합니다.");
  std::string folder = d_.work_folder ? d_.work_folder() : "";
  auto file = devserver::LoadLaunchFile(folder);
  if (!file) {
    if (file.error().Is(devserver::ErrNoLaunchFile)) {
      return Err(fmt::format(
          "워크스페이스에 {}가 없습니다. 아래 형식으로 파일을 만들고 이 도구를 다시 호출하세요."
          "\n\n{}",
          devserver::kLaunchFileName, devserver::LaunchTemplate()));
    }
    return Err(file.error().message());
  }
  // Points into file->servers, so file must stay alive and unchanged while spec is used. The first
  // entry of a repeated name wins.
  const devserver::LaunchSpec* spec = nullptr;
  for (const auto& s : file->servers) {
    if (s.name == name) {
      spec = &s;
      break;
    }
  }
  if (spec == nullptr) {
    return Err(fmt::format(
        "{}에 {} 정의가 없습니다. 정의된 이름: {}\n필요하면 아래 형식으로 항목을 추가하고 다시 "
        "호출하세요.\n\n{}",
        devserver::kLaunchFileName, base::Quote(name), base::FormatList(file->names()),
        devserver::LaunchTemplate()));
  }
  // Only the chosen entry is checked, so an incomplete one elsewhere in the file does not block
  // this start.
  if (base::TrimSpace(spec->command).empty() || spec->port <= 0) {
    return Err(fmt::format("{} 정의에 command와 port가 있어야 합니다.", base::Quote(name)));
  }
  if (!d_.servers) return Err("dev servers are not available in this build.");
  auto started = d_.servers->Start(folder, *spec);
  if (!started) return Err(started.error().message());
  const auto& s = started->server;
  return Ok(fmt::format(
      "{} 서버를 {}. server_id={}, 주소=http://localhost:{}\n이제 preview_open으로 이 주소를 "
      "사용자에게 보여줄 수 있습니다. 문제가 있으면 preview_logs로 서버 출력을 확인하세요.",
      s.name, started->reused ? "이미 실행 중이라 재사용합니다" : "시작했습니다", s.id, s.port));
}

Reply Tools::Stop(std::string_view server_id) const {
  if (!d_.servers) return Err(fmt::format("실행 중인 서버가 아닙니다: {}", server_id));
  // The port is read before stopping, because a stopped server can no longer be looked up. An
  // unknown id leaves it 0 and Stop supplies the error.
  auto known = d_.servers->get(server_id);
  std::int64_t port = known ? known->port : 0;
  if (auto st = d_.servers->Stop(server_id); !st) return Err(st.error().message());
  if (port > 0 && d_.send) d_.send("close", "", "", port);
  return Ok("서버를 종료했습니다: " + std::string(server_id));
}

Reply Tools::Logs(std::string_view server_id, std::int64_t lines, std::string_view search) const {
  auto unknown = [&] { return Err("실행 중인 서버가 아닙니다: " + std::string(server_id)); };
  if (!d_.servers) return unknown();
  auto s = d_.servers->get(server_id);
  if (!s) return unknown();
  // A count below 1, such as 0 or -3, means the default of 60. The server may go away after the
  // lookup above, so a failure here gets the same reply as an unknown id.
  auto found = d_.servers->logs(server_id, lines < 1 ? kDefaultLogLines : lines, search);
  if (!found) return unknown();
  if (found->empty()) {
    return Ok(fmt::format("{} (포트 {}): 해당하는 로그가 없습니다.", s->name, s->port));
  }
  std::string joined;
  for (const auto& l : *found) joined += (joined.empty() ? "" : "\n") + l;
  return Ok(fmt::format("{} (포트 {}) 최근 로그:\n{}", s->name, s->port, joined));
}

}  // namespace dovrik::preview
