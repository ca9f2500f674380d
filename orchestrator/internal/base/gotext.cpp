/*
 * Turns strings, lists, durations and times into the text forms Go uses, and reads durations and
 * RFC 3339 times back. Durations are counted in whole nanoseconds, and the three public time
 * formatters share FormatTime, differing in zone and fraction. Both parsers work from left to
 * right, must consume the whole input and return an error value for text they refuse. Their
 * messages pass the input through Quote, so control characters and broken bytes show up as
 * escapes.
 */
#include "base/gotext.h"

#include <cmath>
#include <cstdint>
#include <ctime>

#include <fmt/format.h>

#include "base/utf8.h"

namespace dovrik::base {

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    char32_t r = DecodeRune(s, i, len);
    // A replacement character of length 1 marks a byte that did not decode. A real U+FFFD in the
    // text takes three bytes and goes on to the normal path.
    if (r == 0xFFFD && len == 1) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += len;
      continue;
    }
    i += len;
    switch (r) {
      // Each continue goes to the next character of the for loop, so characters with a short
      // escape skip the printable test below.
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    // Unprintable characters get the shortest fixed-width form that holds them: 2 hex digits below
    // 0x80, 4 below 0x10000, otherwise 8.
    if (IsPrint(r)) {
      AppendRune(out, r);
    } else if (r < 0x80) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
    } else if (r < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
    }
  }
  out.push_back('"');
  return out;
}

// Items are joined by single spaces without quoting, so "a" and "b" give "[a b]" and an empty list
// gives "[]".
std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += items[i];
  }
  out.push_back(']');
  return out;
}

namespace {

// Writes v/10^prec with trailing zeros of the fraction removed, as Go's fmtFrac+fmtInt do.
std::string FracString(std::uint64_t v, int prec) {
  // Digits come off the low end, and print turns on at the first non-zero one. For v 1050 and prec
  // 3 the last 0 is dropped, 5 and 0 are kept as "05", and the remaining 1 gives "1.05".
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  std::string out = std::to_string(v);
  if (print) out += "." + frac;
  return out;
}

}  // namespace

std::string FormatDuration(Duration d) {
  std::int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // The smallest int64 has no positive counterpart, so 1 is added before negating and given back
  // in unsigned arithmetic. For -5 that is 4 + 1 = 5.
  std::uint64_t u = neg ? static_cast<std::uint64_t>(-(n + 1)) + 1 : static_cast<std::uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    // Sub-second: the largest unit that keeps the integer part non-zero.
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      out = FracString(u, 3) + "µs";
    } else {
      out = FracString(u, 6) + "ms";
    }
  } else {
    std::uint64_t secs_total = u / 1000000000ULL;
    std::uint64_t frac_ns = u % 1000000000ULL;
    std::uint64_t h = secs_total / 3600;
    std::uint64_t m = (secs_total / 60) % 60;
    std::uint64_t s = secs_total % 60;
    // Seconds and fraction are joined into one nanosecond count so FracString can print both. A
    // total of 3661.5 s splits into h 1, m 1, s 1 and gives "1h1m1.5s".
    std::string sec = FracString(s * 1000000000ULL + frac_ns, 9) + "s";
    if (h > 0) {
      // Once hours are shown, minutes and seconds appear even when zero, so one hour is "1h0m0s".
      out = std::to_string(h) + "h" + std::to_string(m) + "m" + sec;
    } else if (m > 0) {
      out = std::to_string(m) + "m" + sec;
    } else {
      out = sec;
    }
  }
  return neg ? "-" + out : out;
}

