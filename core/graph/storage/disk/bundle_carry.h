// Carrying index files into a generation being saved: the files a save's
// array writers do not produce ("conn_type_index_", "peer_count_",
// "property_index_v2_", "global_index_v2_") are copied from the directories
// the graph reads from, later sources replacing earlier ones, names in the
// exclusion set left out (bundles dropped since). Then every v2 bundle in
// the stage is checked: one that is incomplete, misnamed or does not open is
// left out of the generation with a warning on standard error, so that a
// damaged index never stops the data from being saved; lookups scan until
// the index is built again.
#pragma once

#include <string>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "datatypes/result.h"

namespace tessel::disk {

// The member file names of a typed bundle in both namings, for exclusion.
Result<std::vector<std::string>> typed_bundle_member_names(std::string_view type, std::string_view property);

// Copies into `dest`; a source that does not exist (or is `dest`) is
// skipped. Returns the messages of the bundles left out.
Result<std::vector<std::string>> copy_persisted_indexes(const std::vector<std::string>& sources,
                                                        const std::string& dest,
                                                        const absl::flat_hash_set<std::string>& excluded);

}  // namespace tessel::disk
