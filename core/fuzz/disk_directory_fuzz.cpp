// libFuzzer target: any bytes as the files of a disk-mode directory and as
// an edge property blob. The first byte chooses which:
//   0: "disk_graph_meta.json": what reads renders and reads back equal, and
//      the version check answers either way;
//   1: CURRENT, in a private scratch directory with no generations: it must
//      be refused or name a missing generation, never followed outside;
//   2: an edge property blob: it decodes completely or is refused;
//   3: an overflow edge payload: refused, or decoded into maps that encode
//      and decode back to the same maps;
//   4: "seg_manifest.json": what reads renders and reads back equal;
//   5: the decompressed content of a framed sidecar (the second byte picks
//      the embeddings, relationship embeddings, time series or secondary
//      labels): a frame that passes wraps its payload back to the same
//      bytes, and the payload installs on an empty graph or is refused;
//   6: one file of a small saved generation replaced (the second byte picks
//      the header, the manifest, the overflow file or an element file, raw
//      or as its ".bin.zst" form): the load refuses it, or the graph it
//      gives answers reads both ways and takes an edit over its maps.
//
//   build/fuzz/core/fuzz/disk_directory_fuzz -max_total_time=180 corpus/ core/fuzz/seeds/disk_directory
#include <fcntl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/binary_codec.h"
#include "graph/io/file/disk_directory.h"
#include "graph/io/file/graph_file_io.h"
#include "graph/languages/cypher/executor/pipeline/dir_graph_view.h"
#include "graph/languages/cypher/executor/pipeline/mutable_entry.h"
#include "graph/languages/cypher/executor/pipeline/query_entry.h"
#include "graph/storage/disk/disk_header.h"
#include "graph/storage/disk/element_files.h"
#include "graph/storage/disk/generations.h"
#include "graph/storage/disk/overflow_edges.h"
#include "graph/storage/mapped/scratch_dir.h"

namespace {

using namespace tessel;

bool write_file(const std::string& path, std::string_view bytes) {
  auto f = platform::File::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  return f.ok() && platform::file_system().write_all(f->fd(), bytes.data(), bytes.size()).ok();
}

// A directory whose current generation holds nodes of two types, a
// relationship property, a removed relationship, CSR arrays and one
// relationship outside them; made once per process.
struct SavedGeneration {
  std::optional<storage::ScratchDir> scratch;
  std::string root, dir;

