/*
 * Opens a zip package held in memory, gives its parts as UTF-8 text and follows the relationships
 * that link one part to another. Package holds the archive, the part names and a running count of
 * inflated bytes, so whether a read succeeds depends on the reads before it. openPart reads and
 * decodes a part, while the relationship lookups go through a kept copy of the .rels part and turn
 * targets into part names. mainDocument and slideOrder build on these to find where a document's
 * content starts and in which order slides come.
 */
#include "docgen/opc_package.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include <re2/re2.h>
#include <zip.h>

#include "base/utf8.h"
#include "docgen/xml_reader.h"

namespace dovrik::docgen {

base::Error DepthError() { return base::Errorf("nested more than {} elements deep", kMaxDepth); }
base::Error ElementsError() { return base::Errorf("more than {} elements to read", kMaxElements); }

// Owns the libzip handle and discards it, which closes the archive without writing anything.
// Copying is off because two owners would discard the same handle twice.
struct Package::Zip {
  zip_t* za = nullptr;
  Zip() = default;
  ~Zip() {
    if (za != nullptr) zip_discard(za);
  }
  Zip(const Zip&) = delete;
  Zip& operator=(const Zip&) = delete;
};

// Defined after Zip, because destroying the zip_ member needs the complete type.
Package::~Package() = default;

base::Result<std::unique_ptr<Package>> Package::Open(std::string_view bytes) {
  zip_error_t err;
  zip_error_init(&err);
  // The 0 tells libzip not to free the buffer, and it does not copy it either: bytes must stay
  // alive and unchanged for as long as the Package is used.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (src == nullptr) {
    base::Error e(zip_error_strerror(&err));
    zip_error_fini(&err);
    return base::Fail(e);
  }
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (za == nullptr) {
    base::Error e(zip_error_strerror(&err));
    zip_error_fini(&err);
    // A successful open hands the source over to the archive, so it is freed by hand on this
    // failure path alone.
    zip_source_free(src);
    return base::Fail(e);
  }
  zip_error_fini(&err);
  std::unique_ptr<Package> p(new Package());
  p->zip_ = std::make_unique<Zip>();
  // From here on the Package owns the handle, and an exception while the names are gathered still
  // closes it.
  p->zip_->za = za;
  const zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name == nullptr) continue;
    p->names_.emplace_back(name);
    p->index_.emplace(p->names_.back(), static_cast<std::uint64_t>(i));
  }
  return p;
}

bool Package::Has(std::string_view name) const { return index_.contains(std::string(name)); }

// Nothing is cached here: reading the same part twice inflates it twice and counts it twice
// against the package budget. ReadKept is the way to spare that for parts that are looked up
// repeatedly.
base::Result<std::string> Package::ReadRaw(std::string_view name) {
  auto it = index_.find(std::string(name));
  if (it == index_.end()) return base::Fail(base::Errorf("missing part {}", name));
  // Notes the refused part for UnreadMark, once however often it is asked for, and builds the
  // error.
  auto over_budget = [&] {
    if (std::find(unread_.begin(), unread_.end(), name) == unread_.end()) {
      unread_.emplace_back(name);
    }
    return base::Errorf("{}: {}", name, BudgetNote());
  };
  // Nothing in these functions lowers inflated_, so after one overrun later reads fail here,
  // before any inflating.
  if (inflated_ > kMaxInflatedPerPackage) return base::Fail(over_budget());
  // The archive's own messages ("CRC error") do not say which part they are about.
  zip_file_t* f = zip_fopen_index(zip_->za, it->second, 0);
  if (f == nullptr) return base::Fail(base::Errorf("{}: {}", name, zip_strerror(zip_->za)));
  std::string out;
  // One byte above the largest accepted size: reaching it proves the part too big without
  // inflating the rest, while a part of exactly kMaxPartSize still passes.
  constexpr std::size_t kLimit = kMaxPartSize + 1;
  // The size the archive states is only a hint (a hostile one is capped), but it spares the big
  // parts the doubling growth of a string that would hold them twice over while it grows.
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(zip_->za, it->second, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) != 0) {
    out.reserve(static_cast<std::size_t>(std::min<zip_uint64_t>(st.size, kLimit)));
  }
  char buf[64 * 1024];
  while (out.size() < kLimit) {
    const std::size_t want = std::min(sizeof buf, kLimit - out.size());
    const zip_int64_t got = zip_fread(f, buf, want);
    if (got < 0) {
      // The message belongs to f, so it is copied into the error before zip_fclose frees it.
      base::Error e = base::Errorf("{}: {}", name, zip_file_strerror(f));
      zip_fclose(f);
      return base::Fail(e);
    }
    if (got == 0) break;
    out.append(buf, static_cast<std::size_t>(got));
    // Counts the bytes really inflated, not the size the archive states, and also counts those of
    // a part that fails afterwards.
    inflated_ += static_cast<std::uint64_t>(got);
    if (inflated_ > kMaxInflatedPerPackage) {
      zip_fclose(f);
      return base::Fail(over_budget());
    }
  }
  zip_fclose(f);
  if (out.size() >= kLimit) {
    return base::Fail(base::Errorf("{} is over the {}MB this reads", name, kMaxPartSize >> 20));
  }
  return out;
}

