#pragma once

// The revision both programs show.
#define VARDO_REVISION "1.1"
