/*
 * Builds a zip archive in memory and supplies the relationship and escaping text that goes into
 * its XML parts. An entry starts with a local header whose checksum and sizes are still zero; once
 * its data stands behind it, those fields are patched and a matching directory record is gathered
 * on the side. Streamed, whole and precompressed entries differ only in how their data gets there,
 * and share the same opening and sealing steps. One entry is open at a time, and finishing appends
 * the directory and the end record. A failure of the writer is final, and finishing spends it too.
 */
#include "docgen/packagewriter.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <fmt/format.h>
#include <libdeflate.h>

#include "base/utf8.h"

namespace dovrik::docgen {

namespace {

// Low byte first, as zip fields are stored. Higher bits are dropped silently, so lengths and
// counts have to be checked against 0xFFFF before they get here.
void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

constexpr std::uint32_t kVersion = 20;  // 2.0: Deflate
constexpr std::uint32_t kMethodDeflate = 8;
// Bit 11 of an entry's flags declares its name to be UTF-8; Begin sets it only for names outside
// ASCII.
constexpr std::uint32_t kFlagUTF8 = 1u << 11;
// The largest 32-bit value marks a field as moved to a Zip64 record, which is not written here, so
// the size checks use >= and refuse that value too.
constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();

bool ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The compressor's effort. The fastest level turns XML out about two and a half times as fast as
// zlib's default, for parts a few percent larger; any Deflate reader (Word, PowerPoint,
// LibreOffice) reads every level alike.
constexpr int kDeflateLevel = 1;

// Small parts below this size are remembered with their compressed bytes: a presentation gives
// every slide the same relationships part, which need be compressed only once.
constexpr std::size_t kRepeatedPart = 1024;

std::uint32_t partCrc(std::string_view body) {
  return libdeflate_crc32(0, body.data(), body.size());
}

}  // namespace

// The allocation may give null; that is reported by the first Compress, since a constructor has no
// status to return.
Deflater::Deflater() : c_(libdeflate_alloc_compressor(kDeflateLevel)) {}

Deflater::~Deflater() {
  if (c_ != nullptr) libdeflate_free_compressor(c_);
}

// Appends the compressed body to out and leaves what was there in place. Even an empty body
// compresses to at least one byte, so a count of 0 can only mean failure.
base::Status Deflater::Compress(std::string_view body, std::string& out) {
  if (c_ == nullptr) return base::Fail(base::Error("deflate: cannot start the compressor"));
  const std::size_t at = out.size();
  const std::size_t bound = libdeflate_deflate_compress_bound(c_, body.size());
  std::size_t n = 0;
  // Makes room for the worst case without first filling it with zeros. The returned length cuts
  // the string back to the bytes really written, or to its old length on failure; the capacity
  // stays large, which Finish takes into account.
  out.resize_and_overwrite(at + bound, [&](char* p, std::size_t) {
    n = libdeflate_deflate_compress(c_, body.data(), body.size(), p + at, bound);
    return at + n;
  });
  if (n == 0) return base::Fail(base::Error("deflate: the compressor failed"));
  return base::Ok();
}

// Compresses a part apart from any archive, so that AddCompressed can later copy it in. The
// checksum and size describe the uncompressed body.
base::Result<compressedPart> Deflater::Part(std::string name, std::string_view body) {
  compressedPart p;
  p.name = std::move(name);
  p.crc = partCrc(body);
  p.size = body.size();
  if (auto st = Compress(body, p.data); !st) return base::Fail(st.error());
  return p;
}

struct ZipWriter::State {
  Deflater deflater;
  std::string out;
  std::string central;
  std::size_t entries = 0;
  bool failed = false;
  // The open entry, gathered whole: Deflate in one call is much faster than in pieces.
  bool open = false;
  std::string name;
  std::string body;
  // Where the open entry's local header starts: Seal patches the header from here and stores the
  // same value in the directory.
  std::uint64_t offset = 0;
  std::uint32_t flags = 0;
  // The last small part compressed, its checksum and its compressed bytes.
  std::string repeat_body;
  std::uint32_t repeat_crc = 0;
  std::string repeat_data;

