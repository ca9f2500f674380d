// The Word and PowerPoint writers: a Document becomes the bytes of a .docx or .pptx package with
// one fixed, plain look. They fail only when the package (zip) writer fails.
#pragma once

#include <string>

#include "base/error.h"
#include "docgen/document.h"

namespace dovrik::docgen {

// A4 portrait Word document: title, headings 1-3, numbered and bulleted lists, tables, code.
base::Result<std::string> WriteDOCX(const Document& doc);

// 16:9 presentation: a title slide, a slide per top heading, at most 12 bullets a slide with
// continuation slides, and tables on slides of their own.
base::Result<std::string> WritePPTX(const Document& doc);

}  // namespace dovrik::docgen
