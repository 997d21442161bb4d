#include "graph/languages/cypher/planner/prepare.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "datatypes/stack_growth.h"
#include "graph/languages/cypher/parser/parser.h"
#include "graph/languages/cypher/planner/codec_literals.h"
#include "graph/languages/cypher/planner/dynamic_labels.h"
#include "graph/languages/cypher/planner/param_reads.h"
#include "graph/languages/cypher/planner/query_inspection.h"
#include "graph/languages/cypher/planner/query_parameters.h"
#include "graph/languages/cypher/planner/query_validation.h"
#include "graph/languages/cypher/planner/query_warnings.h"
#include "graph/languages/cypher/planner/retrieval_texts.h"
#include "graph/languages/cypher/planner/row_columns.h"
#include "graph/languages/cypher/planner/schema_check.h"
#include "graph/languages/cypher/planner/variable_collectors.h"
#include "platform/fast_routes.h"

namespace tessel::cypher {
namespace {

GraphError schema_error(SchemaErrorKind kind, std::string message) {
  return GraphError::Schema{kind, std::move(message)};
}

// The codec of each item of the last top-level RETURN: set for a plain
// property access whose property has one.
std::vector<std::optional<ValueCodec>> build_column_codecs(const CypherQuery& query, const CodecMap& codecs) {
  std::vector<std::optional<ValueCodec>> out;
  for (auto it = query.clauses.rbegin(); it != query.clauses.rend(); ++it) {
    const auto* r = it->as<Clause::Return>();
    if (!r) continue;
    for (const ReturnItem& item : r->clause.items) {
      const auto* access = item.expression.as<Expression::PropertyAccess>();
      auto codec = access ? codecs.find(access->property) : codecs.end();
      if (codec != codecs.end())
        out.emplace_back(*codec->second);
      else
        out.emplace_back(std::nullopt);
    }
    break;
  }
  return out;
}

// Embeds each collected text once; the vectors join a copy of the parameters.
Result<ParamMap> embed_query_texts(const PrepareOptions& options, const RetrievalTexts& texts) {
  if (!options.embedder)
    return GraphError::execution(
        "Embedding query text for text_score() or CALL db.node_embeddings.query / "
        "db.relationship_embeddings.query({text: ...}) requires a registered embedding model. Call "
        "g.set_embedder(model) first (Python) or pass an embedder via ExecuteOptions::embedder (downstream C++ "
        "consumers), or pass the query as a vector.");
  std::vector<std::string> inputs;
  inputs.reserve(texts.texts.size());
  for (const auto& [name, text] : texts.texts) inputs.push_back(text);
  std::vector<std::vector<double>> vectors = TESSEL_TRY(options.embedder(inputs));
  if (vectors.size() != inputs.size())
    return GraphError::execution(
        fmt::format("text_score: model.embed() returned {} vectors for {} texts", vectors.size(), inputs.size()));
  ParamMap out = options.params;
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    ValueList list;
    list.reserve(vectors[i].size());
    for (double x : vectors[i]) {
      if (!std::isfinite(x))
        return GraphError::execution(
            fmt::format("text_score: model returned an invalid vector: element {} is not a finite number", x));
      list.emplace_back(x);
    }
    if (list.empty()) return GraphError::execution("text_score: model returned an invalid vector: it is empty");
    out.insert_or_assign(texts.texts[i].first, Value(std::move(list)));
  }
  return out;
}

GraphError refusal_error(const PrepareOptions& options, const std::string& message) {
  if (options.cancel && options.cancel->load()) return GraphError::cancelled();
  if (options.deadline) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= options.deadline->start + options.deadline->limit) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - options.deadline->start).count();
      return GraphError::CypherTimeout{static_cast<std::uint64_t>(elapsed),
                                       static_cast<std::uint64_t>(options.deadline->limit.count()), message};
    }
  }
  return GraphError::execution(message);
}

bool is_plain_property_access(const Expression& e) { return e.kind() == ExprKind::PropertyAccess; }

// What a cached plan is stored under: the text, then the names of the
// parameters given (in byte order), which decide the missing-parameter
// refusal, each after a NUL byte. The text alone when there are none.
//
// A warm probe builds it without touching the heap: the names are sorted in a
// small array and the text is laid out in a buffer on the stack when both fit.
class PlanCacheText {
 public:
  PlanCacheText(std::string_view text, const ParamMap& params) {
    if (params.empty()) {
      view_ = text;
      return;
    }
    std::array<std::string_view, kInlineNames> inline_names;
    std::vector<std::string_view> many;
    std::string_view* names = inline_names.data();
    if (params.size() > kInlineNames) {
      many.resize(params.size());
      names = many.data();
    }
    std::size_t n = 0, size = text.size();
    for (const auto& [name, value] : params) {
      names[n++] = name;
      size += 1 + name.size();
    }
    std::sort(names, names + n);
    char* out = inline_.data();
    if (size > inline_.size()) {
      spilled_.resize(size);
      out = spilled_.data();
    }
    char* at = std::copy(text.begin(), text.end(), out);
    for (std::size_t i = 0; i < n; ++i) {
      *at++ = '\0';
      at = std::copy(names[i].begin(), names[i].end(), at);
    }
    view_ = std::string_view(out, size);
  }
  PlanCacheText(const PlanCacheText&) = delete;
  PlanCacheText& operator=(const PlanCacheText&) = delete;

