// The utility functions answered here: rand, randomUUID, parse_json,
// score_fuse, the refusal of an unrewritten text_score, the refusal of
// aggregate names outside RETURN or WITH, and the scores over stored
// embeddings: vector_score, embedding_norm and embedding.
//
// A node scores through the store of (its type, store name), a relationship
// through the store of (its relationship type, store name). An entity
// without a vector, a vacant slot and a stale relationship binding answer
// null; a missing store is an error that names the remedy.
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <span>

#include "datatypes/prop_map.h"
#include "datatypes/value_binary.h"
#include "datatypes/value_number.h"
#include "datatypes/value_text.h"
#include "graph/embeddings/embedding_store.h"
#include "graph/embeddings/relationship_stores.h"
#include "graph/embeddings/vector_scoring.h"
#include "graph/languages/cypher/executor/expression/bindings.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/languages/cypher/executor/scalar_functions/families.h"
#include "graph/languages/cypher/executor/scalar_functions/function_target.h"
#include "graph/languages/cypher/executor/scalar_functions/retrieval_arguments.h"
#include "graph/languages/cypher/executor/scalar_functions/retrieval_caches.h"
#include "graph/mutation/relationship_rules.h"
#include "graph/storage/backend/graph_backend.h"

namespace tessel::cypher::exec {
namespace {

using F = FunctionId;

// rand(): one xorshift64 generator per thread, seeded from the clock and a
// process-wide counter so two threads seeded in the same nanosecond differ.
std::atomic<std::uint64_t> g_seed_counter{0};

// State and seed flag belong to the thread, so calls need no lock; only the first call in a thread
// touches the shared counter.
std::uint64_t next_random_word() {
  thread_local std::uint64_t state = 0;
  thread_local bool seeded = false;
  if (!seeded) {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before the epoch gives a negative count, clamped to 0 before the unsigned cast.
    auto t = static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count()));
    // Relaxed order is enough: each thread needs a different number, and no other memory depends
    // on it.
    std::uint64_t k = g_seed_counter.fetch_add(1, std::memory_order_relaxed);
    std::uint64_t z = t + k * 0x9E3779B97F4A7C15ULL;
    // The shifts and multiplications spread small differences in time or counter over the whole
    // word, so threads seeded close together start far apart.
    z ^= z >> 30;
    z *= 0xBF58476D1CE4E5B9ULL;
    z ^= z >> 27;
    z *= 0x94D049BB133111EBULL;
    z ^= z >> 31;
    // Zero would be mapped to itself by the xorshift steps for ever; setting the lowest bit rules
    // it out as a start.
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
  // getrandom() may deliver fewer bytes than asked or be interrupted by a signal. The loop goes on
  // from `filled`, retries after EINTR and reports other failures.
  while (filled < sizeof bytes) {
    ssize_t n = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return GraphError::internal(fmt::format("randomUUID(): the random source failed (errno {})", errno), TESSEL_HERE);
    }
    filled += static_cast<std::size_t>(n);
  }
  // Writes the version into the high half of byte 6 and the variant into the top two bits of byte
  // 8: 0xAB becomes 0x4B, and 0xFF becomes 0xBF. The remaining 122 bits stay random.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  std::string out;
  out.reserve(36);
  constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the groups 8-4-4-4-12: 32 digits and 4 dashes, the
    // 36 characters reserved above.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0F]);
  }
  return Value(std::move(out));
}

