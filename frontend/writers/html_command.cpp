// SPDX-License-Identifier: GPL-2.0-or-later
#include "writers/html_command.h"

#include "base/terminal_text.h"
#include "writers/html_files.h"

namespace {

// A closed or full output ends the saying, not the pages: written already.
void say(FILE *messages, const std::string &line)
{
    (void)std::fputs(("vardo-cli: " + terminal_safe(line) + "\n").c_str(), messages);
}

}  // namespace

// Only a failed html_pages_write gives false. Refused reports and unchecked seals are mentioned
// even when quiet, which silences just the closing line with the index's path.
bool html_pages_say(const std::string &dir, bool quiet, FILE *messages, const std::set<std::string> &this_run)
{
    HtmlPagesWritten written;
    std::string error;
    if (!html_pages_write(dir, &written, &error, SEAL_KEY_DIR, this_run)) {
        say(messages, "pages not written: " + error);
        return false;
    }
    for (const HtmlRefusal &refused : written.refused)
        say(messages, "not on the pages: " + refused.file + ": " + refused.reason);
    if (!written.seal_unchecked.empty())
        say(messages, "the pages say no report is sealed: " + written.seal_unchecked);
    // Printed directly, not through say, so this line has no program prefix; the path must
    // therefore be escaped here.
    if (!quiet)
        (void)std::fprintf(messages, "Pages: %s (%zu reports)\n", terminal_safe(written.index).c_str(), written.pages);
    return true;
}

int html_command(const std::string &dir, FILE *messages)
{
    const bool written = html_pages_say(dir, false, messages);
    // The messages may still sit in the buffer; a flush that fails makes the status 1 even though
    // the pages were written.
    return written && std::fflush(messages) == 0 ? 0 : 1;
}
