/*
 * Computes the dot product and the squared distance of two float arrays in one of two ways: plain
 * loops, or 256-bit vector code built just for x86-64 under GCC or Clang. The public calls go
 * through the wide entry points, which read a flag set once at program start and fall back to the
 * plain loops. Both paths must keep the same grouping and order of additions, since a change to
 * one alone would break their bit-for-bit agreement.
 */
#include "graph/embeddings/lane_kernels.h"

#include <array>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define TESSEL_WIDE_LANES 1
#else
#define TESSEL_WIDE_LANES 0
#endif

namespace tessel::embeddings {
namespace {

constexpr std::size_t kLanes = 8;

template <class Term>
float portable_sum(const float* a, const float* b, std::size_t n, Term term) {
  std::array<float, kLanes> lanes{};
  std::size_t i = 0;
  // Stops at the last whole group: with n = 10 one pass takes 0..7, and the tail loop adds 8 and 9
  // after the lanes.
  for (; i + kLanes <= n; i += kLanes)
    for (std::size_t l = 0; l < kLanes; ++l) lanes[l] += term(a[i + l], b[i + l]);
  float sum = 0.0f;
  for (float lane : lanes) sum += lane;
  for (; i < n; ++i) sum += term(a[i], b[i]);
  return sum;
}

#if TESSEL_WIDE_LANES
// The lanes added in order, then the remainder, as the portable form does.
__attribute__((target("avx2"))) float finish(__m256 acc, const float* a, const float* b, std::size_t i, std::size_t n,
                                             bool squared_difference) {
  alignas(32) float lanes[kLanes];
  _mm256_store_ps(lanes, acc);
  float sum = 0.0f;
  for (float lane : lanes) sum += lane;
  for (; i < n; ++i) {
    const float t = squared_difference ? (a[i] - b[i]) * (a[i] - b[i]) : a[i] * b[i];
    sum += t;
  }
  return sum;
}

// The target attribute admits AVX2 instructions here even when the rest is built for a plainer
// processor, so calls must stay behind kWide. Unaligned loads let a and b start at any float.
__attribute__((target("avx2"))) float wide_dot(const float* a, const float* b, std::size_t n) {
  __m256 acc = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes)
    acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i)));
  return finish(acc, a, b, i, n, false);
}

__attribute__((target("avx2"))) float wide_squared_distance(const float* a, const float* b, std::size_t n) {
  __m256 acc = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
    acc = _mm256_add_ps(acc, _mm256_mul_ps(d, d));
  }
  return finish(acc, a, b, i, n, true);
}

bool detect_wide() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
#endif

// Zero-initialized to false before detect_wide runs, so a call from another file's static
// initializer takes the portable path and gets the same sum.
const bool kWide =
#if TESSEL_WIDE_LANES
    detect_wide();
#else
    false;
#endif

}  // namespace

float lane_dot_portable(const float* a, const float* b, std::size_t n) {
  return portable_sum(a, b, n, [](float x, float y) { return x * y; });
}

float lane_squared_distance_portable(const float* a, const float* b, std::size_t n) {
  return portable_sum(a, b, n, [](float x, float y) { return (x - y) * (x - y); });
}

bool wide_lanes_available() { return kWide; }

float lane_dot_wide(const float* a, const float* b, std::size_t n) {
#if TESSEL_WIDE_LANES
  if (kWide) return wide_dot(a, b, n);
#endif
  return lane_dot_portable(a, b, n);
}

float lane_squared_distance_wide(const float* a, const float* b, std::size_t n) {
#if TESSEL_WIDE_LANES
  if (kWide) return wide_squared_distance(a, b, n);
#endif
  return lane_squared_distance_portable(a, b, n);
}

float lane_dot(const float* a, const float* b, std::size_t n) { return lane_dot_wide(a, b, n); }

float lane_squared_distance(const float* a, const float* b, std::size_t n) {
  return lane_squared_distance_wide(a, b, n);
}

}  // namespace tessel::embeddings