  std::string_view view() const { return view_; }

 private:
  static constexpr std::size_t kInlineNames = 8;
  std::array<char, 512> inline_;
  std::string spilled_;
  std::string_view view_;
};

}  // namespace

std::set<std::string> referenced_parameters(const CypherQuery& query) { return referenced_query_parameters(query); }

namespace {

// The variable of a MATCH whose one pattern is one named node, else none.
const std::string* lone_node_variable(const MatchClause& match) {
  if (match.patterns.size() != 1 || !match.path_assignments.empty() || match.patterns[0].elements.size() != 1)
    return nullptr;
  const NodePattern* node = match.patterns[0].elements[0].node();
  return node != nullptr && node->variable ? &*node->variable : nullptr;
}

// Whether a predicate reads no name but `variable`.
bool reads_only(const Predicate& predicate, const std::string& variable) {
  exec::NameSet names;
  exec::collect_predicate_variables(predicate, names);
  return std::all_of(names.begin(), names.end(), [&](const std::string& n) { return n == variable; });
}

// Marks the RETURN of `clauses` when they are MATCH ... [WHERE] RETURN n.p
// ... [SKIP] [LIMIT] up to the end or up to a set operation, whose arms are
// then marked each on its own: the operation projects an arm's rows as it
// reads them. A WHERE may follow a MATCH of one node and read that node alone.
void mark_lazy_clauses(std::vector<Clause>& clauses) {
  ReturnClause* ret = nullptr;
  const std::string* lone = nullptr;  // the node of the MATCH right before, when it is all the pattern binds
  bool plain = true;
  for (Clause& c : clauses) {
    if (auto* u = c.as<Clause::Union>()) {
      if (u->clause.query->guard) return;
      mark_lazy_clauses(u->clause.query->clauses);
      break;
    }
    if (!plain) continue;
    const std::string* after_match = nullptr;
    if (ret) {
      plain = c.as<Clause::Skip>() || c.as<Clause::Limit>();
    } else if (const auto* m = c.as<Clause::Match>()) {
      plain = !m->clause.where_clause;
      after_match = lone_node_variable(m->clause);
    } else if (const auto* m = c.as<Clause::OptionalMatch>()) {
      plain = !m->clause.where_clause;
    } else if (const auto* w = c.as<Clause::Where>()) {
      plain = lone != nullptr && reads_only(w->clause.predicate, *lone);
    } else if (auto* r = c.as<Clause::Return>()) {
      ret = &r->clause;
    } else {
      plain = c.as<Clause::Skip>() || c.as<Clause::Limit>();  // writes, WITH and everything else end it
    }
    lone = after_match;
  }
  if (!plain || !ret || ret->distinct || ret->having) return;
  for (const ReturnItem& item : ret->items)
    if (!is_plain_property_access(item.expression)) return;
  ret->lazy_eligible = true;
}

// Each RETURN or WITH holding `*` keeps the names in scope as written,
// before the optimizer reorders patterns: `*` then lists them in that order
// on every route. Union arms and CALL bodies are queries of their own.
void record_star_orders(CypherQuery& query) {
  std::vector<Clause>& clauses = query.clauses;
  for (std::size_t i = 0; i < clauses.size(); ++i) {
    Clause& c = clauses[i];
    auto has_star = [](const std::vector<ReturnItem>& items) {
      return std::any_of(items.begin(), items.end(), [](const ReturnItem& item) {
        return item.expression.kind() == ExprKind::Star && !item.alias;
      });
    };
    if (auto* r = c.as<Clause::Return>(); r && has_star(r->clause.items)) {
      r->clause.star_order = exec::scope_names(std::span<const Clause>(clauses.data(), i));
    } else if (auto* w = c.as<Clause::With>(); w && has_star(w->clause.items)) {
      w->clause.star_order = exec::scope_names(std::span<const Clause>(clauses.data(), i));
    } else if (auto* u = c.as<Clause::Union>()) {
      record_star_orders(*u->clause.query);
    } else if (auto* sub = c.as<Clause::CallSubquery>()) {
      record_star_orders(*sub->body);
    }
  }
}

}  // namespace

void mark_lazy_return(CypherQuery& query) {
  if (query.guard || query.clauses.empty()) return;
  mark_lazy_clauses(query.clauses);
}

