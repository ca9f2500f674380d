// The MCP server tools (list, add or replace, remove), the rules one server entry must meet, how a
// command is shown for approval, and the live status the coding agent reports.
#include <algorithm>
#include <optional>

#include "base/gotext.h"
#include "base/json.h"
#include "base/utf8.h"
#include "engine/manage_tools.h"
#include "redact/redact.h"
#include "tools/args.h"

namespace dovrik::engine {

namespace {

// Goes into the target of both change requests below, save and delete, so the user reads the same
// place name in either.
constexpr std::string_view kMCPTarget = "설정 › MCP 서버";
// Counted in characters, not bytes, by ValidateMCPServer; the ASCII test that follows there makes
// the two counts equal for a name that passes.
constexpr std::size_t kMaxServerName = 64;
// The label of a variable that changes what the command runs.
constexpr std::string_view kRunsVariable = "환경변수(실행에 영향)";

// Judges one byte at a time. Each byte of a multi-byte UTF-8 character is 0x80 or higher and so
// falls outside these ranges, which lets the caller loop over bytes without decoding.
bool ASCIINameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Characters a reader would not see as they are: controls, zero-width characters and the marks
// that reorder text around them.
bool Hidden(char32_t r) {
  // C0 controls, DEL and C1 controls. Tab and newline fall in here too, so an argument holding one
  // counts as hidden text and comes out escaped.
  if (r < 0x20 || (r >= 0x7f && r <= 0x9f)) return true;
  // Single code points outside the ranges below: soft hyphen, Arabic letter mark, Mongolian vowel
  // separator, line and paragraph separators, and the byte order mark.
  switch (r) {
    case 0x00ad:
    case 0x061c:
    case 0x180e:
    case 0x2028:
    case 0x2029:
    case 0xfeff:
      return true;
    default:
      break;
  }
  // In order: zero-width spaces, joiners and the two direction marks; embeddings and overrides;
  // the word joiner and invisible operators; directional isolates.
  return (r >= 0x200b && r <= 0x200f) || (r >= 0x202a && r <= 0x202e) ||
         (r >= 0x2060 && r <= 0x2064) || (r >= 0x2066 && r <= 0x2069);
}

// Whether some character would be hidden, or a byte is not UTF-8.
bool HasHidden(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = 0;
    char32_t r = base::DecodeRune(s, i, n);
    // The length tells two cases apart: a stray byte decodes to U+FFFD with length 1, while a real
    // U+FFFD in the text takes three bytes and is left as ordinary text.
    if (Hidden(r) || (r == 0xfffd && n == 1)) return true;
    i += n;
  }
  return false;
}

// Backslashes doubled, hidden characters and stray bytes written as escapes, and, for quoted
// text, double quotes escaped.
std::string Escape(std::string_view s, bool quoted) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = 0;
    char32_t r = base::DecodeRune(s, i, n);
    // Tested first because r no longer holds the byte itself; the raw value is taken from s[i], so
    // a lone 0xff is written as \xff.
    if (r == 0xfffd && n == 1) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
    } else if (r == '\\') {
      // Doubling keeps a typed backslash followed by n apart from a real newline, which is written
      // with a single backslash.
      out += "\\\\";
    } else if (r == '"' && quoted) {
      out += "\\\"";
    } else if (r == '\n') {
      // Newline, tab and return are also Hidden, so they must be tested before that branch or they
      // would come out as \x0a, \x09 and \x0d.
      out += "\\n";
    } else if (r == '\t') {
      out += "\\t";
    } else if (r == '\r') {
      out += "\\r";
    } else if (Hidden(r)) {
      out += r < 0x80 ? fmt::format("\\x{:02x}", static_cast<unsigned>(r))
                      : fmt::format("\\u{{{:04x}}}", static_cast<unsigned>(r));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

bool HasSpace(std::string_view s) {
  // Steps by decoded character, so blanks outside ASCII are put to IsSpace whole and not as
  // separate bytes.
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = 0;
    if (base::IsSpace(base::DecodeRune(s, i, n))) return true;
    i += n;
  }
  return false;
}

