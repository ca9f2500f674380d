/*
 * Turns chart XML into a chartData and lays that out as a table of text. A one-pass parser gathers
 * the title, the series and the longest category list, while counting elements and checking depth
 * against shared limits. Values stay as the text of the file until grid() picks a format code for
 * each and shownNumber() applies it. openChart() resolves the relationship and parses the part,
 * and blocks() and chartNode() wrap the same caption and grid for two kinds of output. Format
 * codes run parallel to the texts they belong to, so both must be resized and moved together.
 */
#include "docgen/chart_reader.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "base/utf8.h"
#include "docgen/docx_internal.h"
#include "docgen/xml_reader.h"

namespace dovrik::docgen {
namespace {

using Tok = XMLReader::Token;

// A recursive descent over a forward-only reader. A handler is entered after the start tag of its
// element and returns once the matching end tag has been consumed. Attributes therefore have to be
// read before anything moves the reader on.
class cParser {
 public:
  explicit cParser(XMLReader& dec) : dec_(dec) {}

  base::Result<chartData> read() {
    chartData out;
    for (;;) {
      auto t = dec_.Next();
      if (!t) return base::Fail(t.error());
      // Input that ends without a chart element gives an empty chartData, not an error. openChart
      // later turns that into "nothing to show".
      if (*t == Tok::kEOF) return out;
      if (*t != Tok::kStart) continue;
      // The date system is picked up on the way to the chart element. Reading stops when that
      // element ends, so the flag counts only if it comes first.
      if (dec_.Local() == "date1904") {
        const std::string v = trimmed(dec_.AttrValue("val"));
        out.date1904 = v == "1" || base::EqualFoldASCII(v, "true");
        continue;
      }
      if (dec_.Local() == "chart") {
        if (auto st = chart(out, 0); !st) return base::Fail(st.error());
        return out;
      }
    }
  }

 private:
  // One counter serves the whole parse: series, points and the elements inside titles and texts
  // all draw on it. It bounds wide input, which the depth checks alone would let through.
  base::Status keep() {
    if (++count_ > kMaxElements) return base::Fail(ElementsError());
    return base::Ok();
  }

  // Calls fn for each child start element of the current element; fn consumes the child.
  template <class F>
  base::Status children(F&& fn) {
    // An end token here is taken as the end of the parent. That holds only if fn has read its
    // child to the end; a callback that returned early would make this loop stop at the child's
    // end tag and misplace whatever follows.
    for (;;) {
      auto t = dec_.Next();
      if (!t) return base::Fail(t.error());
      if (*t == Tok::kEnd) return base::Ok();
      if (*t == Tok::kEOF) return base::Fail(XMLEndError());
      if (*t != Tok::kStart) continue;
      if (auto st = fn(dec_.Local()); !st) return st;
    }
  }

  base::Status chart(chartData& c, int d) {
    if (d > kMaxDepth) return base::Fail(DepthError());
    return children([&](std::string_view n) -> base::Status {
      if (n == "title") {
        auto t = titleText(d + 1);
        if (!t) return base::Fail(t.error());
        c.title = std::move(*t);
        return base::Ok();
      }
      if (n == "plotArea") return plotArea(c, d + 1);
      return dec_.Skip();
    });
  }

  base::Status plotArea(chartData& c, int d) {
    if (d > kMaxDepth) return base::Fail(DepthError());
    return children([&](std::string_view n) -> base::Status {
      // Matching on the suffix takes in barChart, lineChart, scatterChart and the like without a
      // list, while layout and catAx are skipped. Several plots in one area append their series to
      // the same chartData.
      if (n.ends_with("Chart")) return plot(c, d + 1);
      return dec_.Skip();
    });
  }

  base::Status plot(chartData& c, int d) {
    if (d > kMaxDepth) return base::Fail(DepthError());
    return children([&](std::string_view n) -> base::Status {
      if (n == "ser") {
        if (auto st = keep(); !st) return st;
        chartSeries s;
        std::vector<std::string> cats, cat_codes;
        if (auto st = series(s, cats, cat_codes, d + 1); !st) return st;
        // The table has one category column, so the longest list among the series wins and the
        // first one wins a tie. A later series that repeats the same four quarters changes
        // nothing. The codes move along with the texts to keep the indexes aligned.
        if (cats.size() > c.cats.size()) {
          c.cats = std::move(cats);
          c.cat_codes = std::move(cat_codes);
        }
        c.series.push_back(std::move(s));
        return base::Ok();
      }
      if (n == "dLbls") {
        auto code = labelFormat();
        if (!code) return base::Fail(code.error());
        // The first named format stays. One that is blank or General can still be replaced by a
        // later dLbls.
        if (!namedFormat(c.label_code)) c.label_code = std::move(*code);
        return base::Ok();
      }
      return dec_.Skip();
    });
  }

