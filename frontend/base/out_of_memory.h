// SPDX-License-Identifier: GPL-2.0-or-later
// An output that runs out of memory while it is made (a report's JSON, its
// picture, the metrics text) is an output not written, never the end of the
// run: the exception unwinds through the atomic writer, whose temporaries
// go with it, and the memory it held is free again for the summary.
//
// Unwinding itself takes memory: a value of the JSON library allocates to
// be freed, in a destructor that may not throw. So a reserve is held while
// outputs are made, and the first allocation that fails gives it back
// before bad_alloc is thrown (a new-handler, for every thread): the
// unwinding then has that memory to end with.
#pragma once

#include <new>
#include <string>

constexpr const char *OUT_OF_MEMORY_TEXT = "out of memory";

// Holds the reserve again unless it is held (any thread); without the
// memory for it, nothing is held.
void out_of_memory_reserve_arm();

// write(), or false with "out of memory" in *error when it ran out.
template <typename Write>
bool unless_out_of_memory(std::string *error, Write &&write)
{
    out_of_memory_reserve_arm();
    try {
        return write();
    } catch (const std::bad_alloc &) {
        *error = OUT_OF_MEMORY_TEXT;
        return false;
    }
}