// What the model sends to save a server. env and headers are optional so that leaving one out
// differs from sending it empty: left out, mcpSave takes over the stored map of a server of the
// same type. enabled counts as true when left out.
struct MCPSaveArgs {
  std::string name;
  std::string type;
  std::vector<std::string> command;
  std::string url;
  std::optional<std::map<std::string, std::string>> env;
  std::optional<std::map<std::string, std::string>> headers;
  std::optional<bool> enabled;
};
// Boost.Describe makes the listed members visible to reflection; a member added to the struct has
// to be added here as well.
BOOST_DESCRIBE_STRUCT(MCPSaveArgs, (), (name, type, command, url, env, headers, enabled))

struct MCPNameArgs {
  std::string name;
};
BOOST_DESCRIBE_STRUCT(MCPNameArgs, (), (name))

const config::MCPServer* FindServer(const std::vector<config::MCPServer>& list,
                                    std::string_view name) {
  // The pointer refers into the caller's list and is good only while that list lives unchanged;
  // names are compared exactly, case included.
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const config::MCPServer& m) { return m.name == name; });
  return it == list.end() ? nullptr : &*it;
}

// The first name whose value is still the mask, nothing stored standing behind it.
std::optional<std::string> StillMasked(const std::map<std::string, std::string>& values) {
  // Meaningful only after MergeMCPSecrets has run, since before it a mask may still have a stored
  // value to be replaced with. Names are tried in key order.
  for (const auto& [k, v] : values) {
    if (v == config::kMCPMask) return k;
  }
  return std::nullopt;
}

std::string Indented(const base::OrderedJson& j) { return j.dump(1); }

// Variables that change which program, library or package runs, or what it loads first: the
// user must see their values to know what they approve.
bool ChangesWhatRuns(std::string_view name) {
  // Compared with the upper-cased name, so each entry must itself be written in capitals or it
  // would never match.
  static constexpr std::string_view kNames[] = {
      "PATH",
      "NODE_OPTIONS",
      "NODE_PATH",
      "PYTHONPATH",
      "PYTHONHOME",
      "PYTHONSTARTUP",
      "PYTHONUSERBASE",
      "PIP_INDEX_URL",
      "PIP_EXTRA_INDEX_URL",
      "UV_INDEX_URL",
      "UV_EXTRA_INDEX_URL",
      "UV_DEFAULT_INDEX",
      "UV_INDEX",
      "PERL5LIB",
      "PERL5OPT",
      "PERLLIB",
      "RUBYOPT",
      "RUBYLIB",
      "JAVA_TOOL_OPTIONS",
      "_JAVA_OPTIONS",
      "JDK_JAVA_OPTIONS",
      "CLASSPATH",
      "DOTNET_STARTUP_HOOKS",
      "BASH_ENV",
      "ENV",
      "SHELLOPTS",
      "BASHOPTS",
      "PS4",
      "IFS",
      "GCONV_PATH",
      "GIT_SSH_COMMAND",
      "GIT_EXTERNAL_DIFF",
      "GIT_PAGER",
      "GIT_ASKPASS",
      "SSH_ASKPASS",
      "EDITOR",
      "VISUAL",
      "PAGER",
      "PROMPT_COMMAND",
      "HOME",
      "XDG_CONFIG_HOME",
  };
  // Matched at the start of the upper-cased name: npm_config_registry becomes NPM_CONFIG_REGISTRY
  // and matches, as does LD_PRELOAD.
  static constexpr std::string_view kPrefixes[] = {"LD_", "DYLD_", "BASH_FUNC_", "NPM_CONFIG_"};
  // npm reads its settings in either case; the others are compared the same way, as a name
  // that differs only in case is no less suspicious.
  std::string upper = base::ToUpperASCII(name);
  if (std::find(std::begin(kNames), std::end(kNames), upper) != std::end(kNames)) return true;
  return std::any_of(std::begin(kPrefixes), std::end(kPrefixes),
                     [&](std::string_view p) { return upper.starts_with(p); });
}

