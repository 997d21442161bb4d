#include "graph/parallel/query_pool.h"

#include "graph/parallel/region_sharing.h"
#include "graph/parallel/usable_processors.h"
#include "platform/thread_storage.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tessel {
namespace {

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

// Set while the current thread runs work of the query worker pool: on a
// worker, and on a caller inside run_in_query_pool.
thread_local bool t_in_query_pool = false;
// The worker's slot in the pool, or -1 on any other thread.
thread_local int t_worker_slot = -1;

// A child made by fork() inherits none of its parent's threads: the pool's
// workers are gone there, and work handed to them would wait forever. A
// forked child runs every region and range on its calling thread instead.
std::atomic<bool> g_forked_child{false};
void note_forked_child() { g_forked_child.store(true, std::memory_order_relaxed); }
[[maybe_unused]] const bool g_fork_noted = [] { return pthread_atfork(nullptr, nullptr, &note_forked_child) == 0; }();
bool in_forked_child() { return g_forked_child.load(std::memory_order_relaxed); }

// One parallel loop over [0, n): its ranges (morsels) are handed out one at a
// time from `next`, to the calling thread and to every worker that took one
// of the region's tickets. The caller waits, blocked, until every morsel has
// been run; the region is shared, so a worker that takes a ticket after the
// end finds no morsel left and touches nothing the caller owns.
thread_local std::vector<const void*> t_read_guards;
thread_local std::string t_read_fault;

// Installs a region's carried guards on the thread running one of its
// ranges, and puts the thread's own back afterwards; a fault the range
// noted goes to `noted` (the region's, under `mutex`).
struct CarriedGuards {
  CarriedGuards(const std::vector<const void*>& carried, std::mutex& mutex, std::string& noted)
      : own(std::move(t_read_guards)), own_fault(std::move(t_read_fault)), mutex(mutex), noted(noted) {
    t_read_guards = carried;
    t_read_fault.clear();
  }
  ~CarriedGuards() {
    t_read_guards = std::move(own);
    if (!t_read_fault.empty()) {
      std::lock_guard<std::mutex> lock(mutex);
      if (noted.empty()) noted = t_read_fault;
    }
    t_read_fault = std::move(own_fault);
  }
  CarriedGuards(const CarriedGuards&) = delete;
  CarriedGuards& operator=(const CarriedGuards&) = delete;
  std::vector<const void*> own;
  std::string own_fault;
  std::mutex& mutex;
  std::string& noted;
};

struct Region {
  Region(std::size_t n, std::size_t morsel, absl::FunctionRef<void(std::size_t, std::size_t)> body)
      : n(n), morsel(morsel), morsels((n + morsel - 1) / morsel), body(body), guards(held_read_guards()) {}

  // Runs morsels until none is left. Returns at once when every morsel has
  // already been handed out.
  void take_part() {
    for (std::size_t m = next.fetch_add(1, std::memory_order_relaxed); m < morsels;
         m = next.fetch_add(1, std::memory_order_relaxed)) {
      run_morsel(m);
    }
  }

  void run_morsel(std::size_t m) {
    if (!failed.load(std::memory_order_relaxed)) {
      try {
        CarriedGuards carried(guards, mutex, read_fault);
        body(m * morsel, std::min(n, (m + 1) * morsel));
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!escaped) escaped = std::current_exception();
        failed.store(true, std::memory_order_relaxed);
      }
    }
    if (finished.fetch_add(1, std::memory_order_acq_rel) + 1 == morsels) {
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
      all_run.notify_all();
    }
  }

  void wait_until_done() {
    std::unique_lock<std::mutex> lock(mutex);
    all_run.wait(lock, [&] { return done; });
  }

  const std::size_t n;
  const std::size_t morsel;
  const std::size_t morsels;
  const absl::FunctionRef<void(std::size_t, std::size_t)> body;
  const std::vector<const void*> guards;  // of the thread that opened the region
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> finished{0};
  // After the first exception no further body runs; the exception is
  // rethrown on the caller.
  std::atomic<bool> failed{false};
  std::mutex mutex;
  std::condition_variable all_run;
  bool done = false;           // guarded by mutex
  std::exception_ptr escaped;  // guarded by mutex
  std::string read_fault;      // guarded by mutex: the first a range noted
};

