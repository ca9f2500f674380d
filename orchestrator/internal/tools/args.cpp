/*
 * Turns single JSON values into C++ fields and reports a mismatch as text. The Read overloads
 * return an empty string on success; the record, list and map templates in the header call them
 * for each member and stop at the first non-empty result. Parse runs before them and Invalid wraps
 * whatever message comes out.
 */
#include "tools/args.h"

#include <limits>

#include <fmt/format.h>

#include "base/gotext.h"
#include "base/utf8.h"

namespace dovrik::tools::args_detail {

std::string MustBe(const std::string& where, std::string_view what) {
  return fmt::format("{} must be {}", where.empty() ? "the value" : where, what);
}

std::string UnknownMember(const std::string& where, std::string_view key) {
  return "unknown member " + base::Quote(Member(where, key));
}

// Builds the path shown in errors: "files[0]" and "mode" give "files[0].mode", while an empty
// where gives just "mode".
std::string Member(const std::string& where, std::string_view key) {
  return where.empty() ? std::string(key) : where + "." + std::string(key);
}

std::string Read(const base::OrderedJson& v, std::string& out, const std::string& where, Unknown) {
  if (!v.is_string()) return MustBe(where, "a string");
  out = v.get_ref<const std::string&>();
  return {};
}

// The unsigned case comes first so that a value above the signed maximum is refused; cast
// directly, 18446744073709551615 would become -1.
std::string Read(const base::OrderedJson& v, std::int64_t& out, const std::string& where, Unknown) {
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() >
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return MustBe(where, "an integer in range");
    out = static_cast<std::int64_t>(v.get<std::uint64_t>());
    return {};
  }
  if (!v.is_number_integer()) return MustBe(where, "an integer");
  out = v.get<std::int64_t>();
  return {};
}

// Reads through 64 bits so the range test sees the whole value before it is narrowed.
std::string Read(const base::OrderedJson& v, int& out, const std::string& where, Unknown u) {
  std::int64_t wide = 0;
  if (auto err = Read(v, wide, where, u); !err.empty()) return err;
  if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max())
    return MustBe(where, "an integer in range");
  out = static_cast<int>(wide);
  return {};
}

std::string Read(const base::OrderedJson& v, bool& out, const std::string& where, Unknown) {
  if (!v.is_boolean()) return MustBe(where, "a boolean");
  out = v.get<bool>();
  return {};
}

std::string Read(const base::OrderedJson& v, double& out, const std::string& where, Unknown) {
  if (!v.is_number()) return MustBe(where, "a number");
  out = v.get<double>();
  return {};
}

std::string Read(const base::OrderedJson& v, RawJson& out, const std::string&, Unknown) {
  out.text = base::DumpPlain(v);
  return {};
}

// Blank text yields a null value, which DecodeArgs turns into a default record; parser exceptions
// stop here and become errors.
base::Result<base::OrderedJson> Parse(std::string_view raw) {
  if (base::TrimSpace(raw).empty()) return base::OrderedJson(nullptr);
  try {
    return base::OrderedJson::parse(raw.begin(), raw.end());
  } catch (const std::exception& e) {
    return base::Fail(Invalid(base::ParseErrorText(e)));
  }
}

base::Error Invalid(std::string_view why) {
  return base::Error(fmt::format("{}: {}", kInvalidArguments, why));
}

}  // namespace dovrik::tools::args_detail