// A parsed JSON document as a value; none past the nesting a value may have.
std::optional<Value> json_value(const nlohmann::json& j, std::size_t depth) {
  // The top value has depth 0 and each list or map adds 1. The empty result is passed up unchanged
  // through every level, and parse_json() turns it into an error.
  if (depth > static_cast<std::size_t>(kMaxDecodeDepth)) return std::nullopt;
  switch (j.type()) {
    case nlohmann::json::value_t::null: return Value();
    case nlohmann::json::value_t::boolean: return Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer: return Value(j.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      auto u = j.get<std::uint64_t>();
      // The parser reports non-negative integers as unsigned. Those that fit become integers;
      // larger ones become doubles and may be rounded: 18446744073709551615 turns into
      // 18446744073709551616.0.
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
    // Binary and discarded values remain for this branch; parsed text yields no binary value, and
    // parse_json() stops at a discarded document.
    default: return Value();
  }
}

Result<Value> parse_json(const ExecutionContext& ctx, const Args& args, const BindingRow& row) {
  if (args.size() != 1) return function_error("parse_json() requires exactly 1 argument");
  Value v = TESSEL_TRY(evaluate_expression(ctx, args[0], row));
  const std::string* text = v.as_string();
  // An argument that is not text gives null, as malformed JSON does below. Only too deep nesting
  // is an error, so null can also mean that the text was the JSON word null.
  if (!text) return Value();
  // With exceptions off, a syntax error comes back as a discarded value instead of being thrown.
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
  // An empty result tells score_fuse() to leave the score out; a value that is neither number nor
  // null is an error. The position counts from 1 and is used for the message alone.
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
  // The last argument is evaluated first because its type decides the form of the call: a list
  // means weights, anything else is the last score.
  Value last = TESSEL_TRY(evaluate_expression(ctx, args.back(), row));
  double weight_sum = 0, weighted_sum = 0;
  if (const ValueList* weights = last.as_list()) {
    std::size_t scores = args.size() - 1;
    // The weights list is not a score, so score_fuse(s, [1]) passes the first count but has one
    // score only and is refused here.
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
      // Each weight is checked before its score is evaluated, so a bad weight is an error even
      // where the score would be skipped.
      if (!std::isfinite(*w) || *w < 0) {
        std::string text;
        append_float_shortest(text, *w);
        return function_error(
            fmt::format("score_fuse(): weight {} must be a finite number \u2265 0, got {}", i + 1, text));
      }
      Value v = TESSEL_TRY(evaluate_expression(ctx, args[i], row));
      std::optional<double> score = TESSEL_TRY(fuse_score(v, i + 1));
      // A skipped score drops its weight as well, so it does not pull the mean down: scores 0.8,
      // null, 0.4 with weights 2, 5, 1 give (1.6 + 0.4) / 3, about 0.67.
      if (!score) continue;
      weight_sum += *w;
      weighted_sum += *w * *score;
    }
  } else {
    for (std::size_t i = 0; i < args.size(); ++i) {
      // The last score was evaluated above; moving it here keeps it from being evaluated twice.
      Value v = i + 1 == args.size() ? std::move(last) : TESSEL_TRY(evaluate_expression(ctx, args[i], row));
      std::optional<double> score = TESSEL_TRY(fuse_score(v, i + 1));
      if (!score) continue;
      weight_sum += 1;
      weighted_sum += *score;
    }
  }
  // True when every score was skipped or the weights in use are all 0. Null is returned instead of
  // dividing by zero.
  if (weight_sum == 0) return Value();
  return Value(weighted_sum / weight_sum);
}

// ---- stored embeddings: vector_score, embedding_norm, embedding ----

using embeddings::EmbeddingStore;
using embeddings::SimilarityMetric;

// ---- the first argument ----

// A Node value names its node while the slot is live and still of the type
// the value was read with.
FunctionTarget node_value_target(const DirGraph& g, const NodeValue& node) {
  auto type = mutation::node_type_name(g, node.id);
  // A slot can be live but hold a node of another type than the value recorded, so both are
  // compared. The empty target reports "no such entity any more", which the callers answer with
  // null.
  if (!type || node.labels.empty() || node.labels.front() != *type) return FunctionTarget{};
  return node_target(node.id);
}

// How a function reads its first argument.
enum class EntityRules : std::uint8_t {
  Vector,     // vector_score, embedding_norm: relationship, path (refused), node
  Embedding,  // embedding: relationship, node, path (refused)
};

// Reads a variable straight from the row's bindings where it can, and otherwise evaluates the
// argument and inspects the value. An empty target means null; an error means the argument can
// never name an entity.
Result<FunctionTarget> resolve_target(const ExecutionContext& ctx, const DirGraph& g, const Expression& arg,
                                      const BindingRow& row, EntityRules rules, std::string_view function) {
  const std::string variable_error =
      rules == EntityRules::Vector
          ? fmt::format("{}(): first argument must be a node or relationship variable", function)
          : fmt::format("{}(): first argument must be a node or a relationship", function);
  if (const auto* v = arg.as<Expression::Variable>()) {
    const std::string& name = v->name;
    if (const RelationshipBinding* r = row_edge(row, name)) return relationship_target(*r);
    // The two rule sets differ in whether a path is looked for before or after a node, which
    // matters only for a name bound as both.
    if (rules == EntityRules::Vector && row_has_path(row, name)) return function_error(variable_error);
    if (auto n = row_node(row, name)) return node_target(*n);
    if (row_has_path(row, name)) return function_error(variable_error);
  }
  // Also reached by a variable bound as a plain value, for example a node carried along as a
  // value.
  const Value value = TESSEL_TRY(evaluate_expression(ctx, arg, row));
  if (value.is_null()) return FunctionTarget{};
  if (const RelValue* rel = value.as_rel()) return relationship_value_target(ctx, *rel);
  if (const NodeValue* node = value.as_node()) return node_value_target(g, *node);
  if (const auto* ref = std::get_if<NodeRef>(&value.data())) {
    // A reference holds just an index and no recorded type, so being live is all that can be
    // tested here.
    if (!mutation::node_type_name(g, ref->index)) return FunctionTarget{};
    return node_target(ref->index);
  }
  if (rules == EntityRules::Vector) return function_error(variable_error);
  return function_error(fmt::format("{}(): first argument must be a node or a relationship, got {}", function,
                                    builtin_value_type_name(value)));
}

// ---- stores ----

