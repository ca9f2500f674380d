// The one document model every office-document path goes through: Markdown is parsed into it,
// the Word and PowerPoint writers write it, readers build it and Markdown() renders it back.
// Everything here is a pure function of its input: no state between calls, safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dovrik::docgen {

// A block's kind. Kept as a string so that a block of an unknown kind can exist and be skipped.
using Kind = std::string;

inline constexpr std::string_view KindParagraph = "paragraph";
inline constexpr std::string_view KindHeading = "heading";
inline constexpr std::string_view KindList = "list";
inline constexpr std::string_view KindTable = "table";
inline constexpr std::string_view KindCode = "code";
inline constexpr std::string_view KindRule = "rule";

// One run of text with one style.
struct Span {
  std::string Text;
  bool Bold = false;
  bool Italic = false;
  bool Code = false;    // inline code
  bool Strike = false;  // struck through
  // A note reference: the note's number in Document::Notes (from 1), drawn as a raised mark; Text
  // is the label the source gave it. 0 (or less): no reference, Text is text.
  int Note = 0;
  // A "\n" in Text is a line break inside the paragraph.

  bool operator==(const Span&) const = default;
};

// The Number of a list item that takes its number from the count.
inline constexpr int kNoNumber = -1;

// The box of a task list item, drawn before its text.
enum class TaskBox { kNone, kOpen, kDone };

struct ListItem {
  int Indent = 0;  // nesting depth, 0 = top level
  std::vector<Span> Spans;
  int Number = kNoNumber;  // explicit number (0 or more) taken over by a reader or the source
  std::string Marker;      // label taken over from the source (such as "가."); empty = none
  // A paragraph that goes on under the previous item at this depth (a blank line, then text
  // indented to the item's text): written without a label of its own and counted as no item.
  bool Continuation = false;
  TaskBox Box = TaskBox::kNone;

  bool operator==(const ListItem&) const = default;
};

// How a table column's cells are aligned; kDefault leaves it to the reader (left).
enum class Align { kDefault, kLeft, kCenter, kRight };

struct Cell {
  std::vector<Span> Spans;

  bool operator==(const Cell&) const = default;
};

// One field set serves every kind; a kind uses only its own fields:
//   paragraph: Spans; heading: Level, Spans; list: Items, Ordered, Start; table: Rows, Aligns;
//   code: Text, Lang; rule: nothing. Any kind may be quoted; a table, a code block or a quote may
//   sit in a list item.
struct Block {
  docgen::Kind Kind;
  int Level = 0;
  std::vector<Span> Spans;
  std::vector<ListItem> Items;
  bool Ordered = false;                 // one value for the whole list, nested items included
  int Start = 1;                        // number of a numbered list's first item (0 or more)
  std::vector<std::vector<Cell>> Rows;  // row 0 is the header row
  std::vector<Align> Aligns;            // per column; a missing entry is kDefault
  std::string Text;                     // code block content, lines joined with "\n"
  std::string Lang;                     // info string of a code fence
  int Quote = 0;                        // block-quote depth; 0 = not quoted
  // A block inside a list item (a table, a code block, a quote's blocks): that item's depth + 1,
  // so that it is drawn under the item's text and the list goes on after it; 0 = not inside a
  // list.
  int ListDepth = 0;

  bool operator==(const Block&) const = default;
};

struct Document {
  std::string Title;
  std::vector<Block> Blocks;
  // The notes the text refers to (Span::Note), in the order of their first reference.
  std::vector<std::vector<Span>> Notes;

  // The document as Markdown text; the title is not written. Never fails.
  std::string Markdown() const;

  bool operator==(const Document&) const = default;
};

// Parses Markdown into a document. Never fails: any text gives a document, possibly without
// blocks. A blank title is taken from the first level-1 heading.
Document Parse(std::string_view markdown, std::string_view title);

// The concatenated texts of spans; a note reference is no text.
std::string SpanText(const std::vector<Span>& spans);

}  // namespace dovrik::docgen
