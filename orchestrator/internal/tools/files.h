// The tools over the work folder: read one text file, list a folder, search text files, write one
// whole file. Every path is confined to the work folder.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "base/context.h"
#include "tools/registry.h"

namespace dovrik::tools {

Descriptor ReadFileTool();
Descriptor ListFilesTool();
Descriptor GrepFilesTool();
Descriptor CreateFileTool();

Outcome ReadFile(const std::string& work_folder, std::string_view args);
Outcome ListFiles(const std::string& work_folder, std::string_view args);
// Cancelling ctx ends the search within a moment, in the middle of a large file too; the outcome
// then says it was stopped.
Outcome GrepFiles(const base::Context& ctx, const std::string& work_folder, std::string_view args);
// Told, after each piece the search reads of a file, how much of that file it has read.
using GrepReadProbe = std::function<void(std::uint64_t read)>;
// As above, with the probe called as the files are read.
Outcome GrepFiles(const base::Context& ctx, const std::string& work_folder, std::string_view args,
                  const GrepReadProbe& probe);
// Cancelling ctx stops the measuring of a file it replaces; nothing is written then.
Outcome CreateFile(const base::Context& ctx, const std::string& work_folder, std::string_view args);

// The permission bits a whole-file rewrite of the file at abs gives its replacement: the file's
// own when it is a plain file (an executable script stays executable), else 0644 for a new one.
mode_t RewriteMode(const std::string& abs);

// Build output and dependency folders that listings and searches pass over.
bool SkippedDir(std::string_view name);

// 0 for no bytes, else the "\n" bytes plus one when the last byte is not one.
std::int64_t countLines(std::string_view bytes);

}  // namespace dovrik::tools