// The pool: a fixed set of workers, each with a deque of tickets (a ticket
// asks its taker to help with one region). A worker takes its own newest
// ticket first (the regions it opened itself, nested ones), then steals the
// oldest ticket of another worker, then takes from the queue of tickets
// posted by threads outside the pool. A worker with no ticket sleeps on a
// condition variable; no thread of the pool ever spins.
class QueryPool {
 public:
  explicit QueryPool(std::size_t count) : workers_(count), deques_(count) {}

  // Starts every worker. False when one cannot start: those started are
  // stopped and joined, and the pool is not used.
  bool start() {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    bool ok = pthread_attr_setstacksize(&attr, kQueryThreadStackBytes) == 0;
    threads_.reserve(workers_);
    for (std::size_t i = 0; ok && i < workers_; ++i) {
      std::optional<platform::ThreadRoom> room = platform::ThreadRoom::hold();
      auto* start = room ? new (std::nothrow) WorkerStart{this, i, std::move(*room)} : nullptr;
      pthread_t t;
      if (start == nullptr || pthread_create(&t, &attr, &QueryPool::worker_main, start) != 0) {
        delete start;
        ok = false;
        break;
      }
      threads_.push_back(t);
    }
    pthread_attr_destroy(&attr);
    if (ok) {
      // Returns once every worker holds its thread storage: a worker first
      // scheduled after the process has reached a memory cap could not take
      // it and would end the process instead of failing one allocation.
      std::unique_lock<std::mutex> lock(mutex_);
      ready_cv_.wait(lock, [&] { return ready_ == threads_.size(); });
      return true;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (pthread_t t : threads_) pthread_join(t, nullptr);
    threads_.clear();
    return false;
  }

  std::size_t workers() const { return workers_; }

  // Posts `count` tickets for the region: onto the calling worker's own
  // deque, or the outside queue for any other thread.
  void post(const std::shared_ptr<Region>& region, std::size_t count) {
    if (count == 0) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto& queue = t_worker_slot >= 0 ? deques_[static_cast<std::size_t>(t_worker_slot)] : outside_;
      for (std::size_t i = 0; i < count; ++i) queue.push_back(region);
      tickets_ += count;
    }
    // As many sleepers woken as there are tickets (all of them for a ticket
    // each), not the whole pool for a region that wants two helpers.
    if (count + 1 >= workers_) {
      wake_.notify_all();
    } else {
      for (std::size_t i = 0; i < count; ++i) wake_.notify_one();
    }
  }

 private:
  struct WorkerStart {
    QueryPool* pool;
    std::size_t slot;
    platform::ThreadRoom room;
  };

  static void* worker_main(void* arg) {
    std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(arg));
    start->room.enter();
    std::string name = query_thread_name(start->slot);
    // Linux refuses names longer than 15 bytes outright; keep what fits.
    if (name.size() > 15) name.resize(15);
    pthread_setname_np(pthread_self(), name.c_str());
    t_worker_slot = static_cast<int>(start->slot);
    t_in_query_pool = true;
    {
      std::lock_guard<std::mutex> lock(start->pool->mutex_);
      ++start->pool->ready_;
    }
    start->pool->ready_cv_.notify_all();
    start->pool->work();
    return nullptr;
  }

  // Takes a ticket: the caller's own newest, another worker's oldest, then
  // the oldest from outside. Called with the mutex held and tickets_ > 0.
  std::shared_ptr<Region> take_locked(std::size_t slot) {
    std::shared_ptr<Region> region;
    auto& own = deques_[slot];
    if (!own.empty()) {
      region = std::move(own.back());
      own.pop_back();
    } else {
      for (std::size_t k = 1; k <= workers_ && !region; ++k) {
        auto& other = deques_[(slot + k) % workers_];
        if (other.empty()) continue;
        region = std::move(other.front());
        other.pop_front();
      }
      if (!region) {
        region = std::move(outside_.front());
        outside_.pop_front();
      }
    }
    --tickets_;
    return region;
  }

  void work() {
    const auto slot = static_cast<std::size_t>(t_worker_slot);
    for (;;) {
      std::shared_ptr<Region> region;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return tickets_ > 0 || stopping_; });
        if (stopping_) return;
        region = take_locked(slot);
      }
      region->take_part();
    }
  }

  const std::size_t workers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::deque<std::shared_ptr<Region>>> deques_;  // guarded by mutex_
  std::deque<std::shared_ptr<Region>> outside_;              // guarded by mutex_
  std::size_t tickets_ = 0;                                  // guarded by mutex_
  bool stopping_ = false;                                    // guarded by mutex_
  std::size_t ready_ = 0;  // guarded by mutex_: workers that hold their thread storage
  std::condition_variable ready_cv_;
  std::vector<pthread_t> threads_;
};

