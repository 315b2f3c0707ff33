// SPDX-License-Identifier: GPL-2.0-or-later
// The time classes of a tested block: the classes of the full-screen map's
// legend, the class beyond them, and failed blocks. Every front end and
// every report counts blocks by this one table.
#pragma once

#include <cstdint>

enum BlockClass {
    CLASS_UNDER_3MS = 0,
    CLASS_UNDER_10MS,
    CLASS_UNDER_50MS,
    CLASS_UNDER_150MS,
    CLASS_UNDER_500MS,
    CLASS_500MS_OR_MORE,  // the "slow" class of the verdict
    CLASS_ERROR,          // the transfer failed (errno not 0)
    CLASS_MISMATCH,       // read back other data than was written (verify pass)
    BLOCK_CLASSES,
};

// Exclusive upper bounds in microseconds of the five timed classes.
extern const uint64_t block_class_upper_us[CLASS_500MS_OR_MORE];

// The legend's label of a class: "<3ms" ... ">500ms", then "error", "mismatch".
const char *block_class_label(int block_class);

// The class of a block that took `us` microseconds and ended with `err`.
int block_class_of(uint64_t us, int err);

// A block at or above this time makes a disk "weak".
constexpr uint64_t SLOW_BLOCK_US = 500000;
