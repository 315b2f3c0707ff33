// SPDX-License-Identifier: GPL-2.0-or-later
// The two tests as the menus start them: the test screen, the render
// thread, the run, the outcome and the key press that ends it.
#pragma once

#include "libdiskprobe.h"

// 0 when the test ran (or the write test was declined), otherwise the
// failing step's result.
int render_test_readtest(DP_Dev *dev);
int render_test_zerofill(DP_Dev *dev);
