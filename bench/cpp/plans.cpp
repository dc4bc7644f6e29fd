// Decoding speed of plan descriptions. The plan comes from the file named by KAVELO_PLANS_BENCH_FILE
// (bench/plans.py writes one and compares with a reference decoder in the same run).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "kavelo/plans/logical.h"

namespace {

std::string read_plan_file() {
  const char* path = std::getenv("KAVELO_PLANS_BENCH_FILE");
  if (!path) return {};
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void BM_DecodeLogicalPlan(benchmark::State& state) {
  const std::string bytes = read_plan_file();
  if (bytes.empty()) {
    state.SkipWithError("set KAVELO_PLANS_BENCH_FILE to a logical plan description");
    return;
  }
  const kavelo::plans::Bytes input(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  size_t nodes = 0;
  for (auto _ : state) {
    auto r = kavelo::plans::decode_ir_plan(input);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    nodes = r->size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["nodes"] = static_cast<double>(nodes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeLogicalPlan)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
