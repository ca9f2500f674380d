/*
 * Holds the plan's rules and its file format: who holds a box, how document paths are cleaned,
 * what a valid plan is, and how plans are read and written as JSON. Decode checks the size, parses
 * with PlanReader, sorts by id and then validates; Encode sorts and validates before it builds any
 * text. Both directions thus pass through the same Validate, which checks the ids first, then each
 * box against the full id set, and looks for cycles last. The to_json functions give the same
 * fields as a JSON value but neither sort nor validate.
 */
#include "workplan/plan.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "base/gotext.h"
#include "base/json.h"
#include "base/jsonscan.h"
#include "base/utf8.h"

namespace dovrik::workplan {

using base::Quote;

base::Error MakeInputError(std::string msg) {
  // The copy has to be made first, because msg is moved into the typed value on the next line.
  std::string text = msg;
  return base::Error::Typed(InputError{std::move(msg)}, std::move(text));
}

// Decides by the type the error carries, not by its text, so rewording a message cannot change the
// answer.
bool IsInput(const base::Error& err) { return err.As<InputError>() != nullptr; }

bool Status::Valid() const {
  return value == "todo" || value == "doing" || value == "done" || value == "blocked";
}

// An empty Kin holds no function and accepts nobody; testing accepts first avoids calling it. An
// empty session id is refused here too, so a predicate never sees one.
bool Kin::Has(const std::string& id) const { return accepts && !id.empty() && accepts(id); }

// The four conditions must hold together, so a session left on a done or blocked box holds
// nothing. An empty caller differs from any named session and so counts as another one unless kin
// accepts the holder.
bool Box::HeldByOther(const std::string& caller, const Kin& kin) const {
  return status == kDoing && !session.empty() && session != caller && !kin.Has(session);
}

Plan Empty() { return Plan{std::string(kSchema), {}}; }

std::string stamp(std::chrono::system_clock::time_point now) {
  // Flooring drops the fraction of a second and always rounds toward the past, also for times
  // before the epoch.
  std::time_t t =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(now));
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  // tm counts years from 1900 and months from 0. The fields are in UTC, which is what the closing
  // Z claims.
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// ---- paths ---------------------------------------------------------------------------------

std::string CleanSlashPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  std::size_t i = 0;
  // i may equal the size, as after a trailing slash; that gives an empty last part, which is
  // skipped. The next step puts i past the size and ends the loop.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." that was itself kept cannot be cancelled, so "../../x" stays whole. Above a root
      // there is nothing to climb to, so "/.." becomes "/".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(part);
      }
      continue;
    }
    out.push_back(part);
  }
  std::string result = rooted ? "/" : "";
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k > 0) result += '/';
    result += out[k];
  }
  return result.empty() ? "." : result;
}

// Turns a user's path into the one form that is stored, relative and with forward slashes, or
// refuses it. The limit counts bytes after trimming but before cleaning, so a long path is refused
// even if it would clean to a short one.
base::Result<std::string> CleanDocPath(std::string_view path) {
  std::string_view p = base::TrimSpace(path);
  if (p.empty()) return base::Fail(inputf("문서 경로가 비었다"));
  if (p.size() > kMaxDocPath) {
    return base::Fail(inputf("문서 경로가 너무 길다({}바이트, 최대 {})", p.size(), kMaxDocPath));
  }
  // The length 3 is needed because the set begins with a zero byte, which would otherwise end the
  // string at once.
  if (p.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) {
    return base::Fail(inputf("문서 경로 {} 에 쓸 수 없는 글자가 있다", Quote(p)));
  }
  std::string s(p);
  // Must come before the checks below, so that a leading backslash is refused like a leading slash
  // and "..\x" is seen as climbing out.
  std::replace(s.begin(), s.end(), '\\', '/');
  // A colon in second place refuses drive forms such as "C:/x", and any other path of that shape
  // as well.
  if (s.front() == '/' || (s.size() > 1 && s[1] == ':') || s.front() == '~') {
    return base::Fail(inputf("문서 경로 {} 는 작업 폴더 기준 상대 경로여야 한다", Quote(p)));
  }
  std::string clean = CleanSlashPath(s);
  // After cleaning, a relative path can hold ".." only at its front, so looking there is enough:
  // "a/../../b" has become "../b" and is refused. A name such as "..notes" passes.
  if (clean == "." || clean == ".." || clean.starts_with("../")) {
    return base::Fail(inputf("문서 경로 {} 가 작업 폴더 밖을 가리킨다", Quote(p)));
  }
  return clean;
}

