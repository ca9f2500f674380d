// Access to the parts of an office package (a zip archive) for the readers: parts read whole with a
// size cap and a per-package budget of inflated bytes, decoded to UTF-8, and the relationship
// parts resolved into part names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "docgen/document.h"

namespace dovrik::docgen {

inline constexpr std::size_t kMaxPartSize = 32u << 20;
inline constexpr int kMaxDepth = 256;
inline constexpr int kMaxElements = 400000;
inline constexpr int kMaxChartPoints = 4096;
// All parts one package read may inflate together: a part listed many times, or many small
// entries that each inflate to the cap, must not multiply the work without end.
inline constexpr std::uint64_t kMaxInflatedPerPackage = 256u << 20;

base::Error DepthError();
base::Error ElementsError();

// One open package over the caller's bytes (not copied). Used by one call on one thread.
class Package {
 public:
  // Fails with the archive reader's message when the bytes are not a zip archive.
  static base::Result<std::unique_ptr<Package>> Open(std::string_view bytes);
  ~Package();
  Package(const Package&) = delete;
  Package& operator=(const Package&) = delete;

  // True when an entry has exactly this name.
  bool Has(std::string_view name) const;
  // Every entry name, in central-directory order.
  const std::vector<std::string>& Names() const { return names_; }

  // The raw bytes of a part: "missing part %s", "%s is over the %dMB this reads", or the
  // archive's error after the part's name.
  base::Result<std::string> ReadRaw(std::string_view name);
  // The raw bytes of a part read many times (relationship parts): inflated once and kept, so a
  // spent budget refuses the parts they list, not the list itself.
  base::Result<std::string_view> ReadKept(std::string_view name);

  // Once the package's inflate budget is spent, every later read fails; the reader ends its
  // document with this mark naming those parts, so a cut-short reading never passes for whole.
  std::optional<Block> UnreadMark() const;
  // Whether a read failed for the spent budget (and so is named by UnreadMark already).
  static bool OverBudget(const base::Error& e) { return e.message().ends_with(BudgetNote()); }

 private:
  Package() = default;
  struct Zip;
  std::unique_ptr<Zip> zip_;
  std::vector<std::string> names_;
  std::unordered_map<std::string, std::uint64_t> index_;  // first entry of each name
  static std::string BudgetNote();

  std::uint64_t inflated_ = 0;
  std::unordered_map<std::string, std::string> kept_;
  std::vector<std::string> unread_;  // parts refused for the budget, first refusal first
};

// A part decoded to UTF-8 text ready for the XML reader.
base::Result<std::string> openPart(Package& pkg, std::string_view name);

std::string decodeXMLPart(std::string_view b);
std::string fromUTF16(std::string_view b, bool big_endian);
std::string declaredUTF8(std::string_view b);

struct relEntry {
  std::string id;
  std::string kind;
  std::string name;
};

std::vector<relEntry> packageRels(Package& pkg, std::string_view rels_part, std::string_view base);
std::map<std::string, std::string> relTargets(Package& pkg, std::string_view rels_part,
                                              std::string_view base);
std::vector<std::string> relsOfType(Package& pkg, std::string_view rels_part, std::string_view base,
                                    std::string_view kind);
std::map<std::string, std::string> hyperlinkTargets(Package& pkg, std::string_view rels_part);
std::string partRels(std::string_view part);

// The part that source_part's relationship rel_id names, as its name and its text.
struct relatedPart {
  std::string name;
  std::string text;
};
base::Result<relatedPart> openRelated(Package& pkg, std::string_view source_part,
                                      std::string_view rel_id);

// Go-style path helpers on "/"-separated names.
std::string cleanPath(std::string_view p);
std::string_view pathDir(std::string_view p);  // "." when there is no folder
std::string_view pathBase(std::string_view p);

// The owner of a part for resolving its references (charts); pkg may be null.
struct wPackage {
  Package* pkg = nullptr;
  std::string part;
};

struct docxParts {
  std::string main;
  std::string dir;
  std::string rels;
  Package* zr = nullptr;

  std::string related(std::string_view kind, std::string_view fallback) const;
};

docxParts mainDocument(Package& pkg);

std::vector<std::string> slideOrder(Package& pkg);
std::int64_t slideNum(std::string_view name);

// A decimal integer after trimming white space; false when it does not read or overflows.
bool parseInt(std::string_view s, std::int64_t& out);

}  // namespace dovrik::docgen