const EmbeddingStore* node_store(const DirGraph& g, const std::string& type, const std::string& store) {
  // Stores are keyed by type and store name together, so the same name on two types means two
  // stores. The pointer goes into the graph's map and is null when there is no such store.
  auto it = g.node_embeddings->find({type, store});
  return it == g.node_embeddings->end() ? nullptr : &it->second;
}

const EmbeddingStore* relationship_store(const DirGraph& g, const std::string& type, const std::string& store) {
  auto it = g.relationship_embeddings->find({type, store});
  return it == g.relationship_embeddings->end() ? nullptr : &it->second;
}

const EmbeddingStore* find_store(const DirGraph& g, bool relationship, const std::string& type,
                                 const std::string& store) {
  return relationship ? relationship_store(g, type, store) : node_store(g, type, store);
}

// The store names the text_score rewrite produced for this query.
bool rewritten_from_text_score(const ExecutionContext& ctx, std::string_view store) {
  // A text_score call reaches this code as a vector_score call. The reserved parameter lists the
  // stores such calls use, which lets the error speak of the function the user wrote.
  auto it = ctx.parameters.find(std::string("__ts_stores"));
  if (it == ctx.parameters.end()) return false;
  const ValueList* names = it->second.as_list();
  if (names == nullptr) return false;
  for (const Value& v : *names)
    if (const std::string* s = v.as_string(); s && *s == store) return true;
  return false;
}

// The missing-store error of vector_score (and of the text_score calls
// rewritten into it), with the remedy that fits.
GraphError missing_store_error(const ExecutionContext& ctx, const DirGraph& g, bool relationship,
                               const std::string& type, const std::string& store) {
  const std::string_view kind = relationship ? "relationship type" : "node type";
  const std::string_view letter = relationship ? "r" : "n";
  if (rewritten_from_text_score(ctx, store)) {
    // Recovers the text column from the store name; a name without the suffix is shown as it is.
    const std::string column = embeddings::strip_store_suffix(store).value_or(store);
    std::string message = fmt::format("text_score(): no embedding for property '{}' on {} '{}'", column, kind, type);
    // If the column still carries the suffix, the user passed a store name where the text column
    // belongs. With a suffix "_emb", asking for 'summary_emb' looks for 'summary_emb_emb'; the
    // column is then 'summary_emb' and the suggestion 'summary'. It is made only if the store
    // 'summary_emb' exists.
    auto inner = embeddings::strip_store_suffix(column);
    if (inner && find_store(g, relationship, type, column))
      message += fmt::format(
          ". '{}' is the embedding store of '{}'. Did you mean '{}'? text_score({}, '{}', <query text>) takes the "
          "text column.",
          column, *inner, *inner, letter, *inner);
    else if (relationship)
      message += fmt::format(
          ". Embed it first with MATCH ()-[r:{}]->() WITH collect(r) AS rs CALL "
          "db.relationship_embeddings.embed({{type: "
          "'{}', text_column: '{}', relationships: rs}}).",
          type, type, column);
    else
      message += fmt::format(". Embed it first with embed_texts('{}', '{}').", type, column);
    return function_error(std::move(message));
  }
  std::string message = fmt::format("vector_score(): no embedding '{}' found for {} '{}'", store, kind, type);
  // The opposite mistake: the caller named the text column instead of its store. The suggestion
  // appears only when the suffixed store exists for this type.
  const std::string suffixed = embeddings::store_name_for(store);
  if (find_store(g, relationship, type, suffixed))
    message += fmt::format(
        ". Did you mean '{}'? vector_score() takes the embedding store name; text_score({}, '{}', <query text>) "
        "takes the text column.",
        suffixed, letter, store);
  return function_error(std::move(message));
}

// Vectors lie one after another in a flat array, so slot 2 of a store with dimension 3 covers
// floats 6 to 8. The result is a view into the store and not a copy: it must not be used after the
// store changes, and the slot must come from that store.
std::span<const float> stored_vector(const EmbeddingStore& store, std::uint64_t slot) {
  const auto dim = static_cast<std::size_t>(store.dimension);
  return std::span<const float>(store.data).subspan(static_cast<std::size_t>(slot) * dim, dim);
}

std::optional<std::uint64_t> slot_of(const EmbeddingStore& store, std::uint64_t entity) {
  return store.entity_to_slot.slot_of(entity);
}

// ---- vector_score arguments ----

struct ScoreOptions {
  bool exact = false;
  // Empty when the call names no metric; resolved_metric() then uses the store's own.
  std::optional<SimilarityMetric> metric;
};

// Names must match exactly, case included; "Cosine" is an unknown metric.
Result<SimilarityMetric> call_metric(const std::string& name) {
  if (name == "cosine") return SimilarityMetric::Cosine;
  if (name == "dot_product") return SimilarityMetric::DotProduct;
  if (name == "euclidean") return SimilarityMetric::Euclidean;
  if (name == "poincare") return SimilarityMetric::Poincare;
  return function_error(fmt::format(
      "vector_score(): unknown metric '{}'. Use 'cosine', 'dot_product', 'euclidean', or 'poincare'.", name));
}

