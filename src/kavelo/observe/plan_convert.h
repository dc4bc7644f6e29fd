// Plan descriptions to plan graphs: one node per description record, one edge per input id, and the root count.
#pragma once

#include <vector>

#include "kavelo/observe/plan_graph.h"
#include "kavelo/plans/logical.h"
#include "kavelo/plans/physical_plan.h"

namespace kavelo::observe {

// One node; the description's texts and lists move into it.
IRNodeInfo convert_ir_node(plans::IrNodeDescription&& node);
PhysNodeInfo convert_physical_node(plans::PhysicalNodeDescription&& node);

// The whole graph, title empty; the record list is used up. Edges point from a node to each of its inputs, in
// record order; "num_roots" is the record count minus the distinct input ids, floored at 0.
IRVisualizationData ir_graph(std::vector<plans::IrNodeDescription>&& nodes);
PhysicalPlanVisualizationData physical_graph(std::vector<plans::PhysicalNodeDescription>&& nodes);

}  // namespace kavelo::observe
