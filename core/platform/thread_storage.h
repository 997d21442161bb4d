// Per-thread storage taken before it can fail. The engine and two of the
// libraries it loads (the C++ runtime's exception state among them) keep
// thread-local data that the C library allocates on a thread's first touch;
// if that first touch comes while the process is out of memory (the first
// exception a thread throws being the usual one), the C library ends the
// process instead of failing the allocation. Every thread that runs engine
// code takes that storage when it first enters, while memory is plentiful.
#pragma once

namespace tessel::platform {

// Takes this thread's storage in the engine and in the libraries whose
// thread-local data is allocated lazily. Cheap after the first call on a
// thread.
void prepare_thread_storage() noexcept;

}  // namespace tessel::platform