// A value that may be a credential: its name says so, or it has a credential's shape.
bool LooksSecret(std::string_view name, std::string_view value) {
  std::string upper = base::ToUpperASCII(name);
  // Found anywhere in the name, which leans towards masking: npm_config__auth matches through
  // AUTH, and a harmless MONKEY would match through KEY.
  for (std::string_view word : {"TOKEN", "SECRET", "PASSWORD", "PASSWD", "AUTH", "CREDENTIAL",
                                "KEY", "COOKIE", "SESSION"}) {
    if (upper.find(word) != std::string::npos) return true;
  }
  // A URL carrying a user or a password.
  if (auto scheme = value.find("://"); scheme != std::string_view::npos) {
    std::string_view rest = value.substr(scheme + 3);
    if (rest.substr(0, rest.find_first_of("/?#")).find('@') != std::string_view::npos) return true;
  }
  // If the redactor would change the value, it found something shaped like a credential in it.
  return redact::MaskCredentials(value) != value;
}

}  // namespace

// Checks run from the name to the type to the variable and header names, and the first failure
// ends them. mcpSave calls this after merging stored values and before asking, so the user isn't
// shown a request that breaks these rules.
base::Status ValidateMCPServer(const config::MCPServer& m) {
  auto fail = [](std::string text) { return base::Fail(base::Error(std::move(text))); };
  if (m.name.empty() || base::RuneCount(m.name) > kMaxServerName) {
    return fail("서버 이름이 필요해요(64자까지)");
  }
  if (!std::all_of(m.name.begin(), m.name.end(), ASCIINameChar)) {
    return fail("서버 이름은 영문 · 숫자 · - · _ 만 쓸 수 있어요");
  }
  // The coding agent already knows the orchestrator's own tool server by this name, so a user's
  // entry may not take it.
  if (m.name == kOwnMCPName) return fail(base::Quote(m.name) + " 는 앱이 쓰는 이름이에요");
  if (m.type == "local") {
    // Only the first element, the program to run, must be non-blank; later arguments may be empty
    // and are then shown as a pair of quotes.
    if (m.command.empty() || base::TrimSpace(m.command.front()).empty()) {
      return fail("로컬 MCP 는 실행 명령이 필요해요");
    }
    if (!m.url.empty()) return fail("로컬 MCP 에는 URL 을 적지 않아요");
  } else if (m.type == "remote") {
    // Trimmed for this test only, as m is const; mcpSave has trimmed the stored value already. The
    // scheme must be in lower case.
    std::string_view url = base::TrimSpace(m.url);
    if (!url.starts_with("http://") && !url.starts_with("https://")) {
      return fail("원격 MCP 는 http(s) URL 이 필요해요");
    }
    if (!m.command.empty()) return fail("원격 MCP 에는 명령을 적지 않아요");
  } else {
    return fail("type 은 local 또는 remote 예요");
  }
  // An equals sign ends the name in a NAME=value pair, so a name containing one would be split in
  // the wrong place. Values aren't checked, and the test runs for either type.
  for (const auto& [name, _] : m.env) {
    if (base::TrimSpace(name).empty() || name.find_first_of("= \t\n") != std::string::npos) {
      return fail("환경 변수 이름이 잘못됐어요: " + base::Quote(name));
    }
  }
  // The same test with a colon, which is what ends a header's name.
  for (const auto& [name, _] : m.headers) {
    if (base::TrimSpace(name).empty() || name.find_first_of(": \t\n") != std::string::npos) {
      return fail("헤더 이름이 잘못됐어요: " + base::Quote(name));
    }
  }
  return base::Ok();
}

