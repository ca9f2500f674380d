// Compact, readable texts of model values, so that a failing comparison shows what differs.
#pragma once

#include <string>
#include <vector>

#include <fmt/format.h>

#include "docgen/document.h"

namespace dovrik::docgen::testing {

// Flags as letters before the quoted text: b'bold', i'italic', c'code', s'struck', bi'both';
// a note reference as its number after "^" (its label aside): ^1.
inline std::string DumpSpans(const std::vector<Span>& spans) {
  std::string out;
  for (const Span& s : spans) {
    if (!out.empty()) out += ' ';
    if (s.Note != 0) {
      out += fmt::format("^{}", s.Note);
      continue;
    }
    if (s.Bold) out += 'b';
    if (s.Italic) out += 'i';
    if (s.Code) out += 'c';
    if (s.Strike) out += 's';
    out += '\'' + s.Text + '\'';
  }
  return out;
}

// A quoted block begins with one ">" per quote level; a block inside a list item other than a
// table with "@" and the item's depth + 1.
inline std::string DumpBlock(const Block& b) {
  if (b.Quote > 0) {
    Block inner = b;
    inner.Quote = 0;
    return std::string(static_cast<std::size_t>(b.Quote), '>') + " " + DumpBlock(inner);
  }
  if (b.ListDepth > 0 && b.Kind != KindTable) {
    Block inner = b;
    inner.ListDepth = 0;
    return fmt::format("@{} {}", b.ListDepth, DumpBlock(inner));
  }
  if (b.Kind == KindHeading) return fmt::format("h{} {}", b.Level, DumpSpans(b.Spans));
  if (b.Kind == KindParagraph) return "p " + DumpSpans(b.Spans);
  if (b.Kind == KindRule) return "rule";
  if (b.Kind == KindCode) return fmt::format("code({}) '{}'", b.Lang, b.Text);
  if (b.Kind == KindList) {
    std::string out = fmt::format("{}", b.Ordered ? "ol" : "ul");
    if (b.Start != 1) out += fmt::format(" start={}", b.Start);
    for (const ListItem& it : b.Items) {
      out += fmt::format(" [{}", it.Indent);
      if (it.Continuation) out += " para";
      if (it.Number != kNoNumber) out += fmt::format(" n={}", it.Number);
      if (!it.Marker.empty()) out += " m=" + it.Marker;
      if (it.Box != TaskBox::kNone) out += it.Box == TaskBox::kDone ? " [x]" : " [ ]";
      out += " " + DumpSpans(it.Spans) + "]";
    }
    return out;
  }
  if (b.Kind == KindTable) {
    // A table inside a list item: "table@" and the item's depth + 1.
    std::string out = b.ListDepth > 0 ? fmt::format("table@{}", b.ListDepth) : "table";
    // Column alignments as letters: l, c, r, or "-" for none.
    if (!b.Aligns.empty()) {
      out += " align=";
      for (Align a : b.Aligns) {
        out += a == Align::kLeft ? 'l' : a == Align::kCenter ? 'c' : a == Align::kRight ? 'r' : '-';
      }
    }
    for (const auto& row : b.Rows) {
      out += " [";
      for (std::size_t c = 0; c < row.size(); ++c) {
        if (c > 0) out += " | ";
        out += row[c].Spans.empty() ? "-" : DumpSpans(row[c].Spans);
      }
      out += "]";
    }
    return out;
  }
  return "other:" + b.Kind;
}

// The blocks, then each note as "note N" and its spans.
inline std::vector<std::string> DumpBlocks(const Document& d) {
  std::vector<std::string> out;
  for (const Block& b : d.Blocks) out.push_back(DumpBlock(b));
  for (std::size_t i = 0; i < d.Notes.size(); ++i)
    out.push_back(fmt::format("note {} {}", i + 1, DumpSpans(d.Notes[i])));
  return out;
}

}  // namespace dovrik::docgen::testing
