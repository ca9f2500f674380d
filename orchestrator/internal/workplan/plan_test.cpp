/*
 * Pins the plan file format from both sides: which bytes Encode writes, which texts Decode
 * accepts, and the exact message of a refusal. Two small helpers build boxes and raw file text, so
 * a test can feed Decode input that Encode would not produce. The table tests run their cases in a
 * loop under SCOPED_TRACE, which puts the case into a failure's output. Expected messages are
 * compared word for word because they are shown to the agent and the page, so a change of wording
 * in the module needs the same change here.
 */
#include "workplan/plan.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"

namespace dovrik::workplan {
namespace {

// The two-space indent and the final newline are part of the format. Other tests append to this
// text to see what may follow the plan object.
constexpr std::string_view kEmptyFile = "{\n  \"schema\": \"dovrik.plan/1\",\n  \"boxes\": []\n}\n";

// Builds a box with just the required fields. rev starts at 1 because validation refuses 0, and
// session and both stamps stay empty, so they are left out of the written file.
Box MakeBox(std::string id, std::string title, std::vector<std::string> after = {}) {
  Box b;
  b.id = std::move(id);
  b.title = std::move(title);
  b.status = kTodo;
  b.after = std::move(after);
  b.rev = 1;
  return b;
}

// A plan file with the given boxes, each written as its own JSON object text.
std::string FileWith(const std::vector<std::string>& boxes) {
  std::string s = R"({"schema":"dovrik.plan/1","boxes":[)";
  // The comma goes before each box except the first, so an empty list gives "boxes":[] and the
  // text stays valid JSON.
  for (std::size_t i = 0; i < boxes.size(); ++i) s += (i ? "," : "") + boxes[i];
  return s + "]}";
}

// Takes a whole string as the unit so that multi-byte characters can be repeated: Repeat("가", 80)
// is 80 code points but 240 bytes, which shows which of the two a limit counts.
std::string Repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

TEST(PlanFormat, EmptyPlanIsExactlyItsFile) {
  auto bytes = Encode(Empty());
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(*bytes, kEmptyFile);
  // Reads the literal and not the bytes just written, so the reader is checked even if the writer
  // changes.
  auto back = Decode(kEmptyFile);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, Empty());
}

// Box aa has every optional field filled and bb has none, so one text shows both forms: empty
// lists are written as [], an empty comment as "", while session and the stamps vanish. The raw
// string expects <, > and & unescaped but U+2028 as a six-character escape.
TEST(PlanFormat, FullBoxIsWrittenInFileForm) {
  Box a = MakeBox("aa", "<설계> & \"검토\"");
  a.status = kDoing;
  a.after = {};
  a.docs = {{"docs/a.md"}, {"b.md"}};
  a.comment = "줄 하나\n줄 둘 \u2028";
  a.session = "s1";
  a.rev = 3;
  a.created_at = "2025-03-01T09:30:00Z";
  // The offset has to come out as it went in; stamps are not converted to UTC on writing.
  a.updated_at = "2025-03-01T10:00:00+09:00";
  Box b = MakeBox("bb", "다음", {"aa"});
  // The boxes are handed over as bb, aa and expected as aa, bb, which shows that Encode sorts by
  // id.
  auto bytes = Encode(Plan{"dovrik.plan/1", {b, a}});
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(*bytes, R"({
  "schema": "dovrik.plan/1",
  "boxes": [
    {
      "id": "aa",
      "title": "<설계> & \"검토\"",
      "status": "doing",
      "after": [],
      "docs": [
        {
          "path": "docs/a.md"
        },
        {
          "path": "b.md"
        }
      ],
      "comment": "줄 하나\n줄 둘 \u2028",
      "session": "s1",
      "rev": 3,
      "created_at": "2025-03-01T09:30:00Z",
      "updated_at": "2025-03-01T10:00:00+09:00"
    },
    {
      "id": "bb",
      "title": "다음",
      "status": "todo",
      "after": [
        "aa"
      ],
      "docs": [],
      "comment": "",
      "rev": 1
    }
  ]
}
)");
}

