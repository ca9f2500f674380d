// The service calls the engine and start-up need: the version policy, hosted documents, the plan
// catalog with its kept copy, and the weekly plan budget.
#include <filesystem>

#include "base/file.h"
#include "base/gotext.h"
#include "base/utf8.h"
#include "config/installkey.h"
#include "logging/log.h"
#include "mirel/tokens.h"
#include "mirel/version.h"
#include "mirel/wire.h"

namespace dovrik::mirel {
namespace {

// How much of a refused render's body may end up in the error message.
constexpr std::size_t kErrorBodyBytes = 2048;
constexpr std::size_t kBudgetBytes = 64 * 1024;
// 4u << 20 is 4 MiB, the limit when reading the kept catalog file.
constexpr std::size_t kCatalogBytes = 4u << 20;

// The reply as sent. It stays apart from VersionInfo because the status and the download address
// are checked before they are passed on.
struct VersionPolicy {
  bool enforced = false;
  std::string status;
  std::string min_supported;
  std::string download_url;
};

base::Status DecodeVersionPolicy(std::string_view body, VersionPolicy& p) {
  return base::DecodeObject(body, base::JsonKeys::kExact, [&](base::JsonIn& in) {
    in("enforced", p.enforced)("status", p.status)("min_supported", p.min_supported)(
        "download_url", p.download_url);
  });
}

// The kept catalog in either of its forms: the catalog object, or the bare list of models that
// older versions wrote.
std::optional<PlanCatalog> ReadCachedCatalog(const std::string& path) {
  // catalogPath gives "" when there is no configuration directory, which counts as having no copy.
  if (path.empty()) return std::nullopt;
  auto text = base::ReadFileLimited(path, kCatalogBytes);
  if (!text) return std::nullopt;
  auto parsed = base::ParseOrderedJson(*text);
  if (!parsed) return std::nullopt;
  PlanCatalog c;
  // A bare list fills the models alone; the peak hours and lanes stay empty, which leaves the code
  // lane allowed.
  if (parsed->is_array()) {
    if (!base::JsonDecode(*parsed, c.models)) return std::nullopt;
  } else if (!parsed->is_object() || !base::JsonDecode(*parsed, c)) {
    return std::nullopt;
  }
  // A copy without models is treated like a missing one.
  if (c.models.empty()) return std::nullopt;
  return c;
}

// The host and port of an absolute URL, lower-cased; "" when it has none or names a user.
std::string Authority(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view rest = url.substr(scheme + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return "";
  return base::ToLowerASCII(authority);
}

}  // namespace

bool DownloadOnService(std::string_view url, std::string_view base_url) {
  if (!base::ToLowerASCII(url.substr(0, 8)).starts_with("https://")) return false;
  std::string want = Authority(base_url);
  // Without the check for an empty want, a base without a host would match a URL without one.
  return !want.empty() && Authority(url) == want;
}

// Returns no error: a failure is logged and leaves the status "unknown" and enforced false, so
// start-up can go on. No account token is sent, so this also works before sign-in.
VersionInfo FetchVersionInfo(const base::Context& ctx, const std::string& base_url) {
  VersionInfo v{.current = config::BuildVersion(), .status = "unknown"};
  std::string url = TrimSlashes(base_url) + "/client/version";
  httpclient::Request req;
  req.url = url;
  config::SetDeviceHeaders(req.headers);
  req.limits.timeout = kVersionTimeout;
  req.limits.max_body_bytes = 64 * 1024;
  // The answer decides what the window offers to open: it comes from the service or not at all.
  req.limits.follow_redirects = false;
  auto fail = [](const base::Error& e) {
    logging::Printf("버전 확인: 백엔드에 묻지 못했다 — 최신 여부를 모른 채 진행한다: {}",
                    e.message());
  };
  auto reply = httpclient::Do(ctx, std::move(req));
  if (!reply) {
    fail(reply.error());
    return v;
  }
  if (reply->status != 200) {
    fail(base::Errorf("{}: {}", url, StatusLine(reply->status, reply->status_text)));
    return v;
  }
  VersionPolicy p;
  if (auto st = DecodeVersionPolicy(reply->body, p); !st) {
    fail(st.error());
    return v;
  }
  // An unexpected status such as "deprecated" becomes "unknown", yet the target and enforced flag
  // of the same reply are still taken.
  v.status = (p.status == "ok" || p.status == "unsupported") ? p.status : "unknown";
  v.target = p.min_supported;
  // Just the address is dropped when it is off the service; the rest of the policy still holds.
  if (!p.download_url.empty() && !DownloadOnService(p.download_url, base_url)) {
    logging::Printf("버전 확인: 서비스 밖의 다운로드 주소는 쓰지 않는다 — {}",
                    base::Quote(p.download_url));
  } else {
    v.download_url = p.download_url;
  }
  v.enforced = p.enforced;
  return v;
}

// The path is appended to the base as it stands, so it must begin with "/". Callers may change the
// limits on the returned request before sending it.
httpclient::Request TokenSource::accountRequest(const Call& call, const std::string& token) const {
  httpclient::Request req;
  req.method = call.method;
  req.url = base_url_ + call.path;
  req.headers = {{"Authorization", "Bearer " + token}};
  config::SetDeviceHeaders(req.headers);
  // A call without a body sends no Content-Type, as in the POST to /subscribe/link.
  if (call.body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = *call.body;
  }
  req.limits = ClientLimits();
  return req;
}

std::string TokenSource::catalogPath() const {
  if (config_dir_.empty()) return "";
  return (std::filesystem::path(config_dir_) / "plan-models.json").string();
}

base::Result<RenderedDocument> TokenSource::RenderDocument(const base::Context& ctx,
                                                           const std::string& format,
                                                           const std::string& spec_json) {
  // Checked before the token is fetched, so an unsupported format costs no request.
  if (format != "pptx" && format != "docx") {
    return base::Fail(base::Errorf("지원하지 않는 형식: {}", format));
  }
  auto [rctx, cancel] = base::WithTimeout(ctx, kRenderTimeout);
  auto token = Token(rctx);
  if (!token) return base::Fail(base::Error::Wrap("미렐 세션", token.error()));
  std::string body;
  {
    base::JsonWriter w(body);
    w.BeginObject();
    w.Key("format");
    w.String(format);
    w.Key("spec");
    // The spec is already JSON text and goes in as it is, not as a quoted string: {"title":"x"}
    // becomes "spec":{"title":"x"}. Text the writer refuses ends the call before anything is sent.
    if (!w.Raw(spec_json)) return base::Fail(base::Error("문서 설명이 JSON이 아니에요"));
    w.EndObject();
  }
  auto req = accountRequest({.method = "POST", .path = "/v1/documents", .body = body}, *token);
  // The deadline above bounds the whole exchange, the body included.
  req.limits.timeout = std::chrono::milliseconds(0);
  req.limits.max_body_bytes = kMaxDocumentBytes;
  // Open returns before the body is read, so the status can decide how much to take: a short
  // excerpt of a refusal or the whole document.
  auto resp = httpclient::Open(rctx, std::move(req));
  if (!resp) return base::Fail(base::Error::Wrap("미렐 서버 연결 실패", resp.error()));
  if ((*resp)->status() != 200) {
    // A refused token is not used again: the next call refreshes.
    if ((*resp)->status() == 401) Invalidate();
    auto text = (*resp)->ReadAtMost(kErrorBodyBytes);
    return base::Fail(base::Errorf("문서 렌더 {}: {}",
                                   StatusLine((*resp)->status(), (*resp)->status_text()),
                                   base::TrimSpace(text.value_or(""))));
  }
  auto bytes = (*resp)->ReadAll();
  if (!bytes) return base::Fail(bytes.error());
  // Both formats are ZIP packages, which begin with "PK". This keeps an HTML page sent with status
  // 200 from being saved as a document.
  if (bytes->size() < 4 || !bytes->starts_with("PK")) {
    return base::Fail(base::Errorf("문서가 아닌 응답({}바이트)", bytes->size()));
  }
  return RenderedDocument{.bytes = std::move(*bytes), .note = (*resp)->Header("X-Mirel-Doc-Note")};
}

// Returns no error either: a fresh answer is stored and returned, and a failure falls back to the
// kept copy, then to an empty catalog. A valid answer without models is a success and overwrites
// the copy.
PlanCatalog TokenSource::Catalog(const base::Context& ctx) {
  // Run on the spot, so that no session, a failed request, a bad status and an unreadable body all
  // end in one result with one fallback.
  auto fetched = [&]() -> base::Result<PlanCatalog> {
    auto [fctx, cancel] = base::WithTimeout(ctx, kAccountCallTimeout);
    auto token = Token(fctx);
    if (!token) return base::Fail(token.error());
    auto reply =
        httpclient::Do(fctx, accountRequest({.method = "GET", .path = "/plan/models"}, *token));
    if (!reply) return base::Fail(reply.error());
    if (reply->status != 200) {
      return base::Fail(
          base::Errorf("plan 모델 목록 {}", StatusLine(reply->status, reply->status_text)));
    }
    PlanCatalog c;
    auto parsed = base::ParseOrderedJson(reply->body);
    if (!parsed) return base::Fail(parsed.error());
    if (auto st = base::JsonDecode(*parsed, c); !st) return base::Fail(st.error());
    return c;
  }();
  std::string path = catalogPath();
  if (fetched) {
    if (!path.empty()) {
      base::OrderedJson j;
      to_json(j, *fetched);
      // The kept copy is only a fallback; failing to keep it changes nothing now.
      if (base::EnsureDir(config_dir_, 0700)) {
        (void)base::WriteFileAtomic(path, base::DumpIndent(j) + "\n", 0600);
      }
    }
    return *fetched;
  }
  return ReadCachedCatalog(path).value_or(PlanCatalog{});
}

base::Result<model::PlanUsageBudget> TokenSource::PlanUsageBudget(const base::Context& ctx) {
  auto [bctx, cancel] = base::WithTimeout(ctx, kAccountCallTimeout);
  // The loop has no limit of its own; it ends because a 401 is retried on attempt 0 alone. Both
  // attempts share the deadline above.
  for (int attempt = 0;; ++attempt) {
    auto token = Token(bctx);
    if (!token) {
      // A missing sign-in gets its own message, since the user can act on it; other token failures
      // ask to try again later.
      if (token.error().Is(ErrNoSession())) {
        return base::Fail(base::Error("플랜 검토 예산을 확인하려면 미렐 로그인이 필요합니다"));
      }
      return base::Fail(base::Error("플랜 연결을 확인하지 못했습니다. 잠시 후 다시 시도해 주세요"));
    }
    auto resp =
        httpclient::Open(bctx, accountRequest({.method = "GET", .path = "/plan/usage"}, *token));
    if (!resp) {
      return base::Fail(
          base::Error("플랜 사용량을 불러오지 못했습니다. 연결을 확인하고 다시 시도해 주세요"));
    }
    if ((*resp)->status() == 401 && attempt == 0) {
      // The first response is let go before the retry opens another. Invalidate must come before
      // the next pass, or Token could hand back the refused token.
      resp->reset();
      Invalidate();
      continue;
    }
    const base::Error unreadable("플랜 사용량을 확인하지 못했습니다. 다시 시도해 주세요");
    auto body = (*resp)->ReadAtMost(kBudgetBytes);
    // A second 401 also ends here, with the same message as other bad replies.
    if ((*resp)->status() != 200 || !body) return base::Fail(unreadable);
    auto parsed = base::ParseOrderedJson(*body);
    // Valid JSON that is not an object, such as [], is refused before decoding.
    if (!parsed || !parsed->is_object()) return base::Fail(unreadable);
    model::PlanUsageBudget b;
    if (!base::JsonDecode(*parsed, b)) return base::Fail(unreadable);
    return b;
  }
}

}  // namespace dovrik::mirel