  base::Status series(chartSeries& s, std::vector<std::string>& cats,
                      std::vector<std::string>& cat_codes, int d) {
    if (d > kMaxDepth) return base::Fail(DepthError());
    return children([&](std::string_view n) -> base::Status {
      if (n == "tx" || n == "cat" || n == "xVal" || n == "val" || n == "yVal") {
        // The name is copied because n comes from the reader, and points() moves the reader on
        // before the name is compared below.
        const std::string kind(n);
        std::vector<std::string> texts, codes;
        if (auto st = points(texts, codes, d + 1); !st) return st;
        if (kind == "tx") {
          if (!texts.empty()) s.name = texts.front();
        } else if (kind == "cat" || kind == "xVal") {
          // Texts and codes are replaced as a pair and only by a longer list, so an empty or
          // shorter repeat of the element cannot wipe out points already read.
          if (texts.size() > cats.size()) {
            cats = std::move(texts);
            cat_codes = std::move(codes);
          }
        } else if (texts.size() > s.vals.size()) {
          s.vals = std::move(texts);
          s.codes = std::move(codes);
        }
        return base::Ok();
      }
      if (n == "dLbls") {
        auto code = labelFormat();
        if (!code) return base::Fail(code.error());
        if (!namedFormat(s.label_code)) s.label_code = std::move(*code);
        return base::Ok();
      }
      return dec_.Skip();
    });
  }

  // Takes the code of the first numFmt that is a direct child and reads on to the end of the
  // labels. Formats nested deeper, in the labels of single points, are skipped with their parent.
  // No numFmt gives an empty code.
  base::Result<std::string> labelFormat() {
    std::string code;
    bool found = false;
    auto st = children([&](std::string_view n) -> base::Status {
      if (!found && n == "numFmt") {
        code = std::string(dec_.AttrValue("formatCode"));
        found = true;
      }
      return dec_.Skip();
    });
    if (!st) return base::Fail(st.error());
    return code;
  }

  // What one tx, cat or val element holds while it is being read. Both vectors are indexed by
  // point and have equal length; indexes that never came up hold empty strings.
  struct ref {
    std::vector<std::string> texts, codes;
    std::int64_t declared = 0;
    std::string code;
    std::vector<std::vector<std::string>> levels;  // of multi-level categories, inner first
  };

  // Categories of several levels read as one label each, outer levels first ("2023 Jan"); an
  // outer level's point names every category from its index up to the next point of that level.
  static void joinLevels(ref& r) {
    // The declared count can exceed the points present, and an outer level is often shorter than
    // the inner one, so the longest of them sets the number of labels.
    std::size_t n = static_cast<std::size_t>(r.declared);
    for (const auto& lv : r.levels) n = std::max(n, lv.size());
    std::vector<std::string> current(r.levels.size());
    r.texts.assign(n, std::string());
    r.codes.assign(n, std::string());
    for (std::size_t i = 0; i < n; ++i) {
      // Counts down from the outermost level to 0; testing before the decrement keeps the unsigned
      // index from wrapping.
      for (std::size_t k = r.levels.size(); k-- > 0;) {
        const auto& lv = r.levels[k];
        // The innermost level is not carried forward, so a gap there stays a gap, while outer
        // levels keep their last label. With inner Jan, Feb, Jan, Feb and outer 2023 at 0 and 2024
        // at 2, index 3 lies past the outer list, keeps 2024 and reads "2024 Feb".
        if (k == 0) {
          current[k] = i < lv.size() ? lv[i] : std::string();
        } else if (i < lv.size() && !lv[i].empty()) {
          current[k] = lv[i];
        }
        if (current[k].empty()) continue;
        if (!r.texts[i].empty()) r.texts[i].push_back(' ');
        r.texts[i] += current[k];
      }
    }
  }