// Picks the plainest form that still shows where the argument begins and ends. The order of the
// tests matters: inside double quotes a backslash is always the start of an escape, because the
// unescaped double-quoted form is used only for text without one.
std::string quoteArg(std::string_view arg) {
  bool dq = arg.find('"') != std::string_view::npos;
  bool sq = arg.find('\'') != std::string_view::npos;
  bool bs = arg.find('\\') != std::string_view::npos;
  if (HasHidden(arg)) return "\"" + Escape(arg, true) + "\"";
  // A backslash alone doesn't force quotes, so C:\tools\x.exe stays bare.
  if (!arg.empty() && !HasSpace(arg) && !dq && !sq) return std::string(arg);
  // Takes blanks, single quotes and the empty argument: it's becomes "it's", and an empty string
  // becomes "".
  if (!dq && !bs) return "\"" + std::string(arg) + "\"";
  // Reached with a double quote or a backslash present; single quotes show both as they are, so
  // C:\Program Files becomes 'C:\Program Files'.
  if (!sq) return "'" + std::string(arg) + "'";
  // Left for text with a single quote plus a double quote or backslash: it's "x" becomes "it's
  // \"x\"".
  return "\"" + Escape(arg, true) + "\"";
}

std::string showCode(std::string_view text) {
  // Text with nothing hidden is returned untouched, backslashes included; once one character needs
  // escaping, the backslashes in the whole text are doubled too.
  return HasHidden(text) ? Escape(text, false) : std::string(text);
}

std::string commandLine(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    // Testing out instead of an index works because quoteArg never returns an empty string, even
    // for an empty first argument.
    if (!out.empty()) out += ' ';
    out += quoteArg(a);
  }
  return out;
}

std::vector<std::string> sortedKeys(const std::map<std::string, std::string>& m) {
  std::vector<std::string> out;
  for (const auto& [k, _] : m) out.push_back(k);
  return out;  // a std::map is already in ascending byte order
}

// Three outcomes: an error when the inspector fails, an empty optional when the current harness
// can't report MCP status at all, and otherwise the map, which may itself be empty.
Result<std::optional<std::map<std::string, harness::MCPServerStatus>>> Engine::MCPStatus(
    const Context& ctx) {
  auto* inspector = dynamic_cast<harness::MCPInspector*>(hrn_.get());
  if (inspector == nullptr) return std::optional<std::map<std::string, harness::MCPServerStatus>>();
  auto got = inspector->MCPStatus(ctx);
  if (!got) return base::Fail(got.error());
  return std::optional(std::move(*got));
}

ManageResult Manage::mcpList() {
  config::Settings s;
  (void)config::LoadSettings(s);  // what was read is listed
  base::OrderedJson servers = base::OrderedJson::array();
  for (const auto& m : s.mcp_servers) {
    base::OrderedJson r = base::OrderedJson::object();
    r["name"] = m.name;
    r["type"] = m.type;
    if (!m.command.empty()) r["command"] = m.command;
    if (!m.url.empty()) r["url"] = m.url;
    r["enabled"] = m.enabled;
    // Variables and headers are listed by name only, so their values don't reach the model; empty
    // parts are left out of the object.
    if (!m.env.empty()) r["env_names"] = sortedKeys(m.env);
    if (!m.headers.empty()) r["header_names"] = sortedKeys(m.headers);
    servers.push_back(std::move(r));
  }
  base::OrderedJson out = base::OrderedJson::object();
  out["servers"] = std::move(servers);
  return {.text = Indented(out),
          .kind = "mcp",
          .detail = fmt::format("MCP 서버 목록 — {}개", s.mcp_servers.size())};
}

