// A few threads, started on first use and never joined, that do the CPU work of decoding beside the thread that
// asked for it: the buffers of one large compressed batch side by side, and the next batch while the consumer
// takes the current one.
#pragma once

#include <cstddef>
#include <functional>

namespace kavelo::arrow {

// How many helper threads there are: one fewer than the processors the process may use, at most 7.
size_t helper_count();

// Runs `job` on a helper thread; false (and nothing runs) when there are none.
bool run_on_helper(std::function<void()> job);

// Runs work(0) ... work(n - 1) on the calling thread and on as many helpers as there are, and returns when all
// are done. The caller takes jobs too, so it only ever waits for jobs that a helper is running.
void run_parallel(size_t n, const std::function<void(size_t)>& work);

}  // namespace kavelo::arrow
