// SPDX-License-Identifier: GPL-2.0-or-later
// What the fuzz targets share: a library context without dp_init (which
// would switch the fuzzing process to real-time scheduling), a log sink that
// keeps the messages for the target to check, and a scratch directory.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "libdiskprobe.h"
#include "context.h"

namespace fuzz {

// The library's messages since the last clear, formed by its own formatter.
inline std::vector<std::string> &logged()
{
    static std::vector<std::string> lines;
    return lines;
}

inline void keep_log_line(int level, const char *fmt, va_list args)
{
    char *line = dp_log_default_form_string(level, fmt, args);
    if (line == nullptr)
        std::abort();  // the formatter must not fail on the library's own messages
    logged().emplace_back(line);
    std::free(line);
}

inline void ensure_library_context()
{
    if (dp_ctx_global != nullptr)
        return;
    dp_ctx_global = static_cast<DP_Ctx *>(std::calloc(1, sizeof(DP_Ctx)));
    if (dp_ctx_global == nullptr)
        std::abort();
    dp_log_set_callback(keep_log_line);
    dp_log_set_level(DP_LOG_INFO);
}

// One directory per process under $TMPDIR (tests/fuzz/run points it at a
// directory it removes afterwards).
inline const std::filesystem::path &scratch_dir()
{
    static const std::filesystem::path dir = [] {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                              "/vardo-fuzz-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
            std::abort();
        std::filesystem::path made(pattern);
        std::atexit([] { std::error_code ignored; std::filesystem::remove_all(scratch_dir(), ignored); });
        return made;
    }();
    return dir;
}

inline void write_file(const std::filesystem::path &path, const uint8_t *data, size_t size)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size)
        std::abort();
    if (std::fclose(f) != 0)
        std::abort();
}

// What the model reader must have kept from a model file with this content:
// the first line, at most 256 characters, as a C string (so up to a NUL
// byte); nothing when the file is empty or starts with a newline.
inline bool expected_model(const uint8_t *data, size_t size, std::string *model)
{
    if (size == 0 || data[0] == '\n')
        return false;
    size_t n = 0;
    while (n < size && n < 256 && data[n] != '\n')
        ++n;
    std::string line(reinterpret_cast<const char *>(data), n);
    *model = line.substr(0, line.find('\0'));
    return true;
}

#define FUZZ_CHECK(cond)                                                              \
    do {                                                                              \
        if (!(cond)) {                                                                \
            std::fprintf(stderr, "check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            std::abort();                                                             \
        }                                                                             \
    } while (0)

}  // namespace fuzz
