/*
 * Produces a .docx or .pptx in the work folder from Markdown and an optional design spec.
 * CreateDocument decodes the spec into a Value tree, checks the target path, then either sends the
 * prepared tree to the hosted renderer or builds the file from the Markdown with docgen.
 * renderWithImages prepares the tree by swapping workspace paths for Base64 contents, and the
 * renderer's note comes back through noteTags and fillNotice as text for the user. A recognised
 * fill request, which writes into the user's own form, has no Markdown fallback: a failure there
 * ends in an error.
 */
#include "tools/documents.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/context.h"
#include "base/file.h"
#include "base/gotext.h"
#include "base/json.h"
#include "base/jsonscan.h"
#include "base/utf8.h"
#include "docgen/document.h"
#include "docgen/writer.h"
#include "logging/log.h"
#include "tools/files.h"
#include "workspace/confine.h"
#include "workspace/guard.h"

namespace dovrik::tools {

namespace {

namespace fs = std::filesystem;

// Sizes are in bytes: 20 MiB for a template (20 × 1048576 = 20971520), 10 MiB for one image and 32
// MiB for all images of a document.
constexpr std::size_t kTemplateMax = 20971520;
constexpr std::size_t kImageMax = 10485760;
// Counts raw file bytes, before Base64 makes them about a third larger in the spec. Three images
// of the full 10485760 bytes fit (31457280); a fourth would bring the sum to 41943040 and is
// refused.
constexpr std::size_t kImagesTotalMax = 33554432;
constexpr int kImagesMax = 40;
// Bounds the recursion of ParseValue. WriteValue, countImages, resolveSpecImages and dropTemplates
// recurse over the same tree without a check of their own, so they rely on this limit too.
constexpr int kSpecDepthMax = 1000;

constexpr std::string_view kWordLabel = "Word 문서";
constexpr std::string_view kSlidesLabel = "PowerPoint 문서";

// ---- the tool's `spec` argument as generic JSON, numbers kept as written ----

struct Value {
  // Decides which of the fields below carry meaning; the others keep their defaults. A fresh Value
  // is null, which ParseValue relies on when it reads the word null.
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = Kind::kNull;
  bool flag = false;
  std::string text;  // a string's decoded text or a number's literal
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;  // keys unique; a repeated key's last value