std::unique_ptr<QueryPool> build_query_pool() {
  // A pool that cannot start is not a failure of any query: regions then
  // run on their calling threads.
  try {
    auto pool = std::make_unique<QueryPool>(query_thread_count());
    if (!pool->start()) return nullptr;
    return pool;
  } catch (...) {
    return nullptr;
  }
}

// Built once; concurrent first callers wait for the one build. The pool is
// deliberately never destroyed: threads may still be running queries while
// static objects are torn down at exit.
QueryPool* query_worker_pool() {
  static QueryPool* const pool = build_query_pool().release();
  return pool;
}

// Work expected to take less than this stays on the calling thread: waking a
// worker, and waiting for it to be given a processor on a busy machine,
// costs more than it could save.
constexpr std::chrono::nanoseconds kSplitAtLeast{std::chrono::microseconds(100)};
// Each helper woken should have at least this much of the remaining work.
constexpr std::chrono::nanoseconds kWorkPerHelper{std::chrono::microseconds(50)};
// Morsels per thread taking part: enough that a thread the system holds
// back delays the region by a small share only.
constexpr std::size_t kMorselsPerThread = 16;

std::atomic<parallel_detail::RegionSharing> g_region_sharing{parallel_detail::RegionSharing::ByCost};
std::atomic<std::uint64_t> g_region_turn{0};
std::atomic<std::uint64_t> g_regions_alone{0};
std::atomic<std::uint64_t> g_regions_shared{0};

// Whether the region is shared with the workers before its cost is known.
bool share_at_once(std::size_t morsels, std::size_t threads) {
  // Few, coarse pieces: the caller chose their size; all start at once.
  if (morsels <= threads) return true;
  return g_region_sharing.load(std::memory_order_relaxed) == parallel_detail::RegionSharing::Alternate &&
         g_region_turn.fetch_add(1, std::memory_order_relaxed) % 2 == 0;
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

std::size_t query_thread_count_from(std::optional<std::string_view> variable, long usable_processors) {
  std::uint64_t count = 1;
  std::optional<std::uint64_t> parsed = variable ? parse_query_threads(*variable) : std::nullopt;
  if (parsed) {
    count = *parsed;
  } else if (usable_processors > 0) {
    count = static_cast<std::uint64_t>(usable_processors);
  }
  return static_cast<std::size_t>(std::min<std::uint64_t>(count, kMaxQueryThreads));
}

std::size_t usable_processor_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int allowed = CPU_COUNT(&set);
    if (allowed > 0) return static_cast<std::size_t>(allowed);
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<std::size_t>(online) : 1;
}

std::size_t query_thread_count() {
  const char* raw = std::getenv(std::string(kQueryThreadsVariable).c_str());
  std::optional<std::string_view> variable;
  if (raw != nullptr) variable = std::string_view(raw);
  return query_thread_count_from(variable, static_cast<long>(usable_processor_count()));
}

std::string query_thread_name(std::size_t index) { return "tessel-query-" + std::to_string(index); }

std::optional<std::size_t> query_worker_pool_size() {
  QueryPool* pool = query_worker_pool();
  if (pool == nullptr) return std::nullopt;
  return pool->workers();
}

bool in_query_worker_pool() { return t_in_query_pool; }

std::vector<const void*>& held_read_guards() { return t_read_guards; }

std::string& noted_read_fault() { return t_read_fault; }

std::size_t current_worker_count() {
  if (in_forked_child()) return 1;
  QueryPool* pool = query_worker_pool();
  return pool == nullptr ? 1 : pool->workers();
}