Result<bool> score_options(const Value& v) {
  const PropMap* map = v.as_map();
  if (map == nullptr)
    return function_error("vector_score(): options must be a map containing an optional boolean 'exact'");
  bool exact = false;
  for (const auto& [key, value] : map->entries) {
    // Unknown keys are refused, so a misspelt option is not silently ignored. An empty map is
    // accepted and leaves `exact` false.
    if (key != "exact")
      return function_error(fmt::format("vector_score(): unknown options key '{}'; use 'exact'", key));
    const bool* flag = std::get_if<bool>(&value.data());
    if (flag == nullptr) return function_error("vector_score(): options 'exact' must be a boolean");
    exact = *flag;
  }
  return exact;
}

// The metric and options after the query vector.
Result<ScoreOptions> check_score_args(const std::vector<Value>& values) {
  const char* expected = "vector_score(): expected (node, property, query [, metric] [, options])";
  ScoreOptions out;
  if (values.empty()) return out;
  // A single extra argument may be the metric or the options, told apart by its type.
  if (values.size() == 1) {
    if (const std::string* s = values[0].as_string()) {
      out.metric = TESSEL_TRY(call_metric(*s));
    } else if (values[0].as_map() != nullptr) {
      out.exact = TESSEL_TRY(score_options(values[0]));
    } else {
      // A value that is neither text nor map, null included, selects cosine, not the store's
      // metric.
      out.metric = SimilarityMetric::Cosine;
    }
    return out;
  }
  if (values.size() > 2) return function_error(expected);
  // With two extra arguments the order is fixed, metric first and options second; a null metric is
  // refused.
  const std::string* s = values[0].as_string();
  if (s == nullptr) return function_error(expected);
  out.metric = TESSEL_TRY(call_metric(*s));
  out.exact = TESSEL_TRY(score_options(values[1]));
  return out;
}

Result<ScoreOptions> evaluate_score_args(const ExecutionContext& ctx, const Args& args, const BindingRow& row) {
  std::vector<Value> values;
  // Index 3 skips the entity, the store name and the query vector. All values are evaluated before
  // the first is checked, so a failing expression is reported ahead of a wrong form.
  for (std::size_t i = 3; i < args.size(); ++i) values.push_back(TESSEL_TRY(evaluate_expression(ctx, args[i], row)));
  return check_score_args(values);
}

// Integers and doubles are narrowed to 32-bit floats, the form the stores hold; digits beyond
// float precision are rounded away.
Result<float> numeric_element(const Value& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v.data())) return static_cast<float>(*i);
  if (const auto* d = std::get_if<double>(&v.data())) return static_cast<float>(*d);
  return function_error(
      fmt::format("vector_score(): query vector elements must be numeric, got {}", value_debug_string(v)));
}

std::string_view trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\n\r\f\v");
  // Text of white space only gives an empty view. The result points into the argument, which must
  // outlive it.
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\n\r\f\v");
  return s.substr(first, last - first + 1);
}

Result<std::vector<float>> vector_from_text(std::string_view text) {
  const std::string_view t = trimmed(text);
  // The length test comes first because front() and back() need a character, and cutting off both
  // brackets below needs two.
  if (t.size() < 2 || t.front() != '[' || t.back() != ']')
    return function_error("vector_score(): query vector must be a list like [1.0, 2.0, ...]");
  std::vector<float> out;
  const std::string_view inner = t.substr(1, t.size() - 2);
  // "[]" and "[  ]" give an empty vector, which the later dimension check compares like any other
  // length.
  if (trimmed(inner).empty()) return out;
  std::size_t at = 0;
  while (true) {
    const std::size_t comma = inner.find(',', at);
    // Without a further comma the count is npos, which takes the rest of the text.
    const std::string_view piece = trimmed(inner.substr(at, comma == std::string_view::npos ? comma : comma - at));
    float f = 0.0f;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), f);
    // The number has to fill the whole piece: "1.5x" is refused, and so are the empty pieces in
    // "[1,,2]" and "[1,]".
    if (piece.empty() || ec != std::errc() || end != piece.data() + piece.size())
      return function_error(fmt::format("vector_score(): cannot parse '{}' as a number", piece));
    out.push_back(f);
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  return out;
}

