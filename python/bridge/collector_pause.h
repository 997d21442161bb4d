// Keeps Python's cyclic garbage collector off while a large answer is built:
// its containers hold no cycles, and a collection every few hundred new
// containers would walk them over and over.
#pragma once

#include "module/python.h"

namespace tessel::py {

class CollectorPause {
 public:
  CollectorPause() : was_enabled_(PyGC_Disable() == 1) {}
  ~CollectorPause() {
    if (was_enabled_) PyGC_Enable();
  }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  bool was_enabled_;
};

}  // namespace tessel::py