// ---- validation ----------------------------------------------------------------------------

bool ValidID(std::string_view id) {
  if (id.size() < 2 || id.size() > 16) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

namespace {

bool ValidStamp(std::string_view s) {
  if (!base::ParseRFC3339(s)) return false;
  // The parser takes any day up to 31; a date that does not exist is no date-time.
  int y = 0, m = 0, d = 0;
  // The fixed offsets rely on the parse above having accepted the text, whose first ten bytes are
  // then YYYY-MM-DD. For 30 February the parts read well but ok() is false.
  std::from_chars(s.data(), s.data() + 4, y);
  std::from_chars(s.data() + 5, s.data() + 7, m);
  std::from_chars(s.data() + 8, s.data() + 10, d);
  return std::chrono::year_month_day(std::chrono::year(y), std::chrono::month(m),
                                     std::chrono::day(d))
      .ok();
}

}  // namespace

// Checks one box and returns the first fault found. ids must hold the ids of the whole plan, since
// prerequisites are looked up in it. It expects values already in stored form and corrects
// nothing.
base::Status Box::validate(const std::unordered_set<std::string>& ids) const {
  std::string_view trimmed = base::TrimSpace(title);
  if (trimmed.empty()) return base::Fail(inputf("박스 {}: 제목이 비었다", id));
  if (trimmed.size() != title.size() || title.find_first_of("\n\r\t") != std::string::npos) {
    return base::Fail(inputf("박스 {}: 제목은 한 줄이어야 하고 앞뒤 공백이 없어야 한다", id));
  }
  // Title and comment limits count code points, so a Hangul title gets as many characters as an
  // ASCII one.
  if (std::size_t n = base::RuneCount(title); n > kMaxTitle) {
    return base::Fail(inputf("박스 {}: 제목이 너무 길다({}자, 최대 {})", id, n, kMaxTitle));
  }
  if (!status.Valid()) {
    return base::Fail(inputf("박스 {}: 상태 {} 는 없다(todo · doing · done · blocked 중 하나)", id,
                             Quote(status.value)));
  }
  if (std::size_t n = base::RuneCount(comment); n > kMaxComment) {
    return base::Fail(inputf("박스 {}: 코멘트가 너무 길다({}자, 최대 {})", id, n, kMaxComment));
  }
  if (after.size() > kMaxAfter) {
    return base::Fail(
        inputf("박스 {}: 선행이 너무 많다({}개, 최대 {})", id, after.size(), kMaxAfter));
  }
  for (std::size_t i = 0; i < after.size(); ++i) {
    const std::string& a = after[i];
    // Comes before the lookup because the box's own id is in ids and would be found there.
    if (a == id) return base::Fail(inputf("박스 {}: 자기 자신을 선행으로 둘 수 없다", id));
    if (!ids.contains(a)) {
      return base::Fail(inputf("박스 {}: 선행 {} 라는 박스가 없다", id, Quote(a)));
    }
    // Searches only the entries before i, so the first use of an id passes and the second is
    // reported.
    if (std::find(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(i), a) !=
        after.begin() + static_cast<std::ptrdiff_t>(i)) {
      return base::Fail(inputf("박스 {}: 선행 {} 가 두 번 나온다", id, Quote(a)));
    }
  }
  if (docs.size() > kMaxDocs) {
    return base::Fail(
        inputf("박스 {}: 문서가 너무 많다({}개, 최대 {})", id, docs.size(), kMaxDocs));
  }
  for (std::size_t i = 0; i < docs.size(); ++i) {
    const std::string& p = docs[i].path;
    auto clean = CleanDocPath(p);
    if (!clean) return base::Fail(inputf("박스 {}: {}", id, clean.error().message()));
    // A path must already be in its clean form: "./b.md" is refused with "b.md" as the suggestion.
    // This is also why the plain string comparison below finds duplicates.
    if (*clean != p) {
      return base::Fail(
          inputf("박스 {}: 문서 경로 {} 는 {} 로 적어야 한다", id, Quote(p), Quote(*clean)));
    }
    for (std::size_t k = 0; k < i; ++k) {
      if (docs[k].path == p) {
        return base::Fail(inputf("박스 {}: 문서 {} 가 두 번 나온다", id, Quote(p)));
      }
    }
  }
  if (rev < 1) return base::Fail(inputf("박스 {}: rev 는 1 이상이어야 한다", id));
  for (const std::string* t : {&created_at, &updated_at}) {
    // An empty stamp is allowed and means none was recorded; the writers leave such a field out.
    if (!t->empty() && !ValidStamp(*t)) {
      return base::Fail(inputf("박스 {}: 시각 {} 를 읽지 못했다", id, Quote(*t)));
    }
  }
  return {};
}

// Works on a copy, so the plan itself stays as it is. Only the boxes are sorted; the order inside
// after and docs is kept because it carries meaning.
Plan Plan::normalized() const {
  Plan out{schema, boxes};
  std::stable_sort(out.boxes.begin(), out.boxes.end(),
                   [](const Box& a, const Box& b) { return a.id < b.id; });
  return out;
}

base::Status Plan::Validate() const {
  if (schema != kSchema) {
    return base::Fail(
        inputf("양식 이름이 {} 이어야 한다(지금: {})", Quote(kSchema), Quote(schema)));
  }
  if (boxes.size() > kMaxBoxes) {
    return base::Fail(inputf("박스가 너무 많다({}개, 최대 {})", boxes.size(), kMaxBoxes));
  }
  // The set has to be complete before any box is validated, because a box may wait for one that
  // comes later in id order. Checking the id form here also lets later messages show ids without
  // quotes.
  std::unordered_set<std::string> ids;
  for (const Box& b : boxes) {
    if (!ValidID(b.id)) {
      return base::Fail(inputf("박스 id {} 가 올바르지 않다(소문자·숫자 2~16자)", Quote(b.id)));
    }
    if (!ids.insert(b.id).second) {
      return base::Fail(inputf("박스 id {} 가 두 번 나온다", Quote(b.id)));
    }
  }
  for (const Box& b : boxes) {
    if (auto st = b.validate(ids); !st) return st;
  }
  // Runs last, when the number of boxes is known to be within the limit, which also bounds how
  // deep the search recurses.
  if (std::string c = cycle(); !c.empty()) return base::Fail(inputf("선행 관계가 돈다: {}", c));
  return {};
}

// Depth-first search along the prerequisites that returns the first loop as text, or an empty
// string if there is none. If aa waits for bb, bb for cc and cc for bb, the result is "bb → cc →
// bb"; aa only leads into the loop and is left out.
std::string Plan::cycle() const {
  enum Mark { kUnvisited, kOnPath, kFinished };
  // The keys are views into the boxes' own ids, which stay put for the length of this call.
  std::unordered_map<std::string_view, std::size_t> index;
  for (std::size_t i = 0; i < boxes.size(); ++i) index.emplace(boxes[i].id, i);
  std::vector<Mark> mark(boxes.size(), kUnvisited);
  std::vector<std::size_t> stack;
  std::string found;

  std::function<bool(std::size_t)> visit = [&](std::size_t i) {
    mark[i] = kOnPath;
    stack.push_back(i);
    for (const std::string& a : boxes[i].after) {
      auto it = index.find(a);
      if (it == index.end()) continue;
      std::size_t k = it->second;
      if (mark[k] == kUnvisited) {
        if (visit(k)) return true;
      } else if (mark[k] == kOnPath) {
        auto from = std::find(stack.begin(), stack.end(), k);
        for (auto s = from; s != stack.end(); ++s) found += boxes[*s].id + " → ";
        found += boxes[k].id;
        return true;
      }
    }
    stack.pop_back();
    mark[i] = kFinished;
    return false;
  };
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    if (mark[i] == kUnvisited && visit(i)) break;
  }
  return found;
}

