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

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "datatypes/graph_error.h"

namespace tessel {

namespace detail {
// What reading the wrong side of a Result throws: the std::bad_variant_access
// of std::get, with its text.
[[noreturn]] void throw_wrong_result_side();
}  // namespace detail

// A value or an error in one union with a flag: a std::variant of the two
// compiles its copy, move and destroy visitors again for every T.
template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(const T& value) : value_(value), ok_(true) {}        // NOLINT: implicit on purpose
  Result(T&& value) : value_(std::move(value)), ok_(true) {}  // NOLINT
  template <class U>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
           !std::is_same_v<std::remove_cvref_t<U>, GraphError> && !std::is_same_v<std::remove_cvref_t<U>, Result<T>>)
      Result(U&& value)
      : value_(std::forward<U>(value)), ok_(true) {}                  // NOLINT
  Result(GraphError error) : error_(std::move(error)), ok_(false) {}  // NOLINT

  Result(const Result& other) requires std::is_copy_constructible_v<T> : ok_(other.ok_) {
    if (ok_) {
      std::construct_at(&value_, other.value_);
    } else {
      std::construct_at(&error_, other.error_);
    }
  }
  Result(Result&& other) noexcept(std::is_nothrow_move_constructible_v<T>) requires std::is_move_constructible_v<T>
      : ok_(other.ok_) {
    if (ok_) {
      std::construct_at(&value_, std::move(other.value_));
    } else {
      std::construct_at(&error_, std::move(other.error_));
    }
  }
  Result& operator=(const Result& other) requires(std::is_copy_constructible_v<T>&& std::is_copy_assignable_v<T>) {
    if (this == &other) return *this;
    if (ok_ && other.ok_) {
      value_ = other.value_;
    } else if (!ok_ && !other.ok_) {
      error_ = other.error_;
    } else {
      Result copy(other);
      destroy();
      construct_from(std::move(copy));
    }
    return *this;
  }
  Result& operator=(Result&& other) noexcept(
      std::is_nothrow_move_constructible_v<T>&& std::is_nothrow_move_assignable_v<
          T>) requires(std::is_move_constructible_v<T>&& std::is_move_assignable_v<T>) {
    if (this == &other) return *this;
    if (ok_ && other.ok_) {
      value_ = std::move(other.value_);
    } else if (!ok_ && !other.ok_) {
      error_ = std::move(other.error_);
    } else {
      destroy();
      construct_from(std::move(other));
    }
    return *this;
  }
  ~Result() { destroy(); }

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    check_value();
    return value_;
  }
  const T& value() const& {
    check_value();
    return value_;
  }
  T&& value() && {
    check_value();
    return std::move(value_);
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  const GraphError& error() const& {
    if (ok_) [[unlikely]]
      detail::throw_wrong_result_side();
    return error_;
  }
  GraphError&& error() && {
    if (ok_) [[unlikely]]
      detail::throw_wrong_result_side();
    return std::move(error_);
  }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  void check_value() const {
    if (!ok_) [[unlikely]]
      detail::throw_wrong_result_side();
  }
  void destroy() {
    if (ok_) {
      std::destroy_at(&value_);
    } else {
      std::destroy_at(&error_);
    }
  }
  // Builds this (already destroyed) from the other side of `other`.
  void construct_from(Result&& other) {
    ok_ = other.ok_;
    if (ok_) {
      std::construct_at(&value_, std::move(other.value_));
    } else {
      std::construct_at(&error_, std::move(other.error_));
    }
  }

  union {
    T value_;
    GraphError error_;
  };
  bool ok_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  // Provided, not defaulted: `return {};` would otherwise zero the whole
  // error's storage before every successful return (a 200-byte store in
  // each step of a hot loop that tests a deadline).
  Result() noexcept {}                                    // NOLINT(modernize-use-equals-default)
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
