#include "graph/parallel/query_pool.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_scheduler_observer.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace tessel {
namespace {

// The task library is not built with the thread sanitizer, so the hand-offs
// it makes between threads are invisible to it. These mark them: whatever a
// thread wrote before `publish` is seen by a thread after `receive` on the
// same address. Both are no-ops outside sanitizer builds.
inline void publish_to_workers([[maybe_unused]] void* sync) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(sync);
#endif
}
inline void receive_from_publisher([[maybe_unused]] void* sync) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(sync);
#endif
}

// Decodes the code point that starts at text[i] and advances i past it.
// Returns false on any malformed sequence: a stray continuation byte, a
// truncated sequence, an overlong form, a surrogate or a value past U+10FFFF.
bool decode_code_point(std::string_view text, std::size_t& i, char32_t& out) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  std::size_t len;
  char32_t cp;
  if (lead < 0x80) {
    out = lead;
    ++i;
    return true;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    cp = lead & 0x07;
  } else {
    return false;
  }
  if (text.size() - i < len) return false;
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char c = byte(i + k);
    if ((c & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (c & 0x3F);
  }
  static constexpr char32_t kMinForLength[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMinForLength[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  out = cp;
  i += len;
  return true;
}

// The Unicode White_Space property.
bool is_white_space_code_point(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The text without leading and trailing white space, or nothing when the
// text is not valid UTF-8.
std::optional<std::string_view> trim_valid_utf8(std::string_view text) {
  // Walks every code point (which also validates the whole text), keeping the
  // span from the first to the last one that is not white space.
  std::size_t first_kept = text.size(), end_kept = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    char32_t cp;
    if (!decode_code_point(text, i, cp)) return std::nullopt;
    if (!is_white_space_code_point(cp)) {
      first_kept = std::min(first_kept, start);
      end_kept = i;
    }
  }
  if (first_kept >= end_kept) return std::string_view{};
  return text.substr(first_kept, end_kept - first_kept);
}

// A pause in a spin loop: lets the sibling hardware thread run.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Slot the current thread was last named after; -1 when never named here.
thread_local int t_named_slot = -1;
// Set while the current thread works inside the query worker pool.
thread_local bool t_in_query_pool = false;

// A child made by fork() inherits none of its parent's threads: the pool's
// workers and the task library's own are gone there, and a job handed to
// them would wait forever. A forked child runs every region and range on its
// calling thread instead.
std::atomic<bool> g_forked_child{false};
void note_forked_child() { g_forked_child.store(true, std::memory_order_relaxed); }
[[maybe_unused]] const bool g_fork_noted = [] { return pthread_atfork(nullptr, nullptr, &note_forked_child) == 0; }();
bool in_forked_child() { return g_forked_child.load(std::memory_order_relaxed); }

// Names each worker after its slot in the pool as it enters, so the names of
// the threads working in the pool at any moment are distinct and run from
// 0 to count - 1.
class QueryThreadObserver final : public oneapi::tbb::task_scheduler_observer {
 public:
  QueryThreadObserver(oneapi::tbb::task_arena& arena, std::size_t workers)
      : oneapi::tbb::task_scheduler_observer(arena), workers_(workers) {}

  void on_scheduler_entry(bool is_worker) override {
    t_in_query_pool = true;
    if (!is_worker) return;
    // A pool of one worker still has two slots (the second for a caller that
    // joins), so a slot is folded onto the worker numbers.
    int slot = oneapi::tbb::this_task_arena::current_thread_index();
    if (slot < 0) return;
    slot = static_cast<int>(static_cast<std::size_t>(slot) % workers_);
    if (slot == t_named_slot) return;
    std::string name = query_thread_name(static_cast<std::size_t>(slot));
    // Linux refuses names longer than 15 bytes outright; keep what fits.
    if (name.size() > 15) name.resize(15);
    pthread_setname_np(pthread_self(), name.c_str());
    t_named_slot = slot;
  }

  void on_scheduler_exit(bool /*is_worker*/) override { t_in_query_pool = false; }

 private:
  std::size_t workers_;
};

void* park_until(void* go) {
  static_cast<std::atomic<bool>*>(go)->wait(false, std::memory_order_acquire);
  return nullptr;
}

// Whether `count` threads with the workers' stack size can run side by side
// now: each is started and parked, then all are let go and joined. The task
// library starts its workers itself, and a start that fails inside it ends
// the process, so the pool asks first.
bool threads_can_start(std::size_t count) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  bool ok = pthread_attr_setstacksize(&attr, kQueryThreadStackBytes) == 0;
  std::atomic<bool> go{false};
  std::vector<pthread_t> parked;
  parked.reserve(count);
  for (std::size_t i = 0; ok && i < count; ++i) {
    pthread_t t;
    if (pthread_create(&t, &attr, &park_until, &go) != 0) {
      ok = false;
      break;
    }
    parked.push_back(t);
  }
  go.store(true, std::memory_order_release);
  go.notify_all();
  for (pthread_t t : parked) pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  return ok;
}

// Has the task library start every worker of the arena now: `count` tasks
// each wait until all have begun (or a second has passed), so one thread is
// started for each at once. Started workers stay for the life of the
// process, so no later region starts a thread, and none can fail to start
// at a moment the process has no room for one (after an out-of-memory
// statement, for instance).
void start_every_worker(oneapi::tbb::task_arena& arena, std::size_t count) {
  struct Muster {
    std::atomic<std::size_t> arrived{0};
    std::chrono::steady_clock::time_point until;
  };
  auto muster = std::make_shared<Muster>();
  muster->until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (std::size_t i = 0; i < count; ++i) {
    arena.enqueue([muster, count] {
      muster->arrived.fetch_add(1, std::memory_order_acq_rel);
      while (muster->arrived.load(std::memory_order_acquire) < count &&
             std::chrono::steady_clock::now() < muster->until)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    });
  }
  while (muster->arrived.load(std::memory_order_acquire) < count && std::chrono::steady_clock::now() < muster->until)
    std::this_thread::sleep_for(std::chrono::microseconds(50));
}

struct QueryPool {
  explicit QueryPool(std::size_t count)
      : workers(count),
        stack_size(oneapi::tbb::global_control::thread_stack_size, kQueryThreadStackBytes),
        // The platform keeps one worker fewer than there are processors unless
        // told otherwise; a larger pool must raise that limit (never lower it).
        parallelism(
            oneapi::tbb::global_control::max_allowed_parallelism,
            std::max<std::size_t>(count + 1, static_cast<std::size_t>(oneapi::tbb::info::default_concurrency()))),
        // No slot is reserved for the caller: the caller hands the job over and waits.
        arena(static_cast<int>(count), 0),
        observer(arena, count) {
    arena.initialize();
    observer.observe(true);
    start_every_worker(arena, count);
  }

  std::size_t workers;
  oneapi::tbb::global_control stack_size;
  oneapi::tbb::global_control parallelism;
  oneapi::tbb::task_arena arena;
  QueryThreadObserver observer;
};

std::unique_ptr<QueryPool> build_query_pool() {
  const std::size_t count = query_thread_count();
  // A pool that cannot start is not a failure of any query: regions then
  // run from their calling threads, and the task library is kept from
  // starting threads of its own (which it cannot fail to start gracefully).
  auto without_pool = []() -> std::unique_ptr<QueryPool> {
    static oneapi::tbb::global_control* const serial =
        new oneapi::tbb::global_control(oneapi::tbb::global_control::max_allowed_parallelism, 1);
    (void)serial;
    return nullptr;
  };
  if (!threads_can_start(count)) return without_pool();
  try {
    return std::make_unique<QueryPool>(count);
  } catch (...) {
    return without_pool();
  }
}

// Built once; concurrent first callers wait for the one build. The pool is
// deliberately never destroyed: threads may still be running queries while
// static objects are torn down at exit.
QueryPool* query_worker_pool() {
  static QueryPool* const pool = build_query_pool().release();
  return pool;
}

}  // namespace