// ---- reading -------------------------------------------------------------------------------

base::Error TooLarge(std::uint64_t size) {
  return inputf("계획 파일이 너무 크다({}바이트, 최대 {})", size, kMaxFileBytes);
}

namespace {

// A strict reader of exactly the plan's records: keys match without regard to ASCII case, a key
// that names no field or names one twice refuses the file, null leaves a field empty and a value
// of the wrong type refuses the file. Error texts never quote the file's values.
class PlanReader {
 public:
  explicit PlanReader(std::string_view text) : sc_(text) {}

  base::Status Read(Plan& plan) {
    static constexpr std::string_view kFields[] = {"schema", "boxes"};
    // The callback's index follows the order of the names array, so the array and the code that
    // picks the target member must change together.
    return Record(
        "Plan", kFields,
        [&](std::size_t field) -> base::Status {
          if (field == 0) return String(plan.schema, "schema");
          return List("boxes", plan.boxes, [&](Box& b) { return ReadBox(b); });
        },
        "Plan");
  }

  bool AtEndAfterSpace() {
    sc_.Space();
    return sc_.AtEnd();
  }

 private:
  base::Status ReadBox(Box& b) {
    static constexpr std::string_view kFields[] = {"id",         "title",     "status",  "after",
                                                   "docs",       "comment",   "session", "rev",
                                                   "created_at", "updated_at"};
    return Record(
        "boxes", kFields,
        [&](std::size_t field) -> base::Status {
          // The case numbers are positions in kFields. Moving a name there without moving its case
          // would store the value in the wrong member, and the default stands for the last name.
          switch (field) {
            case 0:
              return String(b.id, "boxes.id");
            case 1:
              return String(b.title, "boxes.title");
            case 2:
              return String(b.status.value, "boxes.status");
            case 3:
              return List("boxes.after", b.after,
                          [&](std::string& s) { return String(s, "boxes.after"); });
            case 4:
              return List("boxes.docs", b.docs, [&](Doc& d) {
                static constexpr std::string_view kDoc[] = {"path"};
                return Record(
                    "boxes.docs", kDoc,
                    [&](std::size_t) { return String(d.path, "boxes.docs.path"); }, "Doc");
              });
            case 5:
              return String(b.comment, "boxes.comment");
            case 6:
              return String(b.session, "boxes.session");
            case 7:
              return Int(b.rev, "boxes.rev");
            case 8:
              return String(b.created_at, "boxes.created_at");
            default:
              return String(b.updated_at, "boxes.updated_at");
          }
        },
        "Box");
  }

