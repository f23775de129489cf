#pragma once
// A parallel loop over an inclusive index range: the range is split into one
// chunk per hardware thread (two when the hardware reports none, never more
// than the number of items); chunks 0 .. t-2 run on other threads (workers
// kept for the process, or threads started for the loop when those are busy)
// and the calling thread runs the last one. The first failure of any chunk is
// rethrown on the calling thread after every chunk has finished.
#include <cstdint>
#include <functional>

namespace quor {

using ParallelFunction = std::function<void(void* user, std::uint64_t from, std::uint64_t to)>;

// fn may be called with from > to (an empty chunk) and must then do nothing.
void ParallelForEach(bool parallel, void* user, std::uint64_t first, std::uint64_t last, const ParallelFunction& fn);

}  // namespace quor
