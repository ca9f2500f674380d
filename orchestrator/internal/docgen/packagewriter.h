// What the Word and PowerPoint writers share: the package (zip) writer and XML text escaping.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace dovrik::docgen {

// One package entry: its path inside the package and its bytes.
struct part {
  std::string name;
  std::string body;
};

// Writes a zip archive entry by entry, so that a package's parts need not all exist at once.
// Entries are Deflate-compressed, in the order added, without modification times.
class ZipWriter {
 public:
  ZipWriter();
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // One whole entry.
  base::Status Add(std::string_view name, std::string_view body);
  // One entry written in pieces: Begin, any number of Write, End.
  base::Status Begin(std::string_view name);
  base::Status Begin(std::string_view name, std::size_t size_hint);
  base::Status Write(std::string_view data);
  base::Status End();
  // The archive's bytes; the writer is spent afterwards.
  base::Result<std::string> Finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// A zip archive with one Deflate entry per part, in list order, without modification times, so
// the same parts always give the same bytes.
base::Result<std::string> buildZip(const std::vector<part>& parts);

// The declaration every XML part begins with.
inline constexpr std::string_view kXMLDecl =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

// A relationships part; the relationships get the ids "rId1", "rId2", … in the order given, each a
// (type, target) pair whose type is the last word of an ECMA-376 transitional relationship type.
std::string relationshipsPart(const std::vector<std::pair<std::string, std::string>>& rels);

// Text escaped for XML character data and attribute values: the five markup characters become
// entities, characters XML 1.0 cannot carry are dropped and invalid UTF-8 becomes U+FFFD.
std::string esc(std::string_view text);
void escAppend(std::string& out, std::string_view text);

}  // namespace dovrik::docgen
