// The page files compiled into the shell and the fixed names the window serves them under.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace dovrik::ui {

inline constexpr std::string_view kAppId = "com.tallowpine.dovrik";
inline constexpr std::string_view kProductName = "도브릭";
inline constexpr std::string_view kScheme = "dovrik";
inline constexpr std::string_view kAppOrigin = "dovrik://localhost";
struct AssetEntry {
  std::string_view path;  // "/index.html", "/assets/…"
  std::string_view mime;
  std::size_t offset;       // into the blob
  std::size_t packed_size;  // Brotli bytes
  std::size_t size;         // plain bytes
};

// A read-only view of the generated table (sorted by path) over its compressed blob.
class AssetTable {
 public:
  AssetTable(std::span<const AssetEntry> entries, const unsigned char* blob, std::size_t blob_size)
      : entries_(entries), blob_(blob), blob_size_(blob_size) {}

  std::span<const AssetEntry> entries() const { return entries_; }
  const AssetEntry* Find(std::string_view path) const;
  // The file's plain bytes; fails when the stored bytes do not inflate to the recorded size.
  base::Result<std::string> Read(const AssetEntry& entry) const;
  // Checks the table once at start: sorted, inside the blob, with a page document.
  base::Status Check() const;

 private:
  std::span<const AssetEntry> entries_;
  const unsigned char* blob_;
  std::size_t blob_size_;
};

// The table generated from the page folder at build time.
AssetTable EmbeddedAssets();

// Maps a request URI of the app origin to a table path: "dovrik://localhost/" and
// "dovrik://localhost/x?y#z" give "/index.html" and "/x". Anything else (another host, a user
// part, a port, another scheme) fails.
base::Result<std::string> AssetPathOf(std::string_view uri);

// True for a URI of the app origin itself (the only place the main frame may show).
bool IsAppUri(std::string_view uri);

}  // namespace dovrik::ui
