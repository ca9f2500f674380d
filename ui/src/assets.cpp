/*
 * Finds page files in a sorted table, inflates them from one Brotli blob and maps request URIs to
 * table paths. A request passes through AssetPathOf, Find and Read in that order. Find relies on
 * the sorting and Read on the offsets without testing them, so Check has to pass first.
 */
#include "assets.h"

#include <brotli/decode.h>

#include <algorithm>

#include "base/localapi.h"

namespace dovrik::ui {

// The orchestrator admits exactly the origin the page is served from.
static_assert(base::kAllowedOrigins.size() == 1 && base::kAllowedOrigins[0] == kAppOrigin);

const AssetEntry* AssetTable::Find(std::string_view path) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), path,
                             [](const AssetEntry& e, std::string_view p) { return e.path < p; });
  // lower_bound gives the first entry not below path, which may be another file.
  if (it == entries_.end() || it->path != path) return nullptr;
  return &*it;
}

base::Result<std::string> AssetTable::Read(const AssetEntry& entry) const {
  std::string out(entry.size, '\0');
  // Holds the buffer's capacity going in and the bytes written coming out, so a file shorter than
  // recorded is caught below.
  std::size_t out_size = out.size();
  // An empty file may be stored as the one-byte empty stream; the decoder wants a non-null buffer.
  uint8_t dummy = 0;
  uint8_t* dst = out.empty() ? &dummy : reinterpret_cast<uint8_t*>(out.data());
  if (BrotliDecoderDecompress(entry.packed_size, blob_ + entry.offset, &out_size, dst) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      out_size != entry.size) {
    return base::Fail(base::Errorf("read page file {}: stored bytes are damaged", entry.path));
  }
  return out;
}

base::Status AssetTable::Check() const {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const AssetEntry& e = entries_[i];
    // Strictly less, so a duplicate path fails too.
    if (i > 0 && !(entries_[i - 1].path < e.path)) {
      return base::Fail(base::Errorf("page table: {} is out of order", e.path));
    }
    // Subtracting avoids a sum that could wrap. With 100 stored bytes, offset 90 and packed size
    // 20, 20 > 10 fails.
    if (e.offset > blob_size_ || e.packed_size > blob_size_ - e.offset) {
      return base::Fail(base::Errorf("page table: {} lies outside the stored bytes", e.path));
    }
  }
  if (Find("/index.html") == nullptr) {
    return base::Fail(base::Error("page table: no /index.html"));
  }
  return base::Ok();
}

base::Result<std::string> AssetPathOf(std::string_view uri) {
  const std::string prefix = std::string(kAppOrigin) + "/";
  if (!uri.starts_with(prefix)) {
    return base::Fail(base::Error("page request: not the app origin"));
  }
  // Steps back one character to keep the prefix's slash, since table paths begin with it.
  std::string_view path = uri.substr(prefix.size() - 1);
  path = path.substr(0, path.find_first_of("?#"));
  if (path == "/") return std::string("/index.html");
  return std::string(path);
}

bool IsAppUri(std::string_view uri) { return AssetPathOf(uri).has_value(); }

}  // namespace dovrik::ui
