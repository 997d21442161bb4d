// MessageOr<T>: a result or a plain message text.
//
// The value layer does not decide which GraphError a failure becomes: a list
// index into a number is a type error in a query, a truncated binary value is a
// file-format error in a graph file. Such helpers hand back the message text
// and the caller wraps it into the variant that fits.
//
//   MessageOr<Value> v = list_index_value(container, i);
//   if (!v.ok()) return GraphError::execution(v.message());
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace tessel {

// The failure side of a MessageOr.
struct FailureText {
  std::string text;
};

inline FailureText fail_text(std::string text) { return FailureText{std::move(text)}; }

template <class T>
class [[nodiscard]] MessageOr {
 public:
  MessageOr(const T& value) : state_(std::in_place_index<0>, value) {}        // NOLINT: implicit on purpose
  MessageOr(T&& value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  template <class U>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
           !std::is_same_v<std::remove_cvref_t<U>, FailureText> &&
           !std::is_same_v<std::remove_cvref_t<U>, MessageOr<T>>) MessageOr(U&& value)
      : state_(std::in_place_index<0>, std::forward<U>(value)) {}                         // NOLINT
  MessageOr(FailureText failure) : state_(std::in_place_index<1>, std::move(failure)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // REQUIRES: !ok().
  const std::string& message() const& { return std::get<1>(state_).text; }
  std::string&& message() && { return std::move(std::get<1>(state_).text); }
  FailureText&& failure() && { return std::move(std::get<1>(state_)); }

 private:
  std::variant<T, FailureText> state_;
};

template <>
class [[nodiscard]] MessageOr<void> {
 public:
  MessageOr() = default;
  MessageOr(FailureText failure) : failure_(std::move(failure)) {}  // NOLINT

  bool ok() const { return !failure_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const {}
  // REQUIRES: !ok().
  const std::string& message() const& { return failure_->text; }
  std::string&& message() && { return std::move(failure_->text); }
  FailureText&& failure() && { return std::move(*failure_); }

 private:
  std::optional<FailureText> failure_;
};

namespace detail {
template <class T>
decltype(auto) take_message_value(MessageOr<T>&& r) {
  if constexpr (std::is_void_v<T>) {
    return;
  } else {
    return std::move(r).value();
  }
}
}  // namespace detail

}  // namespace tessel

#define TESSEL_MSG_TMP_INNER(line) tessel_try_msg_##line
#define TESSEL_MSG_TMP(line) TESSEL_MSG_TMP_INNER(line)

// Evaluates a MessageOr; on failure returns its message text from the
// enclosing function (which returns a MessageOr), else yields the value.
#define TESSEL_TRY_MSG(expr)                                                                  \
  ({                                                                                          \
    auto TESSEL_MSG_TMP(__LINE__) = (expr);                                                   \
    if (!TESSEL_MSG_TMP(__LINE__).ok()) return std::move(TESSEL_MSG_TMP(__LINE__)).failure(); \
    ::tessel::detail::take_message_value(std::move(TESSEL_MSG_TMP(__LINE__)));                \
  })
