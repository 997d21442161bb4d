// LOAD CSV and CALL of a procedure: the two clauses that take their rows from
// outside the graph's patterns.
#include <algorithm>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "graph/languages/cypher/parser/readers.h"
#include "graph/languages/cypher/procedures/procedure_catalogue.h"

namespace tessel::cypher {
namespace {

// Shared by expand_yield_star and parse_yield_items, so `YIELD *, a`, `YIELD * AS x` and `YIELD a,
// *` are all refused with the same text.
constexpr const char* kYieldStarAlone =
    "YIELD * cannot be combined with named columns or an alias; write YIELD * alone, or list the columns you want";

// Returns the separator as its single byte, so ';' comes back as 59. The length test counts bytes,
// not characters: 'é' takes two bytes in UTF-8 and is refused by the same branch as '||'. The
// token is consumed before it is tested, so a refusal leaves the parser just after it.
PResult<std::uint8_t> parse_field_terminator(Parser& p) {
  const Token* t = p.peek();
  if (!t) return fail("FIELDTERMINATOR expects a quoted single-character separator, but reached end of query");
  p.advance();
  if (t->kind != TokenKind::StringLit)
    return fail(fmt::format("FIELDTERMINATOR expects a quoted single-character separator, got {}", debug_token(*t)));
  if (t->text.empty()) return fail("FIELDTERMINATOR cannot be the empty string");
  if (t->text.size() > 1)
    return fail(
        fmt::format("FIELDTERMINATOR must be a single-byte character, got {} ({} bytes). Multi-character and non-ASCII "
                    "separators are not supported.",
                    debug_quote(t->text), t->text.size()));
  return static_cast<std::uint8_t>(t->text[0]);
}

// The keys each routed procedure accepts; the router compares them to name an
// argument that belongs to the other entity's procedure.
std::vector<std::string_view> routed_procedure_keys(std::string_view family, std::string_view op, bool relationship) {
  // Only `embed` and `remove` give different lists for nodes and relationships. For the other
  // operations both calls return the same keys, so the router's comparison has nothing to report.
  // The views point at string literals and stay valid after the return.
  if (family == "text_index") {
    if (op == "build") return {"type", "text_column", "auto_refresh_limit"};
    return {"type", "text_column"};
  }
  if (op == "set") return {"type", "text_column", "entries", "metric"};
  if (op == "embed")
    return {"type", "types", "text_column", relationship ? "relationships" : "nodes", "mode", "batch_size", "metric"};
  if (op == "remove") return {"type", "text_column", relationship ? "relationships" : "nodes"};
  if (op == "build_index")
    return {"type", "text_column", "m", "ef_construction", "ef_search", "metric", "auto_refresh_limit"};
  if (op == "query") return {"type", "types", "text_column", "vector", "text", "top_k", "exact", "metric"};
  // Reached by drop, list, drop_index and refresh_index of the embeddings family.
  return {"type", "text_column"};
}

bool accepts_key(const std::vector<std::string_view>& keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Calls of the embedding and text-index procedure families name their entity
// with an `entity` parameter; the call is routed to the node or the
// relationship procedure before the clause is built.
PStatus route_procedure_call(std::string& name, std::vector<std::pair<std::string, Expression>>& params) {
  static constexpr std::string_view kEmbeddingOps[] = {"set",    "drop",       "list",        "embed",        "query",
                                                       "remove", "drop_index", "build_index", "refresh_index"};
  static constexpr std::string_view kTextIndexOps[] = {"drop", "list", "refresh", "build"};
  // Matching is done on a lowered copy, so DB.Embeddings.Set is routed like db.embeddings.set.
  // `op` views an entry of the static tables above, which keeps it valid after the loops.
  const std::string lower = ascii_lower(name);
  std::string_view family, op;
  for (auto o : kEmbeddingOps)
    if (lower == "db.embeddings." + std::string(o)) family = "embeddings", op = o;
  for (auto o : kTextIndexOps)
    if (lower == "db.text_index." + std::string(o)) family = "text_index", op = o;
  // A name outside both families keeps its spelling and all its parameters, including one called
  // `entity`.
  if (family.empty()) return p_ok();
  const std::string router = lower;
  bool relationship = false;
  for (auto it = params.begin(); it != params.end(); ++it) {
    if (it->first != "entity") continue;
    // `text` stays null for a parameter, a non-literal expression or a literal that is not a
    // string, so one test refuses them all. The comparison is case-sensitive: 'Node' is refused.
    const auto* lit = it->second.as<Expression::Literal>();
    const std::string* text = lit ? lit->value.as_string() : nullptr;
    if (!text || (*text != "node" && *text != "relationship"))
      return fail(fmt::format(
          "CALL {}: 'entity' must be the string literal 'node' or 'relationship' (omit it for 'node'); the route is "
          "chosen before any parameter is bound",
          router));
    relationship = *text == "relationship";
    // `entity` only picks the route and is in neither key list, so it is dropped from the call.
    // The erase invalidates `it`, which is why the loop must end here.
    params.erase(it);
    break;
  }
  const std::string prefix = fmt::format("db.{}_{}.", relationship ? "relationship" : "node", family);
  const auto target_keys = routed_procedure_keys(family, op, relationship);
  const auto other_keys = routed_procedure_keys(family, op, !relationship);
  for (const auto& [key, value] : params) {
    // Only a key that fits the other entity alone is refused. For embed with
    // entity:'relationship', the key `nodes` is missing from the target list but present in the
    // other one, so it fails; a key unknown to both lists passes through unreported.
    if (accepts_key(target_keys, key) || !accepts_key(other_keys, key)) continue;
    return fail(fmt::format("CALL {}: `{}` belongs to entity:'{}'; this call routes to entity:'{}' ({}{})", router, key,
                            relationship ? "node" : "relationship", relationship ? "relationship" : "node", prefix,
                            op));
  }
  // The name is rewritten only once every check has passed: db.embeddings.set without `entity`
  // becomes db.node_embeddings.set.
  name = prefix + std::string(op);
  return p_ok();
}

// YIELD * becomes the columns the procedure declares; a procedure the
// catalogue does not know keeps the one item "*" and is resolved when the
// query runs.
PResult<std::vector<YieldItem>> expand_yield_star(Parser& p, const std::string& procedure_name) {
  // The caller has already seen the star, so it is skipped without a test.
  p.advance();  // *
  if (p.at(TokenKind::Comma) || p.at(TokenKind::As)) return fail(kYieldStarAlone);
  const std::string lookup = normalize_procedure_name(procedure_name);
  if (!lookup_procedure(lookup)) return std::vector<YieldItem>{YieldItem{"*", std::nullopt}};
  MessageOr<std::vector<YieldItem>> columns = procedure_yield_columns(lookup, procedure_name, {});
  // An empty list is not a success for the caller: parse_procedure_call turns it into the "at
  // least one column name" failure.
  if (!columns.ok()) return std::vector<YieldItem>{};
  return std::move(columns).value();
}

}  // namespace

PResult<Clause> parse_load_csv(Parser& p, std::size_t clauses_read, bool in_subquery_body) {
  // Tested before any token is consumed, so the error is placed at the clause itself and not
  // somewhere inside it.
  if (in_subquery_body || clauses_read > 0)
    return fail(
        "LOAD CSV must be the first clause of the query: it is a row source, and Tessel streams the rest of the "
        "pipeline over batches of its rows. Move it to the front, or load the file separately and pass the rows in "
        "as a parameter.");
  // LOAD, CSV, HEADERS, FROM and FIELDTERMINATOR are matched as identifiers in any ASCII case,
  // whereas WITH and AS have token kinds of their own.
  CYPHER_TRY(expect_word(p, "LOAD", "LOAD CSV"));
  CYPHER_TRY(expect_word(p, "CSV", "LOAD CSV"));
  LoadCsvClause c;
  if (p.at(TokenKind::With)) {
    p.advance();
    CYPHER_TRY(expect_word(p, "HEADERS", "LOAD CSV WITH HEADERS"));
    c.with_headers = true;
  }
  CYPHER_TRY(expect_word(p, "FROM", "LOAD CSV"));
  // The source is an expression rather than just a quoted string, and AS with a variable name must
  // follow it.
  c.source = CYPHER_TRY(with_saved_depth(p, [&] { return parse_additive(p); }));
  CYPHER_TRY(expect_token(p, TokenKind::As));
  c.variable = CYPHER_TRY(parse_alias(p));
  // Without this word the clause keeps the separator that LoadCsvClause starts with.
  if (p.at_word("FIELDTERMINATOR")) {
    p.advance();
    c.field_terminator = CYPHER_TRY(parse_field_terminator(p));
  }
  return Clause(Clause::LoadCsv{std::move(c)});
}

PResult<std::vector<YieldItem>> parse_yield_items(Parser& p) {
  std::vector<YieldItem> items;
  // Each round reads one column and goes on only after a comma. A trailing comma therefore fails
  // on the missing name, and a successful result holds at least one item.
  while (true) {
    const Token* t = p.peek();
    if (t && t->kind == TokenKind::Star) return fail(kYieldStarAlone);
    // The token is tested before it is consumed, so the error points at the offending token.
    if (!t || t->kind != TokenKind::Identifier)
      return fail(fmt::format("Expected column name in YIELD, got {}", t ? describe_name_token(*t) : "end of input"));
    YieldItem item{t->text, std::nullopt};
    p.advance();
    if (p.at(TokenKind::As)) {
      p.advance();
      item.alias = CYPHER_TRY(parse_alias(p));
    }
    items.push_back(std::move(item));
    if (!p.at(TokenKind::Comma)) break;
    p.advance();
  }
  return items;
}

PResult<Clause> parse_procedure_call(Parser& p) {
  p.advance();  // CALL
  const Token* first = p.peek();
  if (!first || first->kind != TokenKind::Identifier)
    return fail(fmt::format("Expected procedure name after CALL (e.g. `pagerank`, `db.labels`), got {}",
                            describe_token_or_end(first)));
  CallClause call;
  call.procedure_name = first->text;
  p.advance();
  // Joins the dotted segments into one name. SET, DELETE and REMOVE arrive as keyword tokens
  // without an identifier's kind, so they are let in by name; otherwise `db.embeddings.set` would
  // stop at its last segment. The first segment has no such exception.
  while (p.at(TokenKind::Dot)) {
    p.advance();
    const Token* seg = p.peek();
    if (seg && seg->kind == TokenKind::Identifier) {
      call.procedure_name += "." + seg->text;
    } else if (seg &&
               (seg->kind == TokenKind::Set || seg->kind == TokenKind::Delete || seg->kind == TokenKind::Remove)) {
      call.procedure_name += "." + std::string(*keyword_text(seg->kind));
    } else {
      return fail(fmt::format("Expected identifier after `.` in procedure name, got {}", describe_token_or_end(seg)));
    }
    p.advance();
  }
  CYPHER_TRY(expect_token(p, TokenKind::LParen));
  // The parentheses are required, but the map between them may be left out: `pagerank()` has no
  // parameters, while `pagerank(0.85)` is refused with a hint.
  if (p.at(TokenKind::LBrace)) {
    call.parameters = CYPHER_TRY(parse_property_map(p, true));
  } else if (!p.at(TokenKind::RParen)) {
    return fail(fmt::format(
        "CALL parameters must use map syntax: CALL {}({{key: value, ...}}). Example: CALL {}({{damping_factor: "
        "0.85}})",
        call.procedure_name, call.procedure_name));
  }
  CYPHER_TRY(expect_token(p, TokenKind::RParen));
  // Must run before YIELD is read, because `YIELD *` looks up its columns under the routed name,
  // not the one the query used.
  CYPHER_TRY(route_procedure_call(call.procedure_name, call.parameters));
  if (p.at(TokenKind::Yield)) {
    p.advance();
    if (p.at(TokenKind::Star)) {
      call.yield_items = CYPHER_TRY(expand_yield_star(p, call.procedure_name));
    } else {
      call.yield_items = CYPHER_TRY(parse_yield_items(p));
    }
    if (call.yield_items.empty()) return fail("YIELD requires at least one column name");
  }
  return Clause(Clause::Call{std::move(call)});
}

}  // namespace tessel::cypher
