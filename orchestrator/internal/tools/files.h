// The tools over the work folder: read one text file, list a folder, search text files, write one
// whole file. Every path is confined to the work folder.
#pragma once

#include <cstdint>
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
// Cancelling ctx ends the search within a moment; the outcome then says it was stopped.
Outcome GrepFiles(const base::Context& ctx, const std::string& work_folder, std::string_view args);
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