// The third argument as 32-bit floats, every coordinate finite.
Result<std::vector<float>> query_vector(const ExecutionContext& ctx, const Expression& arg, const BindingRow& row) {
  std::vector<float> out;
  // A list literal is evaluated item by item straight into floats, without building a list value
  // first. Other expressions may yield a list or a text such as "[1.0, 2.0]".
  if (const auto* list = arg.as<Expression::ListLiteral>()) {
    out.reserve(list->items.size());
    for (const Expression& item : list->items) {
      const Value v = TESSEL_TRY(evaluate_expression(ctx, item, row));
      out.push_back(TESSEL_TRY(numeric_element(v)));
    }
  } else {
    const Value v = TESSEL_TRY(evaluate_expression(ctx, arg, row));
    if (const ValueList* items = v.as_list()) {
      out.reserve(items->size());
      for (const Value& item : *items) out.push_back(TESSEL_TRY(numeric_element(item)));
    } else if (const std::string* s = v.as_string()) {
      out = TESSEL_TRY(vector_from_text(*s));
    } else {
      return function_error("vector_score(): query vector must be a list of numbers");
    }
  }
  // Runs on the finished floats, so a NaN or infinity is caught whichever of the three forms it
  // came in.
  if (auto bad = embeddings::non_finite_coordinate(out))
    return function_error(fmt::format("vector_score(): invalid query vector: {}", *bad));
  return out;
}

Result<SimilarityMetric> resolved_metric(const ScoreOptions& options, const EmbeddingStore& store) {
  // The metric named in the call wins over the one recorded in the store.
  if (options.metric) return *options.metric;
  auto parsed = embeddings::parse_store_metric(store.metric);
  if (!parsed.ok()) return function_error(fmt::format("vector_score(): unknown stored metric '{}'", *store.metric));
  return *parsed;
}

Result<void> check_dimension(std::size_t query, const EmbeddingStore& store) {
  // Scoring pairs coordinates by position, so callers run this before score_row().
  if (query == store.dimension) return {};
  return function_error(fmt::format("vector_score(): query vector dimension {} does not match embedding dimension {}",
                                    query, store.dimension));
}

// Used for relationships: the query is prepared anew for each row. Nodes go through score_plan(),
// which reuses a kept norm.
Value score_value(const EmbeddingStore& store, std::uint64_t entity, std::span<const float> query,
                  SimilarityMetric metric) {
  auto slot = slot_of(store, entity);
  if (!slot) return Value();
  const embeddings::VectorQuery prepared = embeddings::make_vector_query(query, metric);
  return Value(static_cast<double>(embeddings::score_row(store, *slot, prepared)));
}

// A literal, a parameter, a negated number or a list or map literal of
// such forms: one text of these gives one value throughout a query.
bool keyed_form(const Expression& e) {
  using E = Expression;
  if (e.as<E::Literal>() || e.as<E::Parameter>()) return true;
  // Only a negated literal counts: -1 is keyed, while -$p is not.
  if (const auto* n = e.as<E::Negate>()) return (*n->operand).as<E::Literal>() != nullptr;
  if (const auto* l = e.as<E::ListLiteral>())
    return std::all_of(l->items.begin(), l->items.end(), [](const Expression& x) { return keyed_form(x); });
  if (const auto* m = e.as<E::MapLiteral>())
    return std::all_of(m->entries.begin(), m->entries.end(), [](const auto& kv) { return keyed_form(kv.second); });
  // Other expressions, such as variables, property reads or function calls, may change from row to
  // row and must not be kept.
  return false;
}

// A number alike by its bits (0.0 and -0.0 differ, which only costs a
// second plan): true or false, or none when either is not a number.
std::optional<bool> same_number(const Value& a, const Value& b) {
  if (const auto* x = std::get_if<double>(&a.data())) {
    const auto* y = std::get_if<double>(&b.data());
    // An integer and a double never match, so 1 and 1.0 lead to separate plans. Comparing bits
    // also lets a NaN match an identical NaN, which ordinary comparison would refuse.
    return y != nullptr && std::bit_cast<std::uint64_t>(*x) == std::bit_cast<std::uint64_t>(*y);
  }
  if (const auto* x = std::get_if<std::int64_t>(&a.data())) {
    const auto* y = std::get_if<std::int64_t>(&b.data());
    return y != nullptr && *x == *y;
  }
  return std::nullopt;
}

// Two literal values alike: numbers by their bits, lists element by
// element, anything else by value equality. Checked per row, so the common
// lists of numbers are compared without the general equality.
bool same_literal(const Value& a, const Value& b) {
  if (auto same = same_number(a, b)) return *same;
  if (const ValueList* x = a.as_list()) {
    const ValueList* y = b.as_list();
    if (y == nullptr || x->size() != y->size()) return false;
    for (std::size_t i = 0; i < x->size(); ++i) {
      const std::optional<bool> same = same_number((*x)[i], (*y)[i]);
      // Number pairs are settled by the direct call; only other items, such as strings or nested
      // lists, recurse.
      if (same ? !*same : !same_literal((*x)[i], (*y)[i])) return false;
    }
    return true;
  }
  return a == b;
}

