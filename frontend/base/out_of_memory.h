// SPDX-License-Identifier: GPL-2.0-or-later
// An output that runs out of memory while it is made (a report's JSON, its
// picture, the metrics text) is an output not written, never the end of the
// run: the exception unwinds through the atomic writer, whose temporaries
// go with it, and the memory it held is free again for the summary.
//
// The JSON library is not safe to run out of memory in: a value of it
// allocates to be freed, in a destructor that may not throw, and the
// version Debian has (3.11.2) leaves a value whose allocation failed for its
// destructor to crash on. So an output is begun only when the memory it
// holds at most at once is there (a headroom, taken and given back), and a
// reserve is held while outputs are made: the first allocation that fails
// gives it back before bad_alloc is thrown (a new-handler, for every
// thread), so that the unwinding has memory to end with.
#pragma once

#include <new>
#include <string>

constexpr const char *OUT_OF_MEMORY_TEXT = "out of memory";

// Holds the reserve again unless it is held (any thread); without the
// memory for it, nothing is held.
void out_of_memory_reserve_arm();
// Whether the memory an output holds at most at once can be had now.
bool out_of_memory_headroom();

// write(), or false with "out of memory" in *error when it ran out or
// would have.
template <typename Write>
bool unless_out_of_memory(std::string *error, Write &&write)
{
    out_of_memory_reserve_arm();
    if (!out_of_memory_headroom()) {
        *error = OUT_OF_MEMORY_TEXT;
        return false;
    }
    try {
        return write();
    } catch (const std::bad_alloc &) {
        *error = OUT_OF_MEMORY_TEXT;
        return false;
    }
}