  base::Status Fail(base::Error e) {
    failed = true;
    return base::Fail(std::move(e));
  }
};

ZipWriter::ZipWriter() : s_(std::make_unique<State>()) {}
ZipWriter::~ZipWriter() = default;

base::Status ZipWriter::Begin(std::string_view name) { return Begin(name, 0); }

// Writes the local header straight away, so the entry's data must be the next thing appended to
// the output. size_hint only reserves memory and does not limit the body.
base::Status ZipWriter::Begin(std::string_view name, std::size_t size_hint) {
  State& s = *s_;
  if (s.failed) return s.Fail(base::Error("build zip: writer already failed"));
  if (s.open) return s.Fail(base::Errorf("build zip: {} is still open", s.name));
  if (s.entries >= 0xFFFF) return s.Fail(base::Error("build zip: too many entries"));
  if (name.size() > 0xFFFF)
    return s.Fail(base::Errorf("build zip: name of {} bytes is too long", name.size()));
  // The header's offset has to fit the directory's 32-bit field, so this is checked before the
  // entry starts.
  if (s.out.size() >= kMax32) return s.Fail(base::Error("build zip: archive too large"));
  s.open = true;
  s.name = std::string(name);
  s.body.clear();
  s.body.reserve(std::min<std::size_t>(size_hint, kMax32));
  s.offset = s.out.size();
  s.flags = ascii(name) ? 0 : kFlagUTF8;

  // Checksum and sizes are filled in by End.
  std::string& out = s.out;
  put32(out, 0x04034b50);
  put16(out, kVersion);
  put16(out, s.flags);
  put16(out, kMethodDeflate);
  // With no time or date stored, the same parts in the same order give the same bytes.
  put16(out, 0);  // time
  put16(out, 0);  // date
  put32(out, 0);  // crc
  put32(out, 0);  // compressed size
  put32(out, 0);  // size
  put16(out, static_cast<std::uint32_t>(name.size()));
  put16(out, 0);  // extra
  out += name;
  return base::Ok();
}

// Only gathers the data; nothing is compressed before End, so the pieces may be cut anywhere.
base::Status ZipWriter::Write(std::string_view data) {
  State& s = *s_;
  if (s.failed) return s.Fail(base::Error("build zip: writer already failed"));
  if (!s.open) return s.Fail(base::Error("build zip: no open entry"));
  if (s.body.size() + data.size() >= kMax32)
    return s.Fail(base::Errorf("build zip: {} is too large", s.name));
  s.body.append(data);
  return base::Ok();
}

base::Status ZipWriter::End() {
  State& s = *s_;
  if (s.failed) return s.Fail(base::Error("build zip: writer already failed"));
  if (!s.open) return s.Fail(base::Error("build zip: no open entry"));
  return Close(s.body);
}

// Needs an entry just opened by Begin, with nothing after its header. The body may be the writer's
// own buffer or the caller's bytes.
base::Status ZipWriter::Close(std::string_view body) {
  State& s = *s_;
  const std::size_t data_at = s.out.size();
  std::uint32_t crc = 0;
  // The check for remembered data matters at the start: repeat_body is empty then, so an empty
  // first part would match it and be written without any Deflate data.
  if (body.size() <= kRepeatedPart && body == s.repeat_body && !s.repeat_data.empty()) {
    crc = s.repeat_crc;
    s.out += s.repeat_data;
  } else {
    crc = partCrc(body);
    if (auto st = s.deflater.Compress(body, s.out); !st)
      return s.Fail(base::Wrapf(st.error(), "build zip: {}", s.name));
    if (body.size() <= kRepeatedPart) {
      s.repeat_body.assign(body);
      s.repeat_crc = crc;
      // The output ends with the bytes just compressed, so everything from data_at on belongs to
      // this part.
      s.repeat_data.assign(s.out, data_at);
    }
  }
  return Seal(crc, body.size(), data_at);
}

// Takes the compressed size from how far the output grew since data_at, so nothing else may have
// been appended in between.
base::Status ZipWriter::Seal(std::uint32_t crc, std::uint64_t size, std::size_t data_at) {
  State& s = *s_;
  s.open = false;
  if (size >= kMax32) return s.Fail(base::Errorf("build zip: {} is too large", s.name));
  const std::uint64_t csize64 = s.out.size() - data_at;
  if (csize64 >= kMax32) return s.Fail(base::Error("build zip: archive too large"));
  const auto csize = static_cast<std::uint32_t>(csize64);
  const auto usize = static_cast<std::uint32_t>(size);
  auto patch = [&](std::size_t at, std::uint32_t v) {
    for (std::size_t k = 0; k < 4; ++k) s.out[at + k] = static_cast<char>((v >> (8 * k)) & 0xFF);
  };
  // The signature takes 4 bytes and the five 16-bit fields after it 10, so the checksum is at 14
  // and the two sizes follow at 18 and 22.
  patch(s.offset + 14, crc);
  patch(s.offset + 18, csize);
  patch(s.offset + 22, usize);

  std::string& central = s.central;
  put32(central, 0x02014b50);
  put16(central, kVersion);  // made by
  put16(central, kVersion);  // needed
  put16(central, s.flags);
  put16(central, kMethodDeflate);
  put16(central, 0);
  put16(central, 0);
  put32(central, crc);
  put32(central, csize);
  put32(central, usize);
  put16(central, static_cast<std::uint32_t>(s.name.size()));
  put16(central, 0);  // extra
  put16(central, 0);  // comment
  put16(central, 0);  // disk
  put16(central, 0);  // internal attributes
  put32(central, 0);  // external attributes
  put32(central, static_cast<std::uint32_t>(s.offset));
  central += s.name;
  ++s.entries;
  return base::Ok();
}

// Compresses directly from the caller's bytes, without the copy that Write would make.
base::Status ZipWriter::Add(std::string_view name, std::string_view body) {
  if (auto st = Begin(name, 0); !st) return st;
  if (body.size() >= kMax32) return s_->Fail(base::Errorf("build zip: {} is too large", name));
  return Close(body);
}

// The checksum and size are taken from p unchecked, so they must belong to its data, as they do
// when Deflater::Part made it.
base::Status ZipWriter::AddCompressed(const compressedPart& p) {
  if (auto st = Begin(p.name, 0); !st) return st;
  const std::size_t data_at = s_->out.size();
  s_->out += p.data;
  return Seal(p.crc, p.size, data_at);
}

base::Result<std::string> ZipWriter::Finish() {
  State& s = *s_;
  if (s.failed) return base::Fail(base::Error("build zip: writer already failed"));
  if (s.open) {
    s.failed = true;
    return base::Fail(base::Errorf("build zip: {} is still open", s.name));
  }
  // Set before the remaining checks, so the writer cannot be used again whether or not this call
  // succeeds.
  s.failed = true;  // spent
  const std::uint64_t cd_offset = s.out.size();
  if (cd_offset >= kMax32 || s.central.size() >= kMax32)
    return base::Fail(base::Error("build zip: archive too large"));
  // The archive is handed on in a string of its own size when the entries' string would have to
  // grow for the directory or holds much more room than bytes (a large part's worst case).
  constexpr std::size_t kEndRecord = 22;
  const std::size_t total = s.out.size() + s.central.size() + kEndRecord;
  std::string out;
  // For a total of 100KB, a string with up to 264KB of room is handed on as it is; one with more
  // room, or with too little for the directory, is copied.
  if (s.out.capacity() >= total && s.out.capacity() <= 2 * total + 64 * 1024) {
    out = std::move(s.out);
  } else {
    out.reserve(total);
    out += s.out;
    s.out = std::string();
  }
  out += s.central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // The count is stored twice, for this disk and for the whole archive, which are the same here.
  put16(out, static_cast<std::uint32_t>(s.entries));
  put16(out, static_cast<std::uint32_t>(s.entries));
  put32(out, static_cast<std::uint32_t>(s.central.size()));
  put32(out, static_cast<std::uint32_t>(cd_offset));
  put16(out, 0);  // comment
  return out;
}

// Entries keep the order of the list, and the first failure ends the build.
base::Result<std::string> buildZip(const std::vector<part>& parts) {
  ZipWriter w;
  for (const part& p : parts) {
    if (auto st = w.Add(p.name, p.body); !st) return base::Fail(st.error());
  }
  return w.Finish();
}

// Ids follow the list order from rId1, so a part that refers to the third entry must use rId3.
// Type is only the last segment of the relationship type. Both strings go in as given and must
// already be fit for a quoted attribute.
std::string relationshipsPart(const std::vector<std::pair<std::string, std::string>>& rels) {
  std::string out(kXMLDecl);
  out += "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  int id = 1;
  for (const auto& [type, target] : rels) {
    out += "<Relationship Id=\"rId";
    appendInt(out, id++);
    out += "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
    out += type;
    out += "\" Target=\"";
    out += target;
    out += "\"/>";
  }
  out += "</Relationships>";
  return out;
}

// Escapes text for element content and for attributes in either kind of quote. Control characters
// other than tab and line breaks are dropped, so "a<\x01b" becomes "a&lt;b".
void escAppend(std::string& out, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "&quot;";
          break;
        case '&':
          out += "&amp;";
          break;
        case '\'':
          out += "&apos;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '\t':
        case '\n':
        case '\r':
          out.push_back(static_cast<char>(b));
          break;
        default:
          if (b >= 0x20 && b != 0x7F) out.push_back(static_cast<char>(b));
      }
      ++i;
      continue;
    }
    std::size_t len;
    const char32_t r = base::DecodeRune(s, i, len);
    // A length of 1 tells a byte that does not decode from a real U+FFFD, which takes three bytes
    // and is copied like other characters. The C1 controls, U+FFFE and U+FFFF are left out.
    if (r == 0xFFFD && len == 1) {
      out += "\xEF\xBF\xBD";
    } else if (!(r >= 0x80 && r <= 0x9F) && r != 0xFFFE && r != 0xFFFF) {
      out.append(s.substr(i, len));
    }
    i += len;
  }
}

std::string esc(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  escAppend(out, text);
  return out;
}

}  // namespace dovrik::docgen
