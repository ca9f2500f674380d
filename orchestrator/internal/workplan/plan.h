// The work plan of a folder: boxes with prerequisites, kept in <folder>/.dovrik/plan.json.
//
// The file is read by Decode and written by Encode only; both normalize (boxes in id order, lists
// never missing) and validate, so a plan that leaves this module always obeys every rule. Refusals
// caused by what a caller or the file supplied are InputErrors: their text is shown word for word
// to the coding agent and the page.
//
// The operations below never change the plan they are given; they return a new plan and the box
// concerned. The store (workplan/store.h) runs them under its lock and writes the result.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/json.h"

namespace dovrik::workplan {

inline constexpr std::string_view kSchema = "dovrik.plan/1";
inline constexpr std::size_t kMaxFileBytes = 2097152;
inline constexpr std::size_t kMaxBoxes = 300;
inline constexpr std::size_t kMaxTitle = 80;     // code points
inline constexpr std::size_t kMaxComment = 600;  // code points
inline constexpr std::size_t kMaxAfter = 24;
inline constexpr std::size_t kMaxDocs = 24;
inline constexpr std::size_t kMaxDocPath = 300;  // bytes

// A refusal caused by what the caller supplied; its text is the whole message.
struct InputError {
  std::string msg;
};

base::Error MakeInputError(std::string msg);

template <class... Args>
base::Error inputf(fmt::format_string<Args...> f, Args&&... args) {
  return MakeInputError(fmt::format(f, std::forward<Args>(args)...));
}

// True when err is an InputError or wraps one.
bool IsInput(const base::Error& err);

// One of "todo", "doing", "done", "blocked" (anything else is read, then refused by validation).
struct Status {
  std::string value;

  Status() = default;
  Status(std::string v) : value(std::move(v)) {}  // NOLINT: a status is its text
  Status(const char* v) : value(v) {}             // NOLINT

  bool Valid() const;
  bool operator==(const Status& o) const = default;
  bool operator==(std::string_view o) const { return value == o; }
};

inline const Status kTodo{"todo"};
inline const Status kDoing{"doing"};
inline const Status kDone{"done"};
inline const Status kBlocked{"blocked"};

struct Doc {
  std::string path;
  bool operator==(const Doc&) const = default;
};

// Decides whether a box holder (a conversation id) counts as the caller's own kin; may be absent.
struct Kin {
  std::function<bool(const std::string&)> accepts;

  Kin() = default;
  Kin(std::function<bool(const std::string&)> f) : accepts(std::move(f)) {}  // NOLINT

  // True only when the predicate is present, id is not empty and the predicate accepts it.
  bool Has(const std::string& id) const;
};

struct Box {
  std::string id;
  std::string title;
  Status status;
  std::vector<std::string> after;
  std::vector<Doc> docs;
  std::string comment;
  std::string session;  // omitted from the file when empty
  std::int64_t rev = 0;
  std::string created_at;  // omitted when empty
  std::string updated_at;  // omitted when empty

  bool operator==(const Box&) const = default;

  // The rules of one box, given every id of its plan.
  base::Status validate(const std::unordered_set<std::string>& ids) const;
  // Doing under a non-empty session that is neither the caller's nor one kin accepts.
  bool HeldByOther(const std::string& session, const Kin& kin) const;
};

// Optional changes to a box; absent fields are left alone.
struct Patch {
  std::optional<std::string> title;               // trimmed
  std::optional<Status> status;                   // taken as given
  std::optional<std::vector<std::string>> after;  // replaces the list, de-duplicated
  std::optional<std::vector<std::string>> docs;   // replaces the list, each path cleaned
  std::vector<std::string> add_docs;              // appended, each path cleaned
  std::optional<std::string> comment;             // trimmed

  base::Status apply(Box& box) const;
};

// A changing operation's result: the new plan and the box concerned.
struct Changed;

struct Plan {
  std::string schema;
  std::vector<Box> boxes;

