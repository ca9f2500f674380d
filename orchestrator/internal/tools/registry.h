// Tools as data: each tool is a descriptor (what the model is told), a condition for offering it
// and a handler. A lane keeps one registry of its tools, built once, with its own environment type
// (what a call of that lane can reach); it offers the registry's descriptors and runs calls by
// name through it.
//
//   tools::Registry<MyCall> reg;
//   reg.Add({.descriptor = tools::ReadFileTool(),
//            .run = [](MyCall& c, const base::Context&, std::string_view args) {
//              return tools::ReadFile(c.work_folder, args);
//            }});
//   req.tools = reg.Offer(call);                        // in the order they were added
//   auto out = reg.Run(call, ctx, name, args, secrets);  // nullopt: no such tool
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "model/records.h"
#include "redact/redact.h"

namespace dovrik::tools {

// What the model is told about a tool.
struct Descriptor {
  std::string name;
  std::string description;
  std::string schema;  // the JSON Schema of the arguments, as text
};

// What one call gives back. A failed call's result is the bare message; the lane words it as its
// peer expects (the chat lane puts "error: " before it, the tool server marks the result as an
// error). The other fields are what a lane shows of the call beside the text.
struct Outcome {
  std::string result;
  std::string kind;
  std::string detail;
  std::string status;  // model::ActivityDone or model::ActivityFailed
  std::string created;
  std::string brief;
  std::string path;
  std::string before;
  bool before_truncated = false;
  std::optional<model::FileStat> stats;

  bool failed() const { return status == model::ActivityFailed; }
};

// A failed outcome of the given kind and detail.
Outcome Failed(std::string kind, std::string detail, std::string message);

// The activity label of a failed call: detail when given, else the "path" argument followed by
// " (failed)", else the tool's name followed by " (failed)".
std::string toolDetail(std::string_view tool, std::string_view raw_args, std::string_view detail);

// Every known secret in text replaced by the mask (texts shorter than 8 bytes are left alone: they
// would hide ordinary words).
std::string MaskSecrets(std::string_view text, const redact::SecretsSource& secrets);

template <class Env>
class Registry {
 public:
  using Handler = std::function<Outcome(Env& env, const base::Context& ctx, std::string_view args)>;
  using Condition = std::function<bool(const Env& env)>;

  struct Tool {
    Descriptor descriptor;
    Handler run;
    Condition offered;  // empty: always offered
  };

  // Adds a tool after the ones already there. A name is served by one tool only.
  base::Status Add(Tool tool) {
    if (find(tool.descriptor.name) != nullptr) {
      return base::Fail(base::Errorf("tool {} is already registered", tool.descriptor.name));
    }
    tools_.push_back(std::move(tool));
    return base::Ok();
  }

  bool Has(std::string_view name) const { return find(name) != nullptr; }

  // What the model is told about the named tool; nullopt when there is no such tool.
  std::optional<Descriptor> Describe(std::string_view name) const {
    const Tool* t = find(name);
    if (t == nullptr) return std::nullopt;
    return t->descriptor;
  }

  // The descriptors of the tools offered to env, in the order they were added.
  std::vector<Descriptor> Offer(const Env& env) const {
    std::vector<Descriptor> out;
    for (const auto& t : tools_) {
      if (!t.offered || t.offered(env)) out.push_back(t.descriptor);
    }
    return out;
  }

  // Runs the named tool, offered or not (each handler checks what it needs). Its result text is
  // masked of every secret the source knows before anyone sees it. nullopt: no such tool.
  std::optional<Outcome> Run(Env& env, const base::Context& ctx, std::string_view name,
                             std::string_view args, const redact::SecretsSource& secrets) const {
    const Tool* t = find(name);
    if (t == nullptr) return std::nullopt;
    Outcome out = t->run(env, ctx, args);
    out.result = MaskSecrets(out.result, secrets);
    return out;
  }

 private:
  const Tool* find(std::string_view name) const {
    for (const auto& t : tools_) {
      if (t.descriptor.name == name) return &t;
    }
    return nullptr;
  }

  std::vector<Tool> tools_;
};

}  // namespace dovrik::tools
