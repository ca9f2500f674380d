// Short builders of model values for the writer and renderer tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "docgen/document.h"

namespace dovrik::docgen::testing {

// Takes the string by value and moves it into the span, so a literal or a temporary is not copied
// again. The three flags stay off, which is the form the block builders below use for their text.
inline Span T(std::string s) { return Span{std::move(s), false, false, false}; }
inline Span B(std::string s) { return Span{std::move(s), true, false, false}; }
inline Span I(std::string s) { return Span{std::move(s), false, true, false}; }
inline Span BI(std::string s) { return Span{std::move(s), true, true, false}; }
inline Span C(std::string s) { return Span{std::move(s), false, false, true}; }

inline Block Para(std::vector<Span> spans) {
  Block b;
  b.Kind = Kind(KindParagraph);
  b.Spans = std::move(spans);
  return b;
}

inline Block Heading(int level, std::string text) {
  Block b;
  b.Kind = Kind(KindHeading);
  b.Level = level;
  b.Spans = {T(std::move(text))};
  return b;
}

// The text becomes a single plain span. A call without a number stores kNoNumber, which is
// distinct from passing a number, and an empty marker.
inline ListItem Item(int indent, std::string text, int number = kNoNumber,
                     std::string marker = "") {
  return ListItem{indent, {T(std::move(text))}, number, std::move(marker)};
}

// A continuation paragraph under the item before it at this depth.
inline ListItem Cont(int indent, std::string text) {
  // Passes 0 as the number, not the kNoNumber default of Item.
  ListItem it{indent, {T(std::move(text))}, 0, ""};
  it.Continuation = true;
  return it;
}

inline Block List(bool ordered, std::vector<ListItem> items, int start = 1) {
  Block b;
  b.Kind = Kind(KindList);
  b.Ordered = ordered;
  b.Items = std::move(items);
  b.Start = start;
  return b;
}

// One plain span per cell.
inline Block Table(std::vector<std::vector<std::string>> rows) {
  Block b;
  b.Kind = Kind(KindTable);
  for (auto& row : rows) {
    std::vector<Cell> cells;
    // Rows are kept at the lengths given, so a test can build a ragged table.
    for (auto& text : row) cells.push_back(Cell{{T(text)}});
    b.Rows.push_back(std::move(cells));
  }
  return b;
}

}  // namespace dovrik::docgen::testing
