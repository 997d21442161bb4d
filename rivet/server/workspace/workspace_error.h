// Errors of workspace operations: an outermost message and the chain of
// causes below it (a system error last where a system call failed). Tools
// show the outermost message only; logs may show the chain.
#pragma once

#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace tessel::rivet {

struct WorkspaceError {
  std::string message;
  std::vector<std::string> causes;  // outermost first

  static WorkspaceError of(std::string message) { return WorkspaceError{std::move(message), {}}; }
  static WorkspaceError with_system(std::string message, std::error_code ec) {
    return WorkspaceError{std::move(message), {ec.message()}};
  }
  // This error wrapped under a new outermost message.
  WorkspaceError wrapped(std::string outer) && {
    WorkspaceError e{std::move(outer), {}};
    e.causes.push_back(std::move(message));
    for (auto& c : causes) e.causes.push_back(std::move(c));
    return e;
  }
  // "message: cause: cause".
  std::string chain() const {
    std::string out = message;
    for (const auto& c : causes) out += ": " + c;
    return out;
  }
};

template <class T>
class [[nodiscard]] WorkspaceResult {
 public:
  WorkspaceResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  WorkspaceResult(WorkspaceError error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  bool ok() const { return state_.index() == 0; }
  T& value() { return std::get<0>(state_); }
  const T& value() const { return std::get<0>(state_); }
  T* operator->() { return &value(); }
  T& operator*() { return value(); }
  WorkspaceError& error() { return std::get<1>(state_); }
  const WorkspaceError& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, WorkspaceError> state_;
};

struct Done {};
using WorkspaceStatus = WorkspaceResult<Done>;
inline WorkspaceStatus done() { return Done{}; }

}  // namespace tessel::rivet