  // Reads one element into texts and codes of equal length. Padding and default codes are applied
  // after the whole element has been read, so the place of ptCount or formatCode among the points
  // does not matter.
  base::Status points(std::vector<std::string>& texts, std::vector<std::string>& codes, int d) {
    if (d > kMaxDepth) return base::Fail(DepthError());
    ref r;
    if (auto st = pointsIn(r, 0); !st) return st;
    if (!r.levels.empty()) joinLevels(r);
    const auto n = static_cast<std::size_t>(r.declared);
    // A ptCount of 5 with points at 0 and 2 gives five texts, three of them empty. The count was
    // limited when it was read, so this cannot grow without bound.
    if (r.texts.size() < n) {
      r.texts.resize(n);
      r.codes.resize(n);
    }
    for (std::string& c : r.codes) {
      // A point without a named code of its own takes the one of its cache, which may itself be
      // General or empty.
      if (!namedFormat(c)) c = r.code;
    }
    texts = std::move(r.texts);
    codes = std::move(r.codes);
    return base::Ok();
  }

  // Unknown elements are entered, not skipped, with the same ref. Points are thus found under
  // numRef and numCache, under numLit, or under any other wrapper, at the price of a depth check
  // on each step down.
  base::Status pointsIn(ref& r, int level) {
    if (level > kMaxDepth) return base::Fail(DepthError());
    return children([&](std::string_view n) -> base::Status {
      if (n == "pt") {
        if (auto st = keep(); !st) return st;
        std::int64_t idx = 0;
        // A point whose index cannot be parsed goes after the last one stored.
        if (!parseInt(dec_.AttrValue("idx"), idx)) idx = static_cast<std::int64_t>(r.texts.size());
        const std::string own_code(dec_.AttrValue("formatCode"));
        // The index is checked before the resize below, since a single point with a huge index
        // would otherwise set the size of both vectors.
        if (idx < 0 || idx >= kMaxChartPoints) {
          return base::Fail(base::Errorf("a chart point past the {} this reads", kMaxChartPoints));
        }
        auto text = textOf(level + 1);
        if (!text) return base::Fail(text.error());
        const auto i = static_cast<std::size_t>(idx);
        if (r.texts.size() <= i) {
          r.texts.resize(i + 1);
          r.codes.resize(i + 1);
        }
        // The first text that is not empty keeps the slot, so a repeated idx is ignored unless the
        // earlier point was blank.
        if (r.texts[i].empty()) {
          r.texts[i] = std::move(*text);
          r.codes[i] = own_code;
        }
        return base::Ok();
      }
      // The v inside a pt is consumed by textOf, so this one stands outside any point, as in a
      // series name given directly. It counts only while nothing has been stored yet.
      if (n == "v") {
        auto text = textOf(level + 1);
        if (!text) return base::Fail(text.error());
        if (r.texts.empty()) {
          r.texts.push_back(std::move(*text));
          r.codes.emplace_back();
        }
        return base::Ok();
      }
      if (n == "lvl") {
        // Each level gets its own ref because its indexes start again at 0. Only the texts are
        // kept; a count or a code found inside the level is dropped.
        ref lv;
        if (auto st = pointsIn(lv, level + 1); !st) return st;
        r.levels.push_back(std::move(lv.texts));
        return base::Ok();
      }
      if (n == "ptCount") {
        std::int64_t v = 0;
        // The largest readable count wins. Since declared starts at 0, a negative count has no
        // effect.
        if (parseInt(dec_.AttrValue("val"), v) && v > r.declared) {
          if (v > kMaxChartPoints) {
            return base::Fail(base::Errorf("a chart of more than {} points", kMaxChartPoints));
          }
          r.declared = v;
        }
        return dec_.Skip();
      }
      if (n == "formatCode") {
        auto text = textOf(level + 1);
        if (!text) return base::Fail(text.error());
        if (r.code.empty()) r.code = std::move(*text);
        return base::Ok();
      }
      return pointsIn(r, level + 1);
    });
  }

  // Character data of the element and its descendants, each descendant's own text trimmed;
  // the whole is trimmed unless the caller joins it with more text first.
  base::Result<std::string> textOf(int d, bool trim = true) {
    if (d > kMaxDepth) return base::Fail(DepthError());
    std::string out;
    for (;;) {
      auto t = dec_.Next();
      if (!t) return base::Fail(t.error());
      if (*t == Tok::kEOF) return base::Fail(XMLEndError());
      if (*t == Tok::kEnd) return trim ? trimmed(out) : out;
      if (*t == Tok::kText) {
        out += dec_.Text();
        continue;
      }
      if (*t != Tok::kStart) continue;
      if (auto st = keep(); !st) return base::Fail(st.error());
      // The recursive call uses the default trim, so the indentation around nested elements does
      // not end up in the text.
      auto inner = textOf(d + 1);
      if (!inner) return inner;
      out += *inner;
    }
  }