std::optional<std::uint64_t> parse_query_threads(std::string_view text) {
  std::optional<std::string_view> trimmed = trim_valid_utf8(text);
  if (!trimmed || trimmed->empty()) return std::nullopt;
  std::string_view digits = *trimmed;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  if (value == 0) return std::nullopt;
  return value;
}

std::size_t query_thread_count_from(std::optional<std::string_view> variable, long online_processors) {
  std::uint64_t count = 1;
  std::optional<std::uint64_t> parsed = variable ? parse_query_threads(*variable) : std::nullopt;
  if (parsed) {
    count = *parsed;
  } else if (online_processors > 0) {
    count = static_cast<std::uint64_t>(online_processors);
  }
  return static_cast<std::size_t>(std::min<std::uint64_t>(count, kMaxQueryThreads));
}

std::size_t query_thread_count() {
  const char* raw = std::getenv(std::string(kQueryThreadsVariable).c_str());
  std::optional<std::string_view> variable;
  if (raw != nullptr) variable = std::string_view(raw);
  return query_thread_count_from(variable, sysconf(_SC_NPROCESSORS_ONLN));
}

std::string query_thread_name(std::size_t index) { return "tessel-query-" + std::to_string(index); }

std::optional<std::size_t> query_worker_pool_size() {
  QueryPool* pool = query_worker_pool();
  if (pool == nullptr) return std::nullopt;
  return pool->workers;
}

bool in_query_worker_pool() { return t_in_query_pool; }

