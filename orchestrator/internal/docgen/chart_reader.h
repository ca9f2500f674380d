// Charts of Word and PowerPoint files read as tables of their data: title, categories and one
// column per series, with percent and date formats applied.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "docgen/document.h"
#include "docgen/opc_package.h"

namespace dovrik::docgen {

struct chartSeries {
  std::string name;
  std::vector<std::string> vals;
  std::vector<std::string> codes;
  std::string label_code;
};

struct chartData {
  std::string title;
  std::vector<std::string> cats;
  std::vector<std::string> cat_codes;
  std::vector<chartSeries> series;
  std::string label_code;
  bool date1904 = false;

  std::string mark(std::string_view desc) const;
  std::vector<std::vector<std::string>> grid() const;
  std::vector<Block> blocks(std::string_view desc) const;
};

// The chart a part references by relationship id; nothing when it holds no values to show, an
// error saying why when its part cannot be read (missing, damaged, past the package's budget).
base::Result<std::optional<chartData>> openChart(Package& pkg, std::string_view source_part,
                                                 std::string_view rel_id);
// The mark of a chart that could not be read, with the reason: "(차트) (읽지 못한 차트: …)".
std::string unreadChartMark(std::string_view desc, const base::Error& why);
base::Result<chartData> readChart(std::string_view text);

bool namedFormat(std::string_view code);
std::string shownNumber(std::string_view value, std::string_view code, bool date1904);

struct civilTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};
std::optional<civilTime> serialDay(double n, bool date1904);

}  // namespace dovrik::docgen
