// The walk over the work folder that finds its credential files, shared by the agent box (the
// masks taken when the agent starts) and the command shell (the masks each command takes when it
// starts), which is a program of its own: this file needs nothing of Dovrik's but the credential
// rules, which need nothing but base64.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace dovrik::agentbox {

struct CredentialScan {
  // Content is judged only for regular files changed at or after this time (nanoseconds since
  // the epoch), found through the folders changed since then; 0 judges every file. Names are
  // judged for every entry.
  std::int64_t content_since_ns = 0;
  // Content is judged only within this many bytes read in all.
  std::size_t max_content_bytes = std::size_t{256} << 20;
};

// Called with each credential file found: the folder it is in (open), its name there and its
// absolute path. Answers false to end the walk.
using CredentialFound = std::function<bool(int dir_fd, const char* name, const std::string& path)>;

// Called with each folder as the walk enters it (open) and its path relative to the work folder,
// before its entries are read. Answers false to end the walk.
using CredentialFolder = std::function<bool(int dir_fd, const std::string& rel)>;

// Walks root (not following links, not entering .git) and reports its credential files, by name
// and by content. Every entry is looked at: the walk has no bound of its own. It answers "" when
// the walk was whole, or why not (a folder this process could make readable but could not read, a
// lack of file handles or memory, a report answered false): then some files may not have been
// looked at. root_rel is root's path relative to the work folder ("" for the work folder itself),
// by which names are judged.
std::string ScanCredentialFiles(const std::string& root, const CredentialScan& scan,
                                const CredentialFound& found, const std::string& root_rel = "",
                                const CredentialFolder& folder = nullptr);

}  // namespace dovrik::agentbox