namespace parallel_detail {

void run_in_query_pool_erased(absl::FunctionRef<void()> job) {
  // The job runs on the calling thread, which takes part in every region the
  // job opens: nothing is handed over, so a job whose regions are too small
  // to split never waits for another thread.
  if (t_in_query_pool || in_forked_child()) {
    job();
    return;
  }
  t_in_query_pool = true;
  struct Leave {
    ~Leave() { t_in_query_pool = false; }
  } leave;
  job();
}

void for_each_range(std::size_t n, std::size_t grain, absl::FunctionRef<void(std::size_t, std::size_t)> body) {
  if (n == 0) return;
  grain = std::max<std::size_t>(grain, 1);
  QueryPool* pool = in_forked_child() ? nullptr : query_worker_pool();
  const std::size_t threads = pool == nullptr ? 1 : pool->workers();
  const std::size_t ranges = (n + grain - 1) / grain;
  if (threads < 2 || ranges < 2) {
    g_regions_alone.fetch_add(1, std::memory_order_relaxed);
    for (std::size_t begin = 0; begin < n; begin += grain) body(begin, std::min(n, begin + grain));
    return;
  }
  const bool was_in_pool = t_in_query_pool;
  t_in_query_pool = true;
  struct Restore {
    bool was;
    ~Restore() { t_in_query_pool = was; }
  } restore{was_in_pool};

  // Morsels of at least `grain` items, about kMorselsPerThread per thread.
  const std::size_t morsel = std::max(grain, n / (kMorselsPerThread * threads));
  auto region = std::make_shared<Region>(n, morsel, body);
  const std::size_t helpers_at_most = std::min(threads - 1, region->morsels - 1);
  if (share_at_once(region->morsels, threads)) {
    g_regions_shared.fetch_add(1, std::memory_order_relaxed);
    pool->post(region, helpers_at_most);
  } else {
    // Many morsels: the first one, timed on the caller, tells what the rest
    // will cost, and only work worth the wake-up is shared.
    const auto started = std::chrono::steady_clock::now();
    const std::size_t first = region->next.fetch_add(1, std::memory_order_relaxed);
    region->run_morsel(first);
    const auto took = std::chrono::steady_clock::now() - started;
    const auto rest = took * static_cast<std::int64_t>(region->morsels - 1);
    if (rest >= kSplitAtLeast && !region->failed.load(std::memory_order_relaxed)) {
      const auto worth = static_cast<std::size_t>(rest / kWorkPerHelper);
      pool->post(region, std::min(helpers_at_most, std::max<std::size_t>(worth, 1)));
      g_regions_shared.fetch_add(1, std::memory_order_relaxed);
    } else {
      g_regions_alone.fetch_add(1, std::memory_order_relaxed);
    }
  }
  region->take_part();
  region->wait_until_done();
  std::exception_ptr escaped;
  {
    std::lock_guard<std::mutex> lock(region->mutex);
    escaped = region->escaped;
    if (!region->read_fault.empty() && t_read_fault.empty()) t_read_fault = std::move(region->read_fault);
  }
  if (escaped) std::rethrow_exception(escaped);
}

void set_region_sharing(RegionSharing sharing) { g_region_sharing.store(sharing, std::memory_order_relaxed); }

RegionSharing region_sharing() { return g_region_sharing.load(std::memory_order_relaxed); }

RegionCounts region_counts() {
  return {g_regions_alone.load(std::memory_order_relaxed), g_regions_shared.load(std::memory_order_relaxed)};
}

void run_isolated(absl::FunctionRef<void()> job) {
  // A thread waiting for its region's morsels runs only those, or blocks:
  // it never takes other work meanwhile, so every job is isolated already.
  job();
}

}  // namespace parallel_detail

void split_across_pool(std::size_t n, absl::FunctionRef<void(std::size_t, std::size_t)> body) {
  run_in_query_pool([&] {
    const std::size_t grain = std::max<std::size_t>(1, n / (4 * std::max<std::size_t>(1, current_worker_count())));
    parallel_detail::for_each_range(n, grain, body);
  });
}

}  // namespace tessel