// Nothing is written until the user approves: the entry is built, completed from the stored one,
// validated and shown first. Refusals before the question go back to the model as failed results
// without troubling the user.
ManageResult Manage::mcpSave(const Context& ctx, const std::string& task_id, std::string_view raw) {
  auto a = tools::DecodeArgs<MCPSaveArgs>(raw);
  if (!a)
    return manageFail("mcp", "MCP 서버 저장", "",
                      "인자를 읽을 수 없습니다: " + a.error().message());
  std::string name(base::TrimSpace(a->name));
  std::string detail = "MCP 서버 저장 — " + name;
  auto fail = [&](std::string msg) { return manageFail("mcp", detail, name, std::move(msg)); };

  config::MCPServer entry{.name = name,
                          .type = std::string(base::TrimSpace(a->type)),
                          .command = a->command,
                          .url = std::string(base::TrimSpace(a->url)),
                          .env = a->env.value_or(std::map<std::string, std::string>{}),
                          .headers = a->headers.value_or(std::map<std::string, std::string>{}),
                          .enabled = a->enabled.value_or(true)};
  config::Settings s;
  (void)config::LoadSettings(s);
  // A copy, empty for a new server; it later decides between create and update and supplies the
  // former command or address.
  std::optional<config::MCPServer> stored;
  if (const auto* found = FindServer(s.mcp_servers, name)) stored = *found;
  // Stored values carry over only within one type. When a server changes from local to remote or
  // back, nothing is inherited, and a mask sent for it is refused below.
  if (stored && stored->type == entry.type) {
    if (!a->env) {
      // The map and its kept_sealed part move together; taking one without the other would carry
      // over only part of what is stored.
      entry.env = stored->env;
      entry.kept_sealed_env = stored->kept_sealed_env;
    }
    if (!a->headers) {
      entry.headers = stored->headers;
      entry.kept_sealed_headers = stored->kept_sealed_headers;
    }
    // Runs after the take-over above, so masks the model sent back are replaced from the stored
    // entry where it has a value for them.
    entry = config::MergeMCPSecrets({entry}, {*stored}).front();
  }
  // Refusing here keeps the mask text itself from being saved as if it were the real value.
  for (const auto* values : {&entry.env, &entry.headers}) {
    if (auto k = StillMasked(*values)) {
      return fail(*k + " 는 지킬 저장 값이 없습니다 — 실제 값을 보내세요");
    }
  }
  // Variables belong to local servers and headers to remote ones; the other kind is dropped before
  // validation. An unknown type also takes the else branch and is then refused by
  // ValidateMCPServer.
  if (entry.type == "local") {
    entry.headers.clear();
    entry.kept_sealed_headers.clear();
  } else {
    entry.env.clear();
    entry.kept_sealed_env.clear();
  }
  if (auto st = ValidateMCPServer(entry); !st) return fail(st.error().message());

  model::ChangeRequest change{.kind = "mcp",
                              .action = stored ? "update" : "create",
                              .name = name,
                              .target = std::string(kMCPTarget)};
  change.lines.push_back({.label = "방식", .value = entry.type});
  if (entry.type == "local") {
    change.lines.push_back({.label = "명령", .value = commandLine(entry.command), .code = true});
    // Compares the commands as displayed, so the former one appears only when the user could see a
    // difference. Quoting keeps one argument "a b" distinct from the two arguments a and b.
    if (stored && stored->type == "local" &&
        commandLine(stored->command) != commandLine(entry.command)) {
      change.lines.push_back(
          {.label = "종전 명령", .value = commandLine(stored->command), .code = true});
    }
    // Three cases: an ordinary variable shows its name with the value masked; one that changes
    // what runs shows as PATH=/opt/bin in full; one that does so but may hold a credential, such
    // as npm_config__auth, keeps the telling label with its value masked.
    for (const auto& [k, v] : entry.env) {
      if (!ChangesWhatRuns(k)) {
        change.lines.push_back(
            {.label = "환경변수", .value = showCode(k), .code = true, .masked = true});
      } else if (LooksSecret(k, v)) {
        change.lines.push_back({.label = std::string(kRunsVariable),
                                .value = showCode(k),
                                .code = true,
                                .masked = true});
      } else {
        change.lines.push_back(
            {.label = std::string(kRunsVariable), .value = showCode(k + "=" + v), .code = true});
      }
    }
    change.warning =
        "이 명령은 앞으로 code 작업을 시작할 때마다 이 컴퓨터에서 실행돼요. 출처를 아는 서버만 "
        "추가하세요.";
  } else {
    change.lines.push_back({.label = "주소", .value = showCode(entry.url), .code = true});
    if (stored && stored->type == "remote" && stored->url != entry.url) {
      change.lines.push_back({.label = "종전 주소", .value = showCode(stored->url), .code = true});
    }
    // Header values are never put in the request; each line carries the name and is marked as
    // masked.
    for (const auto& k : sortedKeys(entry.headers)) {
      change.lines.push_back({.label = "헤더", .value = showCode(k), .code = true, .masked = true});
    }
    change.warning =
        "code 작업의 미렐가 이 주소의 서버가 내놓는 도구를 쓰게 돼요. 출처를 아는 서버만 "
        "추가하세요.";
  }
  if (!entry.enabled) change.lines.push_back({.label = "상태", .value = "꺼진 채로 저장"});

  // The request is complete at this point, and the entry written after approval is the same one
  // these lines were made from.
  Asked asked = askChange(ctx, task_id, "mcp_write", change);
  if (auto out = unapproved(asked, "mcp", detail, name,
                            "사용자가 거부해 저장하지 않았습니다. 사용자가 다시 요청하기 전에는 "
                            "다시 시도하지 마세요.")) {
    return *out;
  }
  // Works on the settings handed to the callback, not on s, which was read before the question.
  // The name is looked up again: a match is replaced whole, and an entry that is no longer there
  // is appended.
  auto st = config::UpdateSettings([&](config::Settings& now) {
    for (auto& m : now.mcp_servers) {
      if (m.name == name) {
        m = entry;
        return;
      }
    }
    now.mcp_servers.push_back(entry);
  });
  if (!st) {
    // Unlike the earlier refusals this failure comes after the user said yes, so it goes through
    // afterApproval.
    return afterApproval(manageFail("mcp", detail, name, st.error().message()));
  }
  // Announced only once the write has succeeded.
  settingsChanged(kMCPChanged);
  return {.text = fmt::format("저장했습니다: MCP 서버 {}. 이 작업이 끝난 뒤(코드 엔진이 다시 뜬 "
                              "뒤)부터 그 도구를 쓸 수 있습니다.",
                              name),
          .kind = "mcp",
          .detail = detail,
          .approval = std::string(kApproved)};
}