// Two keyed forms written alike.
bool same_form(const Expression& a, const Expression& b) {
  using E = Expression;
  if (const auto* x = a.as<E::Literal>()) {
    const auto* y = b.as<E::Literal>();
    return y != nullptr && same_literal(x->value, y->value);
  }
  if (const auto* x = a.as<E::Parameter>()) {
    const auto* y = b.as<E::Parameter>();
    // Equal names are enough, because a parameter keeps one value for the whole query. Plans must
    // therefore not be carried over to a query with other parameter values.
    return y != nullptr && x->name == y->name;
  }
  if (const auto* x = a.as<E::Negate>()) {
    const auto* y = b.as<E::Negate>();
    return y != nullptr && same_form(*x->operand, *y->operand);
  }
  if (const auto* x = a.as<E::ListLiteral>()) {
    const auto* y = b.as<E::ListLiteral>();
    if (y == nullptr || x->items.size() != y->items.size()) return false;
    for (std::size_t i = 0; i < x->items.size(); ++i)
      if (!same_form(x->items[i], y->items[i])) return false;
    return true;
  }
  if (const auto* x = a.as<E::MapLiteral>()) {
    const auto* y = b.as<E::MapLiteral>();
    if (y == nullptr || x->entries.size() != y->entries.size()) return false;
    // Entries are compared in written order, so {a: 1, b: 2} and {b: 2, a: 1} count as different.
    // That costs a second plan but never returns a wrong one.
    for (std::size_t i = 0; i < x->entries.size(); ++i)
      if (x->entries[i].first != y->entries[i].first || !same_form(x->entries[i].second, y->entries[i].second))
        return false;
    return true;
  }
  // A form outside the five above matches nothing, not even itself.
  return false;
}

// The call prepared for a node of `type`: from the query's plan slots when
// its arguments after the first are keyed forms and a slot holds them, else
// prepared now (and kept in a free slot). The checks run in the order the
// function states them; a kept plan has passed all but the store's
// dimension, which is tested per row.
Result<VectorScorePlan> prepare_node_score(const ExecutionContext& ctx, const DirGraph& g, const Args& args,
                                           const BindingRow& row, const std::string& type, bool keyed) {
  // The order of the steps decides which error a call with several mistakes reports: store name,
  // query vector, metric and options, then the missing store and the stored metric.
  const char* property_message = "vector_score(): second argument must be a string property name";
  VectorScorePlan plan;
  plan.type = type;
  plan.store = TESSEL_TRY(text_argument(ctx, args[1], row, property_message));
  plan.components = TESSEL_TRY(query_vector(ctx, args[2], row));
  const ScoreOptions options = TESSEL_TRY(evaluate_score_args(ctx, args, row));
  plan.options = VectorScoreOptions{options.exact, options.metric};
  const EmbeddingStore* store = node_store(g, type, plan.store);
  if (store == nullptr) return missing_store_error(ctx, g, false, type, plan.store);
  plan.metric = TESSEL_TRY(resolved_metric(options, *store));
  // The norm depends on the query and metric alone, so it is computed once here and reused for
  // every node scored with the plan.
  plan.norm = embeddings::make_vector_query(plan.components, plan.metric).norm;
  // Copies the arguments after the entity as the key of later lookups. An unkeyed plan keeps this
  // list empty and is never put into a slot.
  if (keyed) plan.argument_forms.assign(args.begin() + 1, args.end());
  return plan;
}

Value score_plan(const EmbeddingStore& store, std::uint64_t entity, const VectorScorePlan& plan) {
  auto slot = slot_of(store, entity);
  if (!slot) return Value();
  // Built from the kept components, norm and metric, which saves recomputing the norm that
  // make_vector_query() would work out per row.
  const embeddings::VectorQuery prepared{plan.components, plan.norm, plan.metric};
  return Value(static_cast<double>(embeddings::score_row(store, *slot, prepared)));
}

// Finds or prepares the plan for this node's type, then does the part that differs per row: the
// store lookup, the dimension check and the score itself.
Result<Value> node_vector_score(const ExecutionContext& ctx, const DirGraph& g, const Args& args, const BindingRow& row,
                                std::uint32_t node) {
  auto type = mutation::node_type_name(g, node);
  // A node that is gone gives null before the other arguments are looked at, so mistakes in them
  // are not reported for this row.
  if (!type) return Value();
  // vector_score() has already required at least three arguments, so skipping the first stays in
  // range. The entity is left out because it changes per row.
  const bool keyed = std::all_of(args.begin() + 1, args.end(), [](const Expression& e) { return keyed_form(e); });
  VectorScorePlanSlots& slots = retrieval_caches(ctx).score_plans;
  const VectorScorePlan* plan = nullptr;
  if (keyed)
    plan = slots.find_if([&](const VectorScorePlan& p) {
      // The type is part of the key, since the store and its default metric depend on it: the same
      // call on nodes of two types needs two plans.
      if (p.type != *type || p.argument_forms.size() + 1 != args.size()) return false;
      for (std::size_t i = 0; i < p.argument_forms.size(); ++i)
        if (!same_form(p.argument_forms[i], args[i + 1])) return false;
      return true;
    });
  // Owns the plan when no slot takes it. It is declared outside the block because `plan` may point
  // into it until the function returns.
  std::optional<VectorScorePlan> uncached;
  if (plan == nullptr) {
    VectorScorePlan prepared = TESSEL_TRY(prepare_node_score(ctx, g, args, row, *type, keyed));
    // Passed without a move, so `prepared` is still whole if no slot is free and the next line has
    // to use it.
    if (keyed) plan = slots.put(prepared);
    if (plan == nullptr) plan = &uncached.emplace(std::move(prepared));
  }
  // The plan keeps the store's name and no pointer, so the store is looked up again for each row.
  const EmbeddingStore* store = node_store(g, plan->type, plan->store);
  if (store == nullptr) return missing_store_error(ctx, g, false, plan->type, plan->store);
  TESSEL_TRY(check_dimension(plan->components.size(), *store));
  return score_plan(*store, node, *plan);
}

