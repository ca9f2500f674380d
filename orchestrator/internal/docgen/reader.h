// The readers: the bytes of a Word or PowerPoint file become a Document (and so Markdown).
// Attachments are outside input, so every read is bounded: parts are capped, XML never reads a DTD
// or expands an entity, and nesting and element counts are limited. Pure functions, safe on any
// thread.
#pragma once

#include <string_view>

#include "base/error.h"
#include "docgen/document.h"

namespace dovrik::docgen {

// Picks the reader by the file's extension (with its dot, any case).
base::Result<Document> ReadDocument(std::string_view bytes, std::string_view ext);

// A Word (.docx) package.
base::Result<Document> ReadDOCX(std::string_view bytes);

// A PowerPoint (.pptx) package: a level-2 heading per slide, its content in reading order, then
// its speaker notes.
base::Result<Document> ReadPPTX(std::string_view bytes);

}  // namespace dovrik::docgen
