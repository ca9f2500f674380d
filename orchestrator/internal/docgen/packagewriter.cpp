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
  Deflater() { ok_ = deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
  ~Deflater() {
    if (ok_) deflateEnd(&z_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Appends the raw Deflate stream of data to out, growing out a piece at a time: the output of
  // these parts is a small fraction of their size, so reserving the worst case would only touch
  // memory for nothing.
  base::Status Compress(std::string_view data, std::string& out) {
    if (!ok_) return base::Fail(base::Error("deflate: cannot start the compressor"));
    if (deflateReset(&z_) != Z_OK) return base::Fail(base::Error("deflate: cannot reset the compressor"));
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_.avail_in = static_cast<uInt>(data.size());
    const std::size_t piece = std::min<std::size_t>(deflateBound(&z_, static_cast<uLong>(data.size())), 64 * 1024);
    while (true) {
      const std::size_t used = out.size();
      out.resize(used + piece);
      z_.next_out = reinterpret_cast<Bytef*>(out.data() + used);
      z_.avail_out = static_cast<uInt>(piece);
      const int rc = deflate(&z_, Z_FINISH);
      out.resize(used + piece - z_.avail_out);
      if (rc == Z_STREAM_END) return base::Ok();
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return base::Fail(base::Errorf("deflate: {}", z_.msg != nullptr ? z_.msg : "stream error"));
      }
    }
  }

 private:
  z_stream z_{};
  bool ok_ = false;
};

}  // namespace

struct ZipWriter::State {
  Deflater deflater;
  std::string out;
  std::string central;
  std::size_t entries = 0;
  bool failed = false;
};

ZipWriter::ZipWriter() : s_(std::make_unique<State>()) {}
ZipWriter::~ZipWriter() = default;

base::Status ZipWriter::Add(std::string_view name, std::string_view body) {
  State& s = *s_;
  auto fail = [&](base::Error e) {
    s.failed = true;
    return base::Fail(std::move(e));
  };
  if (s.failed) return fail(base::Error("build zip: writer already failed"));
  if (s.entries >= 0xFFFF) return fail(base::Error("build zip: too many entries"));
  if (name.size() > 0xFFFF) return fail(base::Errorf("build zip: name of {} bytes is too long", name.size()));
  if (body.size() >= kMax32 || body.size() > std::numeric_limits<uInt>::max() / 2) {
    return fail(base::Errorf("build zip: {} is too large", name));
  }
  std::string& out = s.out;
  const std::uint64_t offset = out.size();
  if (offset >= kMax32) return fail(base::Error("build zip: archive too large"));
  const auto crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
  const std::uint32_t flags = ascii(name) ? 0 : kFlagUTF8;
  const auto name_len = static_cast<std::uint32_t>(name.size());
  const auto usize = static_cast<std::uint32_t>(body.size());

  put32(out, 0x04034b50);
  put16(out, kVersion);
  put16(out, flags);
  put16(out, kMethodDeflate);
  put16(out, 0);  // time
  put16(out, 0);  // date
  put32(out, crc);
  const std::size_t csize_at = out.size();
  put32(out, 0);  // compressed size, known once compressed
  put32(out, usize);
  put16(out, name_len);
  put16(out, 0);  // extra
  out += name;
  const std::size_t data_at = out.size();
  if (auto st = s.deflater.Compress(body, out); !st) return fail(base::Wrapf(st.error(), "build zip: {}", name));
  if (out.size() - data_at >= kMax32) return fail(base::Error("build zip: archive too large"));
  const auto csize = static_cast<std::uint32_t>(out.size() - data_at);
  for (std::size_t k = 0; k < 4; ++k) out[csize_at + k] = static_cast<char>((csize >> (8 * k)) & 0xFF);

  std::string& central = s.central;
  put32(central, 0x02014b50);
  put16(central, kVersion);  // made by
  put16(central, kVersion);  // needed
  put16(central, flags);
  put16(central, kMethodDeflate);
  put16(central, 0);
  put16(central, 0);
  put32(central, crc);
  put32(central, csize);
  put32(central, usize);
  put16(central, name_len);
  put16(central, 0);  // extra
  put16(central, 0);  // comment
  put16(central, 0);  // disk
  put16(central, 0);  // internal attributes
  put32(central, 0);  // external attributes
  put32(central, static_cast<std::uint32_t>(offset));
  central += name;
  ++s.entries;
  return base::Ok();
}

base::Result<std::string> ZipWriter::Finish() {
  State& s = *s_;
  if (s.failed) return base::Fail(base::Error("build zip: writer already failed"));
  s.failed = true;  // spent
  std::string out = std::move(s.out);
  const std::uint64_t cd_offset = out.size();
  if (cd_offset >= kMax32 || s.central.size() >= kMax32) return base::Fail(base::Error("build zip: archive too large"));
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
    fmt::format_to(std::back_inserter(out),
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
        case '"': out += "&quot;"; break;
        case '&': out += "&amp;"; break;
        case '\'': out += "&apos;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '\t':
        case '\n':
        case '\r': out.push_back(static_cast<char>(b)); break;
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
