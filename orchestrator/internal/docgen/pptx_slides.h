// How a document is cut into slides; separate from the writer so the cutting can be checked on
// its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "docgen/document.h"

namespace dovrik::docgen {

struct bullet {
  int Level = 0;  // 0-4
  std::vector<Span> Spans;
  bool Ordered = false;
  std::int64_t Number = 0;    // what a numbered bullet shows
  bool Continuation = false;  // a paragraph under the item before it: no bullet of its own
  TaskBox Box = TaskBox::kNone;
  bool Quote = false;  // inside a block quote: a bar instead of a bullet
};

// A slide holds bullets or one table, never both.
struct slide {
  std::string Title;
  // The title's styled text when a heading gave it (code keeps its font); empty: Title, plain.
  std::vector<Span> TitleSpans;
  std::vector<Span> Subtitle;
  std::vector<bullet> Bullets;
  std::optional<std::vector<std::vector<Cell>>> Table;
  std::vector<Align> Aligns;  // the table's columns
  // The notes the slide's text refers to, by number, drawn at the slide's foot.
  std::vector<std::pair<int, std::vector<Span>>> Notes;
  bool IsTitle = false;
  bool fromRule = false;  // opened by a horizontal rule
};

// The title slide (when the document has a title), a slide per heading of level 1 or 2, at most
// 12 bullets a slide with " (계속)" continuation slides, and tables on slides of their own (a
// long table goes on over continuation slides, its header row on each).
std::vector<slide> buildSlides(const Document& doc);

// Appends the XML of one slide part to out.
void renderSlide(const slide& s, std::string& out);

}  // namespace dovrik::docgen
