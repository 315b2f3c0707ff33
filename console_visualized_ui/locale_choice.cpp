// SPDX-License-Identifier: GPL-2.0-or-later
#include "locale_choice.h"

#include <langinfo.h>

#include <atomic>
#include <clocale>
#include <cstring>

namespace {

// Settles which character set the screen can use, falling back to ASCII glyphs, and holds a note
// about it for one reader.
bool ascii_glyphs = false;
std::atomic<const char *> note{nullptr};

bool codeset_is_utf8(void) { return std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0; }

}  // namespace

void locale_choose(void)
{
    // An unknown locale in the environment leaves the C locale.
    std::setlocale(LC_ALL, "");
    if (codeset_is_utf8())
        return;
    // Changes the character type only; the environment's other locale categories stay as set
    // above.
    if (std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr && codeset_is_utf8()) {
        note.store("The locale is not UTF-8; the screen uses C.UTF-8.\n",
                   std::memory_order_relaxed);
        return;
    }
    ascii_glyphs = true;
    note.store("The locale is not UTF-8 and C.UTF-8 is not installed; the map uses ASCII glyphs.\n",
               std::memory_order_relaxed);
}

bool locale_ascii_glyphs(void) { return ascii_glyphs; }

// The exchange leaves null behind, so a second call does not repeat the note.
const char *locale_take_note(void) { return note.exchange(nullptr, std::memory_order_acq_rel); }
