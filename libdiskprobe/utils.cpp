// SPDX-License-Identifier: GPL-2.0-or-later
// Running an external command and collecting its output: the SMART report
// comes from smartctl.
#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "dp_assert.h"
#include "libdiskprobe.h"

namespace {

constexpr size_t PIECE_BYTES = 1024;

struct PipeCloser {
    void operator()(FILE *f) const { pclose(f); }
};

// The standard single-quote form: no device name can change what the shell runs.
std::string shell_quote(const char *text)
{
    std::string quoted = "'";
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p == '\'')
            quoted += "'\\''";
        else
            quoted += *p;
    }
    quoted += '\'';
    return quoted;
}

}  // namespace

char *cmd_output(const char *cmd)
{
    char *redirected = nullptr;
    DP_ASSERT(asprintf(&redirected, "%s 2>/dev/null", cmd) >= 0);
    std::unique_ptr<FILE, PipeCloser> pipe(popen(redirected, "r"));
    std::free(redirected);
    if (!pipe) {
        dp_log(DP_LOG_FATAL, "Failed to exec '%s'\n", cmd);
        return nullptr;
    }

    char *text = nullptr;
    size_t used = 0, capacity = 0;
    for (;;) {
        if (capacity - used < PIECE_BYTES) {
            size_t grown = capacity == 0 ? 4 * PIECE_BYTES : capacity * 2;
            auto *bigger = static_cast<char *>(std::realloc(text, grown));
            if (bigger == nullptr) {
                std::free(text);
                return nullptr;
            }
            text = bigger;
            capacity = grown;
        }
        size_t got = std::fread(text + used, 1, PIECE_BYTES, pipe.get());
        used += got;
        if (got == 0) {
            if (std::ferror(pipe.get()) && errno == EINTR) {
                std::clearerr(pipe.get());
                continue;
            }
            break;  // end of the stream or a read error
        }
    }
    if (used == 0) {
        std::free(text);
        return nullptr;
    }
    text[used] = '\0';  // the loop always leaves room for the terminator
    return text;
}

char *dp_dev_smartctl_text(DP_Dev *dev, const char *options)
{
    std::string command = std::string("smartctl ") + options + " " + shell_quote(dev->dev_path);
    return cmd_output(command.c_str());
}
