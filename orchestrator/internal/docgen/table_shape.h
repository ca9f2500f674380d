// How wide a written table is. Rows may hold different numbers of cells and every writer pads the
// short ones, so one very wide row in a long table would multiply into billions of padding cells.
// Tables are therefore at most kMaxTableColumns wide (Word's own limit); the cells beyond the last
// column are folded into it so that no text is lost.
#pragma once

#include <cstddef>
#include <vector>

#include "docgen/document.h"

namespace dovrik::docgen {

inline constexpr std::size_t kMaxTableColumns = 63;

// The number of columns to write: the most cells in any row, at most kMaxTableColumns.
std::size_t TableColumns(const std::vector<std::vector<Cell>>& rows);

// The spans of column col (< cols) of a row: the cell itself, or, for the last column of a row
// that is wider than cols, every remaining cell joined with " | ". A missing cell gives nothing.
std::vector<Span> TableCell(const std::vector<Cell>& row, std::size_t col, std::size_t cols);

}  // namespace dovrik::docgen