ManageResult Manage::mcpDelete(const Context& ctx, const std::string& task_id,
                               std::string_view raw) {
  auto a = tools::DecodeArgs<MCPNameArgs>(raw);
  if (!a)
    return manageFail("mcp", "MCP 서버 삭제", "",
                      "인자를 읽을 수 없습니다: " + a.error().message());
  std::string name(base::TrimSpace(a->name));
  std::string detail = "MCP 서버 삭제 — " + name;
  config::Settings s;
  (void)config::LoadSettings(s);
  // Points into s, which must stay unchanged while the request is being built. An unknown name is
  // refused before the user is asked anything.
  const config::MCPServer* stored = FindServer(s.mcp_servers, name);
  if (stored == nullptr) return manageFail("mcp", detail, name, "그런 MCP 서버가 없습니다");
  model::ChangeRequest change{
      .kind = "mcp", .action = "delete", .name = name, .target = std::string(kMCPTarget)};
  change.lines.push_back({.label = "방식", .value = stored->type});
  // Shows what is about to go: the address for a remote server, the quoted command line otherwise.
  change.lines.push_back(
      {.label = "대상",
       .value = stored->type == "remote" ? showCode(stored->url) : commandLine(stored->command),
       .code = true});
  Asked asked = askChange(ctx, task_id, "mcp_delete", change);
  if (auto out = unapproved(asked, "mcp", detail, name,
                            "사용자가 거부해 빼지 않았습니다. 사용자가 다시 요청하기 전에는 다시 "
                            "시도하지 마세요.")) {
    return *out;
  }
  // Removes by name from the settings handed in at that moment. If no entry has that name any
  // more, nothing is erased and the call still ends as a success.
  auto st = config::UpdateSettings([&](config::Settings& now) {
    std::erase_if(now.mcp_servers, [&](const config::MCPServer& m) { return m.name == name; });
  });
  if (!st) {
    return afterApproval(manageFail("mcp", detail, name, st.error().message()));
  }
  settingsChanged(kMCPChanged);
  return {
      .text = fmt::format("뺐습니다: MCP 서버 {}. 이 작업이 끝난 뒤부터 쓰이지 않습니다.", name),
      .kind = "mcp",
      .detail = detail,
      .approval = std::string(kApproved)};
}

}  // namespace dovrik::engine
