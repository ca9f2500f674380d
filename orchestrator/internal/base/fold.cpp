#include "base/fold.h"

#include <cstddef>

#include <utf8proc.h>

#include "base/utf8.h"

namespace dovrik::base {

void AppendFoldedCase(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size());
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs of ASCII (most of any source file) are copied and lowered in place.
    std::size_t run = i;
    while (run < s.size() && bytes[run] < 0x80) ++run;
    if (run > i) {
      std::size_t from = out.size();
      out.append(s.substr(i, run - i));
      for (std::size_t k = from; k < out.size(); ++k) {
        if (out[k] >= 'A' && out[k] <= 'Z') out[k] = static_cast<char>(out[k] - 'A' + 'a');
      }
      i = run;
      if (i == s.size()) break;
    }
    utf8proc_int32_t cp = 0;
    auto len = utf8proc_iterate(bytes + i, static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (len <= 0) {
      out.push_back(s[i]);
      ++i;
      continue;
    }
    // Turkish writes İ/i and I/ı as two pairs; full case folding keeps ı apart and gives İ a
    // combining dot ("i̇"). A search folds all four to a plain i, so "istanbul" finds "İSTANBUL"
    // and "diyarbakır" finds "DİYARBAKIR".
    if (cp == 0x0130 || cp == 0x0131) {
      out.push_back('i');
      i += static_cast<std::size_t>(len);
      continue;
    }
    utf8proc_int32_t folded[8];
    int boundclass = 0;
    auto n = utf8proc_decompose_char(cp, folded, 8, UTF8PROC_CASEFOLD, &boundclass);
    if (n <= 0 || n > 8) {
      out.append(s.substr(i, static_cast<std::size_t>(len)));
    } else {
      for (utf8proc_ssize_t k = 0; k < n; ++k) AppendRune(out, static_cast<char32_t>(folded[k]));
    }
    i += static_cast<std::size_t>(len);
  }
}

}  // namespace dovrik::base
