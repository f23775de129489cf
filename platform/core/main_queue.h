#pragma once
// Stand-in for the main dispatch queue: a FIFO of blocks that the process's
// main thread drains. Posting never blocks and may come from any thread.
#include <cstddef>
#include <functional>

namespace qv::mainqueue {

void post(std::function<void()> block);

// Runs queued blocks on the calling thread, in posting order, until the queue
// is empty (blocks posted meanwhile run too). Returns how many ran.
std::size_t drain();

std::size_t pending();

}  // namespace qv::mainqueue
