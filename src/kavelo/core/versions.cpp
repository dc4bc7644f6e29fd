/*
 * Holds the process-wide version record behind an atomic pointer: fill_version_record publishes it
 * once under a mutex with a release store, and readers load it with acquire ordering and no lock,
 * so any reader that sees the pointer also sees the full record.
 */
#include "kavelo/core/versions.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace kavelo::core {
namespace {

std::atomic<const VersionRecord*> g_record{nullptr};
std::mutex g_fill_mutex;

}  // namespace

client::Versions client::Versions::from(const versions::Versions& v) {
  return {v.host_version.to_string(), v.client_version.to_string()};
}

const VersionRecord* try_version_record() { return g_record.load(std::memory_order_acquire); }

const VersionRecord& version_record() {
  if (auto* r = try_version_record()) return *r;
  std::fputs("kavelo_cloud: the version record was read before the module import filled it\n", stderr);
  std::abort();
}

bool fill_version_record(const versions::Versions& v) {
  std::lock_guard lock(g_fill_mutex);
  // Relaxed ordering is enough here because the mutex orders this load after any earlier fill.
  if (g_record.load(std::memory_order_relaxed)) return false;
  // Never freed: readers keep plain references for the life of the process.
  g_record.store(new VersionRecord{v, client::Versions::from(v)}, std::memory_order_release);
  return true;
}

}  // namespace kavelo::core