// The view points into kept_, so it must not outlive the Package. A failed read is not kept, and
// the next call tries again.
base::Result<std::string_view> Package::ReadKept(std::string_view name) {
  const std::string key(name);
  if (auto it = kept_.find(key); it != kept_.end()) return std::string_view(it->second);
  auto raw = ReadRaw(name);
  if (!raw) return base::Fail(raw.error());
  return std::string_view(kept_.emplace(key, std::move(*raw)).first->second);
}

std::string Package::BudgetNote() {
  return fmt::format("the package inflates to more than {}MB", kMaxInflatedPerPackage >> 20);
}

// Reports the parts refused for the package budget; a missing, damaged or oversized part is not
// listed here. At most eight names are spelled out: ten refused parts give eight names and " and 2
// more".
std::optional<Block> Package::UnreadMark() const {
  if (unread_.empty()) return std::nullopt;
  constexpr std::size_t kNamed = 8;
  std::string names;
  for (std::size_t i = 0; i < unread_.size() && i < kNamed; ++i) {
    if (i > 0) names += ", ";
    names += unread_[i];
  }
  if (unread_.size() > kNamed) names += fmt::format(" and {} more", unread_.size() - kNamed);
  Block b;
  b.Kind = Kind(KindParagraph);
  b.Spans.push_back(Span{"(읽지 못한 부분) ", false, false, false});
  b.Spans.push_back(Span{fmt::format("{}: {}", BudgetNote(), names), false, false, false});
  return b;
}

namespace {

const RE2& EncodingPattern() {
  static const RE2 re("encoding[ \\t\\n\\f\\r]*=[ \\t\\n\\f\\r]*[\"']([^\"']*)[\"']");
  return re;
}

// Where a part's XML declaration names an encoding other than UTF-8 (offset and length of the
// name), for a part that is valid UTF-8 all the same.
std::optional<std::pair<std::size_t, std::size_t>> ForeignDeclaration(std::string_view b) {
  if (b.size() <= 4 || !b.starts_with("<?xml")) return std::nullopt;
  // The declaration has to close within the first 200 bytes or so. This comes before the UTF-8
  // check, which has to go through the whole part.
  const std::size_t end = b.find("?>");
  if (end == std::string_view::npos || end > 200) return std::nullopt;
  if (!base::ValidUTF8(b)) return std::nullopt;
  re2::StringPiece value;
  if (!RE2::PartialMatch(re2::StringPiece(b.data(), end), EncodingPattern(), &value)) {
    return std::nullopt;
  }
  if (base::EqualFoldASCII(std::string_view(value.data(), value.size()), "utf-8")) {
    return std::nullopt;
  }
  // The match points into b itself, so subtracting the pointers gives the offset at which
  // declaredUTF8 cuts.
  return std::pair{static_cast<std::size_t>(value.data() - b.data()), value.size()};
}

// Whether decodeXMLPart would give the bytes back unchanged.
bool DecodesAsIs(std::string_view b) {
  // These tests mirror those in decodeXMLPart and must change together with them: a form
  // recognised there but not here would leave openPart undecoded.
  auto u = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
  if (b.size() >= 2 && ((u(0) == 0xFE && u(1) == 0xFF) || (u(0) == 0xFF && u(1) == 0xFE))) {
    return false;
  }
  if (b.size() >= 3 && u(0) == 0xEF && u(1) == 0xBB && u(2) == 0xBF) return false;
  if (b.size() >= 4 && u(0) == 0 && u(1) != 0 && u(2) == 0) return false;
  if (b.size() >= 4 && u(0) != 0 && u(1) == 0 && u(3) == 0) return false;
  return !ForeignDeclaration(b).has_value();
}

}  // namespace

