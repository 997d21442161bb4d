// The column files a save writes into its stage: each node type's column
// file (or, when none can hold it, its raw column sidecar), linked from the
// published generation when the type did not change.
#include "graph/io/file/disk_directory.h"
#include "graph/io/file/disk_generation_parts.h"

#include <algorithm>
#include <filesystem>

#include "graph/io/file/column_metadata.h"
#include "graph/io/file/graph_sections_detail.h"
#include "graph/io/file/type_column_file.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/column_store/column_store.h"
#include "graph/storage/disk/disk_storage_files.h"

namespace tessel::graph_file {

using namespace disk_generation_parts;

namespace disk_generation_parts {

Result<void> make_dirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return GraphError::file_io(IoError::from_errno(ec.value()).with_context("creating", path));
  return ok();
}

GraphError column_write_failed(std::string_view what, const GraphError& e) {
  return disk::disk_error(IoErrorKind::Other, fmt::format("{}{}", what, disk_error_text(e)));
}

// Writes the column file or raw column sidecar of every node type into the
// stage: a type `reused` lists is linked from the published generation under
// its old name (names taken first, in type-name order), every other one is
// packed, and written as a column file when one can hold it (named in
// "type_columns", written under kPendingTypeColumns), else as a raw column
// sidecar ("columns/…/columns.zst"). `fresh` makes the record of a type
// written afresh.
Result<GenerationColumns> write_generation_columns(
    const DirGraph& g, const std::string& stage_dir, std::span<const PreparedColumnStore> prepared,
    const std::map<std::string, const PublishedColumnFile*>& reused,
    const std::function<PublishedColumnFile(const std::string&)>& fresh) {
  GenerationColumns out;
  const std::string pending = path_join(stage_dir, kPendingTypeColumns);
  std::vector<std::string> taken_files, taken_dirs;
  for (const auto& [type, file] : reused) (file->raw_sidecar ? taken_dirs : taken_files).push_back(file->name);
  auto file_target = [&](const std::string& name) -> Result<std::string> {
    // "type_columns/<hex>.bin" below the pending directory.
    const std::string inside = name.substr(kTypeColumnsDir.size() + 1);
    std::string path = TESSEL_TRY(resolve_column_file(pending, inside));
    TESSEL_TRY(make_dirs(pending));
    return path;
  };
  for (const auto& [type, file] : reused) {
    PublishedColumnFile record = *file;
    record.written = false;
    if (file->raw_sidecar) {
      const std::string dir = path_join(stage_dir, file->name);
      if (auto made = make_dirs(dir); !made.ok())
        return column_write_failed("Failed to create type dir: ", made.error());
      const std::string target = path_join(dir, kRawSidecarFile);
      if (auto linked = disk::link_published_file(file->path, target); !linked.ok())
        return column_write_failed("Failed to write columns: ", linked.error());
      out.envelope.sidecars[type] = file->name;
      record.path = std::string(target.substr(stage_dir.size() + 1));
    } else {
      auto target = file_target(file->name);
      if (target.ok()) {
        if (auto linked = disk::link_published_file(file->path, *target); !linked.ok())
          target = std::move(linked).error();
      }
      if (!target.ok()) return column_write_failed("unified columns write failed: ", target.error());
      out.envelope.types.push_back(*file->meta);
      out.envelope.files[type] = file->name;
      record.path = fmt::format("{}/{}", disk::kSegmentDir, file->name);
    }
    out.published.insert_or_assign(type, std::move(record));
  }
  auto reuses = [&](const std::string& type, std::size_t) { return reused.contains(type); };
  // A type's column file under a fresh name, its record kept: `write`
  // writes the file at the path it is given and returns its metadata, or
  // none when it wrote nothing (the name is then not taken).
  auto put_written_file =
      [&](PublishedColumnFile record,
          absl::FunctionRef<Result<std::optional<ColumnTypeMeta>>(const std::string&)> write) -> Result<bool> {
    const std::string type = record.descriptor.type_name;
    record.name = type_column_file_name(type, taken_files);
    Result<std::optional<ColumnTypeMeta>> meta = std::optional<ColumnTypeMeta>();
    auto target = file_target(record.name);
    if (target.ok()) meta = write(*target);
    if (!target.ok()) return column_write_failed("unified columns write failed: ", target.error());
    if (!meta.ok()) {
      const GraphError& e = meta.error();
      if (e.kind() == GraphErrorKind::Internal) return e;
      return column_write_failed("unified columns write failed: ", e);
    }
    if (!*meta) return false;
    taken_files.push_back(record.name);
    record.path = fmt::format("{}/{}", disk::kSegmentDir, record.name);
    out.envelope.types.push_back(**meta);
    out.envelope.files[type] = record.name;
    record.meta = std::move(*meta);
    out.published.insert_or_assign(type, std::move(record));
    return true;
  };
  auto put_column_file = [&](PublishedColumnFile record, BuiltColumnFile built) -> Result<void> {
    TESSEL_TRY(
        put_written_file(std::move(record), [&](const std::string& target) -> Result<std::optional<ColumnTypeMeta>> {
          TESSEL_TRY(write_column_file(target, built.pieces));
          return std::optional<ColumnTypeMeta>(std::move(built.meta));
        }));
    return ok();
  };
  // A store whose rows the type's live nodes read in order is written from
  // what it holds, borrowed: a store over a mapped column file (a bulk
  // load's, or the published file of its type) that holds nothing else, or
  // only continues in rows added since, from that file's regions and the
  // added rows' buffers; a store of one plain layer (the one prepared for
  // the save, else the graph's) from its columns' buffers.
  const storage::DiskStorage* disk = g.backend.innermost().disk();
  auto appended = [&](const metadata::PortableColumnSection& desc, std::span<const NodeIndex> nodes) -> Result<bool> {
    if (disk == nullptr) return false;
    const InternedKey key = name_key(desc.type_name);
    const storage::SharedColumnStore* held = storage::column_store_for_type(g.backend, key);
    bool from_prepared = false;
    for (const PreparedColumnStore& p : prepared)
      if (p.type == key && held != nullptr && held->get() == p.source.get()) {
        held = &p.prepared;
        from_prepared = true;
      }
    std::optional<BuiltColumnFile> built;
    std::vector<std::uint32_t> rows;
    if (held != nullptr && storage::column_store_total_rows(**held) == nodes.size() &&
        storage::disk_storage_plain_rows(*disk, nodes, rows) &&
        std::all_of(rows.begin(), rows.end(), [i = std::uint32_t{0}](std::uint32_t r) mutable { return r == i++; })) {
      if ((*held)->mapped_base && !from_prepared) {
        built = TESSEL_TRY(build_mapped_column_file(desc.type_name, **held));
        if (!built) built = TESSEL_TRY(build_appended_column_file(desc.type_name, **held));
      } else if (!(*held)->mapped_base) {
        built = build_store_column_file(desc.type_name, **held);
      }
    }
    PublishedColumnFile record = fresh(desc.type_name);
    record.descriptor = desc;
    if (built) {
      TESSEL_TRY(put_column_file(std::move(record), std::move(*built)));
      return true;
    }
    // Any other store is written from its nodes' rows, two passes over
    // them; a type whose rows keep properties outside its columns (which
    // the packed writer keeps as such) is left to the packed writer.
    for (const storage::SharedColumnStore* s : {held, storage::column_store_for_type(g.backend, key)})
      for (const storage::ColumnStore* l = s != nullptr ? s->get() : nullptr; l != nullptr; l = l->tail.get())
        if (l->overflow_offsets || l->overflow_data) return false;
    // A node whose record only places it at its row is read from the
    // store's row, no record made for it (a record read here would be kept
    // until the save ends); any other through its record.
    const storage::SharedColumnStore* own = storage::column_store_for_type(g.backend, key);
    auto row = [&](std::uint32_t r, RowCells& cells) -> Result<void> {
      const NodeIndex n = nodes[r];
      const std::optional<std::uint32_t> at = own != nullptr ? storage::disk_storage_plain_row(*disk, n) : std::nullopt;
      const std::optional<storage::RowRef> in = at ? storage::column_store_resolve(**own, *at) : std::nullopt;
      if (!in) {
        cells.id = storage::backend_node_id(g.backend, n);
        cells.title = storage::backend_node_title(g.backend, n);
        cells.properties = sections_detail::node_properties(g, n);
        return ok();
      }
      const storage::ColumnStore& layer = *in->layer;
      auto stored = [&](const storage::SharedColumn& column, bool id) -> std::optional<Value> {
        if (column) return storage::typed_column_get(*column, in->local);
        if (!layer.mapped_base) return std::nullopt;
        return id ? storage::mapped_id_at(*layer.mapped_base, in->local)
                  : storage::mapped_title_at(*layer.mapped_base, in->local);
      };
      cells.id = stored(layer.id_column, true);
      cells.title = stored(layer.title_column, false);
      storage::column_store_row_values(**own, *at, cells.properties);
      return ok();
    };
    return put_written_file(std::move(record), [&](const std::string& target) {
      return write_rows_column_file(target, desc.type_name, desc.row_count, *g.interner, row);
    });
  };
  TESSEL_TRY(for_each_packed_column_section(
      g, prepared, reuses,
      [&](const metadata::PortableColumnSection& desc, PackedType made) -> Result<void> {
        std::vector<std::string_view> pieces{made.payload};
        std::size_t total = made.payload.size();
        for (const EntryPiece& piece : made.more) {
          pieces.push_back(std::visit([](const auto& p) { return std::string_view(p); }, piece));
          total += pieces.back().size();
        }
        // One packed copy is held from here on: the joined one, which the
        // decoded columns and a raw column sidecar are made from.
        auto payload = std::make_shared<std::string>();
        payload->reserve(total);
        for (std::string_view piece : pieces) payload->append(piece);
        pieces.assign(1, *payload);
        made = PackedType{};
        DecodedColumnSection decoded = decode_column_section(HeldPayload{payload, *payload}, desc, DecodeBudget{});
        if (decoded.failure) return column_write_failed("Column pack failed: ", *decoded.failure);
        PublishedColumnFile record = fresh(desc.type_name);
        record.descriptor = desc;
        if (std::optional<BuiltColumnFile> built = build_type_column_file(desc.type_name, decoded, desc.row_count))
          return put_column_file(std::move(record), std::move(*built));
        record.raw_sidecar = true;
        record.name = raw_sidecar_dir_name(desc.type_name, taken_dirs);
        taken_dirs.push_back(record.name);
        const std::string dir = path_join(stage_dir, record.name);
        if (auto made_dir = make_dirs(dir); !made_dir.ok())
          return column_write_failed("Failed to create type dir: ", made_dir.error());
        const std::string stored = TESSEL_TRY(encode_raw_column_sidecar(desc.row_count, pieces));
        const std::string target = path_join(dir, kRawSidecarFile);
        if (auto written = disk::write_new_file(target, stored.data(), stored.size()); !written.ok())
          return column_write_failed("Failed to write columns: ", written.error());
        record.path = fmt::format("{}/{}", record.name, kRawSidecarFile);
        out.envelope.sidecars[desc.type_name] = record.name;
        out.published.insert_or_assign(desc.type_name, std::move(record));
        return ok();
      },
      appended));
  std::sort(out.envelope.types.begin(), out.envelope.types.end(),
            [](const ColumnTypeMeta& a, const ColumnTypeMeta& b) { return a.type_name < b.type_name; });
  return out;
}

}  // namespace disk_generation_parts

}  // namespace tessel::graph_file