  bool IsObject() const { return kind == Kind::kObject; }
  // The pointer refers into members, so a later Set that adds a key, or a Take, can invalidate it.
  const Value* Find(std::string_view key) const {
    for (const auto& [k, v] : members) {
      if (k == key) return &v;
    }
    return nullptr;
  }
  Value* Find(std::string_view key) {
    return const_cast<Value*>(static_cast<const Value*>(this)->Find(key));
  }
  // A repeated key keeps its first position and takes the last value: {"a":1,"b":2,"a":3} ends as
  // a = 3, b = 2. Find can therefore stop at the first match.
  void Set(std::string key, Value v) {
    if (Value* old = Find(key)) {
      *old = std::move(v);
    } else {
      members.emplace_back(std::move(key), std::move(v));
    }
  }
  // Removes the member and hands its value to the caller, leaving the order of the remaining
  // members unchanged.
  std::optional<Value> Take(std::string_view key) {
    for (auto it = members.begin(); it != members.end(); ++it) {
      if (it->first == key) {
        Value v = std::move(it->second);
        members.erase(it);
        return v;
      }
    }
    return std::nullopt;
  }
  // The text of a string member; nullopt for an absent member or one of another type.
  std::optional<std::string> Str(std::string_view key) const {
    const Value* v = Find(key);
    if (v == nullptr || v->kind != Kind::kString) return std::nullopt;
    return v->text;
  }
};

Value StringValue(std::string s) {
  Value v;
  v.kind = Value::Kind::kString;
  v.text = std::move(s);
  return v;
}

// Recursive descent over the scanner. On false, out may be half filled and the scanner stays near
// the fault, which is where decodeSpec takes the offset for its message. The out argument must be
// a fresh Value, since the branches add to it without clearing it. Too deep a nesting fails in the
// same way as a syntax error.
bool ParseValue(base::JsonScanner& s, Value& out, int depth) {
  if (depth > kSpecDepthMax) return false;
  s.Space();
  if (s.AtEnd()) return false;
  // Kept because Word moves the scanner past the literal; the boolean branch still needs the first
  // letter to tell true from false.
  char c = s.Text()[s.Pos()];
  if (c == '"') {
    out.kind = Value::Kind::kString;
    return s.String(&out.text);
  }
  if (c == '{') {
    out.kind = Value::Kind::kObject;
    s.Eat('{');
    s.Space();
    if (s.Eat('}')) return true;
    for (;;) {
      s.Space();
      std::string key;
      if (!s.String(&key)) return false;
      s.Space();
      if (!s.Eat(':')) return false;
      Value v;
      if (!ParseValue(s, v, depth + 1)) return false;
      out.Set(std::move(key), std::move(v));
      s.Space();
      if (s.Eat(',')) continue;
      return s.Eat('}');
    }
  }
  if (c == '[') {
    out.kind = Value::Kind::kArray;
    s.Eat('[');
    s.Space();
    if (s.Eat(']')) return true;
    for (;;) {
      Value v;
      if (!ParseValue(s, v, depth + 1)) return false;
      out.items.push_back(std::move(v));
      s.Space();
      if (s.Eat(',')) continue;
      return s.Eat(']');
    }
  }
  if (s.Word("true") || s.Word("false")) {
    out.kind = Value::Kind::kBool;
    out.flag = c == 't';
    return true;
  }
  if (s.Null()) return true;
  // The number's own characters are stored, not a converted value, so 1.50 or a very long integer
  // reaches the renderer exactly as the model wrote it.
  std::size_t start = s.Pos();
  if (!s.Number()) return false;
  out.kind = Value::Kind::kNumber;
  out.text = std::string(s.Text().substr(start, s.Pos() - start));
  return true;
}

// Inverse of ParseValue: members go out in stored order, and numbers are written raw because their
// text was already accepted as a JSON number.
void WriteValue(base::JsonWriter& w, const Value& v) {
  switch (v.kind) {
    case Value::Kind::kNull:
      w.Null();
      break;
    case Value::Kind::kBool:
      w.Bool(v.flag);
      break;
    case Value::Kind::kNumber:
      w.Raw(v.text);
      break;
    case Value::Kind::kString:
      w.String(v.text);
      break;
    case Value::Kind::kArray:
      w.BeginArray();
      for (const auto& item : v.items) WriteValue(w, item);
      w.EndArray();
      break;
    case Value::Kind::kObject:
      w.BeginObject();
      for (const auto& [k, m] : v.members) {
        w.Key(k);
        WriteValue(w, m);
      }
      w.EndObject();
      break;
  }
}

std::string Encode(const Value& v) {
  std::string out;
  base::JsonWriter w(out);
  WriteValue(w, v);
  return out;
}

// `decodeSpec`: one value; what follows it may only be a closing bracket or brace.
base::Result<Value> decodeSpec(std::string_view raw) {
  base::JsonScanner s(raw);
  Value v;
  if (!ParseValue(s, v, 0)) {
    return base::Fail(base::Errorf("invalid character or unexpected end at offset {}", s.Pos()));
  }
  // A stray closing bracket is tolerated, anything else is not: {"slides":[]}} decodes, while
  // {"slides":[]} 5 is refused. Only the first character after the value is looked at.
  s.Space();
  if (!s.AtEnd() && raw[s.Pos()] != ']' && raw[s.Pos()] != '}') {
    return base::Fail(base::Error("spec 뒤에 값이 더 있다"));
  }
  return v;
}

// Trims and ignores case, so " Fill " counts as fill mode too; CreateDocument later writes the
// plain "fill" back into the spec.
bool isFill(std::string_view mode) { return base::EqualFoldASCII(base::TrimSpace(mode), "fill"); }

// `fillMode`: on for an object whose "mode" says fill; then also the trimmed template path.
std::pair<bool, std::string> fillMode(const Value& spec) {
  if (!spec.IsObject()) return {false, ""};
  auto mode = spec.Str("mode");
  if (!mode || !isFill(*mode)) return {false, ""};
  return {true, std::string(base::TrimSpace(spec.Str("template").value_or("")))};
}

// `rawLooksFill`: whether text that does not decode still opens an object whose "mode" is fill.
bool rawLooksFill(std::string_view raw) {
  base::JsonScanner s(raw);
  s.Space();
  if (!s.Eat('{')) return false;
  for (;;) {
    s.Space();
    std::string key;
    if (!s.String(&key)) return false;
    s.Space();
    if (!s.Eat(':')) return false;
    s.Space();
    if (key == "mode") {
      std::string mode;
      return s.String(&mode) && isFill(mode);
    }
    if (!s.SkipValue()) return false;
    s.Space();
    if (!s.Eat(',')) return false;
  }
}

// Every kind but "docx" gets the .pptx text. Callers pass just the two kinds, since CreateDocument
// skips the spec when the extension is neither.
std::string fillShapeHint(std::string_view kind) {
  if (kind == "docx") {
    return R"(For a .docx form "fills" is an object from label to value, e.g. {"문서번호": "2024-017", "작성자": "김하늘"}: each key is text the form itself prints beside the blank box.)";
  }
  return R"(For a .pptx form "fills" is a list of placeholder addresses, e.g. [{"slide": 0, "idx": 1, "text": "2024년 하반기 실적 보고"}]: "slide" is 0-based and "idx" is the placeholder index the form carries.)";
}

std::vector<std::string_view> templateExtensions(std::string_view kind) {
  if (kind == "pptx") return {".pptx", ".potx", ".pptm", ".potm"};
  return {".docx", ".dotx", ".docm", ".dotm"};
}

// `fillsEntryProblem`: the first pptx fill entry that is not an object or lacks slide or idx.
std::string fillsEntryProblem(const Value& list) {
  for (std::size_t i = 0; i < list.items.size(); ++i) {
    const Value& e = list.items[i];
    if (!e.IsObject()) return fmt::format("is a list whose entry #{} is not an object", i + 1);
    std::vector<std::string> missing;
    for (std::string_view key : {"slide", "idx"}) {
      const Value* v = e.Find(key);
      if (v == nullptr || v->kind == Value::Kind::kNull)
        missing.push_back(fmt::format("\"{}\"", key));
    }
    if (!missing.empty()) {
      return fmt::format("is a list whose entry #{} has no {}", i + 1, fmt::join(missing, " and "));
    }
  }
  return "";
}

// `fillsShapeError`.
std::optional<base::Error> fillsShapeError(const Value& spec, std::string_view kind) {
  const Value* fills = spec.Find("fills");
  std::string what;
  if (fills == nullptr) {
    what = "was not sent at all";
  } else if (fills->IsObject()) {
    if (kind == "docx" && !fills->members.empty()) return std::nullopt;
    what = fills->members.empty() ? "is an empty object" : "is an object";
  } else if (fills->kind == Value::Kind::kArray) {
    if (fills->items.empty()) {
      what = "is an empty list";
    } else if (kind == "pptx") {
      what = fillsEntryProblem(*fills);
      if (what.empty()) return std::nullopt;
    } else {
      what = "is a list";
    }
  } else {
    what = "is neither an object nor a list";
  }
  return base::Errorf(
      "\"mode\":\"fill\" needs \"fills\" in the shape a .{} form takes, and it {} — nothing was "
      "written. {} Send the values again in that shape, or drop \"mode\":\"fill\" if what was "
      "wanted is a NEW document rather than the user's form filled in.",
      kind, what, fillShapeHint(kind));
}

// Counts image nodes at any depth, whether or not they have a "src". The number tells the user how
// many pictures the plain Markdown version lacks.
int countImages(const Value& v) {
  int n = 0;
  if (v.IsObject()) {
    if (auto t = v.Str("type"); t && *t == "image") ++n;
    for (const auto& [k, m] : v.members) n += countImages(m);
  } else if (v.kind == Value::Kind::kArray) {
    for (const auto& item : v.items) n += countImages(item);
  }
  return n;
}

std::string imagesLostSuffix(const Value& spec) {
  int n = countImages(spec);
  return n > 0 ? fmt::format(" — 이미지 {}개도 넣지 못했어요", n) : "";
}

// A regular file of the work folder, confined, not a folder.
base::Result<workspace::Confined> workspaceFile(const std::string& folder, std::string_view path,
                                                struct stat& st) {
  // Everything after this works on the confined path, not on the caller's text. The refusal by
  // name comes before stat, so a refused path gives the same answer whether or not the file
  // exists. The stat result goes back to the caller for its size check.
  auto c = workspace::Confine(folder, path);
  if (!c) return base::Fail(c.error());
  if (auto why = workspace::ReadRefusal(c->rel); !why.empty()) return base::Fail(base::Error(why));
  if (::stat(c->abs.c_str(), &st) != 0) {
    return base::Fail(base::Errorf("{}: {}", c->rel, std::strerror(errno)));
  }
  if (S_ISDIR(st.st_mode)) return base::Fail(base::Error("디렉터리다"));
  return c;
}

base::Error overLimit(std::size_t size, std::size_t limit) {
  return base::Errorf("{}바이트로 상한({})을 넘었다", size, limit);
}

// The images of one document: how many were read and their bytes so far.
struct ImageBudget {
  int count = 0;
  std::size_t total = 0;
};

// `readWorkspaceImage`.
base::Result<std::string> readWorkspaceImage(const std::string& folder, std::string_view path,
                                             ImageBudget& budget) {
  struct stat st {};
  auto c = workspaceFile(folder, path, st);
  if (!c) return base::Fail(c.error());
  // Count and size are checked before the read, so an image over a limit costs no I/O beyond the
  // stat.
  if (budget.count >= kImagesMax)
    return base::Fail(base::Errorf("문서당 이미지 {}장을 넘었다", kImagesMax));
  auto size = static_cast<std::size_t>(st.st_size);
  if (size > kImageMax) return base::Fail(overLimit(size, kImageMax));
  if (budget.total + size > kImagesTotalMax) {
    return base::Fail(base::Errorf("문서 전체 이미지 용량 상한({})을 넘었다", kImagesTotalMax));
  }
  auto bytes = base::ReadFileLimited(c->abs, kImageMax);
  if (!bytes) return base::Fail(bytes.error());
  if (auto why = workspace::ContentRefusal(c->rel, *bytes); !why.empty())
    return base::Fail(base::Error(why));
  // The type is judged by the leading signature bytes and not by the extension, so a text file
  // named logo.png is refused.
  std::string_view b = *bytes;
  bool png = b.starts_with("\x89PNG\r\n\x1a\n");
  bool jpeg = b.starts_with("\xff\xd8\xff");
  bool gif = b.starts_with("GIF87a") || b.starts_with("GIF89a");
  if (!png && !jpeg && !gif) return base::Fail(base::Error("PNG/JPEG/GIF 가 아니다"));
  // Checked again with the bytes really read, because the file may have grown since stat reported
  // its size.
  if (budget.total + bytes->size() > kImagesTotalMax) {
    return base::Fail(base::Errorf("문서 전체 이미지 용량 상한({})을 넘었다", kImagesTotalMax));
  }
  // The budget is charged only once the image has passed every check, so refused files use up
  // neither count nor bytes.
  ++budget.count;
  budget.total += bytes->size();
  return std::move(*bytes);
}

// `readTemplateBytes`.
base::Result<std::string> readTemplateBytes(const std::string& folder, std::string_view path) {
  struct stat st {};
  auto c = workspaceFile(folder, path, st);
  if (!c) return base::Fail(c.error());
  auto size = static_cast<std::size_t>(st.st_size);
  if (size > kTemplateMax) return base::Fail(overLimit(size, kTemplateMax));
  auto bytes = base::ReadFileLimited(c->abs, kTemplateMax);
  if (!bytes) return base::Fail(bytes.error());
  if (auto why = workspace::ContentRefusal(c->rel, *bytes); !why.empty())
    return base::Fail(base::Error(why));
  // An OOXML file is a zip archive and is expected to open with a local file header; this catches,
  // for example, an old binary .doc that was renamed to .docx.
  if (!std::string_view(*bytes).starts_with(std::string_view("PK\x03\x04", 4))) {
    return base::Fail(base::Error("OOXML(zip) 이 아니다"));
  }
  return std::move(*bytes);
}

// `readWorkspaceTemplate`: the kind's template extensions only.
base::Result<std::string> readWorkspaceTemplate(const std::string& folder, std::string_view kind,
                                                const std::string& path) {
  // Compared in lower case, so Form.DOTX is accepted for docx. The error quotes the extension as
  // the user wrote it.
  std::string ext = base::ToLowerASCII(fs::path(path).extension().string());
  auto allowed = templateExtensions(kind);
  if (std::find(allowed.begin(), allowed.end(), ext) == allowed.end()) {
    return base::Fail(base::Errorf("{} 서식은 {} 여야 한다(받은 확장자 {})", kind,
                                   fmt::join(allowed, "/"),
                                   base::Quote(fs::path(path).extension().string())));
  }
  return readTemplateBytes(folder, path);
}

// `resolveSpecImages`: every image with a source gets the file's bytes instead; gives how many
// could not be read.
int resolveSpecImages(const std::string& folder, Value& v, ImageBudget& budget) {
  int failed = 0;
  if (v.IsObject()) {
    auto type = v.Str("type");
    auto src = v.Str("src");
    if (type && *type == "image" && src && !base::TrimSpace(*src).empty()) {
      // The path is removed before the read, so a failed image reaches the renderer with neither
      // "src" nor "data" and no workspace path leaves with it.
      v.Take("src");
      auto bytes = readWorkspaceImage(folder, *src, budget);
      if (bytes) {
        v.Set("data", StringValue(base::Base64Encode(*bytes)));
      } else {
        logging::Printf("chat: 문서 이미지 건너뜀 {} — {}", base::Quote(*src),
                        bytes.error().message());
        ++failed;
      }
    }
    for (auto& [k, m] : v.members) failed += resolveSpecImages(folder, m, budget);
  } else if (v.kind == Value::Kind::kArray) {
    for (auto& item : v.items) failed += resolveSpecImages(folder, item, budget);
  }
  return failed;
}

// Removes "template" at every level. The caller must have read the path it wants and set "fills"
// aside first.
void dropTemplates(Value& v) {
  if (v.IsObject()) {
    v.Take("template");
    for (auto& [k, m] : v.members) dropTemplates(m);
  } else if (v.kind == Value::Kind::kArray) {
    for (auto& item : v.items) dropTemplates(item);
  }
}

// One tag of the renderer's note: a name, and a value after ":" (percent-decoded when it can be).
struct Tag {
  std::string name;
  std::string value;
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One malformed escape returns the whole input undecoded: "a%20b" becomes "a b", but "a%20b%"
// stays as it is. This way a label with a bare percent sign, such as "50%", is still shown in
// full.
std::string percentDecoded(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size() || HexValue(in[i + 1]) < 0 || HexValue(in[i + 2]) < 0) {
      return std::string(in);
    }
    out.push_back(static_cast<char>(HexValue(in[i + 1]) * 16 + HexValue(in[i + 2])));
    i += 2;
  }
  return out;
}

// Splits at commas first and decodes afterwards, so an encoded comma stays inside its value:
// "fill-miss:a%2Cb, notes-more:3" gives fill-miss with "a,b" and notes-more with "3". Only the
// first colon separates name from value, and empty parts are skipped.
std::vector<Tag> noteTags(std::string_view note) {
  std::vector<Tag> tags;
  while (!note.empty()) {
    std::size_t comma = note.find(',');
    std::string_view part = note.substr(0, comma);
    note = comma == std::string_view::npos ? std::string_view() : note.substr(comma + 1);
    part = base::TrimSpace(part);
    if (part.empty()) continue;
    std::size_t colon = part.find(':');
    Tag t{.name = std::string(base::TrimSpace(part.substr(0, colon)))};
    if (colon != std::string_view::npos) {
      t.value = percentDecoded(base::TrimSpace(part.substr(colon + 1)));
    }
    tags.push_back(std::move(t));
  }
  return tags;
}

bool hasTag(const std::vector<Tag>& tags, std::string_view name) {
  return std::any_of(tags.begin(), tags.end(), [&](const Tag& t) { return t.name == name; });
}

// Nameless labels are counted rather than printed as empty quotes: a, "", b, "" becomes 'a', 'b'
// and one closing entry that says 2.
std::string joinLabels(const std::vector<std::string>& labels) {
  std::vector<std::string> parts;
  int empty = 0;
  for (const auto& l : labels) {
    if (l.empty()) {
      ++empty;
    } else {
      parts.push_back("'" + l + "'");
    }
  }
  if (empty > 0) parts.push_back(fmt::format("이름이 비어 있는 {}건", empty));
  return fmt::format("{}", fmt::join(parts, ", "));
}

// One shared sentinel, so that CreateDocument can recognise this outcome with Is and give advice
// about labels instead of the general failure text.
const base::Error& errFillEmpty() {
  static const base::Error e =
      base::Error::Sentinel("서버가 양식에서 채울 자리를 하나도 찾지 못했다(fill-empty)");
  return e;
}

// `renderWithImages`: the hosted rendering of a prepared spec; note collects what went missing.
base::Result<std::string> renderWithImages(const DocumentEnv& env, std::string_view kind,
                                           Value spec, bool fill, std::string& note) {
  // The budget lives for one call, so the image limits apply per document.
  ImageBudget budget;
  if (int failed = resolveSpecImages(env.work_folder, spec, budget); failed > 0) {
    note += fmt::format(" (이미지 {}개는 읽지 못해 빼고 만들었어요)", failed);
  }
  std::string tmpl;
  if (spec.IsObject()) {
    // The order matters: the path is read before dropTemplates deletes it. "fills" is lifted out
    // meanwhile because its keys are labels from the form, and one that happens to read "template"
    // would otherwise be deleted as well.
    tmpl = spec.Str("template").value_or("");
    auto fills = spec.Take("fills");
    dropTemplates(spec);
    if (fills) spec.Set("fills", std::move(*fills));
  }
  if (!base::TrimSpace(tmpl).empty()) {
    auto bytes = readWorkspaceTemplate(env.work_folder, kind, tmpl);
    if (bytes) {
      spec.Set("templateData", StringValue(base::Base64Encode(*bytes)));
    } else {
      base::Error err = base::Error::Wrap(base::Quote(tmpl), bytes.error());
      // A form that cannot be read ends the call, while an unreadable style template only costs
      // the design and is mentioned in the note.
      if (fill) {
        return base::Fail(
            base::Error::WithCause("채울 양식을 읽지 못했다 — " + err.message(), err));
      }
      note += " (서식 템플릿을 읽지 못해 기본 디자인으로 만들었어요)";
      logging::Printf("chat: 문서 템플릿 건너뜀 — {}", err.message());
    }
  }
  // The hosted call has a time limit of its own and outlives the caller's cancellation.
  auto rendered =
      env.renderer->RenderDocument(base::Context::Background(), std::string(kind), Encode(spec));
  if (!rendered) return base::Fail(rendered.error());
  auto tags = noteTags(rendered->note);
  // If the template could not be read, the note already says so and the renderer received none.
  // The check looks for wording used in the earlier message, so the two texts must keep that
  // phrase in common.
  if (hasTag(tags, "template-dropped") && note.find("서식 템플릿") == std::string::npos) {
    note += " (서식 템플릿을 쓸 수 없어 기본 디자인으로 만들었어요)";
  }
  // Must come before the bytes are returned: the renderer reports success here, yet the document
  // is the user's form with all boxes still blank.
  if (fill && hasTag(tags, "fill-empty")) return base::Fail(errFillEmpty());
  note += fillNotice(rendered->note);
  return std::move(rendered->bytes);
}

bool serverRenderAvailable(const DocumentEnv& env) {
  if (!env.renderer) return false;
  // A renderer that does not implement DocSessionAware has no notion of a session and counts as
  // available.
  auto* aware = dynamic_cast<DocSessionAware*>(env.renderer.get());
  return aware == nullptr || aware->HasSession();
}

}  // namespace