Result<PreparedQuery> prepare_query(const PlannerGraphView& graph, std::string_view text, const PrepareOptions& options,
                                    bool suppress_default, bool cacheable, const PlannerServices& services) {
  ParseCache& parse_cache = services.parse_cache ? *services.parse_cache : global_parse_cache();
  ParameterValueReads value_reads;

  // 1-3. Parse, note the caller's default switch, substitute $param labels.
  CypherQuery query = TESSEL_TRY(parse_cache.get_or_parse(text, services.parse ? services.parse : parse_query));
  query.suppress_default = suppress_default;
  // A list of records held as columns serves only the statement that stores
  // them; every other statement reads the general rows.
  std::optional<ParamMap> expanded;
  if (row_columns_other_than(options.params, columnar_rows_parameter(query))) {
    expanded = options.params;
    expand_row_columns(*expanded);
  }
  const ParamMap& supplied = expanded ? *expanded : options.params;
  TESSEL_TRY(resolve_dynamic_labels(query.clauses, supplied));

  // 4. Every referenced parameter must be supplied; the smallest missing name is reported.
  TESSEL_TRY(check_query_parameters(query, supplied));

  // 5. Value codecs: literals to stored form, and the result columns to encode.
  std::vector<std::optional<ValueCodec>> column_codecs;
  if (options.value_codecs && !options.value_codecs->empty()) {
    const CodecMap codecs = build_codec_map(*options.value_codecs);
    decode_codec_literals(query.clauses, codecs);
    column_codecs = build_column_codecs(query, codecs);
  }

  // 6-8. Scope rules, semantic check, schema scan, locked-schema refusals.
  TESSEL_TRY(exec::validate_query(query));
  if (auto failure = semantic_check(query, graph, &supplied))
    return schema_error(SchemaErrorKind::UnknownNodeType, *failure);
  SchemaScanResult scan = scan_query_schema(query, graph, supplied);
  if (graph.schema_locked()) {
    if (auto refusal = check_locked_properties(scan.property_findings, graph))
      return schema_error(SchemaErrorKind::UnknownProperty, *refusal);
    if (auto refusal = locked_type_refusal(scan.type_findings))
      return schema_error(SchemaErrorKind::UnknownProperty, *refusal);
  }

  // 9. Warnings, printed under the "stderr" policy and returned in every case.
  auto warnings = std::make_shared<const std::vector<std::string>>(render_schema_findings(scan));
  print_query_warnings(*warnings);

  // 10. Retrieval texts: embedded once each (not for EXPLAIN).
  RetrievalTexts texts = TESSEL_TRY(collect_retrieval_texts(query, supplied));
  std::optional<ParamMap> effective;
  if (!texts.texts.empty() && !query.explain) {
    effective = TESSEL_TRY(embed_query_texts(options, texts));
    if (expanded) expand_row_columns(*effective);
  }
  if (!texts.stores.empty()) {
    if (!effective) effective = supplied;
    ValueList stores;
    for (const std::string& s : texts.stores) stores.emplace_back(s);
    effective->insert_or_assign("__ts_stores", Value(std::move(stores)));
  }
  const ParamMap& params = effective ? *effective : supplied;

  // 11-12. Optimize, then report a valid-time context the graph refused.
  static const std::set<std::string> kNoneDisabled;
  record_star_orders(query);
  optimize_query(query, graph, params, options.disabled_passes ? *options.disabled_passes : kNoneDisabled,
                 services.plan);
  if (query.context && query.context->refusal) return refusal_error(options, *query.context->refusal);

  // 13-14. Lazy RETURN, then the plan is shared and never changed again.
  // Encoded columns are converted when the rows are finished, so a call
  // with codecs projects its rows at once.
  if (options.streaming && column_codecs.empty()) mark_lazy_return(query);
  const bool writes = query_writes(query);
  SharedPlan plan = std::make_shared<const CypherQuery>(std::move(query));

  // 15. Only plans that hold for every call of this text on this graph version are cached.
  const bool declared_type_finding = std::any_of(scan.type_findings.begin(), scan.type_findings.end(),
                                                 [](const TypeFinding& f) { return f.declared; });
  // With parameters, only a plan whose preparation never looked at their
  // values holds for other values; it is cached under the text and the
  // parameter names.
  if (cacheable && scan.property_findings.empty() && !declared_type_finding && !effective && !expanded &&
      !value_reads.any() && !writes) {
    PlanCache& plan_cache = services.plan_cache ? *services.plan_cache : global_plan_cache();
    const PlanCacheText keyed(text, options.params);
    plan_cache.insert(plan_cache_key(graph, options.streaming, suppress_default, keyed.view()), keyed.view(), plan,
                      warnings);
  }

  // 16.
  return PreparedQuery{std::move(column_codecs), std::move(plan),
                       effective  ? std::move(*effective)
                       : expanded ? std::move(*expanded)
                                  : options.params,
                       std::move(warnings)};
}

