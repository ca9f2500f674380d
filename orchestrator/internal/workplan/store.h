// The process's one work-plan store: for every work folder it was asked about, the last state of
// <folder>/.dovrik/plan.json and a change counter (seq).
//
// The file belongs to the user. Edits made to it by hand are noticed by modification time, size
// and inode and read at the next Get, Apply or Sweep; a file that does not read is reported (the
// snapshot's error) while the last good plan is kept, and nothing writes over it: Apply refuses
// with ErrBrokenPlan and Create leaves any existing file alone. Every change is one locked
// read-modify-write of the whole file.
//
// One lock guards everything, including the caller's change function (which must not call the
// store). The listener runs after the lock is released, on the thread that found the change.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "workplan/plan.h"

namespace dovrik::workplan {

// A folder's state as the store last saw it; a copy its holder may keep.
struct Snapshot {
  std::string dir;
  bool exists = false;
  std::optional<Plan> plan;  // present only when the file exists (the last good plan if broken)
  std::string error;         // why the existing file does not read
  std::uint64_t seq = 0;
};

void to_json(base::OrderedJson& j, const Snapshot& s);

// Fixed errors, recognised with Error::Is.
const base::Error& ErrNoPlan();
const base::Error& ErrBrokenPlan();
const base::Error& ErrNoMentionedBox();

// What Apply records for the calling conversation.
enum class Record { kNone, kClaim, kReport };

// Gives a fresh box id for each call.
using IDSource = std::function<std::string()>;
using Change = std::function<base::Result<Changed>(const Plan&, const IDSource&)>;
using Listener = std::function<void(const Snapshot&)>;
using Clock = std::function<std::chrono::system_clock::time_point()>;

struct HeldBox {
  std::string id;
  std::string title;
};

// "b" and five characters of [a-z0-9] from the system's random source.
std::string randomID();

// The first line of text with content, inner white space runs as single spaces, cut to at most n
// characters with "…" (n ≥ 1).
std::string OneLine(std::string_view text, std::size_t n);

class Store {
 public:
  // The wall clock and randomID unless given.
  explicit Store(Clock now = {}, IDSource new_id = {});
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Installs the listener; call once before the store is shared.
  void OnChange(Listener listener) { notify_ = std::move(listener); }

  base::Result<Snapshot> Get(std::string_view folder);
  base::Result<Snapshot> Create(std::string_view folder);
  // Runs change on the folder's plan and writes the result. The snapshot after the call goes to
  // *snapshot (also on a refused change) unless the folder itself is refused.
  base::Result<Box> Apply(std::string_view folder, const std::string& session, Record record,
                          const Change& change, Snapshot* snapshot = nullptr);

  std::uint64_t Seq(std::string_view folder);
  std::uint64_t ClaimSeq(std::string_view folder, const std::string& session);
  std::uint64_t ReportSeq(std::string_view folder, const std::string& session);

  bool Active(std::string_view folder);
  std::optional<HeldBox> Held(std::string_view folder, const std::string& session);
  std::size_t Boxes(std::string_view folder);
  std::vector<Box> Delegated(std::string_view folder, const Kin& kin);

  base::Result<std::string> AutoClaim(std::string_view folder, const std::string& session,
                                      std::string_view instruction);
  base::Result<bool> AutoNote(std::string_view folder, const std::string& session,
                              std::string_view note);
  std::optional<Box> Delegate(std::string_view folder, const std::string& child,
                              std::string_view text, const Kin& kin);

  void Sweep();

  // The folder key: the absolute folder, cleaned; an error for a blank or relative folder.
  static base::Result<std::string> key(std::string_view folder);
  // <key>/.dovrik/plan.json
  static std::string Path(const std::string& key);

 private:
  struct FileStamp {
    std::int64_t mtime_ns = 0;
    std::int64_t size = 0;
    std::uint64_t ino = 0;
    bool operator==(const FileStamp&) const = default;
  };
  struct entry {
    Plan plan = Empty();
    bool loaded = false;
    bool exists = false;
    std::string err_text;
    FileStamp file;
    std::uint64_t seq = 0;
    std::map<std::string, std::uint64_t> claims;
    std::map<std::string, std::uint64_t> reports;

    Snapshot snapshot(const std::string& key) const;
  };

  entry& entryFor(const std::string& key);
  bool refresh(const std::string& key, entry& e);
  bool setBroken(entry& e, const std::string& text);
  base::Status write(const std::string& key, entry& e, const Plan& plan);
  void emit(const Snapshot& s);
  std::uint64_t opSeq(std::string_view folder, const std::string& session, bool claims);

  std::mutex mu_;
  std::map<std::string, entry> files_;
  Clock now_;
  IDSource new_id_;
  Listener notify_;
};

// A store with the wall clock and random ids.
std::unique_ptr<Store> New();

}  // namespace dovrik::workplan