base::Result<std::string> openPart(Package& pkg, std::string_view name) {
  auto raw = pkg.ReadRaw(name);
  if (!raw) return base::Fail(raw.error());
  // Most parts are UTF-8 already: those go on as read rather than as a second copy.
  if (DecodesAsIs(*raw)) return std::move(*raw);
  return decodeXMLPart(*raw);
}

// Byte order marks are tried first and cut off, so that they do not end up in the text. Without
// one, the zero bytes tell: "<?" is 00 3C 00 3F in big-endian UTF-16 and 3C 00 3F 00 in
// little-endian. What is left is taken as UTF-8.
std::string decodeXMLPart(std::string_view b) {
  auto u = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
  if (b.size() >= 2 && u(0) == 0xFE && u(1) == 0xFF) return fromUTF16(b.substr(2), true);
  if (b.size() >= 2 && u(0) == 0xFF && u(1) == 0xFE) return fromUTF16(b.substr(2), false);
  if (b.size() >= 3 && u(0) == 0xEF && u(1) == 0xBB && u(2) == 0xBF) {
    return declaredUTF8(b.substr(3));
  }
  if (b.size() >= 4 && u(0) == 0 && u(1) != 0 && u(2) == 0) return fromUTF16(b, true);
  if (b.size() >= 4 && u(0) != 0 && u(1) == 0 && u(3) == 0) return fromUTF16(b, false);
  return declaredUTF8(b);
}

std::string fromUTF16(std::string_view b, bool big_endian) {
  std::string out;
  out.reserve(b.size() / 2 * 3 / 2 + 16);
  // Counts whole units, so an odd byte at the end is dropped.
  const std::size_t n = b.size() / 2;
  auto unit = [&](std::size_t i) -> char16_t {
    const auto hi = static_cast<unsigned char>(b[2 * i + (big_endian ? 0 : 1)]);
    const auto lo = static_cast<unsigned char>(b[2 * i + (big_endian ? 1 : 0)]);
    return static_cast<char16_t>((hi << 8) | lo);
  };
  for (std::size_t i = 0; i < n; ++i) {
    const char16_t c = unit(i);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n) {
      const char16_t d = unit(i + 1);
      if (d >= 0xDC00 && d <= 0xDFFF) {
        // The two halves carry ten bits each above 0x10000: D83D DE00 gives 0x10000 + 0xF400 +
        // 0x200 = 0x1F600.
        base::AppendRune(out, 0x10000 + ((char32_t(c) - 0xD800) << 10) + (char32_t(d) - 0xDC00));
        ++i;
        continue;
      }
    }
    if (c >= 0xD800 && c <= 0xDFFF) {
      // Half of a pair on its own is no character and has no UTF-8 form, so the replacement
      // character stands in for it.
      base::AppendRune(out, 0xFFFD);
    } else {
      base::AppendRune(out, c);
    }
  }
  // The text is UTF-8 now but its declaration may still say UTF-16, which a later XML reader could
  // act on.
  return declaredUTF8(out);
}

std::string declaredUTF8(std::string_view b) {
  const auto foreign = ForeignDeclaration(b);
  if (!foreign) return std::string(b);
  const auto [at, len] = *foreign;
  std::string out;
  out.reserve(b.size());
  out.append(b.substr(0, at));
  out.append("UTF-8");
  out.append(b.substr(at + len));
  return out;
}

