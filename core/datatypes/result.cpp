#include "datatypes/result.h"

#include <variant>

namespace tessel::detail {
namespace {

// std::get's exception and text, so a caller that reads the wrong side sees
// what it saw when a Result was a std::variant.
struct WrongResultSide : std::bad_variant_access {
  const char* what() const noexcept override { return "std::get: wrong index for variant"; }
};

}  // namespace

void throw_wrong_result_side() { throw WrongResultSide(); }

}  // namespace tessel::detail
