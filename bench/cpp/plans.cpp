// Decoding speed of plan descriptions. Each input comes from the file named by its variable
// (KAVELO_PLANS_BENCH_FILE: logical plan, KAVELO_PLANS_BENCH_PHYSICAL_FILE: physical plan,
// KAVELO_PLANS_BENCH_METRICS_FILE: metrics snapshot); bench/plans.py writes them and compares with a reference
// decoder in the same run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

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

}  // namespace

BENCHMARK_MAIN();
