// SPDX-License-Identifier: GPL-2.0-or-later
// A process that writes reports for the tests to kill during the write.
//
//   report_writer_child DIR big     the report files of a test where every
//                                   other block of 400 000 failed
//   report_writer_child DIR pause   DIR/half.json: half of a JSON text, then
//                                   DIR/ready, then waits to be killed
//   report_writer_child DIR full    the files of the big test with a list in
//                                   64 KiB blocks: a list of 1.4 MB, a JSON
//                                   report of 18 MB
//   report_writer_child DIR same N  an 8-block test started at
//                                   2026-12-23T22:13:44Z whose block N
//                                   failed, once DIR/go exists; the names
//                                   it got on standard output
//   report_writer_child DIR oom WHAT  an output of a test of 65536 blocks
//                                   in DIR, the report files ("report"), the
//                                   metrics ("metrics") or the JSON line on
//                                   standard output ("json"), with no memory
//                                   left to allocate; or the metrics over a
//                                   DIR/vardo.prom of 12 MiB with 8 MiB of
//                                   address space left ("metrics-file"):
//                                   what it says on standard error, status 3
//                                   when it says it was not written
#include <errno.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "base/atomic_file.h"
#include "writers/report_files.h"
#include "writers/report_outputs.h"

namespace {

int write_big(const std::string &dir, uint64_t fs_block_bytes)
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
    if (!report_files_write(dir, rec, verdict_of(rec), fs_block_bytes, nullptr, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    return 0;
}

int write_same_second(const std::string &dir, uint64_t bad_block)
{
    DiskRecord rec;
    rec.device.name = "sdv";
    rec.device.path = "/dev/sdv";
    rec.test = "read";
    rec.blocks_total = 8;
    rec.end_bytes = rec.blocks_total * rec.block_bytes;
    record_start(rec);
    for (uint64_t b = 0; b < rec.blocks_total; ++b)
        record_block(rec, b, 150, b == bad_block ? EIO : 0);
    record_finish(rec, false);
    rec.started = {1798064024, 0};
    // Every writer starts at once, as two runs that end together would.
    while (access((dir + "/go").c_str(), F_OK) != 0)
        usleep(1000);
    std::string error;
    ReportFiles files;
    if (!report_files_write(dir, rec, verdict_of(rec), 4096, &files, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::printf("%s\n", files.base.c_str());
    return 0;
}

// The address space this process has now, in bytes.
uint64_t address_space_bytes()
{
    unsigned long long pages = 0;
    FILE *statm = std::fopen("/proc/self/statm", "re");
    if (statm == nullptr || std::fscanf(statm, "%llu", &pages) != 1)
        pages = 0;
    if (statm != nullptr)
        std::fclose(statm);
    return pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// Every byte malloc can still give, taken (the address space no longer
// grows), as a list through the chunks themselves; freed by free_all().
void *take_all_memory()
{
    void *taken = nullptr;
    for (const size_t size : {size_t{4096}, size_t{256}, sizeof(void *) * 2})
        while (void *chunk = std::malloc(size)) {
            *static_cast<void **>(chunk) = taken;
            taken = chunk;
        }
    return taken;
}

void free_all(void *taken)
{
    while (taken != nullptr) {
        void *next = *static_cast<void **>(taken);
        std::free(taken);
        taken = next;
    }
}

int write_out_of_memory(const std::string &dir, const std::string &what)
{
    DiskRecord rec;
    rec.device.name = "sdv";
    rec.device.path = "/dev/sdv";
    rec.test = "read";
    rec.blocks_total = 65536;
    rec.end_bytes = rec.blocks_total * rec.block_bytes;
    record_start(rec);
    for (uint64_t b = 0; b < rec.blocks_total; ++b)
        record_block(rec, b, 150 + b % 1000, 0);
    record_finish(rec, false);
    const VerdictResult verdict = verdict_of(rec);
    ReportOutputs outputs;
    if (what == "report")
        outputs.dir = dir;
    else if (what == "metrics" || what == "metrics-file")
        outputs.metrics_dir = dir;
    else
        outputs.json_lines = true;
    outputs.smart = false;
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0)
        return 1;
    const rlim_t unlimited = limit.rlim_cur;
    const bool big_file = what == "metrics-file";
    if (big_file)
        std::ofstream(dir + "/vardo.prom") << std::string(12 << 20, '#') << "\n";
    limit.rlim_cur = address_space_bytes() + (big_file ? 8 << 20 : 0);
    if (setrlimit(RLIMIT_AS, &limit) != 0)
        return 1;
    // Unbuffered: what the outputs say needs no memory of its own.
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    void *taken = big_file ? nullptr : take_all_memory();
    const bool written = report_outputs_write(outputs, rec, verdict, stderr);
    free_all(taken);
    limit.rlim_cur = unlimited;
    setrlimit(RLIMIT_AS, &limit);
    return written ? 0 : 3;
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
    if (argc == 4 && std::strcmp(argv[2], "same") == 0)
        return write_same_second(argv[1], std::strtoull(argv[3], nullptr, 10));
    if (argc == 4 && std::strcmp(argv[2], "oom") == 0)
        return write_out_of_memory(argv[1], argv[3]);
    if (argc != 3)
        return 2;
    if (std::strcmp(argv[2], "big") == 0)
        return write_big(argv[1], 4096);
    if (std::strcmp(argv[2], "full") == 0)
        return write_big(argv[1], 65536);
    if (std::strcmp(argv[2], "pause") == 0)
        return write_half_and_pause(argv[1]);
    return 2;
}
