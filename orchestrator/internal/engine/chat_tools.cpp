// The chat lane's tools, in the order the lane offers them. The work-folder and web tools are the
// shared ones; proposals and skills are the lane's own.
#include "base/utf8.h"
#include "engine/chat_lane.h"
#include "engine/chat_skills.h"
#include "logging/log.h"

namespace dovrik::engine {

namespace {

using Registry = tools::Registry<ChatCall>;

// The schemas are raw string literals, sent to the model as they stand. A backslash in them
// belongs to the JSON, not to C++.
constexpr std::string_view kProposeSchema =
    R"({"type":"object","properties":{"reason":{"type":"string","description":"One short sentence, in the user's language, on what is ready to be built."}},"required":["reason"]})";
constexpr std::string_view kLoadSkillSchema =
    R"({"type":"object","properties":{"name":{"type":"string","description":"The skill's name exactly as listed."}},"required":["name"]})";
constexpr std::string_view kReadSkillFileSchema =
    R"({"type":"object","properties":{"name":{"type":"string","description":"The skill's name."},"path":{"type":"string","description":"Path inside the skill's folder, e.g. \"references/rollback.md\"."}},"required":["name","path"]})";

// Tells whether load_skill and read_skill_file have anything to work on. The active skills are
// split anew on each call, so a change in them shows the next time the tools are offered.
bool HasOnDemandSkills(const ChatCall& c) {
  return !splitSkills(c.lane.activeSkills()).on_demand.empty();
}

// Builds the list of tools. Each has a descriptor for the model and a run function; some also have
// an offered condition that depends on the chat at hand. The order of the list is the order of
// registration.
Registry Build() {
  Registry reg;
  // The run functions here capture nothing and take the lane, task and messages from ChatCall.
  // That matters because one registry serves all chats.
  std::vector<Registry::Tool> list = {
      {.descriptor = tools::ReadFileTool(),
       .run = [](ChatCall& c, const Context&,
                 std::string_view a) { return tools::ReadFile(c.lane.workFolder(), a); }},
      {.descriptor = tools::ListFilesTool(),
       .run = [](ChatCall& c, const Context&,
                 std::string_view a) { return tools::ListFiles(c.lane.workFolder(), a); }},
      {.descriptor = tools::GrepFilesTool(),
       .run = [](ChatCall& c, const Context& ctx,
                 std::string_view a) { return tools::GrepFiles(ctx, c.lane.workFolder(), a); }},
      {.descriptor = tools::CreateFileTool(),
       .run = [](ChatCall& c, const Context& ctx,
                 std::string_view a) { return tools::CreateFile(ctx, c.lane.workFolder(), a); }},
      {.descriptor = tools::CreateDocumentTool(),
       .run = [](ChatCall& c, const Context&,
                 std::string_view a) { return c.lane.execCreateDocument(c.task, a); }},
      {.descriptor = tools::FetchURLTool(),
       .run = [](ChatCall&, const Context& ctx,
                 std::string_view a) { return tools::FetchURL(ctx, a); }},
      {.descriptor = {"propose_implementation",
                      "Offer to hand this conversation to the code lane once it has settled on "
                      "something concrete and the user seems ready; not for general questions or "
                      "while requirements are still being discussed. It drafts a brief that the "
                      "user approves or declines and starts nothing itself. The brief is a "
                      "snapshot: call again after the plan changes (option chosen, scope "
                      "narrowed, technology settled, requirement added or dropped) so the pending "
                      "card is replaced; not again for an unchanged plan.",
                      std::string(kProposeSchema)},
       .run =
           [](ChatCall& c, const Context& ctx, std::string_view) {
             // The model's arguments are not passed on: the proposal is drawn up from the messages
             // of the conversation.
             return c.lane.execProposeImplementation(ctx, c.task, c.messages);
           }},
      {.descriptor = tools::WebSearchTool(),
       .run = [](ChatCall& c, const Context& ctx,
                 std::string_view a) { return tools::WebSearch(ctx, c.lane.search(), a); },
       .offered = [](const ChatCall& c) { return c.lane.search() != nullptr; }},
      {.descriptor = {"load_skill",
                      "Load one of the skills listed in <available_skills> and get its full "
                      "instructions, the folder it lives in, and the files that come with it. "
                      "Call it when the task matches a skill's description, before doing the "
                      "work.",
                      std::string(kLoadSkillSchema)},
       .run = [](ChatCall& c, const Context&,
                 std::string_view a) { return c.lane.execLoadSkill(std::string(a)); },
       .offered = HasOnDemandSkills},
      {.descriptor = {"read_skill_file",
                      "Read one text file that belongs to a skill (a reference document, a "
                      "template, a script's source). Use the paths load_skill returned.",
                      std::string(kReadSkillFileSchema)},
       .run = [](ChatCall& c, const Context&,
                 std::string_view a) { return c.lane.execReadSkillFile(std::string(a)); },
       .offered = HasOnDemandSkills},
  };
  // The manage tools come last and are offered only while the lane has them enabled.
  for (const auto& d : manageTools()) {
    // One method runs all of these tools and tells them apart by name. The closure keeps its own
    // copy of the name, since d is out of scope by the time the tool is called.
    list.push_back({.descriptor = d,
                    .run =
                        [name = d.name](ChatCall& c, const Context& ctx, std::string_view a) {
                          return c.lane.execManageTool(ctx, c.task, name, a);
                        },
                    .offered = [](const ChatCall& c) { return c.lane.manageEnabled(); }});
  }
  for (auto& t : list) {
    // A tool the registry refuses is logged and left out; the others are still registered.
    if (auto st = reg.Add(std::move(t)); !st) logging::Printf("chat: {}", st.error().message());
  }
  return reg;
}

}  // namespace

