/*
 * Supplies the fixed name, description and argument schema under which the lead model is offered
 * the collaborator tool. It holds no state and runs nothing; the texts are instructions the model
 * reads, so editing a sentence changes how the tool gets used.
 */
#include "tools/consult.h"

namespace dovrik::tools {

// The description is made of adjacent literals that the compiler joins, so each piece needs its
// own trailing space. The schema is a raw string, which a closing parenthesis directly followed by
// a double quote would end early. Its "required" list holds run_id, model, role, question and
// context; that write_file also needs write_paths is said only in a description, not expressed as
// a schema rule.
Descriptor AssembleConsultTool() {
  return {
      "assemble_consult",
      "Assign an allowed Assemble collaborator a concrete planning, design, evidence-analysis, "
      "review or alternative task under the active run_id. Start collaborating before "
      "implementing, and ask again when new evidence or changes need it. Give task-relevant "
      "evidence, source URLs or code and diffs, never private reasoning. Collaborators read, "
      "search and write assigned files in private staging areas; set tools and exact "
      "write_paths for implementation. The engine publishes finished changes at a safe point "
      "after its version and permission checks, so never apply staged changes again yourself. "
      "Shell and desktop control stay with you. Every call needs the engine's budget approval.",
      R"({"type":"object","properties":{"run_id":{"type":"string"},"model":{"type":"string"},"role":{"type":"string","enum":["plan","design","implement","review","research","alternative"]},"question":{"type":"string","description":"A concrete assignment and expected deliverable, in the user's language."},"context":{"type":"string","description":"Only relevant evidence/source URLs, current artifact or diff. Never private reasoning. Maximum 24 KB."},"tools":{"type":"array","items":{"type":"string","enum":["read_file","list_files","grep_files","web_search","fetch_url","write_file"]},"description":"Worker tools. Omit for read/search tools only. No recursive delegation, shell or desktop access."},"write_paths":{"type":"array","items":{"type":"string"},"maxItems":16,"description":"Exact workspace-relative file paths this worker may write. Required for write_file; no directories or globs. Engine validates scope and publishes after version/permission checks."},"reasoning_effort":{"type":"string","enum":["low","high","max"],"description":"DeepSeek only. Initial planning always uses low for timely coordination. During execution, choose high/max when deeper analysis is worth the latency and budget; omission preserves the provider default."}},"required":["run_id","model","role","question","context"]})"};
}

}  // namespace dovrik::tools
