// Tool arguments read into typed records. A record names its members with BOOST_DESCRIBE_STRUCT;
// the JSON keys are the member names. Absent and null members (and absent or null arguments)
// leave a member empty; a member of the wrong JSON type is an error, whether or not the tool goes
// on to use it. Members the record does not name are ignored, as the tools' schemas allow: models
// add stray keys, and refusing them only costs a failed call. A tool whose schema is closed
// ("additionalProperties": false) refuses them instead. Every error reads "invalid arguments: …".
//
//   struct ReadArgs { std::string path; std::int64_t depth = 0; };
//   BOOST_DESCRIBE_STRUCT(ReadArgs, (), (path, depth))
//   auto a = tools::DecodeArgs<ReadArgs>(raw);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/describe.hpp>
#include <boost/mp11.hpp>

#include "base/error.h"
#include "base/json.h"
#include "base/jsonscan.h"

namespace dovrik::tools {

// What to do with a member the record does not name.
enum class Unknown { kRefuse, kIgnore };

// A member kept as its JSON text, whatever its type (empty when absent or null). At the top level
// of the arguments it is the text as the caller wrote it, numbers and all ("1.50" stays "1.50",
// a long integer keeps its digits); deeper down it is the value written compactly.
struct RawJson {
  std::string text;
};

inline constexpr std::string_view kInvalidArguments = "invalid arguments";

namespace args_detail {

// Each reader gives "" or what is wrong with the value at where ("depth must be an integer").
std::string Read(const base::OrderedJson& v, std::string& out, const std::string& where, Unknown);
std::string Read(const base::OrderedJson& v, std::int64_t& out, const std::string& where, Unknown);
std::string Read(const base::OrderedJson& v, int& out, const std::string& where, Unknown);
std::string Read(const base::OrderedJson& v, bool& out, const std::string& where, Unknown);
std::string Read(const base::OrderedJson& v, double& out, const std::string& where, Unknown);
std::string Read(const base::OrderedJson& v, RawJson& out, const std::string& where, Unknown);

std::string MustBe(const std::string& where, std::string_view what);
std::string UnknownMember(const std::string& where, std::string_view key);
std::string Member(const std::string& where, std::string_view key);

template <class T>
std::string Read(const base::OrderedJson& v, std::optional<T>& out, const std::string& where,
                 Unknown u);
template <class T>
std::string Read(const base::OrderedJson& v, std::vector<T>& out, const std::string& where,
                 Unknown u);
template <class T>
std::string Read(const base::OrderedJson& v, std::map<std::string, T>& out,
                 const std::string& where, Unknown u);

template <class T>
requires boost::describe::has_describe_members<T>::value std::string Read(
    const base::OrderedJson& v, T& out, const std::string& where, Unknown u) {
  using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
  if (!v.is_object()) {
    return where.empty() ? std::string("not a JSON object") : MustBe(where, "an object");
  }
  if (u == Unknown::kRefuse) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      bool known = false;
      boost::mp11::mp_for_each<Members>([&](auto d) { known = known || it.key() == d.name; });
      if (!known) return UnknownMember(where, it.key());
    }
  }
  std::string err;
  boost::mp11::mp_for_each<Members>([&](auto d) {
    if (!err.empty()) return;
    auto f = v.find(d.name);
    if (f == v.end() || f->is_null()) return;
    err = Read(*f, out.*d.pointer, Member(where, d.name), u);
  });
  return err;
}

template <class T>
std::string Read(const base::OrderedJson& v, std::optional<T>& out, const std::string& where,
                 Unknown u) {
  T item{};
  std::string err = Read(v, item, where, u);
  if (err.empty()) out = std::move(item);
  return err;
}

template <class T>
std::string Read(const base::OrderedJson& v, std::vector<T>& out, const std::string& where,
                 Unknown u) {
  if (!v.is_array()) return MustBe(where, "an array");
  out.clear();
  for (std::size_t i = 0; i < v.size(); ++i) {
    T item{};
    if (!v[i].is_null()) {
      std::string err = Read(v[i], item, where + "[" + std::to_string(i) + "]", u);
      if (!err.empty()) return err;
    }
    out.push_back(std::move(item));
  }
  return {};
}

template <class T>
std::string Read(const base::OrderedJson& v, std::map<std::string, T>& out,
                 const std::string& where, Unknown u) {
  if (!v.is_object()) return MustBe(where, "an object");
  out.clear();
  for (auto it = v.begin(); it != v.end(); ++it) {
    T item{};
    if (!it->is_null()) {
      std::string err = Read(*it, item, Member(where, it.key()), u);
      if (!err.empty()) return err;
    }
    out.emplace(it.key(), std::move(item));
  }
  return {};
}

// The parsed arguments: null for blank or null text.
base::Result<base::OrderedJson> Parse(std::string_view raw);
base::Error Invalid(std::string_view why);

}  // namespace args_detail

// Reads raw tool arguments into T. Blank text and null read as an empty record.
template <class T>
requires boost::describe::has_describe_members<T>::value base::Result<T> DecodeArgs(
    std::string_view raw, Unknown unknown = Unknown::kIgnore) {
  auto parsed = args_detail::Parse(raw);
  if (!parsed) return base::Fail(parsed.error());
  T out{};
  if (parsed->is_null()) return out;
  std::string err = args_detail::Read(*parsed, out, "", unknown);
  if (!err.empty()) return base::Fail(args_detail::Invalid(err));
  using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
  boost::mp11::mp_for_each<Members>([&](auto d) {
    auto& m = out.*d.pointer;
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(m)>, RawJson>) {
      if (m.text.empty()) return;
      if (auto as_written = base::MemberText(raw, d.name)) m.text = *as_written;
    }
  });
  return out;
}

}  // namespace dovrik::tools
