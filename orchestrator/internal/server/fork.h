// Going back in a conversation: a fork copies its beginning into a new conversation, a rewind cuts
// it back to one of the user's instructions (and can put the work folder back as it was then).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/entry.h"
#include "model/records.h"
#include "server/http.h"
#include "server/routes.h"

namespace dovrik::server {

// The instruction a cut removed, for the page to put back into the composer.
struct RestoreDraft {
  std::string text;
  std::vector<std::string> attachments;
};

// `draftOf`: the text and attachment names of a user instruction; none for any other entry.
std::optional<RestoreDraft> draftOf(const model::Entry& e);

struct ForkCut {
  std::vector<model::Entry> entries;
  std::int64_t turns = 0;  // how many of the task's turns the copy keeps
};
// `forkPrefix`: a chat is cut by position (the first i entries, i + 1 when inclusive); a code task
// between turns, before the chosen entry's turn (after it when inclusive).
ForkCut forkPrefix(const model::Task& t, const std::vector<model::Entry>& entries, std::size_t i,
                   bool inclusive);

// `baselineOfTurn`: the checkpoint of the first baseline marker of the turn; "" when none.
std::string baselineOfTurn(const std::vector<model::Entry>& entries, std::int64_t turn);

// POST /api/tasks/{id}/fork and /api/tasks/{id}/rewind.
void handleFork(const TaskDeps& d, ResponseWriter& w, Request& r, const std::string& id);
void handleRewind(const TaskDeps& d, ResponseWriter& w, Request& r, const std::string& id);

}  // namespace dovrik::server
