// The diagnostics of stub nodes that a bulk relationship write created for
// endpoint ids matching no stored node, one per node type that got stubs.
// A declared label (one with a validity declaration, or one a graph build
// on this thread is about to declare) is worded apart: its stubs carry no
// bounds.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/mutation/bulk_report.h"

namespace tessel::mutation {

// Node types in the order the write first met them, with their stub counts.
using StubCounts = std::vector<std::pair<std::string, std::uint64_t>>;

// Whether the graph holds a validity declaration for a node label.
using DeclaredLabelTest = std::function<bool(std::string_view label)>;

// One record per type with a count above 0: "stubs_on_declared_label" for a
// declared label, else "stubs_vivified"; level 1.
std::vector<WarningRecord> stub_diagnostics(const StubCounts& counts, std::string_view connection_type,
                                            const DeclaredLabelTest& graph_declares);

// Replaces this thread's declared labels and gives the previous list back,
// for the caller to restore when its build ends (by success or error).
std::vector<std::string> set_declared_labels(std::vector<std::string> labels);

}  // namespace tessel::mutation
