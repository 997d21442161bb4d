// libFuzzer target: any bytes as the text files of a disk-mode directory and
// as an edge property blob. The first byte chooses which:
//   0: "disk_graph_meta.json": what reads renders and reads back equal, and
//      the version check answers either way;
//   1: CURRENT, in a private scratch directory with no generations: it must
//      be refused or name a missing generation, never followed outside;
//   2: an edge property blob: it decodes completely or is refused;
//   3: an overflow edge payload: refused, or decoded into maps that encode
//      and decode back to the same maps.
//
//   build/fuzz/core/fuzz/disk_directory_fuzz -max_total_time=180 corpus/
#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "graph/storage/disk/disk_header.h"
#include "graph/storage/disk/element_files.h"
#include "graph/storage/disk/generations.h"
#include "graph/storage/disk/overflow_edges.h"
#include "graph/storage/mapped/scratch_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessel;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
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
    default: {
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
}
