// Sequential small GETs against the REST fake: our transport (builder, retry and tracing layers, multi handle on
// the runtime, blocking wait) beside plain libcurl easy calls on one reused handle. The URL comes from
// KAVELO_BENCH_URL (bench/rest_call.py starts the fake and sets it).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdlib>
#include <string>

#include "kavelo/core/runtime.h"
#include "kavelo/net/api_client.h"

namespace {

const char* kPath = "/api/v1/record";

std::string base_url() {
  const char* url = std::getenv("KAVELO_BENCH_URL");
  return url ? url : "http://127.0.0.1:1";
}

kavelo::core::Task<size_t> fetch(kavelo::backend::ApiClient& client) {
  auto answer = co_await client.get(kPath).send();
  if (!answer) co_return kavelo::core::fail(kavelo::core::ApiError::other("request failed"));
  auto body = std::move(*answer).bytes();
  if (!body) co_return kavelo::core::fail(kavelo::core::ApiError::other("status"));
  co_return body->size();
}

// `calls` sequential calls inside one task on the runtime. With 1 call per blocking wait the figure includes the
// two thread hand-offs a command or a Python method makes; with 100 it is the transport's own cost per call.
kavelo::core::Task<size_t> fetch_n(kavelo::backend::ApiClient& client, int64_t calls) {
  size_t total = 0;
  for (int64_t i = 0; i < calls; ++i) {
    auto r = co_await fetch(client);
    if (!r) co_return kavelo::core::fail(r.error());
    total += *r;
  }
  co_return total;
}

void BM_Transport(benchmark::State& state) {
  kavelo::backend::ApiClientConfig config;
  config.base_url = base_url();
  config.with_versions("0.1.0", "1.20.0");
  kavelo::backend::ApiClient client(config);
  client.set_auth_header("Bearer bench");
  for (auto _ : state) {
    auto r = kavelo::core::block_on_plain(fetch_n(client, state.range(0)));
    if (!r) {
      state.SkipWithError("request failed");
      return;
    }
    benchmark::DoNotOptimize(*r);
  }
}
BENCHMARK(BM_Transport)->Arg(1)->Arg(100)->UseRealTime();

size_t discard(char*, size_t size, size_t n, void* out) {
  *static_cast<size_t*>(out) += size * n;
  return size * n;
}

void BM_CurlEasy(benchmark::State& state) {
  CURL* easy = curl_easy_init();
  std::string url = base_url() + kPath;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "authorization: Bearer bench");
  headers = curl_slist_append(headers, "x-client-version: 0.1.0");
  headers = curl_slist_append(headers, "x-kavelo-version: 1.20.0");
  size_t received = 0;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "kavelo-cloud/0.1.0");
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &received);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  for (auto _ : state) {
    if (curl_easy_perform(easy) != CURLE_OK) {
      state.SkipWithError("request failed");
      break;
    }
  }
  benchmark::DoNotOptimize(received);
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
}
BENCHMARK(BM_CurlEasy)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
