#include "docgen/packagewriter.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <fmt/format.h>
#include <zlib.h>

#include "base/utf8.h"

namespace dovrik::docgen {

namespace {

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
constexpr std::uint32_t kFlagUTF8 = 1u << 11;
constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();

bool ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

class Deflater {
 public:
  // memLevel sizes the match-finder's hash table, which every reset clears.
  explicit Deflater(int mem_level) {
    ok_ = deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, mem_level,
                       Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ok_) deflateEnd(&z_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  base::Status Start() {
    if (!ok_) return base::Fail(base::Error("deflate: cannot start the compressor"));
    if (deflateReset(&z_) != Z_OK)
      return base::Fail(base::Error("deflate: cannot reset the compressor"));
    return base::Ok();
  }

  // Appends the raw Deflate output for data to out (the whole rest of the stream when finish),
  // growing out a piece at a time: the output is a small fraction of the input, so reserving
  // the worst case would only touch memory for nothing.
  base::Status Feed(std::string_view data, std::string& out, bool finish) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_.avail_in = static_cast<uInt>(data.size());
    const std::size_t piece =
        std::clamp<std::size_t>(deflateBound(&z_, static_cast<uLong>(data.size())), 256, 64 * 1024);
    while (true) {
      const std::size_t used = out.size();
      out.resize(used + piece);
      z_.next_out = reinterpret_cast<Bytef*>(out.data() + used);
      z_.avail_out = static_cast<uInt>(piece);
      const int rc = deflate(&z_, finish ? Z_FINISH : Z_NO_FLUSH);
      const uInt left = z_.avail_out;
      out.resize(used + piece - left);
      if (rc == Z_STREAM_END) return base::Ok();
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return base::Fail(base::Errorf("deflate: {}", z_.msg != nullptr ? z_.msg : "stream error"));
      }
      // Without finishing, all input is taken once deflate leaves output room unused.
      if (!finish && z_.avail_in == 0 && left > 0) return base::Ok();
    }
  }

 private:
  z_stream z_{};
  bool ok_ = false;
};

}  // namespace

// Parts below this size go through a compressor with a small hash table: a presentation has
// hundreds of small slide parts, and clearing the full table for each would cost more than
// compressing them.
constexpr std::size_t kSmallPart = 16 * 1024;

struct ZipWriter::State {
  Deflater large{8};
  Deflater small{4};
  Deflater* deflater = &large;
  std::string out;
  std::string central;
  std::size_t entries = 0;
  bool failed = false;
  // The open entry.
  bool open = false;
  std::string name;
  std::uint64_t offset = 0;
  std::size_t data_at = 0;
  std::uint32_t crc = 0;
  std::uint64_t usize = 0;
  std::uint32_t flags = 0;

  base::Status Fail(base::Error e) {
    failed = true;
    return base::Fail(std::move(e));
  }
};

ZipWriter::ZipWriter() : s_(std::make_unique<State>()) {}
ZipWriter::~ZipWriter() = default;

base::Status ZipWriter::Begin(std::string_view name) { return Begin(name, kSmallPart); }

base::Status ZipWriter::Begin(std::string_view name, std::size_t size_hint) {
  State& s = *s_;
  if (s.failed) return s.Fail(base::Error("build zip: writer already failed"));
  if (s.open) return s.Fail(base::Errorf("build zip: {} is still open", s.name));
  if (s.entries >= 0xFFFF) return s.Fail(base::Error("build zip: too many entries"));
  if (name.size() > 0xFFFF)
    return s.Fail(base::Errorf("build zip: name of {} bytes is too long", name.size()));
  if (s.out.size() >= kMax32) return s.Fail(base::Error("build zip: archive too large"));
  s.deflater = size_hint < kSmallPart ? &s.small : &s.large;
  if (auto st = s.deflater->Start(); !st)
    return s.Fail(base::Wrapf(st.error(), "build zip: {}", name));
  s.open = true;
  s.name = std::string(name);
  s.offset = s.out.size();
  s.crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
  s.usize = 0;
  s.flags = ascii(name) ? 0 : kFlagUTF8;

  // Checksum and sizes are filled in by End.
  std::string& out = s.out;
  put32(out, 0x04034b50);
  put16(out, kVersion);
  put16(out, s.flags);
  put16(out, kMethodDeflate);
  put16(out, 0);  // time
  put16(out, 0);  // date
  put32(out, 0);  // crc
  put32(out, 0);  // compressed size
  put32(out, 0);  // size
  put16(out, static_cast<std::uint32_t>(name.size()));
  put16(out, 0);  // extra
  out += name;
  s.data_at = out.size();
  return base::Ok();
}

