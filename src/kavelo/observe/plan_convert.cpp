/*
 * Builds either plan graph through one template that collects the edges and the referenced input
 * ids, then moves each record into its converted node.
 */
#include "kavelo/observe/plan_convert.h"

#include <unordered_set>

namespace kavelo::observe {
namespace {

// Example: record 1 with inputs {2, 3}, record 2 with {3} and record 3 with none give edges (1,2),
// (1,3), (2,3), distinct inputs {2, 3}, and num_roots 3 - 2 = 1.
template <class Graph, class Node, class Convert>
Graph build(std::vector<Node>&& records, Convert convert) {
  Graph graph;
  std::unordered_set<uint64_t> referenced;
  size_t edges = 0;
  for (const Node& r : records) edges += r.input_ids.size();
  graph.edges.reserve(edges);
  referenced.reserve(edges);
  for (const Node& r : records) {
    for (uint64_t input : r.input_ids) {
      graph.edges.push_back(Edge{r.id, input});
      referenced.insert(input);
    }
  }
  // An input id that names no record still counts, so the difference can exceed the record count;
  // it is floored at 0 rather than wrapping the unsigned subtraction.
  graph.num_roots = records.size() > referenced.size() ? records.size() - referenced.size() : 0;
  graph.nodes.reserve(records.size());
  for (Node& r : records) graph.nodes.push_back(convert(std::move(r)));
  records.clear();
  return graph;
}

}  // namespace

IRVisualizationData ir_graph(std::vector<plans::IrNodeDescription>&& nodes) {
  return build<IRVisualizationData>(std::move(nodes),
                                    [](plans::IrNodeDescription&& n) { return convert_ir_node(std::move(n)); });
}

PhysicalPlanVisualizationData physical_graph(std::vector<plans::PhysicalNodeDescription>&& nodes) {
  return build<PhysicalPlanVisualizationData>(
      std::move(nodes), [](plans::PhysicalNodeDescription&& n) { return convert_physical_node(std::move(n)); });
}

}  // namespace kavelo::observe
