// Where the files of a CSV tree go. Type names are arbitrary text; the plan
// turns them into names that every common file system takes unchanged, that
// stay distinct where letter case is ignored, and that come out the same for
// the same graph. Names that are unsafe, or that collide with another entry
// of their directory ignoring ASCII case, all get "export_<n>" instead.
//
//   nodes/<Type>.csv              a node type without a parent
//   nodes/<Parent>/<Child>.csv    a node type under a parent (one level deep)
//   connections/<stem>.csv        a connection type, or "<type>.<source>"
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/message_or.h"
#include "graph/io/export/manifest_build.h"

namespace tessel::exports {

struct ExportPathPlan {
  std::map<std::string, std::string> node_paths;        // node type -> relative path
  std::map<std::string, std::string> connection_paths;  // stem -> relative path
  std::set<std::string> directories;                    // sub-node directories
};

// Whether a name may be used as one file or directory name unchanged.
bool is_safe_file_name(std::string_view name);

MessageOr<ExportPathPlan> plan_export_paths(const std::vector<std::string>& node_types,
                                            const std::vector<std::string>& stems, const ParentTypes& parents);

}  // namespace tessel::exports