std::size_t current_worker_count() {
  if (in_forked_child()) return 1;
  int n = oneapi::tbb::this_task_arena::max_concurrency();
  return n > 0 ? static_cast<std::size_t>(n) : 1;
}

namespace parallel_detail {

// How long a caller that handed a job over watches for its end before it
// sleeps: most regions of a short statement end within this, and a caller
// woken from sleep may wait for a processor behind other work.
constexpr std::chrono::microseconds kHandOverWatch{200};

// The end of one handed-over job. Shared by the caller and the worker that
// runs the job, so the worker's last touch (setting `done`, waking the
// caller) never reaches memory the returning caller has already freed.
struct HandOver {
  std::atomic<bool> done{false};
  std::exception_ptr escaped;  // written before `done`, read after it
};

void run_in_query_pool_erased(absl::FunctionRef<void()> job) {
  QueryPool* pool = in_forked_child() ? nullptr : query_worker_pool();
  if (pool == nullptr || t_in_query_pool) {
    job();
    return;
  }
  // Hand the job to the pool and block until a worker has run it. The job
  // and everything it borrows live on this thread's stack, which stays put
  // until `done` is seen.
  auto hand_over = std::make_shared<HandOver>();
  publish_to_workers(hand_over.get());
  pool->arena.enqueue([&job, hand_over] {
    receive_from_publisher(hand_over.get());
    try {
      job();
    } catch (...) {
      hand_over->escaped = std::current_exception();
    }
    publish_to_workers(hand_over.get());
    hand_over->done.store(true, std::memory_order_release);
    hand_over->done.notify_one();
  });
  const auto watch_until = std::chrono::steady_clock::now() + kHandOverWatch;
  while (!hand_over->done.load(std::memory_order_acquire)) {
    if (std::chrono::steady_clock::now() >= watch_until) {
      hand_over->done.wait(false, std::memory_order_acquire);
      break;
    }
    cpu_relax();
  }
  receive_from_publisher(hand_over.get());
  if (hand_over->escaped) std::rethrow_exception(hand_over->escaped);
}

void for_each_range(std::size_t n, std::size_t grain, absl::FunctionRef<void(std::size_t, std::size_t)> body) {
  if (n == 0) return;
  grain = std::max<std::size_t>(grain, 1);
  if (in_forked_child() || (!t_in_query_pool && query_worker_pool() == nullptr)) {
    for (std::size_t begin = 0; begin < n; begin += grain) body(begin, std::min(n, begin + grain));
    return;
  }
  // Ranges split from outside the pool run on it too: only its workers,
  // started with it, ever do the engine's parallel work.
  if (!t_in_query_pool) {
    run_in_query_pool_erased([&] { for_each_range(n, grain, body); });
    return;
  }
#if defined(__SANITIZE_THREAD__)
  // Under the thread sanitizer the ranges run on plain threads, whose start
  // and join it sees, so that it judges the bodies and not the task library.
  const std::size_t ranges = (n + grain - 1) / grain;
  const std::size_t threads = std::min(ranges, std::max<std::size_t>(current_worker_count(), 2));
  std::atomic<std::size_t> next{0};
  // An exception must not leave a plain thread (that ends the process): the
  // first one is kept and rethrown on the caller, as the task library does.
  std::mutex escaped_mutex;
  std::exception_ptr escaped;
  auto drain = [&] {
    const bool was_in_pool = t_in_query_pool;
    t_in_query_pool = true;
    try {
      for (std::size_t r = next.fetch_add(1); r < ranges; r = next.fetch_add(1)) {
        body(r * grain, std::min(n, (r + 1) * grain));
      }
    } catch (...) {
      std::lock_guard<std::mutex> lock(escaped_mutex);
      if (!escaped) escaped = std::current_exception();
      next.store(ranges);
    }
    t_in_query_pool = was_in_pool;
  };
  std::vector<std::thread> helpers;
  try {
    for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(drain);
  } catch (const std::system_error&) {
    // Fewer helpers: the ranges are shared among those that started.
  }
  drain();
  for (std::thread& h : helpers) h.join();
  if (escaped) std::rethrow_exception(escaped);
#else
  oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::size_t>(0, n, grain),
                            [&](const oneapi::tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
#endif
}

void run_isolated(absl::FunctionRef<void()> job) {
  if (in_forked_child()) {
    job();
    return;
  }
  oneapi::tbb::this_task_arena::isolate([&] { job(); });
}

}  // namespace parallel_detail

void split_across_pool(std::size_t n, absl::FunctionRef<void(std::size_t, std::size_t)> body) {
  run_in_query_pool([&] {
    const std::size_t grain = std::max<std::size_t>(1, n / (4 * std::max<std::size_t>(1, current_worker_count())));
    parallel_detail::for_each_range(n, grain, body);
  });
}

}  // namespace tessel