  // The runs of a rich title carry their own spacing ("Sales " then "2024"): they are joined as
  // written and only the whole title is trimmed. A line break or a new paragraph reads as a blank.
  base::Result<std::string> titleText(int d) {
    auto out = titleRuns(d);
    if (!out) return out;
    return trimmed(*out);
  }

  base::Result<std::string> titleRuns(int d) {
    if (d > kMaxDepth) return base::Fail(DepthError());
    std::string out;
    auto st = children([&](std::string_view n) -> base::Status {
      if (auto k = keep(); !k) return k;
      if (n == "f") return dec_.Skip();
      // The element name is tested before the child is read, because reading moves the reader past
      // it.
      const bool breaks = n == "p" || n == "br";
      auto piece = (n == "t" || n == "v") ? textOf(d + 1, false) : titleRuns(d + 1);
      if (!piece) return base::Fail(piece.error());
      // The blank goes in front of the new piece, and only between text that has none yet. "Sales"
      // followed by a break becomes "Sales ", while "Sales " stays as it is, so several breaks in
      // a row leave one blank.
      if (breaks && !out.empty() &&
          std::string_view(" \t\r\n").find(out.back()) == std::string_view::npos) {
        out += ' ';
      }
      out += *piece;
      return base::Ok();
    });
    if (!st) return base::Fail(st.error());
    return out;
  }

  XMLReader& dec_;
  int count_ = 0;
};

// kNone leaves the cached text untouched. It also covers named formats that are neither percent
// nor date, so "#,##0.00" does not regroup or round a value.
enum class numKind { kNone, kGeneral, kPercent, kDate, kDateTime };

struct numFormat {
  numKind kind = numKind::kNone;
  int decimals = 0;
};

// Scans the code once for the few signs that matter here and skips literals. "0.0%" gives percent
// with one decimal; "yyyy-mm-dd hh:mm" gives date and time.
numFormat numberFormat(std::string_view code) {
  if (!namedFormat(code)) {
    // A blank code and General part here: blank leaves the value as written, General tidies it to
    // 15 digits.
    return base::TrimSpace(code).empty() ? numFormat{} : numFormat{numKind::kGeneral, 0};
  }
  bool percent = false, date = false, time = false, after_dot = false;
  int decimals = 0;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c == '"') {
      // Quoted text is display text, so the percent sign in "\"%\"0.00" does not make this a
      // percent format. An unclosed quote or bracket ends the scan with what was found so far.
      const std::size_t close = code.find('"', i + 1);
      if (close == std::string_view::npos) break;
      i = close;
    } else if (c == '[') {
      // Brackets hold colours and conditions such as [Red], whose letters would otherwise be taken
      // for day or other date signs.
      const std::size_t close = code.find(']', i + 1);
      if (close == std::string_view::npos) break;
      i = close;
    } else if (c == '\\') {
      ++i;
    } else if (c == ';') {
      // Only the first section is used, whatever the sign of the value. In "[Red]General;yyyy" the
      // year is never reached.
      break;
    } else if (c == '%') {
      percent = true;
    } else if (c == '.') {
      after_dot = true;
    } else if (c == '#' || c == '0' || c == '?') {
      if (after_dot) ++decimals;
    } else if (c == 'd' || c == 'D' || c == 'y' || c == 'Y') {
      // The letter m sets no flag, because it can mean month or minute.
      date = true;
    } else if (c == 'h' || c == 'H' || c == 's' || c == 'S') {
      time = true;
    }
  }
  // Percent is tested before dates. The cap limits how many digits a long run of zeros can ask
  // for.
  if (percent) return {numKind::kPercent, std::min(decimals, 30)};
  // A time without a date falls through to kNone, so 0.5 under "h:mm" stays 0.5.
  if (date && time) return {numKind::kDateTime, 0};
  if (date) return {numKind::kDate, 0};
  return {};
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(std::int64_t z, int& y, int& m, int& d) {
  // Moves day 0 to 0000-03-01. With years that start in March the leap day is the last day of the
  // year, and the month lengths follow one formula. Day 19431 becomes 738899, which is era 5, day
  // 8414 of the era, year 23 and day 14 of that year: 2023-03-15.
  z += 719468;
  // Division in C++ rounds towards zero; the adjustment makes it round down, so doe stays within 0
  // to 146096 for early dates too.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t yy = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the March-based year, so they belong to the next calendar year.
  y = static_cast<int>(yy + (m <= 2 ? 1 : 0));
}

}  // namespace

