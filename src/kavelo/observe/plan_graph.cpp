/*
 * Turns a consumed plan graph into its document in two ways: graph_json builds one Json tree,
 * while graph_text writes the same compact text piece by piece, and both use node_json for each
 * node. graph_text writes its outer keys by hand in the order edges, nodes, num_roots, title. That
 * is the sorted order the tree path gets from the Json object map, so the two paths give the same
 * text.
 */
#include "kavelo/observe/plan_graph.h"

#include <fmt/format.h>

#include <iterator>
#include <utility>

namespace kavelo::observe {
namespace {

// An absent text becomes JSON null, not a missing key.
Json optional_text(std::optional<std::string>&& s) { return s ? Json(std::move(*s)) : Json(nullptr); }

Json edges_json(const std::vector<Edge>& edges) {
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(edges.size());
  for (const Edge& e : edges) out.push_back(Json{{"source", e.source}, {"target", e.target}});
  return out;
}

Json document(std::string&& title, uint64_t num_roots, Json&& nodes, const std::vector<Edge>& edges) {
  Json doc = Json::object();
  doc["edges"] = edges_json(edges);
  doc["nodes"] = std::move(nodes);
  doc["num_roots"] = num_roots;
  doc["title"] = std::move(title);
  return doc;
}

}  // namespace

std::string_view warning_name(PhysNodeWarning w) {
  return w == PhysNodeWarning::InMemoryFallback ? "InMemoryFallback" : "MemoryIntensive";
}

namespace {

// properties is left out entirely when absent, whereas subtitle and title are always present, as
// null when absent.
Json node_json(IRNodeInfo&& n) {
  Json node = Json::object();
  node["id"] = n.id;
  if (n.properties) node["properties"] = std::move(*n.properties);
  node["subtitle"] = optional_text(std::move(n.subtitle));
  node["title"] = optional_text(std::move(n.title));
  node["type_id"] = n.type_id;
  return node;
}

// Unlike the logical node, properties is always written, and warnings is always an array of {"id":
// name} objects, empty when the node has none.
Json node_json(PhysNodeInfo&& n) {
  Json node = Json::object();
  node["id"] = n.id;
  node["properties"] = std::move(n.properties);
  node["subtitle"] = optional_text(std::move(n.subtitle));
  node["title"] = optional_text(std::move(n.title));
  node["type_id"] = n.type_id;
  Json warnings = Json::array();
  for (PhysNodeWarning w : n.warnings) warnings.push_back(Json{{"id", warning_name(w)}});
  node["warnings"] = std::move(warnings);
  return node;
}

template <class Graph>
Json graph_json(Graph&& graph) {
  Json nodes = Json::array();
  auto& list = nodes.get_ref<Json::array_t&>();
  list.reserve(graph.nodes.size());
  for (auto& n : graph.nodes) list.push_back(node_json(std::move(n)));
  return document(std::move(graph.title), graph.num_roots, std::move(nodes), graph.edges);
}

// The document's text written as it is made: the fixed frame and the edges directly, each node as a JSON value of
// its own that is written and let go at once (one tree of the whole plan costs far more to build and free).
template <class Graph>
std::string graph_text(Graph&& graph) {
  std::string out;
  out.reserve(64 + graph.edges.size() * 28 + graph.nodes.size() * 192);
  // The serializer writes straight into out; strict handling throws on text that is not UTF-8, as
  // dump_compact does.
  nlohmann::detail::serializer<Json> writer(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                                            Json::error_handler_t::strict);
  out += R"({"edges":[)";
  // Doubled braces in the format are literal braces; every edge but the first gets a leading
  // comma.
  for (size_t i = 0; i < graph.edges.size(); ++i) {
    fmt::format_to(std::back_inserter(out), R"({}{{"source":{},"target":{}}})", i ? "," : "", graph.edges[i].source,
                   graph.edges[i].target);
  }
  out += R"(],"nodes":[)";
  for (size_t i = 0; i < graph.nodes.size(); ++i) {
    if (i) out += ',';
    // Arguments: no pretty printing, no ASCII escaping and indent step 0, which gives the same
    // compact form as dump().
    writer.dump(node_json(std::move(graph.nodes[i])), false, false, 0);
  }
  fmt::format_to(std::back_inserter(out), R"(],"num_roots":{},"title":)", graph.num_roots);
  // The title goes through the serializer so that its quoting and escaping match the tree path.
  writer.dump(Json(std::move(graph.title)), false, false, 0);
  out += '}';
  return out;
}

}  // namespace

Json to_json(IRVisualizationData&& graph) { return graph_json(std::move(graph)); }
Json to_json(PhysicalPlanVisualizationData&& graph) { return graph_json(std::move(graph)); }
std::string to_json_text(IRVisualizationData&& graph) { return graph_text(std::move(graph)); }
std::string to_json_text(PhysicalPlanVisualizationData&& graph) { return graph_text(std::move(graph)); }

std::string dump_compact(const Json& document) { return document.dump(); }

}  // namespace kavelo::observe
