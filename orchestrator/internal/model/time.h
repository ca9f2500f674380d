// A point in time together with the zone offset it was recorded in, so that a time read from a
// file is written back with the same text ("2026-01-02T15:04:05.5+09:00" stays as it is even when
// the machine's zone has changed since).
#pragma once

#include <compare>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/gotext.h"
#include "base/json.h"

namespace dovrik::model {

struct Time {
  base::SystemTime at{};
  int offset_seconds = 0;  // east of UTC

  // The current time in the local zone.
  static Time Now();
  // t in the local zone as it was at t.
  static Time Local(base::SystemTime t);
  // "2006-01-02T15:04:05.999999999Z07:00" with trailing zeros of the fraction dropped.
  std::string Format() const;
  static base::Result<Time> Parse(std::string_view text);

  // Equal instants compare equal whatever their offsets.
  bool operator==(const Time& o) const { return at == o.at; }
  auto operator<=>(const Time& o) const { return at <=> o.at; }
};

// A JSON string in the Format form.
void to_json(base::OrderedJson& j, const Time& t);
void from_json(const base::OrderedJson& j, Time& t);

}  // namespace dovrik::model