// Groups the tags by kind and builds one parenthesised remark with a leading space, ready to be
// appended to a note. Tags it does not know add nothing, and without any known tag the result is
// empty.
std::string fillNotice(std::string_view service_note) {
  auto tags = noteTags(service_note);
  std::vector<std::string> missing, bad, dups;
  std::optional<long long> overflow;
  bool overflow_tag = false, scan_limit = false;
  std::optional<long long> more;
  // Accepts plain digits above zero. The limit of 18 digits keeps stoll from overflowing, since
  // the 64-bit maximum has 19; a longer value, a sign or "0" yields nullopt.
  auto positive = [](const std::string& v) -> std::optional<long long> {
    if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    long long n = std::stoll(v);
    return n > 0 ? std::optional(n) : std::nullopt;
  };
  for (const auto& t : tags) {
    if (t.name == "fill-miss") missing.push_back(t.value);
    if (t.name == "fill-bad") bad.push_back(t.value);
    if (t.name == "fill-dup") dups.push_back(t.value);
    if (t.name == "fill-overflow") {
      overflow_tag = true;
      if (auto n = positive(t.value)) overflow = n;
    }
    if (t.name == "fill-scan-limit") scan_limit = true;
    if (t.name == "notes-more") {
      if (auto n = positive(t.value)) more = n;
    }
  }
  std::vector<std::string> parts;
  if (!missing.empty())
    parts.push_back(joinLabels(missing) + " 칸을 양식에서 찾지 못해 비워 뒀어요");
  if (!bad.empty())
    parts.push_back("기입란 이름으로 쓸 수 없어 채우지 못한 값: " + joinLabels(bad));
  if (!dups.empty()) {
    parts.push_back("같은 칸을 가리키는 다른 라벨에 밀려 반영되지 않은 값: " + joinLabels(dups));
  }
  // A usable count gives the exact sentence; a fill-overflow tag without one still has to be
  // reported, so it falls back to "some values".
  if (overflow) {
    parts.push_back(fmt::format("값 {}개는 한 번에 채울 수 있는 개수를 넘어 빠졌어요", *overflow));
  } else if (overflow_tag) {
    parts.push_back("일부 값은 한 번에 채울 수 있는 개수를 넘어 빠졌어요");
  }
  if (scan_limit) parts.push_back("양식이 너무 커서 끝까지 훑지 못했어요");
  if (more) parts.push_back(fmt::format("그 밖에 {}건은 알림 길이 제한으로 잘렸어요", *more));
  if (parts.empty()) return "";
  return fmt::format(" ({})", fmt::join(parts, "; "));
}

