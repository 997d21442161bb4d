// The utility functions answered here: rand, randomUUID, parse_json,
// score_fuse, the refusal of an unrewritten text_score, and the refusal of
// aggregate names outside RETURN or WITH.
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>

#include "datatypes/prop_map.h"
#include "datatypes/value_binary.h"
#include "datatypes/value_number.h"
#include "datatypes/value_text.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/scalar_functions/families.h"

namespace tessel::cypher::exec {
namespace {

using F = FunctionId;

// rand(): one xorshift64 generator per thread, seeded from the clock and a
// process-wide counter so two threads seeded in the same nanosecond differ.
std::atomic<std::uint64_t> g_seed_counter{0};

std::uint64_t next_random_word() {
  thread_local std::uint64_t state = 0;
  thread_local bool seeded = false;
  if (!seeded) {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto t = static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count()));
    std::uint64_t k = g_seed_counter.fetch_add(1, std::memory_order_relaxed);
    std::uint64_t z = t + k * 0x9E3779B97F4A7C15ULL;
    z ^= z >> 30;
    z *= 0xBF58476D1CE4E5B9ULL;
    z ^= z >> 27;
    z *= 0x94D049BB133111EBULL;
    z ^= z >> 31;
    state = z | 1;
    seeded = true;
  }
  std::uint64_t x = state;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  state = x;
  return x;
}

// Version-4 UUIDs come from the kernel's random source: the xorshift
// generator behind rand() is predictable from a few outputs.
Result<Value> random_uuid() {
  std::uint8_t bytes[16];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    ssize_t n = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return GraphError::internal(fmt::format("randomUUID(): the random source failed (errno {})", errno), TESSEL_HERE);
    }
    filled += static_cast<std::size_t>(n);
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  std::string out;
  out.reserve(36);
  constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0F]);
  }
  return Value(std::move(out));
}

// A parsed JSON document as a value; none past the nesting a value may have.
std::optional<Value> json_value(const nlohmann::json& j, std::size_t depth) {
  if (depth > static_cast<std::size_t>(kMaxDecodeDepth)) return std::nullopt;
  switch (j.type()) {
    case nlohmann::json::value_t::null: return Value();
    case nlohmann::json::value_t::boolean: return Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer: return Value(j.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      auto u = j.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return Value(static_cast<std::int64_t>(u));
      return Value(static_cast<double>(u));
    }
    case nlohmann::json::value_t::number_float: return Value(j.get<double>());
    case nlohmann::json::value_t::string: return Value(j.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
      ValueList out;
      out.reserve(j.size());
      for (const auto& item : j) {
        auto v = json_value(item, depth + 1);
        if (!v) return std::nullopt;
        out.push_back(std::move(*v));
      }
      return Value(std::move(out));
    }
    case nlohmann::json::value_t::object: {
      PropEntries entries;
      entries.reserve(j.size());
      for (const auto& [key, item] : j.items()) {
        auto v = json_value(item, depth + 1);
        if (!v) return std::nullopt;
        entries.emplace_back(key, std::move(*v));
      }
      return Value(prop_map_from_entries(std::move(entries)));
    }
    default: return Value();
  }
}

Result<Value> parse_json(const ExecutionContext& ctx, const Args& args, const BindingRow& row) {
  if (args.size() != 1) return function_error("parse_json() requires exactly 1 argument");
  Value v = TESSEL_TRY(evaluate_expression(ctx, args[0], row));
  const std::string* text = v.as_string();
  if (!text) return Value();
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Value();
  std::optional<Value> out = json_value(doc, 0);
  if (!out)
    return function_error(fmt::format("A list or map nested deeper than {} levels cannot be built", kMaxDecodeDepth));
  return std::move(*out);
}

constexpr std::string_view kScoreFuseUsage =
    "score_fuse() takes 2 or more scores and an optional trailing weights list: score_fuse(s1, s2, \u2026 [, [w1, "
    "w2, \u2026]])";

// A score's number; none for a null or non-finite score (skipped).
Result<std::optional<double>> fuse_score(const Value& v, std::size_t position) {
  if (v.is_null()) return std::optional<double>();
  auto n = number_as_double(v);
  if (!n)
    return function_error(fmt::format("score_fuse(): argument {} must be a number or null, got {}", position,
                                      builtin_value_type_name(v)));
  if (!std::isfinite(*n)) return std::optional<double>();
  return n;
}

Result<Value> score_fuse(const ExecutionContext& ctx, const Args& args, const BindingRow& row) {
  if (args.size() < 2) return function_error(std::string(kScoreFuseUsage));
  Value last = TESSEL_TRY(evaluate_expression(ctx, args.back(), row));
  double weight_sum = 0, weighted_sum = 0;
  if (const ValueList* weights = last.as_list()) {
    std::size_t scores = args.size() - 1;
    if (scores < 2) return function_error(std::string(kScoreFuseUsage));
    if (weights->size() != scores)
      return function_error(fmt::format(
          "score_fuse(): {} weights for {} scores \u2014 the weights list needs one entry per score, in the same order",
          weights->size(), scores));
    for (std::size_t i = 0; i < scores; ++i) {
      auto w = number_as_double((*weights)[i]);
      if (!w)
        return function_error(fmt::format("score_fuse(): weight {} must be a number, got {}", i + 1,
                                          builtin_value_type_name((*weights)[i])));
      if (!std::isfinite(*w) || *w < 0) {
        std::string text;
        append_float_shortest(text, *w);
        return function_error(
            fmt::format("score_fuse(): weight {} must be a finite number \u2265 0, got {}", i + 1, text));
      }
      Value v = TESSEL_TRY(evaluate_expression(ctx, args[i], row));
      std::optional<double> score = TESSEL_TRY(fuse_score(v, i + 1));
      if (!score) continue;
      weight_sum += *w;
      weighted_sum += *w * *score;
    }
  } else {
    for (std::size_t i = 0; i < args.size(); ++i) {
      Value v = i + 1 == args.size() ? std::move(last) : TESSEL_TRY(evaluate_expression(ctx, args[i], row));
      std::optional<double> score = TESSEL_TRY(fuse_score(v, i + 1));
      if (!score) continue;
      weight_sum += 1;
      weighted_sum += *score;
    }
  }
  if (weight_sum == 0) return Value();
  return Value(weighted_sum / weight_sum);
}

}  // namespace

Result<Value> eval_utility_function(const ExecutionContext& ctx, FunctionId id, std::string_view name, const Args& args,
                                    const BindingRow& row) {
  switch (id) {
    case F::Aggregate:
      return function_error(fmt::format("Aggregate function '{}' cannot be used outside of RETURN/WITH", name));
    case F::Rand: return Value(static_cast<double>(next_random_word() >> 11) * 0x1.0p-53);
    case F::RandomUuid:
      if (!args.empty()) return function_error("randomUUID() takes no arguments");
      return random_uuid();
    case F::ParseJson: return parse_json(ctx, args, row);
    case F::ScoreFuse: return score_fuse(ctx, args, row);
    case F::TextScore: return function_error("text_score() requires set_embedder(). Call g.set_embedder(model) first.");
    default: break;
  }
  return GraphError::internal("not a utility function", TESSEL_HERE);
}

}  // namespace tessel::cypher::exec
