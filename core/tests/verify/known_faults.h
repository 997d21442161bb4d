// Faults the verification run has found and that are being mended
// elsewhere: while one is listed, the generators keep away from the shape
// that shows it, so that the run is not drowned in one known mismatch. A
// mended fault takes its entry (and the generator's check of it) with it.
// `--allow-fault NAME` lets a run generate the shape again, to see whether
// it is mended.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace tessel::verify {

// X(id, name, the shape kept away from)
#define TESSEL_VERIFY_KNOWN_FAULTS(X)

enum class Fault : unsigned {
#define TESSEL_VERIFY_FAULT_ID(id, name, what) id,
  TESSEL_VERIFY_KNOWN_FAULTS(TESSEL_VERIFY_FAULT_ID)
#undef TESSEL_VERIFY_FAULT_ID
      Count
};

inline constexpr std::size_t kFaultCount = static_cast<std::size_t>(Fault::Count);

struct FaultName {
  std::string_view name;
  std::string_view what;
};

inline constexpr std::array<FaultName, kFaultCount> kFaultNames = {{
#define TESSEL_VERIFY_FAULT_NAME(id, name, what) FaultName{name, what},
    TESSEL_VERIFY_KNOWN_FAULTS(TESSEL_VERIFY_FAULT_NAME)
#undef TESSEL_VERIFY_FAULT_NAME
}};

// Which known faults the generators keep away from: all of them unless a
// run allows one.
struct Avoided {
  std::array<bool, kFaultCount> avoid{};
  Avoided() { avoid.fill(true); }
  bool operator()(Fault f) const { return avoid[static_cast<std::size_t>(f)]; }
  // False when no known fault has that name.
  bool allow(std::string_view name) {
    for (std::size_t i = 0; i < kFaultCount; ++i)
      if (kFaultNames[i].name == name) {
        avoid[i] = false;
        return true;
      }
    return false;
  }
};

}  // namespace tessel::verify
