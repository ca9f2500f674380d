#include "docgen/packagewriter.h"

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

  // Appends the raw Deflate stream of data to out.
  base::Status Compress(std::string_view data, std::string& out) {
    if (!ok_) return base::Fail(base::Error("deflate: cannot start the compressor"));
    if (deflateReset(&z_) != Z_OK) return base::Fail(base::Error("deflate: cannot reset the compressor"));
    const std::size_t start = out.size();
    out.resize(start + deflateBound(&z_, static_cast<uLong>(data.size())));
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_.avail_in = static_cast<uInt>(data.size());
    z_.next_out = reinterpret_cast<Bytef*>(out.data() + start);
    z_.avail_out = static_cast<uInt>(out.size() - start);
    const int rc = deflate(&z_, Z_FINISH);
    if (rc != Z_STREAM_END) {
      out.resize(start);
      return base::Fail(base::Errorf("deflate: {}", z_.msg != nullptr ? z_.msg : "stream did not end"));
    }
    out.resize(start + z_.total_out);
    return base::Ok();
  }

 private:
  z_stream z_{};
  bool ok_ = false;
};

}  // namespace

base::Result<std::string> buildZip(const std::vector<part>& parts) {
  if (parts.size() > 0xFFFF) return base::Fail(base::Error("build zip: too many entries"));
  Deflater deflater;
  std::string out;
  std::string central;
  for (const part& p : parts) {
    if (p.name.size() > 0xFFFF) return base::Fail(base::Errorf("build zip: name of {} is too long", p.name.size()));
    if (p.body.size() >= kMax32 || p.body.size() > std::numeric_limits<uInt>::max() / 2) {
      return base::Fail(base::Errorf("build zip: {} is too large", p.name));
    }
    const std::uint64_t offset = out.size();
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(p.body.data()), static_cast<uInt>(p.body.size())));
    const std::uint32_t flags = ascii(p.name) ? 0 : kFlagUTF8;
    const auto name_len = static_cast<std::uint32_t>(p.name.size());

    std::string data;
    if (auto st = deflater.Compress(p.body, data); !st) return base::Fail(base::Wrapf(st.error(), "build zip: {}", p.name));
    if (offset >= kMax32 || data.size() >= kMax32) return base::Fail(base::Error("build zip: archive too large"));
    const auto csize = static_cast<std::uint32_t>(data.size());
    const auto usize = static_cast<std::uint32_t>(p.body.size());

    put32(out, 0x04034b50);
    put16(out, kVersion);
    put16(out, flags);
    put16(out, kMethodDeflate);
    put16(out, 0);  // time
    put16(out, 0);  // date
    put32(out, crc);
    put32(out, csize);
    put32(out, usize);
    put16(out, name_len);
    put16(out, 0);  // extra
    out += p.name;
    out += data;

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
    central += p.name;
  }
  const std::uint64_t cd_offset = out.size();
  if (cd_offset >= kMax32 || central.size() >= kMax32) return base::Fail(base::Error("build zip: archive too large"));
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(parts.size()));
  put16(out, static_cast<std::uint32_t>(parts.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, static_cast<std::uint32_t>(cd_offset));
  put16(out, 0);  // comment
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

std::string esc(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  escAppend(out, text);
  return out;
}

}  // namespace dovrik::docgen