// Encode, Decode and Encode again must reach a fixed point: the second text equals the first byte
// for byte. Otherwise reading and saving a plan without changes would alter the file.
TEST(PlanFormat, RoundTripsByteForByte) {
  Box done = MakeBox("b1x2y", "끝난 일");
  done.status = kDone;
  done.session = "task-1";
  done.rev = 7;
  done.created_at = "2025-01-01T00:00:00Z";
  done.updated_at = "2025-01-02T00:00:00.123Z";
  Box blocked = MakeBox("zz9", "막힌 일", {"b1x2y"});
  blocked.status = kBlocked;
  blocked.docs = {{"한글/문서.docx"}};
  // Exactly kMaxComment characters, so the limit is shown to be inclusive.
  blocked.comment = std::string(600, 'c');
  // 80 three-byte characters fill the title limit. Counted in bytes this would be 240 and refused.
  Box hangul = MakeBox("aa", Repeat("가", 80), {"b1x2y", "zz9"});
  // Comments, unlike titles, may hold tabs, line ends and control characters. These need JSON
  // escapes to survive the trip.
  hangul.comment = "tab\there\r\n\u0001 control";
  std::vector<Box> many;
  // Three-digit padding gives m000 to m299, so byte order and numeric order agree; without it m10
  // would sort before m2.
  for (std::size_t i = 0; i < kMaxBoxes; ++i)
    many.push_back(MakeBox(fmt::format("m{:03d}", i), "일"));

  struct Case {
    const char* name;
    Plan plan;
  };
  const Case cases[] = {
      {.name = "empty", .plan = Empty()},
      {.name = "one box", .plan = {"dovrik.plan/1", {MakeBox("ab", "하나")}}},
      {.name = "every field", .plan = {"dovrik.plan/1", {blocked, done, hangul}}},
      {.name = "300 boxes", .plan = {"dovrik.plan/1", many}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = Encode(c.plan);
    ASSERT_TRUE(bytes) << bytes.error().message();
    auto back = Decode(*bytes);
    ASSERT_TRUE(back) << back.error().message();
    // The decoded plan is compared with the normalized input, because "every field" lists its
    // boxes as zz9, b1x2y, aa and they come back as aa, b1x2y, zz9.
    EXPECT_EQ(*back, c.plan.normalized());
    auto again = Encode(*back);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *bytes);
  }
}

// Covers variation that must not be refused. Only the ids are compared, since the point is that
// the file is read at all and that its boxes come out in id order.
TEST(PlanFormat, ReadingIsLenientWhereTheFormatAllows) {
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> ids;  // in plan order after reading
  };
  const Case cases[] = {
      {.name = "boxes out of id order are sorted",
       .file = FileWith({R"({"id":"cc","title":"c","status":"todo","rev":1})",
                         R"({"id":"aa","title":"a","status":"todo","rev":1})"}),
       .ids = {"aa", "cc"}},
      {.name = "keys in any letter case",
       .file =
           R"({"SCHEMA":"dovrik.plan/1","Boxes":[{"ID":"aa","Title":"a","STATUS":"todo","Rev":1}]})",
       .ids = {"aa"}},
      {.name = "null lists and missing optional keys",
       .file = FileWith(
           {R"({"id":"aa","title":"a","status":"doing","after":null,"docs":null,"rev":1})"}),
       .ids = {"aa"}},
      {.name = "trailing white space", .file = std::string(kEmptyFile) + " \n\t\r\n", .ids = {}},
      {.name = "stamps with an offset and fractions",
       .file = FileWith(
           {R"({"id":"aa","title":"a","status":"todo","rev":1,"created_at":"2025-03-01T09:30:00.5+09:00","updated_at":"2024-02-29T23:59:59-01:30"})"}),
       .ids = {"aa"}},
      {.name = "todo with a session",
       .file = FileWith({R"({"id":"aa","title":"a","status":"todo","session":"s","rev":1})"}),
       .ids = {"aa"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = Decode(c.file);
    ASSERT_TRUE(plan) << plan.error().message();
    std::vector<std::string> ids;
    for (const Box& b : plan->boxes) ids.push_back(b.id);
    EXPECT_EQ(ids, c.ids);
  }
}

TEST(PlanFormat, FileOfExactlyTheCapIsRead) {
  std::string at_cap(kEmptyFile);
  // Pads with spaces, which are allowed after the plan, so the content stays valid and size alone
  // decides. One more space makes 2097153 bytes and must be refused.
  at_cap.resize(kMaxFileBytes, ' ');
  EXPECT_TRUE(Decode(at_cap));
  auto over = Decode(at_cap + " ");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "계획 파일이 너무 크다(2097153바이트, 최대 2097152)");
  EXPECT_TRUE(IsInput(over.error()));
}

