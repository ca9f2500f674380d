// A strict, allocation-free reader of JSON text for hot paths that want to validate a value or
// pick a few members without building a tree (loading a long history reads every line).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace dovrik::base {

class JsonScanner {
 public:
  explicit JsonScanner(std::string_view s) : s_(s) {}

  std::size_t Pos() const { return i_; }
  void SetPos(std::size_t i) { i_ = i; }
  bool AtEnd() const { return i_ >= s_.size(); }
  std::string_view Text() const { return s_; }

  // Skips JSON white space.
  void Space();
  // Consumes c (no white space skipped) when it comes next.
  bool Eat(char c);
  // Consumes the literal w when it comes next.
  bool Word(std::string_view w);
  bool Null() { return Word("null"); }
  // A string literal; its decoded text (escapes resolved, a lone surrogate or invalid UTF-8 as
  // U+FFFD) goes to out unless out is null.
  bool String(std::string* out);
  // A number literal in JSON's grammar.
  bool Number();
  // Any one value (white space before it skipped); false on a grammar fault or nesting deeper
  // than 1,000 levels.
  bool SkipValue(int depth = 0);

  // True when text is exactly one JSON value with optional white space around it.
  static bool Valid(std::string_view text);

 private:
  bool Hex4(char32_t& out);
  std::string_view s_;
  std::size_t i_ = 0;
};

// The text of the member key of text, a JSON object, exactly as written (a number keeps its
// spelling); a repeated key gives its last. Nothing when text is not one object or has no such key.
std::optional<std::string_view> MemberText(std::string_view text, std::string_view key);

}  // namespace dovrik::base