  // What comes next, after white space: one of " { [ t f n - 0..9, or 0 at the end or on a fault.
  char Peek() {
    sc_.Space();
    if (sc_.AtEnd()) return 0;
    char c = sc_.Text()[sc_.Pos()];
    if (c == '"' || c == '{' || c == '[' || c == 't' || c == 'f' || c == 'n' || c == '-' ||
        (c >= '0' && c <= '9')) {
      return c;
    }
    return 0;
  }

  base::Error Syntax() {
    // Peek gives 0 both at the end and on a bad character; the scanner's position tells the two
    // apart here.
    if (sc_.AtEnd()) return base::Error("unexpected end of JSON input");
    return base::Errorf("invalid character at byte {}", sc_.Pos());
  }

  base::Error TypeError(char next, std::string_view where, std::string_view want) {
    // The default covers a minus sign and the digits. A null does not get this far, as the readers
    // hand 'n' to NullOrFault first.
    std::string_view kind = "number";
    if (next == '"') kind = "string";
    if (next == '{') kind = "object";
    if (next == '[') kind = "array";
    if (next == 't' || next == 'f') kind = "bool";
    return base::Errorf("json: cannot unmarshal {} into field {} of type {}", kind, where, want);
  }

  base::Status NullOrFault() {
    // Peek said 'n': a literal that is not null is a syntax fault.
    if (sc_.Null()) return {};
    return base::Fail(Syntax());
  }

  base::Status String(std::string& out, std::string_view where) {
    char c = Peek();
    if (c == 0) return base::Fail(Syntax());
    if (c == 'n') return NullOrFault();
    if (c != '"') return base::Fail(TypeError(c, where, "string"));
    if (!sc_.String(&out)) return base::Fail(Syntax());
    return {};
  }