// The test that decides whether a code is used or the next candidate is tried: blank and General,
// in either case and with blanks around it, both count as no choice.
bool namedFormat(std::string_view code) {
  const std::string_view t = base::TrimSpace(code);
  return !t.empty() && !base::EqualFoldASCII(t, "General");
}

std::optional<civilTime> serialDay(double n, bool date1904) {
  // 1899-12-30 and 1904-01-01 as days since 1970-01-01.
  const std::int64_t base_day = date1904 ? -24107 : -25569;
  // Spreadsheets count a 29 February 1900 that never existed as serial 60. The base day of
  // 1899-12-30 is right only from 61, which is 1900-03-01, so lower serials are refused.
  const double lowest = date1904 ? 0 : 61;
  // Written as a negated range so that NaN, for which both comparisons fail, is refused as well.
  // The upper end is 9999-12-31 in the 1900 system.
  if (!(n >= lowest && n <= 2958465)) return std::nullopt;
  const double whole = std::trunc(n);
  // Rounding can give a full 86400 for a time just before midnight. Adding the seconds to the
  // total before splitting carries that into the next day, where formatting the fraction alone
  // would show hour 24.
  const auto secs = static_cast<std::int64_t>(std::round((n - whole) * 86400));
  const std::int64_t total = (base_day + static_cast<std::int64_t>(whole)) * 86400 + secs;
  std::int64_t days = total / 86400;
  std::int64_t rem = total % 86400;
  // Days before 1970 make the total negative and the remainder with it. Serial 61.5 first splits
  // into day -25507 and -43200 seconds, then becomes day -25508 at 12:00.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  civilTime t;
  CivilFromDays(days, t.year, t.month, t.day);
  t.hour = static_cast<int>(rem / 3600);
  t.minute = static_cast<int>(rem / 60 % 60);
  t.second = static_cast<int>(rem % 60);
  return t;
}

// Falls back to the value exactly as given whenever it cannot be shown in the format: text, a
// number out of range, or a serial without a date.
std::string shownNumber(std::string_view value, std::string_view code, bool date1904) {
  const numFormat f = numberFormat(code);
  if (f.kind == numKind::kNone || value.empty()) return std::string(value);
  const std::string_view t = base::TrimSpace(value);
  double v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole trimmed text must be a number. Checking end rejects input such as "12 kg", where
  // from_chars would stop after 12 and report success.
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || !std::isfinite(v)) {
    return std::string(value);
  }
  if (f.kind == numKind::kGeneral) {
    // Chart caches write 17 significant digits (8.200000000000001) of a value the spreadsheet
    // keeps and shows to 15: the shortest text of the 15-digit value is what its author typed.
    double shown = 0;
    const std::string digits = fmt::format("{:.15g}", v);
    std::from_chars(digits.data(), digits.data() + digits.size(), shown);
    // Comparing with 0 also catches negative zero, which would print as "-0".
    return fmt::format("{}", shown == 0 ? 0.0 : shown);
  }
  if (f.kind == numKind::kPercent) return fmt::format("{:.{}f}%", v * 100, f.decimals);
  auto day = serialDay(v, date1904);
  if (!day) return std::string(value);
  // Dates come out in one year-month-day form, whatever order the code asks for: "m/d/yyyy" gives
  // 2027-03-16 as well.
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}", day->year, day->month, day->day);
  if (f.kind == numKind::kDateTime) {
    out += fmt::format(" {:02d}:{:02d}:{:02d}", day->hour, day->minute, day->second);
  }
  return out;
}

base::Result<chartData> readChart(std::string_view text) {
  XMLReader x(text);
  cParser p(x);
  return p.read();
}

// Keeps three outcomes apart for the caller: a chart, nothing to show, and an error with the
// reason. An empty id counts as nothing, not as a broken reference.
base::Result<std::optional<chartData>> openChart(Package& pkg, std::string_view source_part,
                                                 std::string_view rel_id) {
  if (rel_id.empty()) return std::optional<chartData>();
  auto part = openRelated(pkg, source_part, rel_id);
  if (!part) return base::Fail(part.error());
  auto chart = readChart(part->text);
  if (!chart) return base::Fail(base::Wrapf(chart.error(), "{}", part->name));
  // One value that is not empty is enough. A chart with only names or categories would give a
  // table of blanks, so it is reported as nothing.
  for (const chartSeries& s : chart->series) {
    for (const std::string& v : s.vals) {
      if (!v.empty()) return std::optional<chartData>(std::move(*chart));
    }
  }
  return std::optional<chartData>();
}

