/*
 * Answers questions about a query without running it, some from the parsed tree and some from the
 * text alone. Whether it writes is settled by two functions that call each other: any_writes goes
 * through a clause list, and clause_writes judges one clause and hands nested queries back to
 * any_writes. query_shape joins that answer with a second walk that gathers flags and literal
 * limits. The text-based questions run only the tokenizer, so they also work on texts that would
 * not parse.
 */
#include "graph/languages/cypher/planner/query_inspection.h"

#include <algorithm>
#include <array>

#include "datatypes/text_util.h"
#include "graph/languages/cypher/parser/tokenizer.h"
#include "graph/languages/cypher/procedures/procedure_catalogue.h"

namespace tessel::cypher {
namespace {

// Entries are compared with the catalogue's canonical names, so a name spelt differently from the
// catalogue would never match. The array size is fixed and has to grow with the list.
constexpr std::array<std::string_view, 38> kWritingProcedures = {
    "db.cdc.enable",
    "db.cdc.disable",
    "table.upsert",
    "table.delete",
    "db.node_embeddings.set",
    "db.node_embeddings.embed",
    "db.node_embeddings.remove",
    "db.node_embeddings.drop",
    "db.node_embeddings.build_index",
    "db.node_embeddings.refresh_index",
    "db.node_embeddings.drop_index",
    "db.embeddings.set",
    "db.embeddings.embed",
    "db.embeddings.remove",
    "db.embeddings.drop",
    "db.embeddings.build_index",
    "db.embeddings.refresh_index",
    "db.embeddings.drop_index",
    "db.node_text_index.build",
    "db.node_text_index.refresh",
    "db.node_text_index.drop",
    "db.text_index.build",
    "db.text_index.refresh",
    "db.text_index.drop",
    "db.relationship_embeddings.set",
    "db.relationship_embeddings.embed",
    "db.relationship_embeddings.remove",
    "db.relationship_embeddings.drop",
    "db.relationship_embeddings.build_index",
    "db.relationship_embeddings.refresh_index",
    "db.relationship_embeddings.drop_index",
    "db.relationship_text_index.build",
    "db.relationship_text_index.refresh",
    "db.relationship_text_index.drop",
    "db.temporal.declare",
    "db.temporal.undeclare",
    "db.ontology.declare",
    "db.ontology.clear",
};

// Stops at the first writing clause; an empty list does not write.
bool any_writes(const std::vector<Clause>& clauses) {
  return std::any_of(clauses.begin(), clauses.end(), [](const Clause& c) { return clause_writes(c); });
}

// Adds to a shape shared by the whole walk. The flags are only ever switched on, so a nested query
// cannot clear what an outer one set. Nested queries are entered where they stand, so LIMIT 5
// followed by a UNION arm with LIMIT 7 gives {5, 7}.
void collect_query_shape(const CypherQuery& q, QueryShape& shape) {
  shape.explain |= q.explain;
  shape.profile |= q.profile;
  shape.csv_output |= q.output_format == OutputFormat::Csv;
  for (const Clause& c : q.clauses) {
    if (const auto* l = c.as<Clause::Limit>()) {
      // A limit given as a parameter, or as a literal that is not an integer such as 5.0, is
      // skipped.
      if (const auto* lit = l->clause.count.as<Expression::Literal>())
        if (const auto* n = lit->value.as_int()) shape.literal_limits.push_back(*n);
    } else if (c.as<Clause::LoadCsv>()) {
      shape.load_csv = true;
    } else if (const auto* u = c.as<Clause::Union>()) {
      collect_query_shape(*u->clause.query, shape);
    } else if (const auto* s = c.as<Clause::CallSubquery>()) {
      collect_query_shape(*s->body, shape);
    }
  }
}

}  // namespace

bool is_writing_procedure_name(std::string_view name) {
  // The catalogue's canonical name is compared, so every spelling CALL
  // accepts for a writing procedure writes.
  const ProcedureInfo* info = lookup_procedure(normalize_procedure_name(name));
  // A name the catalogue does not know counts as not writing.
  if (info == nullptr) return false;
  return std::any_of(kWritingProcedures.begin(), kWritingProcedures.end(),
                     [&](std::string_view w) { return iequals_ascii(w, info->name); });
}

bool clause_writes(const Clause& clause) {
  // These count by their kind alone; even a FOREACH is not searched for what its body does.
  if (clause.as<Clause::Create>() || clause.as<Clause::Set>() || clause.as<Clause::Delete>() ||
      clause.as<Clause::Remove>() || clause.as<Clause::Merge>() || clause.as<Clause::Foreach>())
    return true;
  if (const auto* u = clause.as<Clause::Union>()) return any_writes(u->clause.query->clauses);
  if (const auto* s = clause.as<Clause::CallSubquery>()) return any_writes(s->body->clauses);
  if (const auto* c = clause.as<Clause::Call>()) return is_writing_procedure_name(c->clause.procedure_name);
  if (const auto* s = clause.as<Clause::Schema>()) {
    const auto& d = s->command.data;
    if (std::holds_alternative<SchemaCommand::CreateIndex>(d) ||
        std::holds_alternative<SchemaCommand::UnsupportedIndexType>(d) ||
        std::holds_alternative<SchemaCommand::DropIndex>(d))
      return true;
    // Every constraint command except Show counts as writing, so a new kind would too. A new kind
    // of schema command, by contrast, counts as reading until it is named above.
    if (const auto* k = std::get_if<SchemaCommand::Constraint>(&d))
      return !std::holds_alternative<ConstraintCommand::Show>(k->command.data);
    return false;
  }
  return false;
}

bool query_writes(const CypherQuery& query) { return any_writes(query.clauses); }

QueryShape query_shape(const CypherQuery& query) {
  QueryShape shape;
  shape.mutates = query_writes(query);
  collect_query_shape(query, shape);
  return shape;
}

Result<std::vector<std::string>> query_parameter_names(std::string_view text) {
  auto tokens = tokenize(text);
  if (auto* failure = std::get_if<std::string>(&tokens)) return GraphError::syntax(std::move(*failure));
  std::vector<std::string> names;
  for (const auto& [tok, pos] : std::get<TokenStream>(tokens).tokens) {
    if (tok.kind != TokenKind::Parameter) continue;
    // The linear search keeps the order of first appearance, which a set would lose.
    if (std::find(names.begin(), names.end(), tok.text) == names.end()) names.push_back(tok.text);
  }
  return names;
}

bool query_has_for_context(std::string_view text) {
  // The whole text is tokenized first, so an error far behind a leading FOR still gives false.
  auto tokens = tokenize(text);
  const auto* stream = std::get_if<TokenStream>(&tokens);
  if (!stream) return false;
  for (const auto& [tok, pos] : stream->tokens) {
    if (tok.kind == TokenKind::Explain || tok.kind == TokenKind::Profile) continue;
    // The first token that is not skipped decides, so the loop never goes beyond it.
    return tok.kind == TokenKind::Identifier && iequals_ascii(tok.text, "for");
  }
  return false;
}

void mark_valid_time_call(bool& flag, std::string_view name) {
  const auto equals_folded = [name](std::string_view word) {
    if (name.size() != word.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
      char c = name[i];
      // Only the name is folded, so the words compared with it must be lower case. Bytes outside A
      // to Z are compared as they are, whatever the locale.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != word[i]) return false;
    }
    return true;
  };
  if (equals_folded("valid_at") || equals_folded("valid_during")) flag = true;
}

}  // namespace tessel::cypher