// Each file is refused for the reason its case names. Where a file breaks two rules, the expected
// text also fixes the order of the checks: a repeated id is reported before a bad title, and an
// unknown prerequisite before a cycle.
TEST(PlanFormat, EveryRefusalHasItsText) {
  // The valid tail that box() appends after the part under test. Cases about status or rev write
  // out the whole object instead, because a second "status" or "rev" key would be refused as a
  // duplicate first.
  const std::string ok = R"("status":"todo","rev":1)";
  auto box = [&](std::string_view id, std::string_view rest) {
    return fmt::format(R"({{"id":"{}",{},{}}})", id, rest, ok);
  };
  auto titled = [&](std::string_view id, std::string_view title_json) {
    return box(id, fmt::format(R"("title":{})", title_json));
  };
  std::vector<std::string> many;
  // The loop runs to kMaxBoxes inclusive, which makes 301 boxes, one past the limit.
  for (std::size_t i = 0; i <= kMaxBoxes; ++i)
    many.push_back(titled(fmt::format("m{:03d}", i), "\"t\""));
  std::string after25 = "[";
  std::vector<std::string> targets;
  for (int i = 0; i < 25; ++i) {
    after25 += fmt::format("{}\"t{:02d}\"", i ? "," : "", i);
    // All 25 prerequisites exist as boxes and differ from each other, so their number is the one
    // rule that zz breaks.
    targets.push_back(titled(fmt::format("t{:02d}", i), "\"t\""));
  }
  after25 += "]";
  std::vector<std::string> with25 = targets;
  with25.push_back(box("zz", R"("title":"t","after":)" + after25));
  std::string docs25 = "[";
  // The paths d0.md to d24.md are distinct for the same reason: a repeat would be a different
  // refusal.
  for (int i = 0; i < 25; ++i) docs25 += fmt::format("{}{{\"path\":\"d{}.md\"}}", i ? "," : "", i);
  docs25 += "]";

  struct Case {
    const char* name;
    std::string file;
    std::string want;  // the whole message, or its start when it ends with "…"
  };
  // Used where the wording of the parser's own reason is not fixed; just the prefix has to match.
  // Cases that spell out the full text do fix it.
  const std::string read = "계획 파일을 읽지 못했다: …";
  // Some results are easy to misread. A null plan, document or rev reads as its empty value, so it
  // fails on the empty schema, the blank path or rev 0 and not as a read error. In the cycle with
  // a tail, the links run from aa to bb to cc and back to bb; the message starts at bb, where the
  // loop closes, and leaves out aa, which merely leads there.
  const Case cases[] = {
      {.name = "not JSON", .file = "{", .want = read},
      {.name = "empty file", .file = "", .want = read},
      {.name = "array at the top", .file = "[]", .want = read},
      {.name = "unknown key in the plan",
       .file = R"({"schema":"dovrik.plan/1","boxes":[],"extra":1})",
       .want = "계획 파일을 읽지 못했다: json: unknown field \"extra\""},
      {.name = "unknown key in a box",
       .file = FileWith({box("aa", R"("title":"a","owner":"x")")}),
       .want = read},
      {.name = "unknown key in a document",
       .file = FileWith({box("aa", R"("title":"a","docs":[{"path":"a.md","kind":"md"}])")}),
       .want = read},
      {.name = "duplicate key differing only in case",
       .file = FileWith({box("aa", R"("title":"a","Title":"b")")}),
       .want = "계획 파일을 읽지 못했다: json: duplicate field \"Title\""},
      {.name = "duplicate schema key",
       .file = R"({"schema":"dovrik.plan/1","schema":"dovrik.plan/1","boxes":[]})",
       .want = read},
      {.name = "fractional rev",
       .file = FileWith({R"({"id":"aa","title":"a","status":"todo","rev":1.5})"}),
       .want = "계획 파일을 읽지 못했다: json: cannot unmarshal number into field boxes.rev of "
               "type int"},
      {.name = "rev as a string",
       .file = FileWith({R"({"id":"aa","title":"a","status":"todo","rev":"1"})"}),
       .want = read},
      {.name = "rev past the integer range",
       .file = FileWith({R"({"id":"aa","title":"a","status":"todo","rev":99999999999999999999})"}),
       .want = read},
      {.name = "title as an object", .file = FileWith({titled("aa", R"({"x":1})")}), .want = read},
      {.name = "after holding a number",
       .file = FileWith({box("aa", R"("title":"a","after":[1])")}),
       .want = read},
      {.name = "second object after the plan",
       .file = std::string(kEmptyFile) + "{}",
       .want = "계획 파일 끝에 남는 내용이 있다"},
      {.name = "stray closing brace",
       .file = std::string(kEmptyFile) + "}",
       .want = "계획 파일 끝에 남는 내용이 있다"},
      {.name = "null plan has no schema",
       .file = "null",
       .want = "양식 이름이 \"dovrik.plan/1\" 이어야 한다(지금: \"\")"},
      {.name = "wrong schema",
       .file = R"({"schema":"dovrik.plan/2","boxes":[]})",
       .want = "양식 이름이 \"dovrik.plan/1\" 이어야 한다(지금: \"dovrik.plan/2\")"},
      {.name = "too many boxes",
       .file = FileWith(many),
       .want = "박스가 너무 많다(301개, 최대 300)"},
      {.name = "bad id",
       .file = FileWith({titled("A1", "\"a\"")}),
       .want = "박스 id \"A1\" 가 올바르지 않다(소문자·숫자 2~16자)"},
      {.name = "id too long",
       .file = FileWith({titled("abcdefghijklmnopq", "\"a\"")}),
       .want = "박스 id \"abcdefghijklmnopq\" 가 올바르지 않다(소문자·숫자 2~16자)"},
      {.name = "duplicate ids win over a bad title",
       .file = FileWith({titled("aa", "\" bad\""), titled("aa", "\"a\"")}),
       .want = "박스 id \"aa\" 가 두 번 나온다"},
      {.name = "blank title",
       .file = FileWith({titled("aa", "\"   \"")}),
       .want = "박스 aa: 제목이 비었다"},
      {.name = "leading blank",
       .file = FileWith({titled("aa", "\" a\"")}),
       .want = "박스 aa: 제목은 한 줄이어야 하고 앞뒤 공백이 없어야 한다"},
      {.name = "tab inside",
       .file = FileWith({titled("aa", "\"a\\tb\"")}),
       .want = "박스 aa: 제목은 한 줄이어야 하고 앞뒤 공백이 없어야 한다"},
      {.name = "81 characters",
       .file = FileWith({titled("aa", "\"" + Repeat("가", 81) + "\"")}),
       .want = "박스 aa: 제목이 너무 길다(81자, 최대 80)"},
      {.name = "unknown status",
       .file = FileWith({R"({"id":"aa","title":"a","status":"waiting","rev":1})"}),
       .want = "박스 aa: 상태 \"waiting\" 는 없다(todo · doing · done · blocked 중 하나)"},
      {.name = "comment of 601",
       .file = FileWith({box("aa", R"("title":"a","comment":")" + std::string(601, 'x') + "\"")}),
       .want = "박스 aa: 코멘트가 너무 길다(601자, 최대 600)"},
      {.name = "25 prerequisites",
       .file = FileWith(with25),
       .want = "박스 zz: 선행이 너무 많다(25개, 최대 24)"},
      {.name = "itself as prerequisite",
       .file = FileWith({box("aa", R"("title":"a","after":["aa"])")}),
       .want = "박스 aa: 자기 자신을 선행으로 둘 수 없다"},
      {.name = "missing prerequisite before any cycle",
       .file = FileWith({box("aa", R"("title":"a","after":["bb","zz"])"),
                         box("bb", R"("title":"b","after":["aa"])")}),
       .want = "박스 aa: 선행 \"zz\" 라는 박스가 없다"},
      {.name = "repeated prerequisite",
       .file = FileWith({box("aa", R"("title":"a","after":["bb","bb"])"), titled("bb", "\"b\"")}),
       .want = "박스 aa: 선행 \"bb\" 가 두 번 나온다"},
      {.name = "two-box cycle",
       .file = FileWith({box("aa", R"("title":"a","after":["bb"])"),
                         box("bb", R"("title":"b","after":["aa"])")}),
       .want = "선행 관계가 돈다: aa → bb → aa"},
      {.name = "cycle reached through a tail",
       .file = FileWith({box("aa", R"("title":"a","after":["bb"])"),
                         box("bb", R"("title":"b","after":["cc"])"),
                         box("cc", R"("title":"c","after":["dd","bb"])"), titled("dd", "\"d\"")}),
       .want = "선행 관계가 돈다: bb → cc → bb"},
      {.name = "25 documents",
       .file = FileWith({box("aa", R"("title":"a","docs":)" + docs25)}),
       .want = "박스 aa: 문서가 너무 많다(25개, 최대 24)"},
      {.name = "document not clean",
       .file = FileWith({box("aa", R"("title":"a","docs":[{"path":"docs/./a.md"}])")}),
       .want = "박스 aa: 문서 경로 \"docs/./a.md\" 는 \"docs/a.md\" 로 적어야 한다"},
      {.name = "document with a backslash",
       .file = FileWith({box("aa", R"("title":"a","docs":[{"path":"docs\\a.md"}])")}),
       .want = "박스 aa: 문서 경로 \"docs\\\\a.md\" 는 \"docs/a.md\" 로 적어야 한다"},
      {.name = "document outside",
       .file = FileWith({box("aa", R"("title":"a","docs":[{"path":"../a.md"}])")}),
       .want = "박스 aa: 문서 경로 \"../a.md\" 가 작업 폴더 밖을 가리킨다"},
      {.name = "document absolute",
       .file = FileWith({box("aa", R"("title":"a","docs":[{"path":"/a.md"}])")}),
       .want = "박스 aa: 문서 경로 \"/a.md\" 는 작업 폴더 기준 상대 경로여야 한다"},
      {.name = "null document",
       .file = FileWith({box("aa", R"("title":"a","docs":[null])")}),
       .want = "박스 aa: 문서 경로가 비었다"},
      {.name = "repeated document",
       .file = FileWith({box("aa", R"("title":"a","docs":[{"path":"a.md"},{"PATH":"a.md"}])")}),
       .want = "박스 aa: 문서 \"a.md\" 가 두 번 나온다"},
      {.name = "rev 0",
       .file = FileWith({R"({"id":"aa","title":"a","status":"todo","rev":0})"}),
       .want = "박스 aa: rev 는 1 이상이어야 한다"},
      {.name = "rev null",
       .file = FileWith({R"({"id":"aa","title":"a","status":"todo","rev":null})"}),
       .want = "박스 aa: rev 는 1 이상이어야 한다"},
      {.name = "stamp not RFC 3339",
       .file = FileWith({box("aa", R"("title":"a","created_at":"2025-03-01 09:30:00")")}),
       .want = "박스 aa: 시각 \"2025-03-01 09:30:00\" 를 읽지 못했다"},
      {.name = "date that does not exist",
       .file = FileWith({box("aa", R"("title":"a","updated_at":"2025-02-30T00:00:00Z")")}),
       .want = "박스 aa: 시각 \"2025-02-30T00:00:00Z\" 를 읽지 못했다"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = Decode(c.file);
    // An ASSERT leaves the whole test, so the cases after a file that decodes unexpectedly do not
    // run. It also guards the error() calls below, which need a failed result.
    ASSERT_FALSE(plan);
    EXPECT_TRUE(IsInput(plan.error()));
    if (c.want.ends_with("…")) {
      // The "…" marker takes three bytes in UTF-8, hence the 3 cut off before the prefix is
      // compared.
      EXPECT_TRUE(plan.error().message().starts_with(c.want.substr(0, c.want.size() - 3)))
          << plan.error().message();
    } else {
      EXPECT_EQ(plan.error().message(), c.want);
    }
  }
}

