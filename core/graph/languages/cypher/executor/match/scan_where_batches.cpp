/*
 * Filters blocks of scanned nodes through a batch evaluator, and tells the caller to use rows
 * where that does not work. The choice is made at two levels: make returns null when batches do
 * not suit the condition or the scan, and keep returns false for a single block. The batch and the
 * check rows are members refilled on each call, so one object must not serve two threads.
 */
#include "graph/languages/cypher/executor/match/scan_where_batches.h"

#include <numeric>

#include "platform/fast_routes.h"

namespace tessel::cypher::exec {

namespace {

BindingRow row_of_node(const std::string& node_var, NodeIdx node) {
  BindingRow row;
  row.nodes.emplace_back(node_var, node);
  return row;
}

}  // namespace

ScanWhereBatches::ScanWhereBatches(const ExecutionContext& ctx, const Predicate& where, const std::string& node_var,
                                   const BindingRow& first)
    : ctx_(ctx), where_(where), node_var_(node_var), eval_(ctx, where, first) {}

std::unique_ptr<ScanWhereBatches> ScanWhereBatches::make(const ExecutionContext& ctx, const Predicate& where,
                                                         const std::string& node_var,
                                                         const std::shared_ptr<const NodeRowMap>& rows,
                                                         std::size_t scanned) {
  // With batch checks on, short scans are batched too, so the checks also reach them.
  if (scanned < batched_from_rows() && !batch_checks_on()) return nullptr;
  // No node has been scanned yet, so the evaluator is set up with a row that binds the variable to
  // node 0.
  auto out = std::make_unique<ScanWhereBatches>(ctx, where, node_var, row_of_node(node_var, 0));
  if (!out->eval_.batched() || !out->eval_.answers_from_slots()) return nullptr;
  // Only the scanned node fills a slot: a condition that names another
  // variable (bound by no scan row) is left to the rows.
  const RowSchema& schema = out->eval_.schema();
  if (schema.slots.size() != 1 || schema.slots[0].name != node_var || schema.slots[0].kind != SlotKind::Node)
    return nullptr;
  if (rows) out->eval_.read_node_rows(node_var, rows);
  return out;
}

bool ScanWhereBatches::keep(std::span<const NodeIdx> nodes, std::vector<NodeIdx>& kept) {
  // Cleared before any return, so a refused block leaves nothing from the previous one.
  kept.clear();
  if (nodes.empty()) return true;
  batch_.rows = nullptr;
  batch_.size = nodes.size();
  batch_.ids.resize(1);
  batch_.ids[0].assign(nodes.begin(), nodes.end());
  batch_.values.assign(1, {});
  batch_.selection.resize(nodes.size());
  // Selects all positions 0 to n-1; the filter then narrows this list in place.
  std::iota(batch_.selection.begin(), batch_.selection.end(), 0u);
  if (!eval_.filter(batch_)) return false;
  fast_routes::taken(fast_routes::Route::BatchedScanWhere);
  if (batch_checks_on()) {
    check_rows_.clear();
    for (NodeIdx node : nodes) check_rows_.push_back(row_of_node(node_var_, node));
    // A copy gets the row pointer, so batch_ itself stays without rows.
    RowBatch checked = batch_;
    checked.rows = check_rows_.data();
    std::vector<std::uint32_t> all(nodes.size());
    std::iota(all.begin(), all.end(), 0u);
    check_batch_filter(ctx_, where_, checked, all, eval_.outcomes());
  }
  kept.reserve(batch_.selection.size());
  // The selection holds positions in the block, not node indices: for nodes {40, 41, 42} a
  // selection {0, 2} keeps 40 and 42.
  for (std::uint32_t i : batch_.selection) kept.push_back(nodes[i]);
  return true;
}

}  // namespace tessel::cypher::exec
