// SPDX-License-Identifier: GPL-2.0-or-later
// A process that writes reports for the tests to kill during the write.
//
//   report_writer_child DIR big     the report files of a test where every
//                                   other block of 400 000 failed
//   report_writer_child DIR pause   DIR/half.json: half of a JSON text, then
//                                   DIR/ready, then waits to be killed
#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "base/atomic_file.h"
#include "writers/report_files.h"

namespace {

int write_big(const std::string &dir)
{
    DiskRecord rec;
    rec.device.name = "sdv";
    rec.device.path = "/dev/sdv";
    rec.test = "read";
    rec.blocks_total = 400000;
    rec.end_bytes = rec.blocks_total * rec.block_bytes;
    record_start(rec);
    for (uint64_t b = 0; b < rec.blocks_total; ++b)
        record_block(rec, b, 150, b % 2 == 1 ? EIO : 0);
    record_finish(rec, false);
    std::string error;
    if (!report_files_write(dir, rec, verdict_of(rec), 4096, nullptr, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    return 0;
}

int write_half_and_pause(const std::string &dir)
{
    std::string error;
    const std::optional<OutputDir> folder = OutputDir::open(dir, &error);
    if (!folder)
        return 1;
    atomic_file_replace(*folder, "half.json",
                      [&](FILE *out) {
                          std::fputs("{\"report_version\": 1, \"errors\": [", out);
                          std::fflush(out);
                          std::ofstream(dir + "/ready").close();
                          for (;;)
                              pause();
                          return true;
                      },
                      &error);
    return 1;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    if (std::strcmp(argv[2], "big") == 0)
        return write_big(argv[1]);
    if (std::strcmp(argv[2], "pause") == 0)
        return write_half_and_pause(argv[1]);
    return 2;
}