// The schema is one JSON text joined from several raw strings, so braces opened in one piece are
// closed in a later one. Its promises follow checks made elsewhere here: the fills shapes in
// fillsShapeError, the image types in readWorkspaceImage and the empty Markdown allowed in fill
// mode in CreateDocument. Change them together.
Descriptor CreateDocumentTool() {
  return {
      "create_document",
      "Write a real Word (.docx) or PowerPoint (.pptx) file into the workspace. Never write "
      "Markdown into a .docx or .pptx path with file tools: use this tool for Word documents, "
      "reports, proposals, decks and slides. Markdown carries headings, bold and italic, inline "
      "code, bullet and numbered lists, tables and fenced code; in a deck each level-1 or "
      "level-2 heading starts a new slide, so give one heading per slide with short bullets. For "
      "decks always pass `spec` and lay the slides out in it, even when the user said nothing "
      "about the look (a Markdown-only deck comes out as plain titles and bullets); for .docx "
      "Markdown is usually enough (its headings become real Word heading styles) and a spec is "
      "for when the look matters. Always send `markdown` as well: it is the fallback when the "
      "rendering service cannot be reached. Images come from workspace files; charts become real, "
      "editable charts. A company file can serve as `spec.template` (its style is borrowed, its "
      "content dropped) or, for the user's blank form, in fill mode (the form is kept and only "
      "its empty boxes are written).",
      std::string(R"({"type":"object","properties":)") +
          R"({"path":{"type":"string","description":"Workspace-relative path ending in .docx or .pptx. No absolute paths and no \"..\" segments."},"markdown":{"type":"string","description":"The document in Markdown; for .pptx one \"## Heading\" per slide. Required even with a spec (it is the fallback), except in fill mode where an empty string is fine."},"title":{"type":"string","description":"Optional title; a leading level-1 heading is used when omitted. In a deck it becomes the opening title slide."},"spec":{"type":"object","description":"Design spec. .pptx: {\"slides\": [...]}, each slide simple {\"title\", \"bullets\"} or designed {\"background\", \"shapes\"} on a 13.333 x 7.5 inch canvas (unless a template sets its own size); a shape has \"type\" (text, rect, roundRect, pill, ellipse, image or chart), \"x\", \"y\", \"w\", \"h\" in inches from the top left, \"text\", \"size\", \"weight\", \"color\" (\"#RRGGBB\"), \"font\", \"align\", \"fill\", \"border\"; flat by default. .docx: {\"blocks\": [...]}, each with \"type\" heading, paragraph, bullets, numbered, table, pagebreak or image and optional \"size\", \"weight\", \"color\", \"align\", \"font\". Image nodes take \"src\", a workspace-relative PNG, JPEG or GIF, and keep their proportions when only \"w\" or \"h\" is given. Chart shapes (.pptx only) take \"chartType\" (column, bar, line, pie, doughnut, area, stackedColumn, stackedBar), \"categories\", \"series\" [{\"name\", \"values\"}], \"title\", \"legend\", \"colors\". \"template\" names a workspace .pptx/.potx or .docx/.dotx whose theme, fonts, masters and logos are inherited while its own content is dropped; use it whenever the user mentions the company format or a 양식, 서식 or 템플릿 file, and then set no slide background unless asked. Fill mode is {\"mode\": \"fill\", \"template\": the form, \"fills\": values} and nothing else: the form's printed text stays and only its blank boxes are written (a plain template would delete the user's form). Read the form first (read_file); report labels it does not have as unfilled, never invent them. \"fills\" for .docx is an object from a label printed on the form to its value (spaces inside labels ignored); for .pptx a list of {\"slide\" (0-based), \"idx\" (the placeholder index), \"text\"}. Without \"fills\" in that shape nothing is written. Fill mode runs only on the 미렐 rendering service and writes nothing when it fails."}})" +
          R"(,"required":["path","markdown"]})"};
}