std::string unreadChartMark(std::string_view desc, const base::Error& why) {
  return objectMark("차트", desc) + " (읽지 못한 차트: " + why.message() + ")";
}

std::string chartData::mark(std::string_view desc) const {
  return objectMark("차트", title.empty() ? desc : std::string_view(title));
}

std::vector<std::vector<std::string>> chartData::grid() const {
  // The longest column sets the number of rows, so no value is cut off when categories are few.
  std::size_t rows = cats.size();
  for (const chartSeries& s : series) rows = std::max(rows, s.vals.size());
  std::vector<std::vector<std::string>> out;
  std::vector<std::string> header = {"항목"};
  for (std::size_t i = 0; i < series.size(); ++i) {
    // Series without a name are numbered by their place among all series, starting at 1, so a
    // second nameless series after a named one is still number 2.
    header.push_back(series[i].name.empty() ? fmt::format("{} {}", "계열", i + 1) : series[i].name);
  }
  out.push_back(std::move(header));
  for (std::size_t i = 0; i < rows; ++i) {
    std::vector<std::string> row;
    std::string first =
        i < cats.size() ? shownNumber(cats[i], cat_codes[i], date1904) : std::string();
    // A category that is missing or empty shows its row number, so the first column is not left
    // blank.
    if (first.empty()) first = std::to_string(i + 1);
    row.push_back(std::move(first));
    for (const chartSeries& s : series) {
      // Short series are filled with empty cells, which gives every row one cell more than there
      // are series.
      if (i >= s.vals.size()) {
        row.emplace_back();
        continue;
      }
      // Values are numbers by the chart's schema: without a named format they show as General.
      std::string_view code = "General";
      // The nearest named format wins: the point, then the labels of its series, then those of the
      // chart. With "0.0%" on the first of two points and "0%" on the chart, 0.5 shows as 50.0%
      // and 0.25 as 25%.
      for (std::string_view c : {std::string_view(s.codes[i]), std::string_view(s.label_code),
                                 std::string_view(label_code)}) {
        if (namedFormat(c)) {
          code = c;
          break;
        }
      }
      row.push_back(shownNumber(s.vals[i], code, date1904));
    }
    out.push_back(std::move(row));
  }
  return out;
}

std::vector<Block> chartData::blocks(std::string_view desc) const {
  Block caption;
  caption.Kind = Kind(KindParagraph);
  caption.Spans.push_back(Span{mark(desc), false, false, false});
  Block table;
  table.Kind = Kind(KindTable);
  for (auto& row : grid()) {
    std::vector<Cell> cells;
    for (auto& text : row) cells.push_back(Cell{{Span{std::move(text), false, false, false}}});
    table.Rows.push_back(std::move(cells));
  }
  return {std::move(caption), std::move(table)};
}

// Builds the same caption and grid as blocks(), but as paragraph and table nodes for the tree of a
// document body. Errors are passed up, and a package without a pkg pointer gives nothing.
base::Result<std::optional<wNode>> chartNode(const wPackage& pkg, std::string_view rel_id,
                                             std::string_view desc) {
  if (pkg.pkg == nullptr) return std::optional<wNode>();
  auto opened = openChart(*pkg.pkg, pkg.part, rel_id);
  if (!opened) return base::Fail(opened.error());
  if (!*opened) return std::optional<wNode>();
  // Points into opened, which has to stay alive until the node is complete.
  const chartData* chart = &**opened;
  // The text sits in a run inside a paragraph, the nesting of ordinary Word text; cells are filled
  // the same way.
  auto para = [](std::string text) {
    wNode r;
    r.setName("r");
    r.text = std::move(text);
    wNode p;
    p.setName("p");
    p.kids.push_back(std::move(r));
    return p;
  };
  wNode node;
  node.setName("chart");
  node.chart = true;
  node.kids.push_back(para(chart->mark(desc)));
  wNode tbl;
  tbl.setName("tbl");
  for (auto& row : chart->grid()) {
    wNode tr;
    tr.setName("tr");
    for (auto& text : row) {
      wNode tc;
      tc.setName("tc");
      tc.kids.push_back(para(std::move(text)));
      tr.kids.push_back(std::move(tc));
    }
    tbl.kids.push_back(std::move(tr));
  }
  node.kids.push_back(std::move(tbl));
  return node;
}

}  // namespace dovrik::docgen
