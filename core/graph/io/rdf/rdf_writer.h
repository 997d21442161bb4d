// Writing RDF: property values as literals, and statements as N-Quads lines
// or grouped TriG, through a buffered export file. The literal forms are the
// ones literal folding reads back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "datatypes/message_or.h"
#include "datatypes/value.h"
#include "graph/io/export/export_file.h"
#include "graph/io/rdf/rdf_terms.h"

namespace tessel::rdf {

// The literal of a value; none for Null and NodeRef.
std::optional<Term> write_rdf_literal(const Value& value);

enum class RdfOutput : unsigned char { NQuads, TriG };

class RdfStatementWriter {
 public:
  RdfStatementWriter(RdfOutput output, exports::ExportFile file) : output_(output), file_(std::move(file)) {}

  // "Failed to write RDF: ..." when the file refuses the bytes.
  MessageOr<void> write(const Term& subject, const Term& predicate, const Term& object,
                        const std::optional<Term>& graph = std::nullopt);
  // Closes an open TriG statement and graph block, then renames the file
  // into place.
  MessageOr<void> finish();
  std::uint64_t statements() const { return statements_; }

 private:
  MessageOr<void> put(std::string_view text);

  RdfOutput output_;
  exports::ExportFile file_;
  std::uint64_t statements_ = 0;
  std::string line_;
  bool open_ = false;
  std::optional<std::string> last_subject_, last_predicate_;
  std::optional<std::string> last_graph_;
};

// A term in N-Triples / N-Quads form.
void append_nt_term(std::string& out, const Term& term);

}  // namespace tessel::rdf
