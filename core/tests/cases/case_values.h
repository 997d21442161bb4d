// The one text form in which query cases write values, so that two values
// print alike exactly when they are the same value: types are told apart
// (1, 1.0, '1'), strings are quoted and escaped, floats round-trip, and
// nodes, relationships and paths print what a reader sees of them (labels,
// type, properties, direction), never the storage slots they came from.
//
//   null  true  42  2.0  -0.0  NaN  inf  'it\'s'  [1, 'a']  {k: 1, `odd key`: 2}
//   date('2024-01-31')  datetime('2024-01-31T10:00:00')  point(52.5, 13.4)
//   duration(months=1, days=2, seconds=3)  node#7
//   (:Person {id: 1, title: 'Ann'})  [:KNOWS {since: 2020}]
//   <(:P {id: 1})-[:R {}]->(:P {id: 2})<-[:S {}]-(:Q {id: 3})>
#pragma once

#include <string>
#include <vector>

#include "datatypes/value.h"

namespace tessel::cases {

std::string case_value_text(const Value& value);
// The values of a row joined by " | ".
std::string case_row_text(const std::vector<Value>& row);

}  // namespace tessel::cases
