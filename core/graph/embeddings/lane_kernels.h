// The sums under every vector score: over i < n, a_i * b_i or (a_i - b_i)^2,
// accumulated in eight interleaved lanes (lane l takes i = l, l + 8, ...),
// the lanes then added in order 0..7, and the remainder after them.
//
// Two forms compute each sum: a portable one and one on the processor's
// 256-bit vector unit, chosen at run time when the processor has it. Both
// add and multiply in the same order without fused multiply-add, so they
// give the same bits for the same input.
#pragma once

#include <cstddef>

namespace tessel::embeddings {

float lane_dot_portable(const float* a, const float* b, std::size_t n);
float lane_squared_distance_portable(const float* a, const float* b, std::size_t n);

// The vector-unit forms; they fall back to the portable ones on a processor
// without the unit.
float lane_dot_wide(const float* a, const float* b, std::size_t n);
float lane_squared_distance_wide(const float* a, const float* b, std::size_t n);
bool wide_lanes_available();

// What the scores use: the vector-unit form where the processor has it.
float lane_dot(const float* a, const float* b, std::size_t n);
float lane_squared_distance(const float* a, const float* b, std::size_t n);

}  // namespace tessel::embeddings
