// A value read through three operations of an object that may have to be
// loaded first: `get` answers the value or none, `load` readies the object
// (or fails with its message), and `finish` releases what `load` took.
#pragma once

#include <type_traits>
#include <utility>

#include "datatypes/message_or.h"

namespace tessel::embeddings {

// The first answer of `get` when it has one, without loading. Otherwise
// `load`, then `get` again and `finish`, and that second answer; a failed
// load is returned as it is and `finish` is not called.
template <class Get, class Load, class Finish>
auto load_then_get(Get&& get, Load&& load, Finish&& finish) -> MessageOr<std::invoke_result_t<Get&>> {
  auto found = get();
  if (found) return found;
  MessageOr<void> loaded = load();
  if (!loaded.ok()) return std::move(loaded).failure();
  auto again = get();
  finish();
  return again;
}

}  // namespace tessel::embeddings
