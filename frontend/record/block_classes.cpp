// SPDX-License-Identifier: GPL-2.0-or-later
#include "record/block_classes.h"

// Sorts a block's time and error into a class and labels it; each bound is an exclusive upper
// limit, and the bounds must ascend.
const uint64_t block_class_upper_us[CLASS_500MS_OR_MORE] = {3000, 10000, 50000, 150000, 500000};

const char *block_class_label(int block_class)
{
    static const char *const labels[BLOCK_CLASSES] = {
        "<3ms", "<10ms", "<50ms", "<150ms", "<500ms", ">500ms", "error", "mismatch",
    };
    if (block_class < 0 || block_class >= BLOCK_CLASSES)
        return "?";
    return labels[block_class];
}

int block_class_of(uint64_t us, int err)
{
    if (err != 0)
        return CLASS_ERROR;
    // 3000 us is not below 3000, so it goes to class 1, "<10ms".
    for (int c = 0; c < CLASS_500MS_OR_MORE; ++c)
        if (us < block_class_upper_us[c])
            return c;
    return CLASS_500MS_OR_MORE;
}
