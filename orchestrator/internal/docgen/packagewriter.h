// What the Word and PowerPoint writers share: the package (zip) writer and XML text escaping.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"

struct libdeflate_compressor;

namespace dovrik::docgen {

// One package entry: its path inside the package and its bytes.
struct part {
  std::string name;
  std::string body;
};

// One part's bytes compressed ahead of their place in an archive, so that parts can be compressed
// on several threads and still be written in order.
struct compressedPart {
  std::string name;
  std::uint32_t crc = 0;   // of the uncompressed bytes
  std::uint64_t size = 0;  // uncompressed
  std::string data;        // raw Deflate
};

// A Deflate compressor of whole parts. One serves one thread at a time; the same bytes always
// compress to the same bytes, whichever compressor does it.
class Deflater {
 public:
  Deflater();
  ~Deflater();
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Appends the raw Deflate form of body to out.
  base::Status Compress(std::string_view body, std::string& out);
  // A part compressed, ready for ZipWriter::AddCompressed.
  base::Result<compressedPart> Part(std::string name, std::string_view body);

 private:
  ::libdeflate_compressor* c_;
};

// Writes a zip archive entry by entry, so that a package's parts need not all exist at once.
// Entries are Deflate-compressed, in the order added, without modification times; the same parts
// always give the same bytes.
class ZipWriter {
 public:
  ZipWriter();
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // One whole entry.
  base::Status Add(std::string_view name, std::string_view body);
  // One whole entry compressed by a Deflater.
  base::Status AddCompressed(const compressedPart& p);
  // One entry written in pieces: Begin, any number of Write, End. The pieces are gathered and
  // compressed at End; size_hint is the room to set aside for them.
  base::Status Begin(std::string_view name);
  base::Status Begin(std::string_view name, std::size_t size_hint);
  base::Status Write(std::string_view data);
  base::Status End();
  // The archive's bytes; the writer is spent afterwards.
  base::Result<std::string> Finish();

 private:
  struct State;
  // Compresses the open entry's bytes into the archive and closes the entry.
  base::Status Close(std::string_view body);
  // Closes the open entry, whose compressed bytes are the archive's from data_at on.
  base::Status Seal(std::uint32_t crc, std::uint64_t size, std::size_t data_at);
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

// Appends a number in decimal: the writers put thousands of numbers into their markup, and a
// format string read for each costs more than the number.
inline void appendInt(std::string& out, std::int64_t v) {
  const fmt::format_int digits(v);
  out.append(digits.data(), digits.size());
}

}  // namespace dovrik::docgen
