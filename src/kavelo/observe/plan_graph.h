// The plan-graph documents the service draws: the logical and the physical plan of a query as nodes and edges.
// Every object is written with its keys in ascending byte order and an absent value as null.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavelo::observe {

// Objects are ordered maps keyed by text, so keys come out in byte order whatever order they were put in.
using Json = nlohmann::json;

struct Edge {
  uint64_t source = 0;
  uint64_t target = 0;
  bool operator==(const Edge&) const = default;
};

struct IRNodeInfo {
  uint64_t id = 0;
  std::optional<std::string> title;
  std::optional<std::string> subtitle;
  std::string_view type_id;        // the node kind's name
  std::optional<Json> properties;  // the kind's fields; none for a kind without fields
};

struct IRVisualizationData {
  std::string title;
  uint64_t num_roots = 0;
  std::vector<IRNodeInfo> nodes;
  std::vector<Edge> edges;
};

enum class PhysNodeWarning : uint8_t { InMemoryFallback = 0, MemoryIntensive = 1 };
std::string_view warning_name(PhysNodeWarning w);

struct PhysNodeInfo {
  uint64_t id = 0;
  std::string_view type_id;
  std::optional<std::string> title;
  std::optional<std::string> subtitle;
  Json properties;  // {"type": kind name, fields...}
  std::vector<PhysNodeWarning> warnings;
};

struct PhysicalPlanVisualizationData {
  std::string title;
  uint64_t num_roots = 0;
  std::vector<PhysNodeInfo> nodes;
  std::vector<Edge> edges;
};

// The documents as JSON values; the graphs are used up.
Json to_json(IRVisualizationData&& graph);
Json to_json(PhysicalPlanVisualizationData&& graph);

// Compact text of a document; fails (throws nlohmann::json::exception) only on text that is not UTF-8.
std::string dump_compact(const Json& document);

// The compact text of to_json(graph), written without building the whole document first (same failure).
std::string to_json_text(IRVisualizationData&& graph);
std::string to_json_text(PhysicalPlanVisualizationData&& graph);

}  // namespace kavelo::observe