// Creates a document through the engine and turns the answer into a tool outcome. Bad arguments
// and a failed creation both come back as a failed outcome, so the model can read why.
ChatToolOutcome ChatLane::execCreateDocument(const model::Task& task, std::string_view raw) {
  // There may be no path yet when this runs, so the detail is taken from the raw arguments.
  auto fail = [&](std::string msg) {
    return tools::Failed("file-write", toolDetail("create_document", raw, ""), std::move(msg));
  };
  auto a = tools::DecodeArgs<tools::DocumentArgs>(raw);
  if (!a) return fail(a.error().message());
  auto made = e_.CreateDocument(a->path, a->markdown, a->title, a->spec.text);
  if (!made) return fail(made.error().message());
  // The note is stripped of outer blanks and brackets to read well after the dash: " (saved as a
  // copy)" becomes "saved as a copy". When nothing remains there is no marker.
  std::string_view note = base::Trim(made->Note, " ()");
  if (!note.empty()) e_.marker(task, 0, "chat-notice", made->Path + " — " + std::string(note));
  ChatToolOutcome o;
  o.result = made->Message();
  o.kind = "file-write";
  o.detail = made->Path;
  o.status = model::ActivityDone;
  // The path reported is the one the engine gives back, not the one the model asked for.
  o.created = made->Path;
  o.path = made->Path;
  return o;
}

bool ChatLane::manageEnabled() const { return e_.ManageEnabled(); }

// Runs one manage tool by name and, when an approval was involved, records how it went before
// returning the outcome.
ChatToolOutcome ChatLane::execManageTool(const Context& ctx, const model::Task& task,
                                         const std::string& name, std::string_view args) {
  ManageResult r = e_.ManageTool(ctx, task.id, name, args);
  // An empty approval leaves no marker. A value other than kDenied is recorded as allowed. This
  // has to come before the fields of r are moved out below, because the marker reads r.detail.
  if (!r.approval.empty()) {
    e_.marker(task, 0, r.approval == kDenied ? "permission-denied" : "permission-allowed",
              r.detail);
  }
  ChatToolOutcome o;
  o.result = std::move(r.text);
  o.kind = std::move(r.kind);
  o.detail = std::move(r.detail);
  o.status = r.is_error ? model::ActivityFailed : model::ActivityDone;
  return o;
}

// Built on the first call and shared from then on. The language makes that first call safe between
// threads, and the registry is const afterwards.
const tools::Registry<ChatCall>& ChatTools() {
  static const Registry reg = Build();
  return reg;
}

}  // namespace dovrik::engine