  bool operator==(const Plan&) const = default;

  // The canonical deep copy: lists present, boxes stably sorted by id in byte order.
  Plan Clone() const { return normalized(); }
  Plan normalized() const;
  // Nothing when every rule holds, else the first refusal (an InputError).
  base::Status Validate() const;
  // The first prerequisite cycle as "aa → bb → aa", or "".
  std::string cycle() const;

  // Reading.
  std::optional<Box> Find(std::string_view id) const;
  std::vector<std::string> Next(std::string_view id) const;
  std::optional<Box> Held(const std::string& session) const;
  std::optional<Box> Mine(const std::string& session) const;
  std::optional<Box> Mention(std::string_view text) const;
  std::vector<Box> Delegated(const Kin& kin) const;

  // Changing; on an error the caller keeps the plan it had.
  base::Result<Changed> Add(const std::string& id, const Patch& patch,
                            std::chrono::system_clock::time_point now) const;
  base::Result<Changed> Update(const std::string& id, const Patch& patch,
                               std::chrono::system_clock::time_point now) const;
  base::Result<Changed> Claim(const std::string& id, const std::string& session,
                              std::chrono::system_clock::time_point now) const;
  base::Result<Changed> ClaimWith(const std::string& id, const std::string& session, const Kin& kin,
                                  const Patch& patch,
                                  std::chrono::system_clock::time_point now) const;
  base::Result<Changed> ReportWith(const std::string& id, const std::string& session,
                                   const Kin& kin, const Status& status, const Patch& patch,
                                   std::chrono::system_clock::time_point now) const;
  base::Result<Changed> Delegate(const std::string& id, const std::string& child, const Kin& kin,
                                 std::chrono::system_clock::time_point now) const;
  // The box goes; its dependants take over its prerequisites in its place. The box returned is
  // the deleted one.
  base::Result<Changed> DeleteWith(const std::string& id, const std::string& session,
                                   const Kin& kin, std::chrono::system_clock::time_point now) const;

  // The common core of Update, ClaimWith, ReportWith and Delegate.
  base::Result<Changed> change(const std::string& id,
                               const std::function<base::Result<Box>(Box)>& fn,
                               std::chrono::system_clock::time_point now) const;
};

struct Changed {
  Plan plan;
  Box box;
};

// Matches ^[a-z0-9]{2,16}$.
bool ValidID(std::string_view id);

// The empty plan.
Plan Empty();

// The bytes of a plan file into a normalized, valid plan, or an InputError.
base::Result<Plan> Decode(std::string_view data);
// A plan into the bytes of its file (after normalizing and validating it).
base::Result<std::string> Encode(const Plan& plan);
// The refusal of a file larger than kMaxFileBytes.
base::Error TooLarge(std::uint64_t size);

// The clean, relative, "/"-separated form of a document path, or an InputError.
base::Result<std::string> CleanDocPath(std::string_view path);

// Lexical cleaning with "/" as separator (repeated separators, "." and ".." resolved, no trailing
// "/"; "" becomes "."). A rooted path never climbs above "/".
std::string CleanSlashPath(std::string_view path);

// UTC, whole seconds: 2025-03-01T09:30:00Z.
std::string stamp(std::chrono::system_clock::time_point now);

// The byte index of the first occurrence of id with no ASCII letter, digit or "_" touching it on
// either side; -1 when there is none or id is empty.
std::ptrdiff_t wordIndex(std::string_view text, std::string_view id);

// Entries trimmed, blanks and repeats dropped, first appearance kept.
std::vector<std::string> dedupe(const std::vector<std::string>& list);

// JSON of the records as the API and the event stream send them (same keys and omissions as the
// file).
void to_json(base::OrderedJson& j, const Doc& d);
void to_json(base::OrderedJson& j, const Box& b);
void to_json(base::OrderedJson& j, const Plan& p);

}  // namespace dovrik::workplan