TEST(PlanFormat, ReadErrorsDoNotQuoteTheFilesValues) {
  // The input stops inside the title string, so the parser fails while it is handling that value.
  // The message goes to the agent and the page and must not carry the text along.
  auto plan = Decode(R"({"schema":"dovrik.plan/1","boxes":[{"id":"aa","title":"sk-secret-value)");
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message().find("sk-secret"), std::string::npos) << plan.error().message();
}

TEST(PlanFormat, EncodeRefusesAnInvalidPlanAndProducesNothing) {
  // Each box is valid alone and the fault lies between them. The plan is built directly, without
  // Decode, so it is Encode's own validation that has to find the cycle.
  Plan p{"dovrik.plan/1", {MakeBox("aa", "a", {"bb"}), MakeBox("bb", "b", {"aa"})}};
  auto bytes = Encode(p);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().message(), "선행 관계가 돈다: aa → bb → aa");
  EXPECT_TRUE(IsInput(bytes.error()));
}

// CleanDocPath repairs what it can and returns the clean form, whereas a plan file that holds an
// unclean path is refused with the clean spelling in the message. The same docs/./a.md is
// therefore fine from a caller but not in a file.
TEST(PlanFormat, CleanDocPath) {
  struct Case {
    std::string in;
    std::string want;  // the clean path, or the refusal
    bool ok;
  };
  // A path is judged after cleaning: a/../../b becomes ../b and a/.. becomes the folder itself,
  // and both are refused. Messages quote the caller's spelling with escapes, so a line end shows
  // as \n and each backslash is doubled. The case with a zero byte passes its length, since a
  // plain literal would end at that byte.
  const Case cases[] = {
      {.in = "  docs/a.md  ", .want = "docs/a.md", .ok = true},
      {.in = "docs\\sub\\a.md", .want = "docs/sub/a.md", .ok = true},
      {.in = "docs//./x/../a.md/", .want = "docs/a.md", .ok = true},
      {.in = "a/../../b",
       .want = "문서 경로 \"a/../../b\" 가 작업 폴더 밖을 가리킨다",
       .ok = false},
      {.in = "a/..", .want = "문서 경로 \"a/..\" 가 작업 폴더 밖을 가리킨다", .ok = false},
      {.in = "   ", .want = "문서 경로가 비었다", .ok = false},
      {.in = std::string(301, 'a'),
       .want = "문서 경로가 너무 길다(301바이트, 최대 300)",
       .ok = false},
      {.in = std::string(300, 'a'), .want = std::string(300, 'a'), .ok = true},
      {.in = "a\nb", .want = "문서 경로 \"a\\nb\" 에 쓸 수 없는 글자가 있다", .ok = false},
      {.in = std::string("a\0b", 3),
       .want = "문서 경로 \"a\\x00b\" 에 쓸 수 없는 글자가 있다",
       .ok = false},
      {.in = "C:/a.md",
       .want = "문서 경로 \"C:/a.md\" 는 작업 폴더 기준 상대 경로여야 한다",
       .ok = false},
      {.in = "\\\\server\\a.md",
       .want = "문서 경로 \"\\\\\\\\server\\\\a.md\" 는 작업 폴더 기준 상대 경로여야 한다",
       .ok = false},
      {.in = "~/a.md",
       .want = "문서 경로 \"~/a.md\" 는 작업 폴더 기준 상대 경로여야 한다",
       .ok = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = CleanDocPath(c.in);
    // Must stop on a mismatch, because the branches below read the value or the error and just one
    // of them is there.
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_EQ(got.error().message(), c.want);
      EXPECT_TRUE(IsInput(got.error()));
    }
  }
}

TEST(PlanFormat, SnapshotRecordsUseTheFileKeys) {
  Box b = MakeBox("aa", "<a>");
  auto text = base::Marshal(Plan{"dovrik.plan/1", {b}});
  ASSERT_TRUE(text);
  EXPECT_EQ(
      *text,
      R"({"schema":"dovrik.plan/1","boxes":[{"id":"aa","title":"\u003ca\u003e","status":"todo","after":[],"docs":[],"comment":"","rev":1}]})");
}

TEST(PlanFormat, StampIsUTCWithWholeSeconds) {
  // The value is 999 ms past 09:30:00. The stamp must drop the fraction; rounding would give
  // 09:30:01.
  auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1740821400999));
  EXPECT_EQ(stamp(t), "2025-03-01T09:30:00Z");
}

}  // namespace
}  // namespace dovrik::workplan