namespace {

// The last few plans this thread took from the process-wide cache, each
// with everything its key names except the text's hash: a repeated call
// finds its plan here by comparing the settings, the text and the
// parameter names, with no hash of the text and no lock. An entry only
// ever holds what the cache answered for exactly that key, and the cache
// never changes the plan under a key, so both answer alike.
struct FrontEntry {
  PlanCacheKey key;  // text_hash left 0
  std::string text;
  std::vector<std::string> names;  // the parameter names, in no order
  CachedPlan hit;
};
constexpr std::size_t kFrontEntries = 4;

struct PlanFront {
  std::array<FrontEntry, kFrontEntries> entries;
  std::size_t filled = 0;
  std::size_t next = 0;  // the entry the next fill replaces
};

PlanFront& plan_front() {
  thread_local PlanFront front;
  return front;
}

// Whether the call gives exactly these parameter names. The few names a
// call usually has are compared in place; many are looked up.
bool same_names(const std::vector<std::string>& names, const ParamMap& params) {
  if (names.size() != params.size()) return false;
  if (names.size() > 8)
    return std::all_of(names.begin(), names.end(), [&](const std::string& n) { return params.contains(n); });
  for (const auto& entry : params)
    if (std::find(names.begin(), names.end(), entry.first) == names.end()) return false;
  return true;
}

const CachedPlan* front_find(const PlanFront& front, const PlanCacheKey& key, std::string_view text,
                             const ParamMap& params) {
  for (std::size_t i = 0; i < front.filled; ++i) {
    const FrontEntry& e = front.entries[i];
    if (e.key == key && e.text == text && same_names(e.names, params)) return &e.hit;
  }
  return nullptr;
}

void front_keep(PlanFront& front, const PlanCacheKey& key, std::string_view text, const ParamMap& params,
                const CachedPlan& hit) {
  FrontEntry& e = front.entries[front.next];
  front.next = (front.next + 1) % kFrontEntries;
  front.filled = std::min(front.filled + 1, kFrontEntries);
  e.key = key;
  e.text.assign(text);
  e.names.clear();
  for (const auto& entry : params) e.names.push_back(entry.first);
  e.hit = hit;
}

}  // namespace

std::optional<CachedPlan> cached_plan(const PlannerGraphView& graph, std::string_view text, const ParamMap& params,
                                      bool streaming, bool suppress_default, const PlannerServices& services) {
  // Records held as columns are put back as rows by a full preparation.
  if (has_row_columns(params)) return std::nullopt;
  PlanCache& global = global_plan_cache();
  PlanCache& plan_cache = services.plan_cache ? *services.plan_cache : global;
  const bool fronted = &plan_cache == &global;
  PlanCacheKey settings;
  if (fronted) {
    settings = plan_cache_key(graph, streaming, suppress_default, {});  // its text hash 0
    if (const CachedPlan* kept = front_find(plan_front(), settings, text, params)) {
      fast_routes::taken(fast_routes::Route::PlanCache);
      print_query_warnings(*kept->warnings);
      return *kept;
    }
  }
  const PlanCacheText keyed(text, params);
  auto hit = plan_cache.lookup(plan_cache_key(graph, streaming, suppress_default, keyed.view()), keyed.view());
  if (hit) {
    fast_routes::taken(fast_routes::Route::PlanCache);
    print_query_warnings(*hit->warnings);
    if (fronted) front_keep(plan_front(), settings, text, params, *hit);
  }
  return hit;
}

Result<PreparedQuery> prepare_query_cached(const PlannerGraphView& graph, std::string_view text,
                                           const PrepareOptions& options, bool suppress_default,
                                           const PlannerServices& services) {
  // Planning walks the query tree recursively: a long text gets a stack that
  // grows with it.
  const bool bypass = (options.disabled_passes && !options.disabled_passes->empty()) ||
                      (options.value_codecs && !options.value_codecs->empty());
  const std::size_t scale = std::min<std::size_t>(text.size(), 512) * 8 * 1024;
  if (bypass)
    return maybe_grow_stack(scale + 512 * 1024, scale + 2 * 1024 * 1024,
                            [&] { return prepare_query(graph, text, options, suppress_default, false, services); });
  if (auto hit = cached_plan(graph, text, options.params, options.streaming, suppress_default, services))
    return PreparedQuery{{}, std::move(hit->plan), options.params, std::move(hit->warnings)};
  return maybe_grow_stack(scale + 512 * 1024, scale + 2 * 1024 * 1024,
                          [&] { return prepare_query(graph, text, options, suppress_default, true, services); });
}

}  // namespace tessel::cypher
