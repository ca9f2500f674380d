/*
 * Numbers an ordered list's items with one running counter per indent level; continuations and
 * unordered lists get 0.
 */
#include "docgen/list_numbers.h"

#include <algorithm>
#include <cstddef>

namespace dovrik::docgen {

std::vector<std::int64_t> ListNumbers(const Block& b) {
  std::vector<std::int64_t> nums(b.Items.size(), 0);
  if (!b.Ordered) return nums;
  std::vector<std::int64_t> counter(kMaxListDepth + 1, 0);
  bool first = true;
  for (std::size_t i = 0; i < b.Items.size(); ++i) {
    const ListItem& it = b.Items[i];
    const auto d = static_cast<std::size_t>(std::clamp(it.Indent, 0, kMaxListDepth));
    // Runs before the continuation check, so a shallower continuation also restarts deeper levels.
    std::fill(counter.begin() + static_cast<std::ptrdiff_t>(d) + 1, counter.end(), 0);
    if (it.Continuation) continue;
    // One less because the increment follows: Start 5 stores 4, then gives 5.
    if (first) counter[d] = std::int64_t{std::max(b.Start, 0)} - 1;
    first = false;
    counter[d] += 1;
    // Later items count on from an explicit number: 7, then 8.
    if (it.Number >= 0) counter[d] = it.Number;
    nums[i] = counter[d];
  }
  return nums;
}

}  // namespace dovrik::docgen
