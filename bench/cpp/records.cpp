// Decoding a page of 1,000 ComputeModel records with the record reader (C++ only, no Python objects).
#include <benchmark/benchmark.h>

#include <string>

#include "kavelo/models/compute.h"
#include "kavelo/models/decode.h"
#include "kavelo/models/page.h"

namespace {

// Builds one pagination envelope whose result array holds 1,000 copies of the same record, so
// every iteration decodes identical text of fixed size.
std::string page_text() {
  // One quoted id string, reused for the id, user_id and workspace_id fields and for both
  // label_ids entries.
  const std::string u = "\"67e55044-10b1-426f-9247-bb680e5fe0c8\"";
  std::string record =
      "{\"id\":" + u + ",\"user_id\":" + u + ",\"workspace_id\":" + u +
      ",\"name\":\"cluster\",\"instance_type\":\"m5.2xlarge\",\"cpu_architectures\":[\"X86_64\",\"Arm64\"],"
      "\"req_ram_gb\":32,\"req_cpu_cores\":8,\"req_storage\":100,\"big_instance_type\":null,"
      "\"req_big_instance_multiplier\":null,\"req_big_instance_storage\":null,\"ram_mib\":32768,\"vcpus\":8,"
      "\"storage_gb\":100,\"cluster_size\":4,\"termination\":{\"termination_reason\":\"StoppedInactive\","
      "\"termination_time\":\"2024-05-01T14:00:00.123+02:00\",\"termination_message\":\"idle for 30 minutes\"},"
      "\"gc_inactive_hours\":24,\"request_time\":\"2024-05-01T12:00:00.123456Z\",\"mode\":\"Proxy\","
      "\"deployment_type\":\"Aws\",\"kavelo_version\":\"1.20.0\",\"compute_plane_version\":\"1.2.3-beta.1+build.5\","
      "\"status\":\"Stopped\",\"connection_status\":\"Unconnected\",\"last_heartbeat_time\":\"2024-05-01T12:30:00Z\","
      "\"log_level\":\"Info\",\"tunnel_addr\":\"10.0.0.1:5051\",\"cluster_id\":\"c-1\",\"label_ids\":[" +
      u + "," + u + "]}";
  std::string text =
      "{\"pagination\":{\"page\":1,\"limit\":1000,\"amount\":1000,\"total_pages\":1,\"total_count\":1000},\"result\":[";
  // The comma goes before every copy but the first, giving 1,000 records joined by 999 commas and
  // no trailing comma.
  for (int i = 0; i < 1000; ++i) text += (i ? "," : "") + record;
  return text + "]}";
}

void DecodeComputePage(benchmark::State& state) {
  // Built once, before the timed loop, so only decoding is measured.
  const std::string text = page_text();
  for (auto _ : state) {
    auto page = kavelo::models::from_json<kavelo::models::Paginated<kavelo::models::ComputeModel>>(text);
    // A page that fails to decode or holds other than 1000 results marks the run as failed; there
    // is no return, so the loop keeps running.
    if (!page || page->result.size() != 1000) state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(page);
  }
  // Throughput counts the whole page text per iteration, envelope included.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(DecodeComputePage)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
