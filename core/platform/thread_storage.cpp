#include "platform/thread_storage.h"

#include <exception>

#include <absl/container/flat_hash_set.h>

namespace tessel::platform {
namespace {
thread_local bool t_prepared = false;
}  // namespace

void prepare_thread_storage() noexcept {
  if (t_prepared) return;  // the engine's own block is taken by this read
  t_prepared = true;
  // The C++ runtime's exception state, read on every throw.
  (void)std::uncaught_exceptions();
  // The hash tables' per-thread seed, read on inserts.
  try {
    absl::flat_hash_set<int> probe;
    probe.insert(0);
  } catch (...) {
    t_prepared = false;  // not yet: a later entry tries again
  }
}

}  // namespace tessel::platform
