// Reads a generated package back: entries in archive order (through libzip), plus a raw walk
// of the local headers to check what libzip would smooth over.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <zip.h>

namespace dovrik::docgen::testing {

struct Entry {
  std::string name;
  std::string body;
};

// Empty on any libzip failure (the caller's expectations then fail).
inline std::vector<Entry> Unzip(const std::string& bytes) {
  std::vector<Entry> out;
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (src == nullptr) return out;
  zip_t* za = zip_open_from_source(src, ZIP_CHECKCONS | ZIP_RDONLY, &err);
  if (za == nullptr) {
    zip_source_free(src);
    return out;
  }
  const zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0) break;
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    if (f == nullptr) break;
    std::string body(st.size, '\0');
    const zip_int64_t got = zip_fread(f, body.data(), st.size);
    zip_fclose(f);
    if (got != static_cast<zip_int64_t>(st.size)) break;
    out.push_back({st.name, std::move(body)});
  }
  zip_close(za);
  return out;
}

inline const std::string* Find(const std::vector<Entry>& entries, const std::string& name) {
  for (const Entry& e : entries) {
    if (e.name == name) return &e.body;
  }
  return nullptr;
}

struct LocalHeader {
  std::string name;
  std::uint16_t method = 0;
  std::uint16_t time = 0;
  std::uint16_t date = 0;
  std::uint16_t extra = 0;
};

// Walks the local file headers from the start of the archive.
inline std::vector<LocalHeader> LocalHeaders(const std::string& z) {
  auto u16 = [&](std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(z[at]) |
                                      (static_cast<unsigned char>(z[at + 1]) << 8));
  };
  auto u32 = [&](std::size_t at) {
    return std::uint32_t{u16(at)} | (std::uint32_t{u16(at + 2)} << 16);
  };
  std::vector<LocalHeader> out;
  std::size_t at = 0;
  while (at + 30 <= z.size() && u32(at) == 0x04034b50) {
    LocalHeader h;
    h.method = u16(at + 8);
    h.time = u16(at + 10);
    h.date = u16(at + 12);
    const std::uint32_t csize = u32(at + 18);
    const std::uint16_t name_len = u16(at + 26);
    h.extra = u16(at + 28);
    h.name = z.substr(at + 30, name_len);
    out.push_back(h);
    at += 30 + name_len + h.extra + csize;
  }
  return out;
}

}  // namespace dovrik::docgen::testing
