// SPDX-License-Identifier: GPL-2.0-or-later
#include "base/out_of_memory.h"

#include <atomic>
#include <cstdlib>

namespace {

// Far more than the unwinding of an output takes (the JSON library's
// largest value left in a report is the latency histogram's buckets, 16
// bytes each), and more than malloc's mmap threshold, so that giving it
// back returns its address space too.
constexpr size_t RESERVE_BYTES = size_t{256} << 10;

// The most an output holds at once, with room to spare: the picture's text
// (about 130 KB at 4096 cells), the report's head and one error entry as
// JSON, the metrics text (a few KB a disk). A metrics file read in may be
// larger (up to 16 MiB): running out there is caught as any other.
constexpr size_t HEADROOM_BYTES = size_t{4} << 20;

std::atomic<void *> reserve{nullptr};
std::atomic<bool> handler_set{false};

// operator new's handler, on the thread whose allocation failed: the
// reserve goes back, and the allocation fails as it would without one.
void give_back_reserve()
{
    std::free(reserve.exchange(nullptr, std::memory_order_acq_rel));
    throw std::bad_alloc();
}

// Held from the program's start, while memory is there: a test that has
// taken nearly all of it may leave too little to hold it later.
struct ArmedAtStart {
    ArmedAtStart() { out_of_memory_reserve_arm(); }
} armed_at_start;

}  // namespace

bool out_of_memory_headroom()
{
    // volatile: a malloc that is only freed again may be left out.
    void *volatile room = std::malloc(HEADROOM_BYTES);
    std::free(room);
    return room != nullptr;
}

void out_of_memory_reserve_arm()
{
    if (!handler_set.exchange(true, std::memory_order_acq_rel))
        std::set_new_handler(give_back_reserve);
    if (reserve.load(std::memory_order_acquire) != nullptr)
        return;
    void *fresh = std::malloc(RESERVE_BYTES);
    void *none = nullptr;
    if (fresh != nullptr && !reserve.compare_exchange_strong(none, fresh, std::memory_order_acq_rel))
        std::free(fresh);
}