  base::Status Int(std::int64_t& out, std::string_view where) {
    char c = Peek();
    if (c == 0) return base::Fail(Syntax());
    if (c == 'n') return NullOrFault();
    if (c != '-' && !(c >= '0' && c <= '9')) return base::Fail(TypeError(c, where, "int"));
    // Peek has already skipped the spaces, so this is where the number itself begins and the slice
    // below is exactly its text.
    std::size_t start = sc_.Pos();
    if (!sc_.Number()) return base::Fail(Syntax());
    std::string_view lit = sc_.Text().substr(start, sc_.Pos() - start);
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), v);
    // from_chars stops at the first character it cannot use, so "1.5" and "1e3" leave a rest and
    // are refused instead of being cut to 1.
    if (ec != std::errc() || end != lit.data() + lit.size()) {
      // A fraction, an exponent or a number past the range of int.
      return base::Fail(
          base::Errorf("json: cannot unmarshal number into field {} of type int", where));
    }
    out = v;
    return {};
  }

  template <class T, class F>
  base::Status List(std::string_view where, std::vector<T>& out, F item) {
    char c = Peek();
    if (c == 0) return base::Fail(Syntax());
    // Clearing before the null test makes a null list come out empty whatever the vector held.
    out.clear();
    if (c == 'n') return NullOrFault();
    if (c != '[') return base::Fail(TypeError(c, where, "array"));
    sc_.Eat('[');
    sc_.Space();
    if (sc_.Eat(']')) return {};
    while (true) {
      // A null element leaves v at its defaults and is still added. Validation then refuses it,
      // for example as a box without a proper id.
      T v{};
      if (auto st = item(v); !st) return st;
      out.push_back(std::move(v));
      sc_.Space();
      // After a comma another item must follow, so "[1,]" fails when the item reader meets the
      // bracket.
      if (sc_.Eat(',')) continue;
      if (sc_.Eat(']')) return {};
      return base::Fail(Syntax());
    }
  }

  // One object whose keys must be among names; field(i) reads the value of names[i].
  template <class F>
  base::Status Record(std::string_view where, std::span<const std::string_view> names, F field,
                      std::string_view type) {
    char c = Peek();
    if (c == 0) return base::Fail(Syntax());
    if (c == 'n') return NullOrFault();
    if (c != '{') return base::Fail(TypeError(c, where, type));
    sc_.Eat('{');
    sc_.Space();
    if (sc_.Eat('}')) return {};
    // Marks positions in names, not spellings, so "id" and "ID" in one object count as the same
    // field given twice.
    std::vector<bool> seen(names.size(), false);
    std::string key;
    while (true) {
      sc_.Space();
      if (!sc_.String(&key)) return base::Fail(Syntax());
      sc_.Space();
      if (!sc_.Eat(':')) return base::Fail(Syntax());
      std::size_t i = 0;
      while (i < names.size() && !base::EqualFoldASCII(key, names[i])) ++i;
      // Key text comes from the file and may be very long, so the message shows at most its first
      // 64 bytes.
      std::string shown = Quote(base::CutBytes(key, 64));
      if (i == names.size()) return base::Fail(base::Errorf("json: unknown field {}", shown));
      if (seen[i]) return base::Fail(base::Errorf("json: duplicate field {}", shown));
      seen[i] = true;
      // Unknown and repeated keys have been refused by now, so a repeated key cannot overwrite the
      // value read first. A missing key is no fault here; Validate judges what was left at its
      // default.
      if (auto st = field(i); !st) return st;
      sc_.Space();
      if (sc_.Eat(',')) continue;
      if (sc_.Eat('}')) return {};
      return base::Fail(Syntax());
    }
  }

  base::JsonScanner sc_;
};

}  // namespace

base::Result<Plan> Decode(std::string_view data) {
  // Tested before any parsing, so an oversized file costs no scanning work.
  if (data.size() > kMaxFileBytes) return base::Fail(TooLarge(data.size()));
  Plan plan;
  PlanReader reader(data);
  if (auto st = reader.Read(plan); !st) {
    return base::Fail(inputf("계획 파일을 읽지 못했다: {}", st.error().message()));
  }
  if (!reader.AtEndAfterSpace()) return base::Fail(inputf("계획 파일 끝에 남는 내용이 있다"));
  // Boxes may stand in the file in any order; the caller gets them sorted by id. A validation
  // error is passed on without the prefix used for parse errors.
  Plan norm = plan.normalized();
  if (auto st = norm.Validate(); !st) return base::Fail(st.error());
  return norm;
}

