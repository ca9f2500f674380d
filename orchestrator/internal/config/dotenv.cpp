/*
 * Turns the text of a .env file into a map by moving one cursor over it from start to end.
 * ReadDotenvFile loads the text within the size limit and passes it to ParseDotenv, which runs a
 * fresh Parser. For each definition Run reads a name, an "=" and a value, and the readers leave
 * the cursor where the next step goes on. The first error ends the parse, and the definitions read
 * before it are not returned.
 */
#include "config/dotenv.h"

#include "base/file.h"

namespace dovrik::config {
namespace {

// "\n" is left out because it ends an unquoted value and has to be counted. "\r" is in, so in a
// file with CRLF line ends "A=1\r\n" gives "1".
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

// Keeps only a view, so the text must outlive the parser; the results are copies. line_ is right
// only if newlines are passed through Advance: a plain ++i_ is for characters known not to be one.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {
    if (s_.starts_with("\xEF\xBB\xBF")) i_ = 3;
  }

  base::Result<std::map<std::string, std::string>> Run() {
    std::map<std::string, std::string> out;
    while (true) {
      SkipBlanksAndNewlines();
      if (AtEnd()) break;
      if (Peek() == '#') {
        SkipToLineEnd();
        continue;
      }
      auto name = ReadName();
      if (!name) return base::Fail(name.error());
      SkipBlanks();
      if (AtEnd() || Peek() != '=') {
        // The name is not repeated: a stray line here is often a value, such as a key that
        // was broken onto a line of its own.
        return Bad("expected \"=\" after the name");
      }
      ++i_;
      SkipBlanks();
      auto value = ReadValue();
      if (!value) return base::Fail(value.error());
      out[*name] = std::move(*value);
    }
    return out;
  }

 private:
  bool AtEnd() const { return i_ >= s_.size(); }
  // Has no bounds check: AtEnd must have been ruled out first.
  char Peek() const { return s_[i_]; }

  base::Error BadError(std::string_view what) const {
    return base::Errorf("line {}: {}", line_, what);
  }
  std::unexpected<base::Error> Bad(std::string_view what) const {
    return base::Fail(BadError(what));
  }

  void Advance() {
    if (s_[i_] == '\n') ++line_;
    ++i_;
  }
  void SkipBlanks() {
    while (!AtEnd() && IsBlank(Peek())) ++i_;
  }
  void SkipBlanksAndNewlines() {
    while (!AtEnd() && (IsBlank(Peek()) || Peek() == '\n')) Advance();
  }
  void SkipToLineEnd() {
    while (!AtEnd() && Peek() != '\n') ++i_;
  }

  base::Result<std::string> ReadName() {
    std::string_view rest = s_.substr(i_);
    // "export" is a prefix only with a blank behind it, so "export=3" defines a variable called
    // export. The size test keeps rest[6] within the text.
    if (rest.starts_with("export") && rest.size() > 6 && (rest[6] == ' ' || rest[6] == '\t')) {
      i_ += 6;
      SkipBlanks();
    }
    std::size_t start = i_;
    while (!AtEnd() && IsNameChar(Peek())) ++i_;
    if (i_ == start) return Bad("invalid variable name");
    return std::string(s_.substr(start, i_ - start));
  }

  // After a closing quote only blanks and a comment may follow on the line.
  base::Status EndOfQuoted() {
    SkipBlanks();
    if (AtEnd() || Peek() == '\n') return {};
    if (Peek() == '#') {
      SkipToLineEnd();
      return {};
    }
    return Bad("unexpected text after quoted value");
  }

  base::Result<std::string> ReadValue() {
    if (AtEnd() || Peek() == '\n') return std::string();
    char q = Peek();
    if (q == '\'') {
      // Kept for the error message: an unclosed quote is noticed only at the end of the text, by
      // when line_ may be far past the line to mend.
      std::size_t open_line = line_;
      ++i_;
      std::string v;
      while (!AtEnd() && Peek() != '\'') {
        v.push_back(Peek());
        Advance();
      }
      if (AtEnd()) return base::Fail(base::Errorf("line {}: unterminated quoted value", open_line));
      ++i_;
      if (auto st = EndOfQuoted(); !st) return base::Fail(st.error());
      return v;
    }
    if (q == '"') {
      std::size_t open_line = line_;
      ++i_;
      std::string v;
      while (!AtEnd() && Peek() != '"') {
        char c = Peek();
        if (c == '\\' && i_ + 1 < s_.size()) {
          char e = s_[i_ + 1];
          switch (e) {
            case 'n':
              v.push_back('\n');
              break;
            case 'r':
              v.push_back('\r');
              break;
            case 't':
              v.push_back('\t');
              break;
            case '"':
              v.push_back('"');
              break;
            case '\\':
              v.push_back('\\');
              break;
            case '$':
              v.push_back('$');
              break;
            // An unknown escape keeps its backslash, so \x stays \x.
            default:
              v.push_back('\\');
              v.push_back(e);
          }
          // Steps over the backslash, then lets Advance take the escaped character, which may be a
          // newline that has to be counted.
          ++i_;
          Advance();
          continue;
        }
        v.push_back(c);
        Advance();
      }
      if (AtEnd()) return base::Fail(base::Errorf("line {}: unterminated quoted value", open_line));
      ++i_;
      if (auto st = EndOfQuoted(); !st) return base::Fail(st.error());
      return v;
    }
    // Unquoted: up to the line end, an inline comment begins at a "#" after a blank.
    std::size_t start = i_;
    SkipToLineEnd();
    std::string_view raw = s_.substr(start, i_ - start);
    // Starts at 1 because a "#" needs a blank before it to open a comment, and a "#" in first
    // place belongs to the value. "val # note" is cut at k = 4 to "val " and then trimmed to
    // "val", while "val#kept" stays whole.
    for (std::size_t k = 1; k < raw.size(); ++k) {
      if (raw[k] == '#' && IsBlank(raw[k - 1])) {
        raw = raw.substr(0, k);
        break;
      }
    }
    while (!raw.empty() && IsBlank(raw.back())) raw.remove_suffix(1);
    return std::string(raw);
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t line_ = 1;
};

}  // namespace

base::Result<std::map<std::string, std::string>> ParseDotenv(std::string_view text) {
  return Parser(text).Run();
}

base::Result<std::map<std::string, std::string>> ReadDotenvFile(const std::filesystem::path& path) {
  auto text = base::ReadFileLimited(path, kMaxDotenvBytes);
  if (!text) return base::Fail(text.error());
  return ParseDotenv(*text);
}

}  // namespace dovrik::config