Result<Duration> ParseDuration(std::string_view input) {
  std::string_view s = input;
  auto bad = [&] { return Fail(Errorf("time: invalid duration {}", Quote(input))); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (s == "0") return Duration(0);
  if (s.empty()) return bad();
  long double total = 0;
  // Each pass takes one number with its unit and adds it to the total. "1h30m" adds 3.6e12 and
  // then 1.8e12, giving 5.4e12 ns.
  while (!s.empty()) {
    std::size_t i = 0;
    long double value = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      value = value * 10 + (s[i] - '0');
      ++i;
      digits = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        value += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
        digits = true;
      }
    }
    // A lone "." gets this far without a digit and is refused, while "1." and ".5" both count as
    // numbers.
    if (!digits) return bad();
    std::size_t u = i;
    while (u < s.size() && !(s[u] >= '0' && s[u] <= '9') && s[u] != '.') ++u;
    // The unit runs up to the next digit or dot, which is where the following number begins.
    std::string_view unit = s.substr(i, u - i);
    long double mult;
    // Microseconds have three spellings: plain "us", and two Unicode characters that look alike
    // but differ in bytes.
    if (unit == "ns")
      mult = 1;
    else if (unit == "us" || unit == "µs" || unit == "μs")
      mult = 1e3L;
    else if (unit == "ms")
      mult = 1e6L;
    else if (unit == "s")
      mult = 1e9L;
    else if (unit == "m")
      mult = 60e9L;
    else if (unit == "h")
      mult = 3600e9L;
    else if (unit.empty())
      return Fail(Errorf("time: missing unit in duration {}", Quote(input)));
    else
      return Fail(Errorf("time: unknown unit {} in duration {}", Quote(unit), Quote(input)));
    total += value * mult;
    s.remove_prefix(u);
  }
  if (total > 9.223372036854775807e18L) return bad();
  auto n = static_cast<std::int64_t>(std::llround(static_cast<double>(total)));
  return Duration(neg ? -n : n);
}

namespace {

std::string FormatTime(SystemTime t, bool nano, bool utc) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(t);
  // The cast truncates toward zero, which lands after t for times before 1970. At -1.25 s it gives
  // -1, so stepping back to -2 leaves a fraction of 750000000 ns.
  if (secs > t) secs -= seconds(1);
  auto ns = duration_cast<nanoseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  if (utc) {
    gmtime_r(&tt, &tm);
  } else {
    localtime_r(&tt, &tm);
  }
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nano && ns != 0) {
    // Padding to nine digits keeps leading zeros: 50000000 ns becomes "050000000" and then ".05".
    std::string frac = fmt::format("{:09d}", ns);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  long off = utc ? 0 : tm.tm_gmtoff;
  // A local zone with no offset from UTC is also written as "Z".
  if (off == 0) {
    out += "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    long a = off < 0 ? -off : off;
    // An offset of -12600 seconds gives a = 12600, which prints as "-03:30".
    out += fmt::format("{}{:02d}:{:02d}", sign, a / 3600, (a / 60) % 60);
  }
  return out;
}

}  // namespace

// Uses the local zone and drops any fraction of a second without rounding.
std::string FormatRFC3339(SystemTime t) { return FormatTime(t, false, false); }
std::string FormatRFC3339Nano(SystemTime t) { return FormatTime(t, true, false); }
std::string FormatRFC3339NanoUTC(SystemTime t) { return FormatTime(t, true, true); }

Result<SystemTime> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail(Errorf("parsing time {}: not RFC 3339", Quote(s))); };
  // Reads exactly n digits at pos and fails if the text ends first, so callers need no length
  // check of their own for the digits.
  auto num = [&](std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int year, mon, day, hour, min, sec;
  // The length test must come before the separators are indexed. The shortest accepted form, such
  // as "2024-01-02T03:04:05Z", has 20 characters.
  if (!num(0, 4, year) || s.size() < 20 || s[4] != '-' || !num(5, 2, mon) || s[7] != '-' ||
      !num(8, 2, day) || (s[10] != 'T' && s[10] != 't') || !num(11, 2, hour) || s[13] != ':' ||
      !num(14, 2, min) || s[16] != ':' || !num(17, 2, sec)) {
    return bad();
  }
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 60) return bad();
  std::size_t pos = 19;
  std::int64_t ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are consumed but ignored, because the result holds nanoseconds.
      if (digits < 9) {
        ns = ns * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return bad();
    // Scales a short fraction up to nanoseconds: ".5" has one digit, so 5 is multiplied by ten
    // eight times to give 500000000.
    for (int i = digits; i < 9; ++i) ns *= 10;
  }
  long offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!num(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !num(pos + 4, 2, om)) {
      return bad();
    }
    // The offset is subtracted further down to reach UTC, so 12:00 with "+02:00" has offset 7200
    // and becomes 10:00.
    offset = (oh * 3600L + om * 60L) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  using namespace std::chrono;
  auto days = sys_days(year_month_day(std::chrono::year(year), month(static_cast<unsigned>(mon)),
                                      std::chrono::day(static_cast<unsigned>(day))));
  auto tp = time_point_cast<nanoseconds>(days) + hours(hour) + minutes(min) + seconds(sec) +
            nanoseconds(ns) - seconds(offset);
  return time_point_cast<system_clock::duration>(tp);
}

}  // namespace dovrik::base