// ---- writing -------------------------------------------------------------------------------

namespace {

std::string JsonText(std::string_view s) {
  std::string out;
  base::AppendGoString(out, s, /*escape_html=*/false);
  return out;
}

// "[]" or one item a line at indent+2, the closing bracket at indent.
std::string IndentedList(const std::vector<std::string>& items, std::size_t indent) {
  if (items.empty()) return "[]";
  std::string pad(indent, ' ');
  std::string out = "[\n";
  for (std::size_t i = 0; i < items.size(); ++i) {
    out += pad + "  " + items[i];
    out += i + 1 < items.size() ? ",\n" : "\n";
  }
  return out + pad + "]";
}

std::string IndentedObject(const std::vector<std::pair<std::string, std::string>>& members,
                           std::size_t indent) {
  std::string pad(indent, ' ');
  std::string out = "{\n";
  for (std::size_t i = 0; i < members.size(); ++i) {
    // Names are escaped here but values are written as given, so a value must already be JSON
    // text.
    out += pad + "  " + JsonText(members[i].first) + ": " + members[i].second;
    out += i + 1 < members.size() ? ",\n" : "\n";
  }
  return out + pad + "}";
}

std::string BoxText(const Box& b) {
  // Must match the call in Encode: its list sits at indent 2, which puts the boxes at 4. Members
  // then stand at 6 and list items at 8, which is why docs are rendered with kIndent + 4.
  constexpr std::size_t kIndent = 4;  // a box sits in the "boxes" list of the plan object
  std::vector<std::string> after;
  for (const std::string& a : b.after) after.push_back(JsonText(a));
  std::vector<std::string> docs;
  for (const Doc& d : b.docs)
    docs.push_back(IndentedObject({{"path", JsonText(d.path)}}, kIndent + 4));
  std::vector<std::pair<std::string, std::string>> m = {
      {"id", JsonText(b.id)},
      {"title", JsonText(b.title)},
      {"status", JsonText(b.status.value)},
      {"after", IndentedList(after, kIndent + 2)},
      {"docs", IndentedList(docs, kIndent + 2)},
      {"comment", JsonText(b.comment)},
  };
  // Empty optional fields are left out, and reading a box without them leaves them empty again.
  // Empty after and docs are still written, as "[]".
  if (!b.session.empty()) m.emplace_back("session", JsonText(b.session));
  m.emplace_back("rev", std::to_string(b.rev));
  if (!b.created_at.empty()) m.emplace_back("created_at", JsonText(b.created_at));
  if (!b.updated_at.empty()) m.emplace_back("updated_at", JsonText(b.updated_at));
  return IndentedObject(m, kIndent);
}

}  // namespace

base::Result<std::string> Encode(const Plan& plan) {
  // A plan that breaks a rule yields an error and no text. Sorting first makes the output the same
  // however the boxes were ordered.
  Plan norm = plan.normalized();
  if (auto st = norm.Validate(); !st) return base::Fail(st.error());
  std::vector<std::string> boxes;
  boxes.reserve(norm.boxes.size());
  for (const Box& b : norm.boxes) boxes.push_back(BoxText(b));
  return IndentedObject({{"schema", JsonText(norm.schema)}, {"boxes", IndentedList(boxes, 2)}}, 0) +
         "\n";
}

void to_json(base::OrderedJson& j, const Doc& d) {
  base::JsonOut o(j);
  o.Always("path", d.path);
}

// Uses the same names, order and omissions as BoxText. A new box field therefore has to be added
// here, in BoxText and in the reader's kFields with its case.
void to_json(base::OrderedJson& j, const Box& b) {
  base::JsonOut o(j);
  o.Always("id", b.id)
      .Always("title", b.title)
      .Always("status", b.status.value)
      .Always("after", b.after)
      .Always("docs", b.docs)
      .Always("comment", b.comment)
      .OmitEmpty("session", b.session)
      .Always("rev", b.rev)
      .OmitEmpty("created_at", b.created_at)
      .OmitEmpty("updated_at", b.updated_at);
}

void to_json(base::OrderedJson& j, const Plan& p) {
  base::JsonOut o(j);
  o.Always("schema", p.schema).Always("boxes", p.boxes);
}

}  // namespace dovrik::workplan