// Note is empty or starts with a space and a bracket, which is why it follows the size directly
// with no separator.
std::string DocumentResult::Message() const {
  return fmt::format(
      "{} {} ({}, {} bytes){}. The user can open it from the workspace; it is a real Office file, "
      "not markdown.",
      Overwrote ? "overwrote" : "created", Path, Kind, Size, Note);
}

base::Result<DocumentResult> CreateDocument(const DocumentEnv& env, std::string_view path,
                                            std::string_view markdown, std::string_view title,
                                            std::string_view raw_spec) {
  // Has three states: unset when no spec was sent, a failed Result when it did not decode, and a
  // Value otherwise. That is why the tests below check spec and *spec separately.
  std::optional<base::Result<Value>> spec;
  if (!raw_spec.empty()) spec = decodeSpec(raw_spec);
  auto [fill, fill_template] = spec && *spec ? fillMode(**spec) : std::pair<bool, std::string>();
  if (base::TrimSpace(markdown).empty() && !fill) {
    return base::Fail(base::Error("markdown is empty — there is nothing to put in the document"));
  }
  if (fill && fill_template.empty()) {
    return base::Fail(base::Error(
        "\"mode\":\"fill\" needs \"template\" — the workspace path of the form to fill, e.g. "
        "\"assets/회사양식.docx\". Without it there is no form to write into and the user would "
        "get a blank document. Use list_files to find the form, or drop the fill mode if a new "
        "document is what was wanted."));
  }
  // The target is checked before any rendering, so a refused path costs no hosted call.
  auto c = workspace::Confine(env.work_folder, path);
  if (!c) return base::Fail(c.error());
  if (auto why = workspace::WriteRefusal(*c); !why.empty()) return base::Fail(base::Error(why));
  std::string ext = base::ToLowerASCII(fs::path(c->abs).extension().string());
  // An empty kind skips the whole spec block and ends in the unsupported-extension error further
  // down, in fill mode too.
  std::string kind = ext == ".docx" ? "docx" : ext == ".pptx" ? "pptx" : "";

  std::string note;
  std::optional<std::string> bytes;
  if (spec && !kind.empty()) {
    std::optional<base::Error> shape;
    // The shape is tested before the session, so the model learns about unusable fills even when
    // the renderer could not be reached.
    if (fill && *spec) shape = fillsShapeError(**spec, kind);
    if (!*spec) {
      // Without this test a fill request with broken JSON would count as an ordinary document, and
      // a new file made from the Markdown could replace the user's form.
      if (rawLooksFill(raw_spec)) {
        return base::Fail(base::Errorf(
            "the fill spec is not valid JSON ({}), so nothing was written. Filling a form runs "
            "only on the 미렐 rendering server and writing the file here would hand the user a "
            "blank document instead of their form. Send \"spec\" again as valid JSON, keeping "
            "\"mode\":\"fill\", \"template\" and \"fills\".",
            spec->error().message()));
      }
      note = " (spec 이 올바른 JSON 이 아니라 디자인 없이 만들었어요)";
    } else if (shape) {
      return base::Fail(*shape);
    } else if (serverRenderAvailable(env)) {
      Value prepared = std::move(**spec);
      if (fill && prepared.IsObject()) prepared.Set("mode", StringValue("fill"));
      // Computed now because the tree is moved into the next call, and the fallback note still
      // needs the number of images.
      std::string lost = imagesLostSuffix(prepared);
      auto rendered = renderWithImages(env, kind, std::move(prepared), fill, note);
      if (rendered) {
        bytes = std::move(*rendered);
      } else if (rendered.error().Is(errFillEmpty())) {
        logging::Printf("chat: 양식에 채워진 값이 없다 — {}", rendered.error().message());
        return base::Fail(base::Errorf(
            "the form came back with nothing filled in, so it was not saved: {}. None of the "
            "labels in \"fills\" matched a blank box in that form. Read the form again "
            "(read_file), use the labels it actually prints, and call again — {}",
            rendered.error().message(), fillShapeHint(kind)));
      } else if (fill) {
        logging::Printf("chat: 양식 채우기 실패 — {}", rendered.error().message());
        return base::Fail(base::Errorf(
            "filling the form failed and nothing was written: {}. It can only be done on the 미렐 "
            "rendering server; writing the file locally would hand the user a blank document "
            "instead of their filled-in form, so it was not done. Tell the user what failed and "
            "offer to try again.",
            rendered.error().message()));
      } else {
        logging::Printf("chat: 서버 문서 렌더 실패, 로컬로 대체 — {}", rendered.error().message());
        // Assigned, not appended: remarks that renderWithImages collected before it failed
        // describe a document that was thrown away.
        note = " (미렐 서버에 연결하지 못해 디자인 없이 만들었어요" + lost + ")";
      }
    } else if (fill) {
      return base::Fail(base::Error(
          "filling a form runs only on the 미렐 rendering server, and there is no 미렐 session — "
          "it cannot be attempted at all, so nothing was written. Tell the user to sign in to 미렐 "
          "and ask again. Do not retry without \"mode\":\"fill\": that writes a new document and "
          "their form would not be in it."));
    } else {
      note = " (미렐 로그인이 없어 디자인 없이 만들었어요" + imagesLostSuffix(**spec) + ")";
    }
  }
  // Reached with bytes set only after a hosted rendering; every other route that has not returned
  // builds the file locally from the Markdown.
  if (!bytes) {
    if (kind.empty()) {
      return base::Fail(base::Errorf(
          "unsupported extension {} — this tool writes .docx or .pptx. Use create_file for text "
          "formats like .md or .txt.",
          base::Quote(fs::path(std::string(path)).extension().string())));
    }
    docgen::Document doc = docgen::Parse(markdown, title);
    auto written = kind == "docx" ? docgen::WriteDOCX(doc) : docgen::WritePPTX(doc);
    if (!written) {
      return base::Fail(base::Error::Wrap("document generation failed", written.error()));
    }
    bytes = std::move(*written);
  }
  // Folders are created only once the content exists, so a failed rendering leaves no empty
  // directories behind.
  if (auto made = base::EnsureDir(fs::path(c->abs).parent_path(), 0755); !made) {
    return base::Fail(made.error());
  }
  std::error_code ec;
  // Must be read before the write, after which the target would exist in any case. symlink_status
  // does not follow links, so a dangling link also counts as existing.
  bool existed = fs::exists(fs::symlink_status(c->abs, ec));
  if (fs::is_directory(c->abs, ec)) return base::Fail(base::Errorf("{} is a folder", c->rel));
  // Written beside the target and renamed over it: a failed write keeps the user's file, and the
  // new one keeps its permission bits.
  if (auto w = base::WriteFileAtomic(c->abs, *bytes, RewriteMode(c->abs)); !w) {
    return base::Fail(w.error());
  }
  return DocumentResult{.Path = c->rel,
                        .Kind = std::string(kind == "docx" ? kWordLabel : kSlidesLabel),
                        .Size = static_cast<std::int64_t>(bytes->size()),
                        .Note = note,
                        .Overwrote = existed};
}

}  // namespace dovrik::tools
