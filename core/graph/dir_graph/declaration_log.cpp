#include "graph/dir_graph/declaration_log.h"

#include <utility>

#include "graph/io/file/graph_file_io.h"
#include "graph/storage/recording/capture_state.h"

namespace tessel {

void log_schema_declaration(DirGraph& g) {
  if (!storage::logs_writes(g.backend)) return;
  std::string text = graph_file::schema_definition_record_text(g.schema.schema);
  storage::capture_prepared_record(g.backend, wal::WalRecord{wal::SchemaDefinitionDeclaration{std::move(text)}});
}

}  // namespace tessel
