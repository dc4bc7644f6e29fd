// Decoding speed of plan descriptions. Each input comes from the file named by its variable
// (KAVELO_PLANS_BENCH_FILE: logical plan, KAVELO_PLANS_BENCH_PHYSICAL_FILE: physical plan,
// KAVELO_PLANS_BENCH_METRICS_FILE: metrics snapshot); bench/plans.py writes them and compares with a reference
// decoder in the same run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "kavelo/observe/plan_convert.h"
#include "kavelo/plans/logical.h"
#include "kavelo/plans/metrics_record.h"
#include "kavelo/plans/physical_plan.h"

namespace {

std::string read_file(const char* variable) {
  const char* path = std::getenv(variable);
  if (!path) return {};
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Decodes the file of `variable` over and over; `count` gives the number of nodes or rows decoded.
template <class Decode, class Count>
void run_decode(benchmark::State& state, const char* variable, Decode decode, Count count) {
  const std::string bytes = read_file(variable);
  if (bytes.empty()) {
    state.SkipWithError((std::string("set ") + variable).c_str());
    return;
  }
  const kavelo::plans::Bytes input(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  size_t items = 0;
  for (auto _ : state) {
    auto r = decode(input);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    items = count(*r);
    benchmark::DoNotOptimize(r);
  }
  state.counters["nodes"] = static_cast<double>(items);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_DecodeLogicalPlan(benchmark::State& state) {
  run_decode(state, "KAVELO_PLANS_BENCH_FILE", kavelo::plans::decode_ir_plan,
             [](const auto& nodes) { return nodes.size(); });
}
BENCHMARK(BM_DecodeLogicalPlan)->Unit(benchmark::kMicrosecond);

void BM_DecodePhysicalPlan(benchmark::State& state) {
  run_decode(state, "KAVELO_PLANS_BENCH_PHYSICAL_FILE", kavelo::plans::decode_physical_plan,
             [](const auto& nodes) { return nodes ? nodes->size() : 0; });
}
BENCHMARK(BM_DecodePhysicalPlan)->Unit(benchmark::kMicrosecond);

void BM_DecodeNodeMetricsSnapshot(benchmark::State& state) {
  run_decode(state, "KAVELO_PLANS_BENCH_METRICS_FILE", kavelo::plans::decode_node_metrics_snapshot,
             [](const auto& rows) { return rows.size(); });
}
BENCHMARK(BM_DecodeNodeMetricsSnapshot)->Unit(benchmark::kMicrosecond);

// The physical plan of KAVELO_PLANS_BENCH_PHYSICAL_FILE to its plan-graph JSON text: graph, conversion of every
// node, the JSON value and its compact text. Decoding a fresh node list (the conversion uses it up) is not timed.
void BM_PhysicalPlanToGraphJson(benchmark::State& state) {
  const std::string bytes = read_file("KAVELO_PLANS_BENCH_PHYSICAL_FILE");
  if (bytes.empty()) {
    state.SkipWithError("set KAVELO_PLANS_BENCH_PHYSICAL_FILE");
    return;
  }
  const kavelo::plans::Bytes input(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  size_t nodes = 0, text_bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto decoded = kavelo::plans::decode_physical_plan(input);
    if (!decoded || !*decoded) {
      state.SkipWithError("the physical plan does not decode to a node list");
      return;
    }
    nodes = (*decoded)->size();
    state.ResumeTiming();
    std::string text =
        kavelo::observe::dump_compact(kavelo::observe::to_json(kavelo::observe::physical_graph(std::move(**decoded))));
    text_bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["nodes"] = static_cast<double>(nodes);
  state.counters["json_bytes"] = static_cast<double>(text_bytes);
}
BENCHMARK(BM_PhysicalPlanToGraphJson)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
