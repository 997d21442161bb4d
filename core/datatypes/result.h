// Result<T>: a value or a GraphError. Errors are values inside the engine;
// only the Python boundary turns them into exceptions.
//
//   Result<int> parse_count(std::string_view text);
//   Result<void> f() {
//     int n = TESSEL_TRY(parse_count(text));   // returns the error early
//     TESSEL_CHECK(n >= 0, "negative count");   // internal fault, never an abort
//     return ok();
//   }
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "datatypes/graph_error.h"

namespace tessel {

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(const T& value) : state_(std::in_place_index<0>, value) {}        // NOLINT: implicit on purpose
  Result(T&& value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  template <class U>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
           !std::is_same_v<std::remove_cvref_t<U>, GraphError> && !std::is_same_v<std::remove_cvref_t<U>, Result<T>>)
      Result(U&& value)
      : state_(std::in_place_index<0>, std::forward<U>(value)) {}                 // NOLINT
  Result(GraphError error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  const GraphError& error() const& { return std::get<1>(state_); }
  GraphError&& error() && { return std::get<1>(std::move(state_)); }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, GraphError> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  Result() = default;
  Result(GraphError error) : error_(std::move(error)) {}  // NOLINT

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const {}
  const GraphError& error() const& { return *error_; }
  GraphError&& error() && { return std::move(*error_); }

 private:
  std::optional<GraphError> error_;
};

inline Result<void> ok() { return {}; }

namespace detail {
// "file:line" with the file relative to the source root, however the build
// spelled it (absolute, or "../../core/..." when ccache relativised it).
inline std::string here(const char* file, int line) {
  std::string_view f(file);
  while (f.starts_with("../") || f.starts_with("./")) f.remove_prefix(f.starts_with("./") ? 2 : 3);
  std::string out(f);
  out += ':';
  out += std::to_string(line);
  return out;
}

template <class T>
decltype(auto) take_value(Result<T>&& r) {
  if constexpr (std::is_void_v<T>) {
    return;
  } else {
    return std::move(r).value();
  }
}
}  // namespace detail

}  // namespace tessel

#define TESSEL_CONCAT_INNER(a, b) a##b
#define TESSEL_CONCAT(a, b) TESSEL_CONCAT_INNER(a, b)
#define TESSEL_STRINGIFY_INNER(x) #x
#define TESSEL_STRINGIFY(x) TESSEL_STRINGIFY_INNER(x)

// Evaluates a Result; on error returns it from the enclosing function, else
// yields the value (nothing for Result<void>).
// Use it as a statement or a variable's initialiser, never inside a braced
// initialiser or call after other arguments: an early return from the middle
// of a half-built aggregate skips the destructors of the parts built so far.
#define TESSEL_TRY(expr)                                                                                            \
  ({                                                                                                                \
    auto TESSEL_CONCAT(tessel_try_, __LINE__) = (expr);                                                             \
    if (!TESSEL_CONCAT(tessel_try_, __LINE__).ok()) return std::move(TESSEL_CONCAT(tessel_try_, __LINE__)).error(); \
    ::tessel::detail::take_value(std::move(TESSEL_CONCAT(tessel_try_, __LINE__)));                                  \
  })

// The place in the engine, "file:line", used as the location of internal errors.
#define TESSEL_HERE (::tessel::detail::here(__FILE__, __LINE__))

// Reports a broken engine invariant as an internal error returned from the
// enclosing function (which must return a Result). Never aborts the process.
#define TESSEL_CHECK(cond, message)                                  \
  do {                                                               \
    if (!(cond)) [[unlikely]]                                        \
      return ::tessel::GraphError::internal((message), TESSEL_HERE); \
  } while (0)
