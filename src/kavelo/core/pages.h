// Committing memory ahead of its first use.
#pragma once

#include <cstddef>

namespace kavelo::core {

// Faults the pages of [data, data + size) in now, on the calling thread: in one call where the kernel can (Linux
// 5.14 and later), else with a write of zero to each page. The memory must be writable and not hold data yet.
void fault_in(void* data, size_t size);

}  // namespace kavelo::core
