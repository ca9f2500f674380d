// A record's JSON codec from one description instead of a to_json and a from_json that each list
// the keys. BOOST_DESCRIBE_STRUCT names the members in key order, each key its member's name;
// DOVRIK_JSON_OMIT_EMPTY names those written only when not empty (Go's omitempty). Records with
// a member of their own reading keep a hand-written codec.
//
//   BOOST_DESCRIBE_STRUCT(Sample, (), (id, note))
//   DOVRIK_JSON_OMIT_EMPTY(Sample, note)
//   void to_json(OrderedJson& j, const Sample& s) { base::WriteRecord(j, s); }
//   void from_json(const OrderedJson& j, Sample& s) { base::ReadRecord(j, s, "Sample"); }
#pragma once

#include <string_view>

#include <boost/describe.hpp>
#include <boost/mp11.hpp>

#include "base/json.h"

namespace dovrik::base {

// Records without DOVRIK_JSON_OMIT_EMPTY write every member.
constexpr std::string_view JsonOmitEmptyOf(const void*) { return {}; }

// name is one of the comma-separated names in list.
constexpr bool JsonNameListed(std::string_view list, std::string_view name) {
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item == name) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

template <class T>
using JsonMembers = boost::describe::describe_members<T, boost::describe::mod_public>;

template <class T>
void WriteRecord(OrderedJson& j, const T& r) {
  constexpr std::string_view omit = JsonOmitEmptyOf(static_cast<const T*>(nullptr));
  JsonOut o(j);
  boost::mp11::mp_for_each<JsonMembers<T>>([&](auto d) {
    if constexpr (JsonNameListed(omit, decltype(d)::name)) {
      o.OmitEmpty(d.name, r.*d.pointer);
    } else {
      o.Always(d.name, r.*d.pointer);
    }
  });
}

template <class T>
void ReadRecord(const OrderedJson& j, T& r, std::string_view record,
                JsonKeys keys = JsonKeys::kExact) {
  JsonIn in(j, record, keys);
  boost::mp11::mp_for_each<JsonMembers<T>>([&](auto d) { in(d.name, r.*d.pointer); });
}

}  // namespace dovrik::base

// In the record's namespace, after its BOOST_DESCRIBE_STRUCT.
#define DOVRIK_JSON_OMIT_EMPTY(T, ...) \
  constexpr std::string_view JsonOmitEmptyOf(const T*) { return #__VA_ARGS__; }
