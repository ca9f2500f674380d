/*
 * Converts between instants with a zone offset and RFC 3339 text, and carries that text through
 * JSON. Now and Local take the offset from the machine's zone, while Parse takes it from the text,
 * so Format can write a parsed time back in its own zone. The JSON hooks go through Format and
 * Parse.
 */
#include "model/time.h"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "base/json.h"

namespace dovrik::model {

namespace {

int LocalOffset(base::SystemTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return static_cast<int>(tm.tm_gmtoff);
}

}  // namespace

Time Time::Now() { return Local(std::chrono::system_clock::now()); }

Time Time::Local(base::SystemTime t) { return Time{t, LocalOffset(t)}; }

std::string Time::Format() const {
  using namespace std::chrono;
  auto wall = time_point_cast<nanoseconds>(at) + seconds(offset_seconds);
  // floor, not a truncating cast, keeps the time of day non-negative for times before 1970.
  auto day = floor<days>(wall);
  year_month_day ymd(day);
  hh_mm_ss<nanoseconds> hms(wall - day);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", int(ymd.year()),
                                unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                                hms.minutes().count(), hms.seconds().count());
  auto ns = hms.subseconds().count();
  if (ns != 0) {
    // Zero-padding to nine digits keeps the place value: 5000000 ns gives "005000000", then
    // ".005". The trimming loop ends because ns is not zero.
    std::string frac = fmt::format("{:09d}", ns);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (offset_seconds == 0) {
    out += "Z";
  } else {
    int a = offset_seconds < 0 ? -offset_seconds : offset_seconds;
    out += fmt::format("{}{:02d}:{:02d}", offset_seconds < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
  }
  return out;
}

base::Result<Time> Time::Parse(std::string_view text) {
  auto t = base::ParseRFC3339(text);
  if (!t) return base::Fail(t.error());
  Time out{*t, 0};
  // ParseRFC3339 accepted the text, so it ends in "Z" or in "±hh:mm".
  if (text.size() >= 6) {
    // For "+09:00" this gives 9 * 3600 = 32400. Text ending in "Z" fails the test below and keeps
    // offset 0.
    std::string_view tail = text.substr(text.size() - 6);
    if ((tail[0] == '+' || tail[0] == '-') && tail[3] == ':') {
      int h = (tail[1] - '0') * 10 + (tail[2] - '0');
      int m = (tail[4] - '0') * 10 + (tail[5] - '0');
      out.offset_seconds = (h * 3600 + m * 60) * (tail[0] == '-' ? -1 : 1);
    }
  }
  return out;
}

void to_json(base::OrderedJson& j, const Time& t) { j = t.Format(); }

void from_json(const base::OrderedJson& j, Time& t) {
  // A JSON null leaves t as it was.
  if (j.is_null()) return;
  if (!j.is_string()) return base::JsonTypeMismatch(j, "", "time");
  auto parsed = Time::Parse(j.get_ref<const std::string&>());
  if (!parsed) return base::JsonReportError(parsed.error());
  t = *parsed;
}

}  // namespace dovrik::model
