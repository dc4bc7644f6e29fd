#include "kavelo/observe/plan_graph.h"

#include <utility>

namespace kavelo::observe {
namespace {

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

Json to_json(IRVisualizationData&& graph) {
  Json nodes = Json::array();
  auto& list = nodes.get_ref<Json::array_t&>();
  list.reserve(graph.nodes.size());
  for (IRNodeInfo& n : graph.nodes) {
    Json node = Json::object();
    node["id"] = n.id;
    if (n.properties) node["properties"] = std::move(*n.properties);
    node["subtitle"] = optional_text(std::move(n.subtitle));
    node["title"] = optional_text(std::move(n.title));
    node["type_id"] = n.type_id;
    list.push_back(std::move(node));
  }
  return document(std::move(graph.title), graph.num_roots, std::move(nodes), graph.edges);
}

Json to_json(PhysicalPlanVisualizationData&& graph) {
  Json nodes = Json::array();
  auto& list = nodes.get_ref<Json::array_t&>();
  list.reserve(graph.nodes.size());
  for (PhysNodeInfo& n : graph.nodes) {
    Json node = Json::object();
    node["id"] = n.id;
    node["properties"] = std::move(n.properties);
    node["subtitle"] = optional_text(std::move(n.subtitle));
    node["title"] = optional_text(std::move(n.title));
    node["type_id"] = n.type_id;
    Json warnings = Json::array();
    for (PhysNodeWarning w : n.warnings) warnings.push_back(Json{{"id", warning_name(w)}});
    node["warnings"] = std::move(warnings);
    list.push_back(std::move(node));
  }
  return document(std::move(graph.title), graph.num_roots, std::move(nodes), graph.edges);
}

std::string dump_compact(const Json& document) { return document.dump(); }

}  // namespace kavelo::observe