  static SavedGeneration& get() {
    static SavedGeneration made = make();
    return made;
  }
  static SavedGeneration make() {
    SavedGeneration s;
    auto dir = storage::ScratchDir::create("tessel_disk_fuzz_gen_");
    if (!dir.ok()) std::abort();
    s.scratch.emplace(std::move(dir).value());
    s.root = s.scratch->file("g");
    auto made = graph_file::create_disk_directory(s.root);
    if (!made.ok()) std::abort();
    graph_file::LoadedGraph g = std::move(made).value();
    for (const char* text :
         {"UNWIND range(0, 5) AS i CREATE (:A {id: i, s: 'a' + toString(i)})", "CREATE (:B {id: 'x'}), (:B {id: 'y'})",
          "MATCH (a:A), (b:A) WHERE b.id = (a.id + 1) % 6 CREATE (a)-[:R {w: a.id}]->(b)",
          "MATCH (a:A {id: 2}), (b:B {id: 'x'}) CREATE (a)-[:S]->(b), (b)-[:S]->(a)",
          "MATCH (:A {id: 4})-[r:R]->() DELETE r"}) {
      if (!cypher::exec::execute_mut(dir_graph_make_mut(g.graph), text, {}).ok()) std::abort();
    }
    if (!graph_file::compact_disk_graph(*g.disk, dir_graph_make_mut(g.graph)).ok()) std::abort();
    graph_file::rebase_disk_graph(*g.disk, dir_graph_make_mut(g.graph));
    if (!cypher::exec::execute_mut(dir_graph_make_mut(g.graph),
                                   "MATCH (a:A {id: 5}), (b:B {id: 'y'}) CREATE (b)-[:R]->(a)", {})
             .ok())
      std::abort();
    if (!graph_file::save_disk_generation(*g.disk, *g.graph, s.root).ok()) std::abort();
    auto current = disk::resolve_current_generation(s.root);
    if (!current.ok() || !*current) std::abort();
    s.dir = (*current)->dir;
    return s;
  }
};

constexpr const char* kGenerationFiles[] = {"disk_graph_meta.json",
                                            "seg_manifest.json",
                                            "overflow_edges.bin.zst",
                                            "seg_000/node_slots.bin",
                                            "seg_000/out_offsets.bin",
                                            "seg_000/out_edges.bin",
                                            "seg_000/in_offsets.bin",
                                            "seg_000/in_edges.bin",
                                            "seg_000/edge_endpoints.bin",
                                            "seg_000/edge_prop_offsets.bin",
                                            "seg_000/edge_prop_heap.bin",
                                            "seg_000/conn_type_index_types.bin",
                                            "seg_000/conn_type_index_offsets.bin",
                                            "seg_000/conn_type_index_sources.bin",
                                            "seg_000/peer_count_types.bin",
                                            "seg_000/peer_count_offsets.bin",
                                            "seg_000/peer_count_entries.bin"};
constexpr std::size_t kGenerationFileCount = sizeof(kGenerationFiles) / sizeof(kGenerationFiles[0]);

void read_replaced_file(std::uint8_t pick, std::string_view bytes) {
  SavedGeneration& saved = SavedGeneration::get();
  const std::string name = kGenerationFiles[pick % kGenerationFileCount];
  // Element files also read in their compressed form: the bytes as that form.
  const bool compressed = (pick / kGenerationFileCount) % 2 == 1 && name.ends_with(".bin") && name.starts_with("seg_");
  const std::string path = saved.dir + "/" + name;
  auto before = platform::read_file(path);
  if (!before.ok()) std::abort();
  if (compressed) {
    if (platform::file_system().unlink(path).ok() == false || !write_file(path + ".zst", bytes)) std::abort();
  } else if (!write_file(path, bytes)) {
    std::abort();
  }
  {
    auto loaded = graph_file::load_disk_directory(saved.root);
    if (loaded.ok()) {
      {
        cypher::exec::DirGraphQuery views(*loaded->graph);
        for (const char* text : {"MATCH (n) OPTIONAL MATCH (n)-[r]->(m) RETURN labels(n), n.id, properties(n), "
                                 "type(r), properties(r), m.id",
                                 "MATCH (a)<-[r]-(b) RETURN count(*), count(DISTINCT type(r))",
                                 "MATCH (a:A) RETURN a.id, COUNT { (a)--() }"})
          (void)cypher::exec::execute_read(views.query(), text, {});
      }
      (void)cypher::exec::execute_mut(dir_graph_make_mut(loaded->graph),
                                      "MATCH (a:A), (b:B) WITH a, b LIMIT 1 CREATE (a)-[:T {k: 1}]->(b)", {});
      cypher::exec::DirGraphQuery views(*loaded->graph);
      (void)cypher::exec::execute_read(views.query(), "MATCH (a)-[r]->(b) RETURN count(r)", {});
    }
  }
  if (compressed && !platform::file_system().unlink(path + ".zst").ok()) std::abort();
  if (!write_file(path, *before)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessel;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 7) {
    case 0: {
      auto meta = disk::read_disk_graph_meta(text);
      if (!meta.ok()) return 0;
      (void)disk::check_disk_graph_meta_versions(*meta);
      auto again = disk::read_disk_graph_meta(disk::render_disk_graph_meta(*meta));
      if (!again.ok() || !(*again == *meta)) std::abort();
      return 0;
    }
    case 1: {
      auto dir = storage::ScratchDir::create("tessel_disk_fuzz_");
      if (!dir.ok()) std::abort();
      auto f = platform::File::open(dir->file("CURRENT"), O_WRONLY | O_CREAT | O_EXCL, 0600);
      if (!f.ok() || !platform::file_system().write_all(f->fd(), text.data(), text.size()).ok()) std::abort();
      // Nothing is published here: every CURRENT is refused.
      if (disk::resolve_current_generation(dir->path()).ok()) std::abort();
      return 0;
    }
    case 2: {
      auto props = disk::decode_edge_property_blob(text);
      (void)props;
      return 0;
    }
    case 4: {
      auto segments = disk::read_segment_manifest(text);
      if (!segments.ok()) return 0;
      auto again = disk::read_segment_manifest(disk::render_segment_manifest(*segments));
      if (!again.ok() || !(*again == *segments)) std::abort();
      return 0;
    }
    case 5: {
      if (size < 2) return 0;
      const std::size_t slot = data[1] % 4;
      const auto content = std::span<const std::uint8_t>(data + 2, size - 2);
      auto payload = metadata::unframe_disk_sidecar(content);
      if (payload.ok()) {
        const std::vector<std::uint8_t> framed = metadata::frame_disk_sidecar(*payload);
        if (!std::equal(framed.begin(), framed.end(), content.begin(), content.end())) std::abort();
      }
      // The secondary labels are stored without a frame.
      const std::span<const std::uint8_t> body = slot == 3 ? content : payload.ok() ? *payload : content;
      DirGraph g = DirGraph::create();
      (void)graph_file::install_payload_section(g, slot, std::string(body.begin(), body.end()));
      return 0;
    }
    case 6:
      if (size < 2) return 0;
      read_replaced_file(data[1], text.substr(1));
      return 0;
    case 3: {
      auto maps = disk::decode_overflow_edges(std::span<const std::uint8_t>(data + 1, size - 1));
      if (!maps.ok()) return 0;
      auto bytes = disk::encode_overflow_edges(*maps);
      if (!bytes.ok()) std::abort();
      auto again = disk::decode_overflow_edges(*bytes);
      if (!again.ok() || again->out.size() != maps->out.size() || again->in.size() != maps->in.size()) std::abort();
      for (const auto* pair : {&maps->out, &maps->in}) {
        const disk::OverflowLists& back = pair == &maps->out ? again->out : again->in;
        for (const auto& [node, list] : *pair) {
          auto it = back.find(node);
          if (it == back.end() || it->second.size() != list.size()) std::abort();
          for (std::size_t i = 0; i < list.size(); ++i)
            if (it->second[i].peer != list[i].peer || it->second[i].edge != list[i].edge) std::abort();
        }
      }
      return 0;
    }
  }
  return 0;
}