Result<Value> vector_score(const ExecutionContext& ctx, const DirGraph& g, const Args& args, const BindingRow& row) {
  if (args.size() < 3 || args.size() > 5)
    return function_error(
        "vector_score() requires 3-5 arguments: (entity, property, query_vector [, metric] [, options])");
  const FunctionTarget target = TESSEL_TRY(resolve_target(ctx, g, args[0], row, EntityRules::Vector, "vector_score"));
  const char* property_message = "vector_score(): second argument must be a string property name";
  // Only nodes use kept plans; the relationship branch below evaluates its arguments for each row.
  if (target.kind == FunctionTarget::Kind::Node) return node_vector_score(ctx, g, args, row, target.node);
  if (target.kind == FunctionTarget::Kind::Relationship) {
    auto type = live_relationship_type(ctx, target.relationship);
    // A stale relationship answers null before the remaining arguments are evaluated, as a
    // vanished node does.
    if (!type) return Value();
    const std::string store_name = TESSEL_TRY(text_argument(ctx, args[1], row, property_message));
    const std::vector<float> query = TESSEL_TRY(query_vector(ctx, args[2], row));
    const EmbeddingStore* store = relationship_store(g, *type, store_name);
    if (store == nullptr) return missing_store_error(ctx, g, true, *type, store_name);
    // Here the dimension is checked before metric and options, while for nodes it comes last. A
    // call with both mistakes thus reports a different one for a relationship than for a node.
    TESSEL_TRY(check_dimension(query.size(), *store));
    const ScoreOptions options = TESSEL_TRY(evaluate_score_args(ctx, args, row));
    const SimilarityMetric metric = TESSEL_TRY(resolved_metric(options, *store));
    return score_value(*store, target.relationship.edge, query, metric);
  }
  // Reached for an empty target, that is a null argument or an entity that no longer exists.
  return Value();
}

// The entity's stored vector: the store found (or the caller's error) and
// the vector, empty when it has none.
struct StoredVector {
  // Points into the graph and stays null when the type has no store of that name; each caller
  // words that error itself.
  const EmbeddingStore* store = nullptr;
  // A view of the store's own floats, to be read before the store can change.
  std::optional<std::span<const float>> vector;
  std::string type;
  bool relationship = false;
};

// Three outcomes are kept apart: no result at all for a vanished entity, a result without a store,
// and a store without a vector for this entity. Callers answer null, an error and null in turn.
std::optional<StoredVector> target_store(const ExecutionContext& ctx, const DirGraph& g, const FunctionTarget& target,
                                         const std::string& store_name) {
  StoredVector out;
  std::uint64_t entity = 0;
  if (target.kind == FunctionTarget::Kind::Node) {
    auto type = mutation::node_type_name(g, target.node);
    if (!type) return std::nullopt;
    out.type = std::move(*type);
    out.store = node_store(g, out.type, store_name);
    entity = target.node;
  } else if (target.kind == FunctionTarget::Kind::Relationship) {
    auto type = live_relationship_type(ctx, target.relationship);
    if (!type) return std::nullopt;
    out.type = std::move(*type);
    out.relationship = true;
    out.store = relationship_store(g, out.type, store_name);
    // Relationship stores are indexed by edge number, node stores by node number; each number is
    // only looked up in a store of its own kind.
    entity = target.relationship.edge;
  } else {
    return std::nullopt;
  }
  if (out.store != nullptr)
    if (auto slot = slot_of(*out.store, entity)) out.vector = stored_vector(*out.store, *slot);
  return out;
}

