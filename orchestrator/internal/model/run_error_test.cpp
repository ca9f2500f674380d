/*
 * Checks the classifier, the message cleaner and the body parser against one table, then the
 * record's JSON form and its passage through a wrapped error. Each row names the function to run,
 * its input and the expected result; a single loop dispatches on the operation and compares.
 * Expectations a row leaves out are either skipped or fall back to a default, so rows state mainly
 * what they are about. Many rows set two rules against each other, which pins the order of the
 * checks and not just their outcomes.
 */
#include "model/run_error.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"

namespace dovrik::model {
namespace {

// Selects which of the three functions a row calls: NewRunError, ParseRunError or
// CleanErrorMessage, in that order.
enum class Op { kNew, kParse, kClean };

// Rows are filled by position, so the order of the fields matters: a new field belongs at the end
// with a default, or the existing rows shift.
struct Case {
  const char* name;
  Op op;
  std::string text;  // message, body or text to clean
  // Passed on only by kNew rows. A kParse row leaves it empty, because there the code has to come
  // from the body.
  std::string code;
  std::int64_t status;
  // Expectations; kind "" skips the classification checks (kClean rows).
  std::string kind;
  // Compared for kNew and kParse rows; in a kClean row the false is only a filler.
  bool retryable;
  // Left out, it means the message need only be non-empty. A kClean row must give it, since the
  // loop dereferences it unchecked.
  std::optional<std::string> message = std::nullopt;
  // Left out, the code is not compared. An empty string is different: it demands that the code was
  // dropped or never found.
  std::optional<std::string> code_out = std::nullopt;
  // Compared even when a row leaves it out, so those rows also assert that no source was assigned.
  std::string source = "";
  // Needed only where the body changes the status; otherwise the result must carry the status that
  // went in.
  std::optional<std::int64_t> status_out = std::nullopt;
};

// Builds inputs at exact lengths. "가" takes three bytes in UTF-8, so 2,000 of them staying uncut
// shows that the limit counts characters and not bytes.
std::string Repeat(std::string_view unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

// ContextOverflowError named at the given depth, wrapped in "error" levels.
std::string Nested(int depth) {
  // The name sits in the innermost object: Nested(0) has it at the top level, and each turn of the
  // loop pushes it one level down. Nested(4) is the deepest the parser still reads.
  std::string body = R"({"name":"ContextOverflowError","message":"too long"})";
  for (int i = 0; i < depth; ++i) body = R"({"error":)" + body + "}";
  return body;
}

// A std::string, not the bare array, so that it can be joined to string literals with +.
const std::string kNoDetail = RunErrNoDetail;

// The code rows sit on both sides of the length limit: "invalid_api_key" has 15 characters, and 66
// more make 81, which is dropped, so the failure ends as unknown. Forty times "a." makes exactly
// 80 and is kept. The rows at depth 4 and 5 do the same for nesting, and the 2,000 and 2,001
// character rows for the message length.
std::vector<Case> Cases() {
  // The source rows vary one thing at a time. A localhost address under "/plan/" lets the header
  // decide; with no header the body's dovrik_source steps in; with the header "other" the source
  // stays empty. A foreign host gives byok even though its header says plan, and so does "/plan"
  // without the closing slash. The 401 rows show the consequence: source plan gives
  // login_required, source byok leaves api_auth.
  return {
      // Classification by NewRunError.
      {"empty", Op::kNew, "", "", 0, "unknown", true, kNoDetail, ""},
      {"white space only", Op::kNew, "  \n ", "", 0, "unknown", true, kNoDetail},
      {"no thread left is told in Korean, the system's words after", Op::kNew,
       "create session: start thread: Resource temporarily unavailable", "", 0, "unknown", true,
       std::string(kOutOfThreadsText) +
           " (시스템: create session: start thread: Resource temporarily unavailable)"},
      {"no process left for git", Op::kNew,
       "baseline checkpoint: commit: start git: fork: resource temporarily unavailable", "", 0,
       "unknown", true,
       std::string(kOutOfThreadsText) +
           " (시스템: baseline checkpoint: commit: start git: fork: resource temporarily "
           "unavailable)"},
      {"413 wins over code", Op::kNew, "x", "rate_limit_exceeded", 413, "context_limit", false},
      {"context text", Op::kNew, "This model's Maximum Context Length is 8k", "", 0,
       "context_limit", false},
      {"401 before rate limit", Op::kNew, "x", "rate_limit_exceeded", 401, "api_auth", false},
      {"code in capitals", Op::kNew, "x", "INVALID_API_KEY", 0, "api_auth", false, "x",
       "INVALID_API_KEY"},
      {"code with a space is dropped", Op::kNew, "x", "invalid api key", 0, "unknown", true, "x",
       ""},
      {"code of 81 characters is dropped", Op::kNew, "x", "invalid_api_key" + Repeat("x", 66), 0,
       "unknown", true, "x", ""},
      {"code of 80 characters is kept", Op::kNew, "x", Repeat("a.", 40), 0, "unknown", true, "x",
       Repeat("a.", 40)},
      {"login code", Op::kNew, "x", "login_required", 500, "login_required", false},
      {"local auth", Op::kNew, "x", "local_auth", 0, "local_auth", false},
      {"device", Op::kNew, "x", "device_unverified", 0, "device_unverified", false},
      {"model not found", Op::kNew, "x", "ModelNotFoundError", 0, "model_unavailable", false},
      {"plan unavailable", Op::kNew, "x", "plan_unavailable", 503, "server", true},
      {"credits by text", Op::kNew, "Your credit balance is too low", "", 400, "credits_exhausted",
       false},
      {"credits by Korean text", Op::kNew, "크레딧 소진", "", 0, "credits_exhausted", false},
      {"402", Op::kNew, "x", "", 402, "payment_required", false},
      {"403", Op::kNew, "x", "", 403, "permission", false},
      {"permission code", Op::kNew, "x", "code_not_included", 0, "permission", false},
      {"429 weekly", Op::kNew, "주간 사용 한도를 넘었습니다", "", 429, "limit_week", false},
      {"429 plain", Op::kNew, "slow down", "", 429, "rate_limit", true},
      {"5 hour by text alone", Op::kNew, "5시간 사용 한도 초과", "", 0, "limit_5h", false},
      {"5-hour in English needs the family", Op::kNew, "5-hour window", "", 429, "limit_5h", false},
      {"monthly", Op::kNew, "monthly limit reached", "rate_limit_exceeded", 0, "limit_month",
       false},
      {"quota", Op::kNew, "x", "insufficient_quota", 0, "usage_limit", false},
      {"flash lane", Op::kNew, "x", "flash_lane_exhausted", 0, "usage_limit", false},
      {"400", Op::kNew, "x", "", 400, "request", false},
      {"404", Op::kNew, "x", "", 404, "request", false},
      {"422", Op::kNew, "x", "", 422, "request", false},
      {"409", Op::kNew, "x", "", 409, "unknown", true},
      {"408", Op::kNew, "x", "", 408, "timeout", true},
      {"504", Op::kNew, "x", "", 504, "timeout", true},
      {"timeout text", Op::kNew, "request timed out", "", 0, "timeout", true},
      {"500", Op::kNew, "x", "", 500, "server", true},
      {"502", Op::kNew, "x", "", 502, "server", true},
      {"503", Op::kNew, "x", "", 503, "server", true},
      {"connection refused", Op::kNew, "dial tcp 1.2.3.4:443: connection refused", "", 0, "network",
       true},
      {"ECONNRESET", Op::kNew, "socket hang up ECONNRESET", "", 0, "network", true},
      {"classified on the unmasked text", Op::kNew, "password=network", "", 0, "network", true,
       "password=[가림]"},

      // Cleaning.
      {"2001 Korean characters", Op::kClean, Repeat("가", 2001), "", 0, "", false,
       Repeat("가", 2000) + "…"},
      {"2000 characters stay", Op::kClean, Repeat("가", 2000), "", 0, "", false,
       Repeat("가", 2000)},
      {"bearer header", Op::kClean, "401: Authorization: Bearer abc.DEF-123 rejected", "", 0, "",
       false, "401: Authorization: Bearer [가림] rejected"},
      {"api_key assignment", Op::kClean, "bad api_key=sk12345, retry", "", 0, "", false,
       "bad api_key=[가림], retry"},
      {"quoted JSON field", Op::kClean, R"({"password": "hunter2", "user": "me"})", "", 0, "",
       false, R"({"password": "[가림]", "user": "me"})"},
      {"name ending in secret", Op::kClean, "client_secret=abc;next", "", 0, "", false,
       "client_secret=[가림];next"},
      {"letter case and spellings", Op::kClean,
       "APIKEY:a Api-Key = b access-token='c' Refresh_Token=d x-dovrik-token: e", "", 0, "", false,
       "APIKEY:[가림] Api-Key = [가림] access-token='[가림]' Refresh_Token=[가림] "
       "x-dovrik-token: [가림]"},
      {"vendor tokens", Op::kClean, "keys sk-proj-AbC_12 ghp_abc123 gho_x github_pat_11AA_bb end",
       "", 0, "", false, "keys [가림] [가림] [가림] [가림] end"},
      {"vendor prefix inside a word stays", Op::kClean, "desk-top task-sk-1", "", 0, "", false,
       "desk-top task-[가림]"},
      {"a lone key word stays", Op::kClean, "secret plan; token abc", "", 0, "", false,
       "secret plan; token abc"},
      {"trimmed", Op::kClean, " \t boom \n", "", 0, "", false, "boom"},

      // ParseRunError.
      {"nested error object", Op::kParse,
       R"({"error":{"message":"no such model","code":"model_not_found"}})", "", 404,
       "model_unavailable", false, "no such model", "model_not_found"},
      {"error as a plain string", Op::kParse, R"({"error":"boom"})", "", 0, "unknown", true,
       kNoDetail, ""},
      {"not JSON", Op::kParse, "<html>bad gateway</html>", "", 502, "server", true, kNoDetail},
      {"detail when no message", Op::kParse, R"({"detail":"not found"})", "", 404, "request", false,
       "not found"},
      {"type as code, deeper level wins", Op::kParse,
       R"({"message":"outer","code":"outer_code","error":{"message":"inner","type":"insufficient_quota"}})",
       "", 429, "usage_limit", false, "inner", "insufficient_quota"},
      {"name only while no code", Op::kParse,
       R"({"code":"first","error":{"name":"APIError","message":"m"}})", "", 0, "unknown", true, "m",
       "first"},
      {"name as code", Op::kParse, R"({"name":"ProviderAuthError","message":"m"})", "", 0,
       "api_auth", false, "m", "ProviderAuthError"},
      {"non-string code ignored", Op::kParse, R"({"message":"m","code":42})", "", 0, "unknown",
       true, "m", ""},
      {"statusCode fills a zero status", Op::kParse, R"({"message":"m","statusCode":429})", "", 0,
       "rate_limit", true, "m", "", "", 429},
      {"status argument is never replaced", Op::kParse, R"({"message":"m","statusCode":429})", "",
       500, "server", true, "m", "", "", 500},
      {"first statusCode wins", Op::kParse,
       R"({"statusCode":401,"error":{"statusCode":429,"message":"m"}})", "", 0, "api_auth", false,
       "m", "", "", 401},
      {"level with a wrong type contributes nothing", Op::kParse,
       R"({"message":"outer","error":{"message":5,"code":"model_not_found"}})", "", 0, "unknown",
       true, "outer", ""},
      {"responseBody holds JSON", Op::kParse,
       R"({"message":"outer","responseBody":"{\"error\":{\"message\":\"inner\",\"code\":\"context_length_exceeded\"}}"})",
       "", 0, "context_limit", false, "inner", "context_length_exceeded"},
      {"data level", Op::kParse, R"({"data":{"message":"via data","code":"login_required"}})", "",
       0, "login_required", false, "via data"},
      {"plan relay 401 is a sign-in", Op::kParse,
       R"({"error":{"message":"unauthorized","metadata":{"url":"http://127.0.0.1:43117/plan/v1/chat"},"responseHeaders":{"x-dovrik-error-source":"plan"}}})",
       "", 401, "login_required", false, "unauthorized", "", "plan"},
      {"provider URL is byok", Op::kParse,
       R"({"error":{"message":"unauthorized","metadata":{"url":"https://api.example.com/v1/chat"},"responseHeaders":{"X-Dovrik-Error-Source":"plan"}}})",
       "", 401, "api_auth", false, "unauthorized", "", "byok"},
      {"plan relay without a header source falls back to the body", Op::kParse,
       R"({"message":"m","dovrik_source":"byok","metadata":{"url":"http://localhost:1/plan/x"}})",
       "", 401, "api_auth", false, "m", "", "byok"},
      {"plan relay with a foreign header source", Op::kParse,
       R"({"message":"m","metadata":{"url":"http://[::1]:1/plan/x"},"responseHeaders":{"X-Dovrik-Error-Source":"other"}})",
       "", 0, "unknown", true, "m", "", ""},
      {"/plan without its slash is not the relay", Op::kParse,
       R"({"message":"m","metadata":{"url":"http://127.0.0.1/plan"},"responseHeaders":{"X-Dovrik-Error-Source":"plan"}})",
       "", 0, "unknown", true, "m", "", "byok"},
      {"/plan/ alone is the relay", Op::kParse,
       R"({"message":"m","metadata":{"url":"http://127.0.0.1/plan/"},"responseHeaders":{"X-Dovrik-Error-Source":"plan"}})",
       "", 0, "unknown", true, "m", "", "plan"},
      {"body source plan with 401", Op::kParse, R"({"message":"m","dovrik_source":"plan"})", "",
       401, "login_required", false, "m", "", "plan"},
      {"overflow at depth 4 counts", Op::kParse, Nested(4), "", 0, "context_limit", false,
       "too long", "ContextOverflowError"},
      {"overflow at depth 5 is ignored", Op::kParse, Nested(5), "", 0, "unknown", true, kNoDetail,
       ""},
      {"overflow name forces the kind", Op::kParse,
       R"({"name":"ContextOverflowError","code":"rate_limit_exceeded","message":"m"})", "", 429,
       "context_limit", false, "m", "rate_limit_exceeded"},
      {"secrets masked in parsed messages", Op::kParse,
       R"({"error":{"message":"Incorrect API key provided: sk-abcdef123"}})", "", 401, "api_auth",
       false, "Incorrect API key provided: [가림]"},
  };
}

// All rows run in one test, and the checks are EXPECT, so one failing row does not hide the ones
// after it.
TEST(RunErrors, Table) {
  for (const Case& c : Cases()) {
    // Adds the row's name to a failure, which would otherwise point only at the shared check
    // below.
    SCOPED_TRACE(c.name);
    if (c.op == Op::kClean) {
      EXPECT_EQ(CleanErrorMessage(c.text), *c.message);
      // Cleaning yields a plain string with no kind, source or status, so the remaining checks do
      // not apply.
      continue;
    }
    RunError e =
        c.op == Op::kNew ? NewRunError(c.text, c.code, c.status) : ParseRunError(c.text, c.status);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.retryable, c.retryable);
    // Holds for each classified row, including empty input and bodies that are not JSON, where the
    // fixed Korean text stands in.
    EXPECT_FALSE(e.message.empty());
    if (c.message) {
      EXPECT_EQ(e.message, *c.message);
    }
    if (c.code_out) {
      EXPECT_EQ(e.code, *c.code_out);
    }
    EXPECT_EQ(e.source, c.source);
    // For example, a body with statusCode 429 and argument 0 expects 429, while the same body with
    // argument 500 expects 500.
    EXPECT_EQ(e.status, c.status_out.value_or(c.status));
  }
}

// Covers what the table cannot: the exact JSON text with its key order, reading it back, and
// finding the record inside a wrapped error.
TEST(RunErrors, JSONAndErrorValue) {
  RunError e = NewRunError("slow down", "rate_limit_exceeded", 429);
  auto enc = base::Marshal(e);
  // ASSERT, because the next lines dereference the result.
  ASSERT_TRUE(enc.has_value());
  // There is no source key, as the source is empty. Keys stand in the order to_json writes them,
  // so reordering the fields there breaks this comparison.
  EXPECT_EQ(*enc, R"({"kind":"rate_limit","message":"slow down","status":429,)"
                  R"("code":"rate_limit_exceeded","retryable":true})");
  // The missing source must come back as an empty string for the records to be equal; the
  // comparison covers all fields.
  EXPECT_EQ(*base::Unmarshal<RunError>(*enc), e);
  // The barest record: status, code and source all vanish from the JSON, while kind, message and
  // retryable remain.
  RunError bare = NewRunError("", "", 0);
  EXPECT_EQ(*base::Marshal(bare),
            R"({"kind":"unknown","message":")" + kNoDetail + R"(","retryable":true})");

  // Wrapping puts context before the text but must keep the typed record reachable, so a caller
  // can still act on the kind and not on the words.
  base::Error wrapped = base::Wrapf(e.ToError(), "chat");
  EXPECT_EQ(wrapped.message(), "chat: slow down");
  const RunError* found = wrapped.As<RunError>();
  // Stops the test here when the record is not found, before the pointer is used.
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->kind, RunErrRateLimit);
}

}  // namespace
}  // namespace dovrik::model
