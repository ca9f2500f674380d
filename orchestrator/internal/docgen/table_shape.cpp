/*
 * Fits rows of uneven length to one table width: TableColumns picks the width, and the other two
 * take it as cols and give the spans for one position, folding surplus cells into the last column.
 */
#include "docgen/table_shape.h"

#include <algorithm>

namespace dovrik::docgen {

std::size_t TableColumns(const std::vector<std::vector<Cell>>& rows) {
  std::size_t n = 0;
  for (const auto& row : rows) n = std::max(n, row.size());
  return std::min(n, kMaxTableColumns);
}

const std::vector<Span>& TableCellSpans(const std::vector<Cell>& row, std::size_t col,
                                        std::size_t cols, std::vector<Span>& joined) {
  if (col < row.size() && (col + 1 < cols || row.size() <= cols)) return row[col].Spans;
  joined = TableCell(row, col, cols);
  return joined;
}

std::vector<Span> TableCell(const std::vector<Cell>& row, std::size_t col, std::size_t cols) {
  if (col >= row.size()) return {};
  if (col + 1 < cols || row.size() <= cols) return row[col].Spans;
  // With cols 63, a row of 65 cells puts cells 62, 63 and 64 into column 62.
  std::vector<Span> out = row[col].Spans;
  for (std::size_t k = col + 1; k < row.size(); ++k) {
    out.push_back(Span{" | ", false, false, false});
    out.insert(out.end(), row[k].Spans.begin(), row[k].Spans.end());
  }
  return out;
}

}  // namespace dovrik::docgen