Result<Value> embedding_norm(const ExecutionContext& ctx, const DirGraph& g, const Args& args, const BindingRow& row) {
  if (args.size() != 2) return function_error("embedding_norm() requires 2 arguments: (entity, property)");
  // The store name is checked before the entity is resolved, so a wrong second argument is an
  // error even for a null entity, unlike in vector_score().
  const std::string store_name =
      TESSEL_TRY(text_argument(ctx, args[1], row, "embedding_norm(): second argument must be a string property name"));
  const FunctionTarget target = TESSEL_TRY(resolve_target(ctx, g, args[0], row, EntityRules::Vector, "embedding_norm"));
  auto found = target_store(ctx, g, target, store_name);
  if (!found) return Value();
  if (found->store == nullptr)
    return function_error(fmt::format("embedding_norm(): no embedding '{}' found for {} '{}'", store_name,
                                      found->relationship ? "relationship type" : "node type", found->type));
  if (!found->vector) return Value();
  // The Euclidean length of the vector: [3, 4] gives 5.
  return Value(static_cast<double>(embeddings::l2_norm_of(*found->vector)));
}

Result<Value> embedding(const ExecutionContext& ctx, const DirGraph& g, const Args& args, const BindingRow& row) {
  if (args.size() != 2)
    return function_error("embedding() requires 2 arguments: (entity, store), e.g. embedding(n, 'summary_emb')");
  const std::string store_name =
      TESSEL_TRY(text_argument(ctx, args[1], row, "embedding(): second argument must be a store name string"));
  const FunctionTarget target = TESSEL_TRY(resolve_target(ctx, g, args[0], row, EntityRules::Embedding, "embedding"));
  auto found = target_store(ctx, g, target, store_name);
  if (!found) return Value();
  if (found->store == nullptr) {
    std::string message = fmt::format("embedding(): no embedding '{}' found for {} '{}'", store_name,
                                      found->relationship ? "relationship type" : "node type", found->type);
    const std::string suffixed = embeddings::store_name_for(store_name);
    // The suggestion needs a name without the suffix and an existing store under the suffixed
    // name, so it does not point to a store that would fail too.
    if (!embeddings::strip_store_suffix(store_name) && find_store(g, found->relationship, found->type, suffixed))
      message += fmt::format(". Did you mean '{}'? embedding() takes the embedding store name, as vector_score() does.",
                             suffixed);
    return function_error(std::move(message));
  }
  if (!found->vector) return Value();
  ValueList out;
  out.reserve(found->vector->size());
  // Widening to double is exact but shows the float's rounding: a stored 0.1 comes back as about
  // 0.10000000149.
  for (float f : *found->vector) out.emplace_back(static_cast<double>(f));
  return Value(std::move(out));
}

}  // namespace

Result<Value> eval_utility_function(const ExecutionContext& ctx, FunctionId id, std::string_view name, const Args& args,
                                    const BindingRow& row) {
  switch (id) {
    case F::Aggregate:
      return function_error(fmt::format("Aggregate function '{}' cannot be used outside of RETURN/WITH", name));
    // The shift keeps the upper 53 bits, as many as a double holds exactly, and the factor 2^-53
    // scales them into [0, 1). The largest result is 1 - 2^-53, so 1 itself never appears.
    case F::Rand: return Value(static_cast<double>(next_random_word() >> 11) * 0x1.0p-53);
    case F::RandomUuid:
      if (!args.empty()) return function_error("randomUUID() takes no arguments");
      return random_uuid();
    case F::ParseJson: return parse_json(ctx, args, row);
    case F::ScoreFuse: return score_fuse(ctx, args, row);
    case F::TextScore: return function_error("text_score() requires set_embedder(). Call g.set_embedder(model) first.");
    case F::VectorScore:
    case F::EmbeddingNorm:
    case F::Embedding: {
      // Looked up for the embedding functions alone; the other cases in this switch work without a
      // graph.
      const DirGraph* g = dir_graph_of(ctx);
      if (g == nullptr) return function_error(fmt::format("{}() needs a graph", name));
      if (id == F::VectorScore) return vector_score(ctx, *g, args, row);
      if (id == F::EmbeddingNorm) return embedding_norm(ctx, *g, args, row);
      return embedding(ctx, *g, args, row);
    }
    default: break;
  }
  return GraphError::internal("not a utility function", TESSEL_HERE);
}

// This and the three functions below open the argument handling of vector_score() to other
// callers, so they accept and refuse the same input with the same messages. `trailing` holds the
// values after the query vector, already evaluated.
Result<VectorScoreOptions> check_vector_score_options(const std::vector<Value>& trailing) {
  const ScoreOptions o = TESSEL_TRY(check_score_args(trailing));
  return VectorScoreOptions{o.exact, o.metric};
}

Result<std::vector<float>> vector_score_query(const ExecutionContext& ctx, const Expression& arg,
                                              const BindingRow& row) {
  return query_vector(ctx, arg, row);
}

// Keeps the same precedence: the metric in the options first, then the store's.
Result<SimilarityMetric> vector_score_metric(const VectorScoreOptions& options, const EmbeddingStore& store) {
  return resolved_metric(ScoreOptions{options.exact, options.metric}, store);
}

Result<void> check_vector_score_dimension(std::size_t query, const EmbeddingStore& store) {
  return check_dimension(query, store);
}

}  // namespace tessel::cypher::exec