// The whole trimmed text must be a number that fits: "12a", an empty string and an overflow give
// false and leave out untouched. from_chars accepts a minus but no plus, hence the plus is taken
// off first.
bool parseInt(std::string_view s, std::int64_t& out) {
  s = base::TrimSpace(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  out = v;
  return true;
}

// Works on the text alone: "ppt/slides/../media/a.png" gives "ppt/media/a.png". A ".." with
// nothing left to cancel is kept in a relative path and dropped in a rooted one, and an empty
// result becomes ".".
std::string cleanPath(std::string_view p) {
  const bool rooted = !p.empty() && p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

// "word/document.xml" gives "word", a name without a slash gives "." and "/a" gives "/".
// packageRels can join the "." in front of a target because cleanPath takes it out again.
std::string_view pathDir(std::string_view p) {
  const std::size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view d = p.substr(0, slash);
  return d.empty() ? std::string_view("/") : d;
}

std::string_view pathBase(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const std::size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

namespace {

struct rawRel {
  std::string id, type, target, mode;
};

// The Relationship children of the root; false when the part is missing or not readable.
bool readRels(Package& pkg, std::string_view rels_part, std::vector<rawRel>& out) {
  // The raw part is kept because openRelated comes back to it for each id, and repeated reads
  // would eat into the package budget. The parsing is still done anew each time.
  auto raw = pkg.ReadKept(rels_part);
  if (!raw) return false;
  const std::string text = decodeXMLPart(*raw);
  XMLReader x(text);
  for (;;) {
    auto t = x.Next();
    // out may already hold some entries when the XML breaks off; the callers drop them and act as
    // if there were no relationships.
    if (!t) return false;
    if (*t == XMLReader::Token::kEOF) return true;
    if (*t != XMLReader::Token::kStart) continue;
    if (x.Depth() == 2 && x.Local() == "Relationship") {
      out.push_back({std::string(x.AttrValue("Id")), std::string(x.AttrValue("Type")),
                     std::string(x.AttrValue("Target")), std::string(x.AttrValue("TargetMode"))});
    }
    if (x.Depth() >= 2) {
      // Passing over the contents keeps nested elements from being looked at. The root, at depth
      // 1, must not be skipped, or its children would go with it.
      if (auto st = x.Skip(); !st) return false;
    }
  }
}

std::string relKind(std::string_view type) {
  while (!type.empty() && type.back() == '/') type.remove_suffix(1);
  if (type.empty()) return "";
  const std::size_t slash = type.rfind('/');
  return std::string(slash == std::string_view::npos ? type : type.substr(slash + 1));
}

std::string kindOf(std::string_view type) {
  // Go's path.Base: "" gives ".", slashes only give "/".
  if (type.empty()) return ".";
  std::string k = relKind(type);
  return k.empty() ? "/" : k;
}

}  // namespace

std::vector<relEntry> packageRels(Package& pkg, std::string_view rels_part, std::string_view base) {
  std::vector<rawRel> raw;
  if (!readRels(pkg, rels_part, raw)) return {};
  std::vector<relEntry> out;
  for (rawRel& r : raw) {
    if (r.id.empty() || r.target.empty() || base::EqualFoldASCII(r.mode, "External")) continue;
    std::string name;
    if (r.target.front() == '/') {
      name = cleanPath(r.target);
      name.erase(0, 1);
    } else if (base.empty()) {
      name = cleanPath(r.target);
    } else {
      name = cleanPath(std::string(base) + "/" + r.target);
    }
    out.push_back({std::move(r.id), kindOf(r.type), std::move(name)});
  }
  return out;
}

std::map<std::string, std::string> relTargets(Package& pkg, std::string_view rels_part,
                                              std::string_view base) {
  std::map<std::string, std::string> out;
  // When an id occurs twice, the later entry wins.
  for (relEntry& e : packageRels(pkg, rels_part, base)) out[e.id] = std::move(e.name);
  return out;
}

std::vector<std::string> relsOfType(Package& pkg, std::string_view rels_part, std::string_view base,
                                    std::string_view kind) {
  std::vector<std::string> out;
  for (relEntry& e : packageRels(pkg, rels_part, base)) {
    if (e.kind == kind) out.push_back(std::move(e.name));
  }
  // Sorted as plain text, so the result does not depend on the order in the .rels part, but
  // "slide10.xml" comes before "slide2.xml".
  std::sort(out.begin(), out.end());
  return out;
}

// Takes the external entries that packageRels leaves out. Their targets are addresses rather than
// part names, so they are trimmed but not run through cleanPath.
std::map<std::string, std::string> hyperlinkTargets(Package& pkg, std::string_view rels_part) {
  std::map<std::string, std::string> out;
  std::vector<rawRel> raw;
  if (!readRels(pkg, rels_part, raw)) return out;
  for (rawRel& r : raw) {
    if (r.id.empty() || !base::EqualFoldASCII(r.mode, "External")) continue;
    if (kindOf(r.type) != "hyperlink") continue;
    const std::string_view target = base::TrimSpace(r.target);
    if (!target.empty()) out[r.id] = std::string(target);
  }
  return out;
}

// "word/document.xml" has its relationships in "word/_rels/document.xml.rels".
std::string partRels(std::string_view part) {
  const std::size_t slash = part.rfind('/');
  if (slash == std::string_view::npos) return "_rels/" + std::string(part) + ".rels";
  return std::string(part.substr(0, slash)) + "/_rels/" + std::string(part.substr(slash + 1)) +
         ".rels";
}

base::Result<relatedPart> openRelated(Package& pkg, std::string_view source_part,
                                      std::string_view rel_id) {
  const auto targets = relTargets(pkg, partRels(source_part), pathDir(source_part));
  auto it = targets.find(std::string(rel_id));
  if (it == targets.end()) {
    return base::Fail(base::Errorf("{} names no part for {}", partRels(source_part), rel_id));
  }
  auto text = openPart(pkg, it->second);
  if (!text) return base::Fail(text.error());
  return relatedPart{.name = it->second, .text = std::move(*text)};
}

// Takes the first name in sorted order. The fallback is not checked against the archive, so
// reading it may still report a missing part.
std::string docxParts::related(std::string_view kind, std::string_view fallback) const {
  auto names = relsOfType(*zr, rels, dir, kind);
  if (!names.empty()) return names.front();
  return dir + "/" + std::string(fallback);
}

docxParts mainDocument(Package& pkg) {
  docxParts d;
  // A bare pointer: pkg must outlive the docxParts that is returned.
  d.zr = &pkg;
  for (relEntry& e : packageRels(pkg, "_rels/.rels", "")) {
    if (e.kind == "officeDocument" && pkg.Has(e.name)) {
      d.main = std::move(e.name);
      break;
    }
  }
  // Used when no relationship names a part that is present. dir and rels are derived from main, so
  // they have to come after this.
  if (d.main.empty()) d.main = "word/document.xml";
  d.dir = std::string(pathDir(d.main));
  d.rels = partRels(d.main);
  return d;
}

// "ppt/slides/slide12.xml" gives 12; a name without a plain number after "slide" gives 0 and so
// sorts ahead of the numbered ones.
std::int64_t slideNum(std::string_view name) {
  std::string_view b = pathBase(name);
  if (b.size() > 3 && b.ends_with(".xml")) b.remove_suffix(4);
  if (b.size() > 4 && b.starts_with("slide")) b.remove_prefix(5);
  std::int64_t n = 0;
  // A bare decimal as Atoi reads it; signs allowed, spaces not.
  if (b.empty() || b.front() == ' ' || b.back() == ' ' || !parseInt(b, n)) return 0;
  return n;
}

// The order comes from the slide list in the presentation part, whose ids are looked up in its
// relationships. When that yields no slide at all, the slides are found by part name and ordered
// by number.
std::vector<std::string> slideOrder(Package& pkg) {
  std::vector<std::string> out;
  if (auto text = openPart(pkg, "ppt/presentation.xml")) {
    std::vector<std::string> refs;
    XMLReader x(*text);
    bool ok = true;
    std::vector<bool> in_list;  // per open element: inside sldIdLst
    for (;;) {
      auto t = x.Next();
      if (!t) {
        ok = false;
        break;
      }
      if (*t == XMLReader::Token::kEOF) break;
      if (*t == XMLReader::Token::kEnd) {
        if (!in_list.empty()) in_list.pop_back();
        continue;
      }
      if (*t != XMLReader::Token::kStart) continue;
      // Looks at the direct parent, so a sldId deeper down or outside the list is not taken.
      const bool parent_list = !in_list.empty() && in_list.back();
      if (parent_list && x.Local() == "sldId") {
        std::string ref;
        for (const XMLAttr& a : x.Attrs()) {
          // A sldId also has a plain id attribute, which is not a relationship. The namespace is
          // compared rather than the prefix, since a file may choose its prefix freely.
          if (a.local == "id" && !a.prefix.empty() && x.NamespaceOf(a.prefix) == kRelNS) {
            ref = a.value;
            break;
          }
        }
        refs.push_back(std::move(ref));
      }
      in_list.push_back(x.Local() == "sldIdLst");
    }
    // If the XML broke off, the ids gathered so far are not used, since they could be an
    // incomplete list.
    if (ok && !refs.empty()) {
      auto targets = relTargets(pkg, "ppt/_rels/presentation.xml.rels", "ppt");
      for (const std::string& r : refs) {
        if (r.empty()) continue;
        auto it = targets.find(r);
        if (it != targets.end() && pkg.Has(it->second)) out.push_back(it->second);
      }
    }
  }
  if (!out.empty()) return out;
  for (const std::string& n : pkg.Names()) {
    if (n.starts_with("ppt/slides/slide") && n.ends_with(".xml")) out.push_back(n);
  }
  // By number, slide2 comes before slide10, and names with equal numbers keep their order in the
  // archive.
  std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    return slideNum(a) < slideNum(b);
  });
  return out;
}

}  // namespace dovrik::docgen
