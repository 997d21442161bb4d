// The position of a type among a variant's alternatives, as a constant:
// `switch (v.index())` reads `case alternative_index_v<Kind, Variant>:` by
// name instead of by number.
#pragma once

#include <cstddef>
#include <type_traits>
#include <variant>

namespace tessel {

template <class T, class V>
struct alternative_index;

template <class T, class... Ts>
struct alternative_index<T, std::variant<Ts...>> {
  static constexpr std::size_t value = [] {
    std::size_t i = 0;
    const bool found = ((std::is_same_v<T, Ts> ? true : (++i, false)) || ...);
    return found ? i : sizeof...(Ts);
  }();
  static_assert(value < sizeof...(Ts), "the type is not an alternative of the variant");
};

template <class T, class V>
inline constexpr std::size_t alternative_index_v = alternative_index<T, V>::value;

}  // namespace tessel
