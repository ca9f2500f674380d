// Build-time tool: packs every file of a page folder into one Brotli-compressed blob plus a C++
// table that indexes it, so the shell serves the page without touching the disk at run time.
//
//   embed_pages <page folder> <out.cpp> <out.bin> <quality>
//
// Files are sorted by path so that two builds of the same folder give the same output. Sibling
// copies a bundler pre-compressed (.br, .gz) are skipped: the table holds its own compression.
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string path;  // "/index.html", "/assets/…"
  fs::path file;
};

std::string MimeOf(const std::string& path) {
  struct Kind {
    const char* ext;
    const char* mime;
  };
  static constexpr Kind kKinds[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
      {".ftl", "text/plain; charset=utf-8"},
  };
  std::string ext = fs::path(path).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const Kind& k : kKinds) {
    if (ext == k.ext) return k.mime;
  }
  return "application/octet-stream";
}

// Paths go into C++ string literals and URLs: keep to a plain, printable set.
bool PlainPath(const std::string& p) {
  return std::all_of(p.begin(), p.end(), [](unsigned char c) {
    return c > 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?' && c != '#' && c != '%';
  });
}

std::string Literal(const std::string& s) {
  std::string out(1, '"');
  out.append(s);
  out.push_back('"');
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: embed_pages <page folder> <out.cpp> <out.bin> <quality>\n";
    return 2;
  }
  const fs::path root = argv[1];
  const fs::path out_cpp = argv[2];
  const fs::path out_bin = argv[3];
  const int quality = std::atoi(argv[4]);

  std::vector<Entry> entries;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const fs::path rel = fs::relative(it->path(), root);
    std::string ext = rel.extension().string();
    if (ext == ".br" || ext == ".gz") continue;
    std::string path(1, '/');
    path.append(rel.generic_string());
    if (!PlainPath(path)) {
      std::cerr << "embed_pages: unsupported characters in file name " << rel << "\n";
      return 1;
    }
    entries.push_back({path, it->path()});
  }
  if (ec) {
    std::cerr << "embed_pages: " << root << ": " << ec.message() << "\n";
    return 1;
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.path < b.path; });

  std::string blob;
  std::string table;
  std::size_t plain_total = 0;
  for (const Entry& e : entries) {
    std::ifstream in(e.file, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
      std::cerr << "embed_pages: cannot read " << e.file << "\n";
      return 1;
    }
    std::size_t cap = BrotliEncoderMaxCompressedSize(data.size());
    if (cap == 0) cap = data.size() + 1024;
    std::string packed(cap, '\0');
    std::size_t packed_size = cap;
    if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const uint8_t*>(data.data()), &packed_size,
                               reinterpret_cast<uint8_t*>(packed.data()))) {
      std::cerr << "embed_pages: compressing " << e.file << " failed\n";
      return 1;
    }
    for (const std::string& part :
         {std::string("    {"), Literal(e.path), std::string(", "), Literal(MimeOf(e.path)),
          std::string(", "), std::to_string(blob.size()), std::string("u, "),
          std::to_string(packed_size), std::string("u, "), std::to_string(data.size()),
          std::string("u},\n")}) {
      table.append(part);
    }
    blob.append(packed.data(), packed_size);
    plain_total += data.size();
  }

  {
    std::ofstream out(out_bin, std::ios::binary | std::ios::trunc);
    out.write(blob.data(), static_cast<std::streamsize>(blob.size()));
    if (!out) {
      std::cerr << "embed_pages: cannot write " << out_bin << "\n";
      return 1;
    }
  }
  std::string bin = fs::absolute(out_bin).string();
  if (bin.find('"') != std::string::npos || bin.find('\\') != std::string::npos) {
    std::cerr << "embed_pages: unsupported build folder name\n";
    return 1;
  }
  std::ofstream out(out_cpp, std::ios::trunc);
  out << "// Generated by embed_pages from the page folder; do not edit.\n"
         "#include \"assets.h\"\n\n#include <array>\n\n"
         "asm(\".section .rodata\\n\"\n"
         "    \".balign 16\\n\"\n"
         "    \"dovrik_page_blob:\\n\"\n"
         "    \".incbin \\\""
      << bin
      << "\\\"\\n\"\n"
         "    \".byte 0\\n\"\n"
         "    \".previous\\n\");\n"
         "extern \"C\" const unsigned char dovrik_page_blob[];\n\n"
         "namespace dovrik::ui {\n\n"
         "namespace {\n"
         "constexpr std::array<AssetEntry, "
      << entries.size() << "> kEntries = {{\n"
      << table
      << "}};\n"
         "}  // namespace\n\n"
         "AssetTable EmbeddedAssets() {\n"
         "  return AssetTable(kEntries, dovrik_page_blob, "
      << blob.size()
      << "u);\n"
         "}\n\n"
         "}  // namespace dovrik::ui\n";
  if (!out) {
    std::cerr << "embed_pages: cannot write " << out_cpp << "\n";
    return 1;
  }
  std::cout << "embed_pages: " << entries.size() << " files, " << plain_total << " bytes -> "
            << blob.size() << " compressed\n";
  return 0;
}
