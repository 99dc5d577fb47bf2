/*
 * Keeps the process-wide change count in one atomic counter; Count increments it and Current reads
 * it.
 */
#include "foundation/KelvoServer.ChangeCount.h"

#include <atomic>

namespace {
std::atomic<uint64_t> gChanges{0};
}

uint64_t TChangeCount::Current() { return gChanges.load(std::memory_order_acquire); }

void TChangeCount::Count() { gChanges.fetch_add(1, std::memory_order_acq_rel); }
