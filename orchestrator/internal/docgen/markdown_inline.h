// The inline part of the Markdown dialect: emphasis, strikethrough, code spans, links, escapes,
// character references and line breaks, read as CommonMark with the GFM strikethrough reads them.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "docgen/document.h"

namespace dovrik::docgen {

// The Note of a span read from "[^label]" before Parse knows whether a note has that label.
inline constexpr int kUnresolvedNote = -1;
// The longest note label read as one.
inline constexpr std::size_t kMaxNoteLabel = 999;

// The spans of a paragraph's text whose lines are already joined: a "\n" in it is a line break.
// A "[^label]" gives a span whose Note is kUnresolvedNote and whose Text is the label.
std::vector<Span> InlineSpans(std::string_view text);

// The ASCII punctuation a backslash makes literal.
bool MarkdownEscapable(char c);

// Whether s[p] stands after an odd run of backslashes, so that a backslash makes it literal.
bool EscapedAt(std::string_view s, std::size_t p);

// The runs of backticks of a text, found once, so that looking for the run that closes a code
// span costs linear time in all.
class BacktickRuns {
 public:
  explicit BacktickRuns(std::string_view s) : s_(s) {}

  // The start of the first run of exactly n backticks that begins at or after from; npos if none.
  std::size_t Closing(std::size_t from, std::size_t n);

 private:
  struct Memo {
    std::size_t n, from, at;  // at: index into runs_, or npos
  };
  void Build();
  std::size_t Scan(std::size_t from, std::size_t n) const;

  std::string_view s_;
  bool built_ = false;
  std::vector<std::pair<std::size_t, std::size_t>> runs_;  // start, length
  std::vector<Memo> memo_;
};

}  // namespace dovrik::docgen