base::Status ZipWriter::Write(std::string_view data) {
  State& s = *s_;
  if (s.failed) return s.Fail(base::Error("build zip: writer already failed"));
  if (!s.open) return s.Fail(base::Error("build zip: no open entry"));
  s.usize += data.size();
  if (s.usize >= kMax32) return s.Fail(base::Errorf("build zip: {} is too large", s.name));
  // Fed in slices that fit zlib's 32-bit counters.
  while (!data.empty()) {
    const std::string_view slice = data.substr(0, 1u << 30);
    s.crc = static_cast<std::uint32_t>(crc32(s.crc, reinterpret_cast<const Bytef*>(slice.data()),
                                             static_cast<uInt>(slice.size())));
    if (auto st = s.deflater->Feed(slice, s.out, false); !st)
      return s.Fail(base::Wrapf(st.error(), "build zip: {}", s.name));
    data.remove_prefix(slice.size());
  }
  return base::Ok();
}

base::Status ZipWriter::End() {
  State& s = *s_;
  if (s.failed) return s.Fail(base::Error("build zip: writer already failed"));
  if (!s.open) return s.Fail(base::Error("build zip: no open entry"));
  if (auto st = s.deflater->Feed({}, s.out, true); !st)
    return s.Fail(base::Wrapf(st.error(), "build zip: {}", s.name));
  s.open = false;
  const std::uint64_t csize64 = s.out.size() - s.data_at;
  if (csize64 >= kMax32) return s.Fail(base::Error("build zip: archive too large"));
  const auto csize = static_cast<std::uint32_t>(csize64);
  const auto usize = static_cast<std::uint32_t>(s.usize);
  auto patch = [&](std::size_t at, std::uint32_t v) {
    for (std::size_t k = 0; k < 4; ++k) s.out[at + k] = static_cast<char>((v >> (8 * k)) & 0xFF);
  };
  patch(s.offset + 14, s.crc);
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
  put32(central, s.crc);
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

base::Status ZipWriter::Add(std::string_view name, std::string_view body) {
  if (auto st = Begin(name, body.size()); !st) return st;
  if (auto st = Write(body); !st) return st;
  return End();
}

base::Result<std::string> ZipWriter::Finish() {
  State& s = *s_;
  if (s.failed) return base::Fail(base::Error("build zip: writer already failed"));
  if (s.open) {
    s.failed = true;
    return base::Fail(base::Errorf("build zip: {} is still open", s.name));
  }
  s.failed = true;  // spent
  std::string out = std::move(s.out);
  const std::uint64_t cd_offset = out.size();
  if (cd_offset >= kMax32 || s.central.size() >= kMax32)
    return base::Fail(base::Error("build zip: archive too large"));
  out += s.central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(s.entries));
  put16(out, static_cast<std::uint32_t>(s.entries));
  put32(out, static_cast<std::uint32_t>(s.central.size()));
  put32(out, static_cast<std::uint32_t>(cd_offset));
  put16(out, 0);  // comment
  return out;
}

base::Result<std::string> buildZip(const std::vector<part>& parts) {
  ZipWriter w;
  for (const part& p : parts) {
    if (auto st = w.Add(p.name, p.body); !st) return base::Fail(st.error());
  }
  return w.Finish();
}

std::string relationshipsPart(const std::vector<std::pair<std::string, std::string>>& rels) {
  std::string out(kXMLDecl);
  out += "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  int id = 1;
  for (const auto& [type, target] : rels) {
    fmt::format_to(
        std::back_inserter(out),
        "<Relationship Id=\"rId{}\" "
        "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/{}\" "
        "Target=\"{}\"/>",
        id++, type, target);
  }
  out += "</Relationships>";
  return out;
}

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
