#include "kavelo/core/pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace kavelo::core {

namespace {
#ifdef MADV_POPULATE_WRITE
constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#else
constexpr int kPopulateWrite = 23;  // what the kernel knows it by, where the headers are older
#endif
}  // namespace

void fault_in(void* data, size_t size) {
  if (madvise(data, size, kPopulateWrite) == 0) return;
  auto* bytes = static_cast<uint8_t*>(data);
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  for (size_t at = 0; at < size; at += page) bytes[at] = 0;
}

}  // namespace kavelo::core
