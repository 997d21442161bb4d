// fmt support for Value, for .cpp files that already format with fmt (keep
// this header out of widely included headers: it pulls in fmt/format.h).
//
//   fmt::format("{}", v)    the ordinary display (format_value with
//                           "%Y-%m-%dT%H:%M:%S"): "NULL", "\"a\"", "2.00"
//   fmt::format("{:?}", v)  the debug form: Null, String("a"), Float64(2.0)
#pragma once

#include <fmt/format.h>

#include "datatypes/value.h"
#include "datatypes/value_text.h"

template <>
struct fmt::formatter<tessel::Value> {
  bool debug = false;

  constexpr auto parse(format_parse_context& ctx) -> decltype(ctx.begin()) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '?') {
      debug = true;
      ++it;
    }
    if (it != ctx.end() && *it != '}') ctx.on_error("invalid format for a Value");
    return it;
  }

  template <class FormatContext>
  auto format(const tessel::Value& v, FormatContext& ctx) const -> decltype(ctx.out()) {
    const std::string text =
        debug ? tessel::value_debug_string(v) : tessel::format_value(v, tessel::kDisplayTimestampPattern);
    return fmt::format_to(ctx.out(), "{}", text);
  }
};
