/*
 * Builds the agent's whole tool table once, in the AgentTools constructor, and serves both listing
 * and calling from it. Each descriptor is registered with a handler, and the four possible list
 * texts are rendered at the end, so List only picks one of them. Call splits the params into a
 * name and raw argument text, takes one engine pointer, type-checks the shared arguments for the
 * tools that use them, and hands the raw text to the registered handler. Handlers produce an
 * Outcome, which Call turns back into a ToolResult, so bad input and failing tools both come back
 * as results flagged as errors.
 */
#include "mcp/catalogue.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/jsonscan.h"
#include "base/utf8.h"
#include "engine/engine.h"
#include "mcp/plantools.h"
#include "tools/args.h"
#include "tools/consult.h"
#include "tools/registry.h"

namespace dovrik::mcp {

BOOST_DESCRIBE_STRUCT(subToolArgs, (), (task_id, message, state))

namespace {

constexpr std::string_view kNoEngine = "엔진이 아직 준비되지 않았습니다.";

// What one call can reach: the dependencies, and the engine read once for the whole call.
struct AgentCall {
  // Borrowed from AgentTools::Impl. It is null in the calls the constructor makes up to render the
  // lists, so an offered condition must not follow it.
  const AgentDeps* deps = nullptr;
  // Shared ownership keeps this engine alive until the call ends, even if another one is installed
  // meanwhile. Null when there is none, which each handler that needs it checks for itself.
  std::shared_ptr<engine::Engine> engine;
  // This flag and the next are read only by the offered conditions. The constructor sets them for
  // each list it renders; Call leaves the defaults.
  bool manage = false;
  bool subs = true;
};

// The arguments of the preview, document, search and dev-server tools, type-checked by every tool
// that reaches them, whether or not it uses a member; keys none of them names are ignored.
struct FirstGroupArgs {
  std::string url;
  std::string title;
  std::string name;
  std::string server_id;
  std::int64_t lines = 0;
  std::string search;
  std::string path;
  std::string markdown;
  // Kept as JSON text rather than parsed, and passed on to CreateDocument in that form.
  tools::RawJson spec;
  std::string query;
  std::int64_t max_results = 0;
};
BOOST_DESCRIBE_STRUCT(FirstGroupArgs, (),
                      (url, title, name, server_id, lines, search, path, markdown, spec, query,
                       max_results))

tools::Outcome Done(std::string text) {
  tools::Outcome o;
  o.result = std::move(text);
  o.status = model::ActivityDone;
  return o;
}
tools::Outcome Fail(std::string text) { return tools::Failed("mcp", "", std::move(text)); }
// The plan, sub-session and settings tools answer with a ToolResult while the registry wants an
// Outcome. Text and error flag survive the round trip, since Call reads them back from the
// Outcome.
tools::Outcome FromResult(ToolResult r) {
  return r.is_error ? Fail(std::move(r.text)) : Done(std::move(r.text));
}

tools::Outcome FromReply(preview::Reply r) {
  return r.is_error ? Fail(std::move(r.text)) : Done(std::move(r.text));
}

// The last return takes every name not matched above it, so a new preview_ tool in FirstGroup
// needs its own branch here or it would read logs instead.
preview::Reply RunPreviewTool(const preview::Tools& t, const base::Context& ctx,
                              std::string_view name, const FirstGroupArgs& a) {
  if (name == "preview_open") return t.Open(ctx, a.url, a.title);
  if (name == "preview_close") return t.Close();
  if (name == "preview_start") return t.Start(a.name);
  if (name == "preview_stop") return t.Stop(a.server_id);
  return t.Logs(a.server_id, a.lines, a.search);
}

tools::Outcome NotInThisBuild(std::string_view name) {
  return Fail(fmt::format("{} is not available in this build.", name));
}

// ---- descriptors ----

constexpr std::string_view kSubTaskID =
    R"({"type":"string","description":"The sub-session's id: the sessionID in the result of the `subagent` call that started it (also listed by sub_list)."})";

// Both properties and required are pasted in as JSON text without escaping, so they must already
// be valid JSON. For example, "{}" alone gives {"type":"object","properties":{}}, with no required
// key at all.
std::string Schema(std::string_view properties, std::string_view required = "",
                   bool closed = false) {
  std::string s = R"({"type":"object","properties":)" + std::string(properties);
  if (!required.empty()) s += R"(,"required":)" + std::string(required);
  if (closed) s += R"(,"additionalProperties":false)";
  s += "}";
  // If compacting yields nothing, the assembled text is used as it is.
  auto compact = base::CompactGo(s, false);
  return compact ? *compact : s;
}

// The constructor chooses a handler by these names. A name it does not recognise is still listed,
// but answers that it is not available in this build.
std::vector<tools::Descriptor> FirstGroup() {
  return {
      {"preview_open",
       "Show a running local web page in the app's preview panel. Start the server with "
       "preview_start first and pass the address it returned: a server started from the shell "
       "dies when the turn ends. Only local addresses (localhost, 127.0.0.1) are accepted. The "
       "address is checked first; an unreachable one gives an error instead of a blank panel. "
       "This tool never starts or stops a server.",
       Schema(
           R"({"url":{"type":"string","description":"The running dev server's localhost address with port and path, as preview_start returned it (e.g. http://localhost:5173/)."},"title":{"type":"string","description":"Short label for the panel header, in the user's language."}})",
           R"(["url"])")},
      {"preview_close", "Close the app's preview panel.", Schema("{}")},
      tools::CreateDocumentTool(),
      {"web_search",
       "Search the web and get a short answer with ranked results and their source addresses. "
       "Use it for anything open-ended or time-sensitive and cite the addresses you used; fetch a "
       "page directly only when its exact address is known. Each call is billed to the user's "
       "미렐 plan, so search only for facts not already at hand.",
       Schema(
           R"({"query":{"type":"string","description":"The search query."},"max_results":{"type":"integer","description":"How many results to return (1-10, default 5)."}})",
           R"(["query"])")},
      {"preview_start",
       "Start a dev server declared in the workspace's dovrik.launch.json and keep it running "
       "past the turn. Always use this instead of starting a dev server in the shell. When the "
       "file or the name is missing, the error gives the file's schema. Returns a server id, the "
       "port and whether a running server was reused.",
       Schema(
           R"({"name":{"type":"string","description":"Server name as declared in dovrik.launch.json."}})",
           R"(["name"])")},
      {"preview_stop",
       "Stop a dev server started with preview_start. The app stops all its servers at exit "
       "anyway; this only frees a port sooner.",
       Schema(R"({"server_id":{"type":"string","description":"server_id from preview_start."}})",
              R"(["server_id"])")},
      {"preview_logs",
       "Read a dev server's recent output: for a blank preview, a port that never opened or a "
       "failing page.",
       Schema(
           R"({"server_id":{"type":"string","description":"server_id from preview_start."},"lines":{"type":"integer","description":"How many recent lines to return (default 60)."},"search":{"type":"string","description":"Only lines containing this text (case-insensitive)."}})",
           R"(["server_id"])")},
  };
}

// The values are JSON text and go in as they are, while the description is plain text and is
// dumped as a JSON string, so quotes inside it are escaped.
std::string StatusEnum(std::string_view values, std::string_view description = "") {
  std::string s = R"({"type":"string","enum":)" + std::string(values);
  if (!description.empty()) s += R"(,"description":)" + base::DumpPlain(base::Json(description));
  return s + "}";
}

// Every schema here is closed by the final true, and the constructor decodes these tools'
// arguments with unknown keys refused; the two must change together. Doubled braces in the format
// strings come out as single ones.
std::vector<tools::Descriptor> SubGroup() {
  return {
      {"sub_list",
       "List the sub-sessions this session started with its `subagent` tool: state, running "
       "time, the work-plan box each holds, its last step and the start of its report. Running "
       "ones come first.",
       Schema(fmt::format(R"({{"state":{}}})",
                          StatusEnum(R"(["running","finished","failed","stopped"])",
                                     "Only the sub-sessions in this state.")),
              "", true)},
      {"sub_send", "Give a running sub-session one more instruction; it reads it at its next step.",
       Schema(
           fmt::format(
               R"({{"task_id":{},"message":{{"type":"string","description":"The further instruction, complete on its own — the sub-session does not see this conversation."}}}})",
               kSubTaskID),
           R"(["task_id","message"])", true)},
      {"sub_stop",
       "Stop a running sub-session at once. Its changes stay in the workspace, and a work-plan "
       "box it held stays \"doing\".",
       Schema(fmt::format(R"({{"task_id":{}}})", kSubTaskID), R"(["task_id"])", true)},
  };
}

std::string ListJSON(const std::vector<tools::Descriptor>& ds) {
  std::string out;
  base::JsonWriter w(out);
  w.BeginArray();
  for (const auto& d : ds) {
    w.BeginObject();
    w.Key("name");
    w.String(d.name);
    w.Key("description");
    w.String(d.description);
    w.Key("inputSchema");
    // Inserted without escaping, so one malformed schema would spoil the whole array, not just its
    // own tool.
    w.Raw(d.schema);
    w.EndObject();
  }
  w.EndArray();
  return out;
}

// The name and the raw arguments of a tools/call.
struct CallParams {
  std::string name;
  // Empty when the call carries no arguments key.
  std::string arguments;
};

// Gives nullopt when the params do not parse, are not an object, or lack a string name. The
// arguments may be of any JSON type here; judging them is left to the decoders.
std::optional<CallParams> ReadParams(std::string_view params) {
  auto j = base::ParseOrderedJson(params);
  if (!j || !j->is_object()) return std::nullopt;
  CallParams out;
  auto n = j->find("name");
  if (n == j->end() || !n->is_string()) return std::nullopt;
  out.name = n->get<std::string>();
  if (auto a = j->find("arguments"); a != j->end()) {
    // As written: a document's design spec reaches its renderer with its numbers' own spelling.
    auto text = base::MemberText(params, "arguments");
    // Taking the source text keeps a number such as 1e3 as it was typed, where dumping the parsed
    // value could write 1000.0. The dump is only the fallback for when the member's text is not
    // found.
    out.arguments = text ? std::string(*text) : base::DumpPlain(*a);
  }
  return out;
}

}  // namespace

struct AgentTools::Impl {
  AgentDeps deps;
  tools::Registry<AgentCall> reg;
  // By whether the settings tools, then the sub-session tools, are offered.
  std::string lists[2][2];
};

// Registers the first group, then the plan, sub-session and settings tools, and the consult tool
// last. The lists are rendered after all of that, so a tool added below that loop would be missing
// from them.
AgentTools::AgentTools(AgentDeps deps) : impl_(std::make_unique<Impl>()) {
  // The parameter is empty after this move; the rest of the constructor must read impl_->deps.
  impl_->deps = std::move(deps);
  auto& reg = impl_->reg;
  auto add = [&](tools::Descriptor d, tools::Registry<AgentCall>::Handler run,
                 tools::Registry<AgentCall>::Condition offered = nullptr) {
    (void)reg.Add(
        {.descriptor = std::move(d), .run = std::move(run), .offered = std::move(offered)});
  };
  // Makes a handler that ignores its arguments, so a tool without a backend stays listed and
  // explains itself instead of being unknown.
  auto later = [](std::string name) {
    return
        [name](AgentCall&, const base::Context&, std::string_view) { return NotInThisBuild(name); };
  };
  for (auto& d : FirstGroup()) {
    // Copied before the descriptor is moved into the registry, because the comparisons below and
    // the handlers' captures still need it.
    std::string name = d.name;
    if (name == "web_search") {
      add(std::move(d), [](AgentCall& c, const base::Context& ctx, std::string_view raw) {
        if (!c.engine) return Fail(std::string(kNoEngine));
        // Call has already decoded this same text as a check but keeps no result, so it is decoded
        // again here. A wrongly typed argument is therefore reported before a missing engine.
        auto a = tools::DecodeArgs<FirstGroupArgs>(raw);
        if (!a) return Fail(a.error().message());
        // Clamped before narrowing to int, so a huge value cannot wrap: 3000000000 becomes 100 and
        // -7 becomes -1. An absent max_results goes through as 0.
        auto found = c.engine->WebSearch(
            ctx, a->query, static_cast<int>(std::clamp<std::int64_t>(a->max_results, -1, 100)));
        if (!found) return Fail(found.error().message());
        return Done(std::move(*found));
      });
    } else if (name == "create_document") {
      add(std::move(d), [](AgentCall& c, const base::Context&, std::string_view raw) {
        if (!c.engine) return Fail(std::string(kNoEngine));
        auto a = tools::DecodeArgs<FirstGroupArgs>(raw);
        if (!a) return Fail(a.error().message());
        auto made = c.engine->CreateDocument(a->path, a->markdown, a->title, a->spec.text);
        if (!made) return Fail(made.error().message());
        return Done(made->Message());
      });
    } else if (name.starts_with("preview_") && impl_->deps.previews) {
      // The pointer is followed without a check because this branch is taken only when previews is
      // set, and the stored dependencies are not replaced afterwards.
      add(std::move(d), [name](AgentCall& c, const base::Context& ctx, std::string_view raw) {
        auto a = tools::DecodeArgs<FirstGroupArgs>(raw);
        if (!a) return Fail(a.error().message());
        return FromReply(RunPreviewTool(*c.deps->previews, ctx, name, *a));
      });
    } else {
      add(std::move(d), later(name));
    }
  }
  for (auto& d : PlanToolDescriptors()) {
    std::string name = d.name;
    add(std::move(d), [name](AgentCall& c, const base::Context&, std::string_view raw) {
      return FromResult(callPlanTool(c.deps->plans, name, raw));
    });
  }
  for (auto& d : SubGroup()) {
    std::string name = d.name;
    add(
        std::move(d),
        [name](AgentCall& c, const base::Context& ctx, std::string_view raw) {
          // Unlike the first group, a misspelt key is an error here rather than being ignored.
          auto a = tools::DecodeArgs<subToolArgs>(raw, tools::Unknown::kRefuse);  // closed schemas
          if (!a) return FromResult(subArgsRefused(a.error().message()));
          return FromResult(callSubTool(c.deps->subs, ctx, name, *a));
        },
        [](const AgentCall& c) { return c.subs; });
  }
  for (const auto& d : engine::manageTools()) {
    add(
        d,
        [name = d.name](AgentCall& c, const base::Context& ctx, std::string_view raw) {
          // Checked on each call, whereas the preview tools settle the same question at
          // registration.
          if (!c.deps->manage) return NotInThisBuild(name);
          return FromResult(c.deps->manage(ctx, name, raw));
        },
        [](const AgentCall& c) { return c.manage; });
  }
  add(tools::AssembleConsultTool(),
      [](AgentCall& c, const base::Context& ctx, std::string_view raw) {
        auto req = engine::DecodeAssembleRequest(raw);
        if (!req) return Fail("invalid assemble arguments");
        if (!c.engine) return Fail(std::string(kNoEngine));
        auto out = c.engine->ConsultAssemble(ctx, *req);
        return out ? Done(std::move(*out)) : Fail(out.error().message());
      });
  // Renders one text per combination, with the flags as indexes. By the descriptors, 7
  // first-group, 5 plan, 3 sub-session, 7 settings and 1 consult tool make the 23 of lists[1][1];
  // lists[1][0] has 20 and lists[0][0] has 13.
  for (bool manage : {false, true}) {
    for (bool subs : {false, true}) {
      impl_->lists[manage][subs] = ListJSON(reg.Offer({.manage = manage, .subs = subs}));
    }
  }
}

// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
AgentTools::~AgentTools() = default;

std::string AgentTools::List() const {
  const auto& d = impl_->deps;
  // The missing callbacks default in opposite ways: no manage_offered hides the settings tools, no
  // subs_offered shows the sub-session tools. Both are asked on every List, so the answer can
  // change between calls.
  const bool manage = d.manage_offered && d.manage_offered();
  const bool subs = !d.subs_offered || d.subs_offered();
  return impl_->lists[manage][subs];
}

ToolResult AgentTools::Call(const base::Context& ctx, std::string_view params) const {
  auto p = ReadParams(params);
  if (!p) return {.text = "invalid arguments", .is_error = true};
  // The engine callback must be set, since calling an empty std::function throws. It is asked
  // once, so the handler and the secrets source below use the same engine.
  AgentCall call{.deps = &impl_->deps, .engine = impl_->deps.subs.engine()};
  const std::string& name = p->name;
  // Names whose arguments have their own shape and decoder. The shared check would wrongly refuse
  // them if, say, a settings tool used one of its keys with another type.
  bool special = (name.size() > 4 && name.starts_with("plan_")) || name == "sub_list" ||
                 name == "sub_send" || name == "sub_stop" || engine::IsManageTool(name) ||
                 name == "assemble_consult";
  // Every plan_ name reaches the plan tools: without a plan they all answer the same notice.
  if (name.size() > 4 && name.starts_with("plan_") && !impl_->reg.Has(name)) {
    return callPlanTool(impl_->deps.plans, name, p->arguments);
  }
  // So preview_close with lines given as text is refused although it reads no lines, and an
  // unknown tool name with such arguments gets the type error, not the unknown-tool reply.
  if (!special) {
    // Every other name, a known one or not, type-checks the shared arguments first.
    if (auto a = tools::DecodeArgs<FirstGroupArgs>(p->arguments); !a) {
      return {.text = a.error().message(), .is_error = true};
    }
  }
  // Without an engine there is no secrets source, and Run is given null.
  redact::SecretsSource secrets = call.engine ? call.engine->options().Secrets : nullptr;
  auto out = impl_->reg.Run(call, ctx, name, p->arguments, secrets);
  // An empty result means the registry did not run a tool of that name; a tool that ran and failed
  // arrives as an Outcome and is flagged below.
  if (!out) return {.text = "unknown tool: " + name, .is_error = true};
  return {.text = std::move(out->result), .is_error = out->failed()};
}

}  // namespace dovrik::mcp
