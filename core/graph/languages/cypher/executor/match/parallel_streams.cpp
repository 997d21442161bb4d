#include "graph/languages/cypher/executor/match/parallel_streams.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "graph/parallel/parallel_failure.h"
#include "graph/parallel/parallel_routines.h"
#include "graph/parallel/query_pool.h"
#include "graph/parallel/region_sharing.h"
#include "platform/fast_routes.h"

namespace tessel::cypher::exec {
namespace {

// The first starts are expanded on the calling thread, which measures their
// matches: the rest is split only when the matches still to come are many
// enough to pay for handing them between threads. Below kSplitMatches the
// calling thread alone is as fast (measured on the shop graph: co-purchases
// from a few dozen products, a grouping over every purchase).
constexpr std::size_t kProbeStarts = 4;
constexpr std::uint64_t kSplitMatches = 8192;
// Starts from known nodes go on on the calling thread while those done took
// less than kProbeTime, and the rest is split only when, at their pace, it
// would take kSplitTime or more: a statement of many starts with a few
// matches each (neighbours of a thousand nodes) is done before the workers
// would have woken.
constexpr std::chrono::microseconds kProbeTime{100};
constexpr std::chrono::microseconds kSplitTime{500};
// A piece of a wave (one expander) holds about this many matches, and never
// more starts than kMaxPieceStarts; a wave is kPiecesPerWorker pieces for
// each worker, so a slow piece does not hold the others up for long and a
// wave's matches stay a bounded share of the whole.
constexpr std::uint64_t kPieceMatches = 4096;
constexpr std::size_t kMaxPieceStarts = 512;
constexpr std::size_t kPiecesPerWorker = 4;

struct Piece {
  std::size_t from = 0;
  std::size_t to = 0;
};

// The pieces of the next wave from `next`, given about `per` matches a start.
std::vector<Piece> next_wave(std::size_t next, std::size_t end, std::uint64_t per) {
  const std::size_t starts = static_cast<std::size_t>(
      std::clamp<std::uint64_t>(kPieceMatches / std::max<std::uint64_t>(per, 1), 1, kMaxPieceStarts));
  const std::size_t pieces = std::max<std::size_t>(current_worker_count(), 1) * kPiecesPerWorker;
  std::vector<Piece> out;
  for (std::size_t from = next; from < end && out.size() < pieces; from += starts)
    out.push_back(Piece{from, std::min(end, from + starts)});
  return out;
}

// About how many matches a start gives, from `seen` matches of `done` starts.
std::uint64_t per_start(std::uint64_t seen, std::size_t done) {
  return done == 0 ? 1 : std::max<std::uint64_t>((seen + done - 1) / done, 1);
}

// Whether the matches still to come pay for a split.
bool worth_splitting(std::uint64_t per, std::size_t remaining) {
  return remaining >= 2 && per * remaining >= kSplitMatches;
}

}  // namespace

bool expands_on_pool(const PatternMatcher& m, const Pattern& pattern) {
  return m.parallel && m.parallel_reads && pattern.elements.size() > 1 && !m.dedup_variable &&
         m.seen_nodes == nullptr && m.held_by_all == nullptr && current_worker_count() > 1;
}

Result<void> expand_each_start_to_rows_on_pool(
    PatternMatcher& m, const Pattern& pattern, std::span<const NodeIdx> starts,
    const std::function<Result<void>(std::size_t, std::vector<PatternMatch>&, StartRows&)>& make,
    const std::function<Result<void>(std::size_t, StartRows&)>& take,
    const std::function<Result<void>(std::size_t, std::vector<PatternMatch>&)>& serial) {
  std::uint64_t seen = 0;
  // The starts [from, to) on this thread, as the serial run expands them.
  const auto here = [&](std::size_t from, std::size_t to) -> Result<void> {
    return expand_each_start(m, pattern, starts.subspan(from, to - from),
                             [&](std::size_t i, std::vector<PatternMatch>& matches) -> Result<void> {
                               seen += matches.size();
                               return serial(from + i, matches);
                             });
  };
  // Too few workers to gain from rows made apart and taken in order here.
  if (current_worker_count() < parallel_detail::kMinJoinedSplitWorkers) return here(0, starts.size());
  using Clock = std::chrono::steady_clock;
  const Clock::time_point began = Clock::now();
  std::size_t next = std::min(starts.size(), kProbeStarts);
  TESSEL_TRY(here(0, next));
  Clock::duration took = Clock::now() - began;
  while (next < starts.size() && took < kProbeTime) {
    const std::size_t to = std::min(starts.size(), 2 * next);
    TESSEL_TRY(here(next, to));
    next = to;
    took = Clock::now() - began;
  }
  // The verification run shares work however small, so that its small
  // graphs answer by this route too.
  if (next < starts.size() && parallel_detail::region_sharing() == parallel_detail::RegionSharing::ByCost &&
      std::chrono::duration<double>(took).count() * static_cast<double>(starts.size() - next) /
              static_cast<double>(next) <
          std::chrono::duration<double>(kSplitTime).count())
    return here(next, starts.size());
  const QueryDeadline deadline{m.deadline, m.cancel_flag.get()};
  while (next < starts.size()) {
    const std::uint64_t per = per_start(seen, next);
    if (!worth_splitting(per, starts.size() - next)) return here(next, starts.size());
    const std::vector<Piece> wave = next_wave(next, starts.size(), per);
    const std::size_t wave_end = wave.back().to;
    // Each piece expands its starts with an expander of its own and makes
    // their rows; the rows of each start are held apart.
    ParallelFailure failure(deadline);
    Result<std::vector<std::vector<StartRows>>> held =
        parallel_try_map(std::span<const Piece>(wave), failure, [&](const Piece& p) -> Result<std::vector<StartRows>> {
          std::vector<StartRows> out(p.to - p.from);
          TESSEL_TRY(expand_each_start(m, pattern, starts.subspan(p.from, p.to - p.from),
                                       [&](std::size_t i, std::vector<PatternMatch>& matches) -> Result<void> {
                                         out[i].matches = matches.size();
                                         return make(p.from + i, matches, out[i]);
                                       }));
          return out;
        });
    if (!held.ok()) {
      TESSEL_TRY(here(next, wave_end));
      next = wave_end;
      continue;
    }
    fast_routes::taken(fast_routes::Route::ParallelKnownStarts);
    for (std::size_t p = 0; p < wave.size(); ++p)
      for (std::size_t i = 0; i < (*held)[p].size(); ++i) {
        StartRows& made = (*held)[p][i];
        seen += made.matches;
        TESSEL_TRY(take(wave[p].from + i, made));
        std::vector<BindingRow>().swap(made.rows);
      }
    next = wave_end;
  }
  return {};
}

Result<void> expand_in_batches_on_pool(PatternMatcher& m, const Pattern& pattern, std::span<const NodeIdx> starts,
                                       std::size_t batch,
                                       const std::function<Result<void>(std::vector<PatternMatch>&)>& visit) {
  batch = std::max<std::size_t>(batch, 1);
  // A ceiling below a batch is met by the count of the matches held in one,
  // whose bounds depend on where the expansion began: the serial run alone.
  if (m.budget && m.budget->ceiling < batch) return expand_in_batches(m, pattern, starts, batch, visit);
  const std::optional<std::uint64_t> cap = m.max_matches;
  // The matches are handed on in batches cut over all the starts, as the
  // serial run cuts them: `pending` holds the batch being filled.
  std::vector<PatternMatch> pending;
  std::uint64_t taken = 0;  // matches handed on or pending
  bool done = false;        // the cap met, or the visitor asked for no more
  const auto take = [&](std::vector<PatternMatch>& matches) -> Result<void> {
    for (PatternMatch& match : matches) {
      if (done) break;
      pending.push_back(std::move(match));
      ++taken;
      if (cap && taken >= *cap) done = true;
      if (pending.size() == batch) {
        TESSEL_TRY(visit(pending));
        pending.clear();
        if (m.stopped) done = true;
      }
    }
    matches.clear();
    return {};
  };
  const std::function<Result<void>(std::vector<PatternMatch>&)> take_batch = take;
  // The starts [from, end) on this thread, the cap on what is left of it.
  const auto here = [&](std::size_t from) -> Result<void> {
    if (cap) m.max_matches = *cap - taken;
    Result<void> ran = expand_in_batches(m, pattern, starts.subspan(from), batch, take_batch);
    m.max_matches = cap;
    return ran;
  };
  const auto finish = [&]() -> Result<void> {
    if (!pending.empty() && !m.stopped) TESSEL_TRY(visit(pending));
    pending.clear();
    return {};
  };
  std::size_t next = std::min(starts.size(), kProbeStarts);
  if (cap) m.max_matches = *cap - taken;
  Result<void> probed = expand_in_batches(m, pattern, starts.first(next), batch, take_batch);
  m.max_matches = cap;
  TESSEL_TRY(std::move(probed));
  const QueryDeadline deadline{m.deadline, m.cancel_flag.get()};
  while (next < starts.size() && !done) {
    const std::uint64_t per = per_start(taken, next);
    if (!worth_splitting(per, starts.size() - next)) {
      TESSEL_TRY(here(next));
      return finish();
    }
    const std::vector<Piece> wave = next_wave(next, starts.size(), per);
    // Every piece stops at what is left of the cap: its first matches are
    // the serial run's for its starts, and the cut below keeps the first
    // `cap` of them all.
    if (cap) m.max_matches = *cap - taken;
    ParallelFailure failure(deadline);
    Result<std::vector<std::vector<PatternMatch>>> held = parallel_try_map(
        std::span<const Piece>(wave), failure, [&](const Piece& p) -> Result<std::vector<PatternMatch>> {
          std::vector<PatternMatch> out;
          TESSEL_TRY(expand_in_batches(m, pattern, starts.subspan(p.from, p.to - p.from), batch,
                                       [&](std::vector<PatternMatch>& matches) -> Result<void> {
                                         for (PatternMatch& match : matches) out.push_back(std::move(match));
                                         return {};
                                       }));
          return out;
        });
    m.max_matches = cap;
    if (!held.ok()) {
      // A piece failed: the rest on this thread, which hands on the matches
      // before the failure and raises the serial run's first failure.
      TESSEL_TRY(here(next));
      return finish();
    }
    fast_routes::taken(fast_routes::Route::ParallelStreamedExpansion);
    for (std::vector<PatternMatch>& part : *held) {
      TESSEL_TRY(take(part));
      std::vector<PatternMatch>().swap(part);
      if (done) break;
    }
    next = wave.back().to;
  }
  return finish();
}

Result<void> expand_in_batches_to_rows_on_pool(
    PatternMatcher& m, const Pattern& pattern, std::span<const NodeIdx> starts, std::size_t batch,
    const std::function<Result<void>(std::vector<PatternMatch>&, PieceRows&)>& make,
    const std::function<Result<void>(BatchParts&)>& take) {
  batch = std::max<std::size_t>(batch, 1);
  const std::optional<std::uint64_t> cap = m.max_matches;
  BatchParts pending;       // the batch being filled
  std::uint64_t taken = 0;  // matches handed on or pending
  bool done = false;        // the cap met, or the visitor asked for no more
  bool pooled = false;      // a wave's rows went into a batch: later matches go `after`
  const auto full = [&]() -> Result<void> {
    TESSEL_TRY(take(pending));
    pending = BatchParts{};
    if (m.stopped) done = true;
    return {};
  };
  // Matches found on this thread.
  const std::function<Result<void>(std::vector<PatternMatch>&)> take_matches =
      [&](std::vector<PatternMatch>& matches) -> Result<void> {
    for (PatternMatch& match : matches) {
      if (done) break;
      (pooled ? pending.after : pending.before).push_back(std::move(match));
      ++pending.count;
      ++taken;
      if (cap && taken >= *cap) done = true;
      if (pending.count == batch) TESSEL_TRY(full());
    }
    matches.clear();
    return {};
  };
  // The rows a piece made, cut into the batches its matches fall in.
  const auto take_piece = [&](PieceRows& piece) -> Result<void> {
    std::size_t row = 0;
    std::size_t offset = 0;  // the piece's matches handed on so far
    while (offset < piece.matches && !done) {
      std::uint64_t n = std::min<std::uint64_t>(batch - pending.count, piece.matches - offset);
      if (cap) n = std::min<std::uint64_t>(n, *cap - taken);
      for (; row < piece.rows.size() && piece.at[row] < offset + n; ++row)
        pending.rows.push_back(std::move(piece.rows[row]));
      offset += n;
      pending.count += n;
      taken += n;
      if (cap && taken >= *cap) done = true;
      if (pending.count == batch) TESSEL_TRY(full());
    }
    return {};
  };
  const auto finish = [&]() -> Result<void> {
    if (pending.count > 0 && !m.stopped) TESSEL_TRY(take(pending));
    pending = BatchParts{};
    return {};
  };
  // The starts from `from` on this thread, the cap on what is left of it.
  const auto here = [&](std::size_t from, std::size_t to) -> Result<void> {
    if (cap) m.max_matches = *cap - taken;
    Result<void> ran = expand_in_batches(m, pattern, starts.subspan(from, to - from), batch, take_matches);
    m.max_matches = cap;
    return ran;
  };
  std::size_t next = std::min(starts.size(), kProbeStarts);
  TESSEL_TRY(here(0, next));
  const QueryDeadline deadline{m.deadline, m.cancel_flag.get()};
  while (next < starts.size() && !done) {
    const std::uint64_t per = per_start(taken, next);
    if (!worth_splitting(per, starts.size() - next)) {
      pooled = pooled || pending.count > 0;
      TESSEL_TRY(here(next, starts.size()));
      return finish();
    }
    const std::vector<Piece> wave = next_wave(next, starts.size(), per);
    if (cap) m.max_matches = *cap - taken;
    ParallelFailure failure(deadline);
    Result<std::vector<PieceRows>> held =
        parallel_try_map(std::span<const Piece>(wave), failure, [&](const Piece& p) -> Result<PieceRows> {
          std::vector<PatternMatch> matches;
          TESSEL_TRY(expand_in_batches(m, pattern, starts.subspan(p.from, p.to - p.from), batch,
                                       [&](std::vector<PatternMatch>& found) -> Result<void> {
                                         for (PatternMatch& match : found) matches.push_back(std::move(match));
                                         return {};
                                       }));
          PieceRows out;
          out.matches = matches.size();
          TESSEL_TRY(make(matches, out));
          return out;
        });
    m.max_matches = cap;
    if (!held.ok()) {
      // A piece failed: the rest on this thread, which hands on the matches
      // before the failure and raises the serial run's first failure.
      pooled = pooled || pending.count > 0;
      TESSEL_TRY(here(next, starts.size()));
      return finish();
    }
    fast_routes::taken(fast_routes::Route::ParallelStreamedExpansion);
    for (PieceRows& piece : *held) {
      // Rows after matches found on this thread would come before them.
      if (!piece.rows.empty() || piece.matches > 0) pooled = true;
      TESSEL_TRY(take_piece(piece));
      piece = PieceRows{};
      if (done) break;
    }
    next = wave.back().to;
  }
  return finish();
}

}  // namespace tessel::cypher::exec
