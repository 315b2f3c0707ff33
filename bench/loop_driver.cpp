// SPDX-License-Identifier: GPL-2.0-or-later
// vardo-bench-loop: the library's block loop alone, with a progress callback
// that only keeps the block's time, so that what it costs per block is the
// library's own price: the block loop's timing, its checks and one call.
//
//   vardo-bench-loop read|write|verify DEVICE SIZE_BYTES [--no-rt]
//
// verify is the read-back check after a zero-fill ("zeroverify"), which
// writes a few stamps of its own: like write, only on a benchmark disk.
//
// The loop runs on the calling thread at the priority the library gives its
// worker (the highest SCHED_FIFO priority); --no-rt runs it at the ordinary
// time-sharing priority instead, to tell what the real-time priority itself
// costs or gains per block.
//
// Prints one JSON object: blocks done, the loop's wall time, the block
// times' percentiles as the library measured them (p50, p99, p99.9, max;
// microseconds, nearest rank), and the process's CPU time (user and system,
// microseconds) and peak resident memory. The write direction only accepts a loop device over one
// of the benchmark's own files, so that a slip of the finger cannot zero a
// real disk.
#include <sched.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench_time.h"
#include "libdiskprobe.h"
#include "context.h"

namespace {

enum class Direction { read, write, verify };

struct Options {
    Direction direction = Direction::read;
    bool realtime = true;
    std::string device;
    uint64_t size = 0;
};

[[noreturn]] void usage()
{
    std::fprintf(stderr, "usage: vardo-bench-loop read|write|verify DEVICE SIZE_BYTES [--no-rt]\n");
    std::exit(2);
}

Options parse_options(int argc, char **argv)
{
    Options o;
    if (argc == 5 && std::strcmp(argv[4], "--no-rt") == 0) {
        o.realtime = false;
        argc = 4;
    }
    if (argc != 4)
        usage();
    if (std::strcmp(argv[1], "write") == 0)
        o.direction = Direction::write;
    else if (std::strcmp(argv[1], "verify") == 0)
        o.direction = Direction::verify;
    else if (std::strcmp(argv[1], "read") != 0)
        usage();
    o.device = argv[2];
    char *end = nullptr;
    errno = 0;
    o.size = std::strtoull(argv[3], &end, 10);
    if (errno != 0 || end == argv[3] || *end != '\0' || o.size == 0)
        usage();
    return o;
}

// The kernel names the file behind loop device loopN in
// /sys/block/loopN/loop/backing_file.
std::string loop_backing_file(const std::string &device)
{
    const std::string prefix = "/dev/loop";
    if (device.compare(0, prefix.size(), prefix) != 0)
        return "";
    std::ifstream in("/sys/block/" + device.substr(5) + "/loop/backing_file");
    std::string line;
    std::getline(in, line);
    return line;
}

bool is_benchmark_disk(const std::string &device)
{
    const std::string backing = loop_backing_file(device);
    return backing.find("/vardo-bench-") != std::string::npos ||
           backing.rfind("/dev/shm/vardo-rig-", 0) == 0;
}

// Room for every block is reserved before the loop starts.
int keep_block_time(DP_ActionCtx *ctx, void *priv)
{
    static_cast<std::vector<uint32_t> *>(priv)->push_back(static_cast<uint32_t>(ctx->blk_access_time));
    return 0;
}

struct RunResult {
    uint64_t blocks = 0;
    double elapsed_s = 0;
    std::vector<uint32_t> times_us;
};

uint32_t nearest_rank(const std::vector<uint32_t> &sorted, double q)
{
    if (sorted.empty())
        return 0;
    size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(sorted.size())));
    rank = std::clamp<size_t>(rank, 1, sorted.size());
    return sorted[rank - 1];
}

void drop_realtime()
{
    sched_param param{};
    if (sched_setscheduler(0, SCHED_OTHER, &param) != 0)
        std::fprintf(stderr, "vardo-bench-loop: sched_setscheduler: %s\n", std::strerror(errno));
}

// Opens the action, runs its loop on this thread, closes it. Returns false
// (after a message) when the action cannot start.
bool run_action(DP_Action *action, DP_Dev *dev, bool realtime, RunResult *out)
{
    DP_ActionCtx *ctx = nullptr;
    if (dp_action_open(action, dev, &ctx) != 0) {
        std::fprintf(stderr, "vardo-bench-loop: cannot open %s on %s\n", action->name,
                     dev->dev_path);
        return false;
    }
    if (realtime)
        dp_raise_thread_prio();
    else
        drop_realtime();  // dp_init made the process SCHED_FIFO
    out->times_us.reserve(ctx->blks_total);
    double t0 = now_s();
    dp_action_perform_loop(ctx, keep_block_time, &out->times_us);
    out->elapsed_s = now_s() - t0;
    out->blocks = ctx->blk_index;
    dp_action_close(ctx);
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    Options o = parse_options(argc, argv);
    if (o.direction != Direction::read && !is_benchmark_disk(o.device)) {
        std::fprintf(stderr,
                     "vardo-bench-loop: %s is not a loop device over a vardo-bench file; "
                     "refusing to write\n",
                     o.device.c_str());
        return 2;
    }
    if (dp_init() != 0) {
        std::fprintf(stderr, "vardo-bench-loop: dp_init failed\n");
        return 1;
    }
    std::string name = o.device.substr(o.device.rfind('/') + 1);
    DP_Dev dev{};
    dev.dev_fs_name = name.data();
    dev.dev_path = o.device.data();
    dev.model_str = nullptr;
    dev.capacity = o.size;

    DP_Action *const actions[] = {&dp_readtest, &dp_zerofill, &dp_zeroverify};
    DP_Action *action = actions[static_cast<int>(o.direction)];
    RunResult r;
    if (!run_action(action, &dev, o.realtime, &r))
        return 1;

    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::vector<uint32_t> sorted = r.times_us;
    std::sort(sorted.begin(), sorted.end());
    std::printf("{\"blocks\": %llu, \"elapsed_s\": %.6f, \"p50_us\": %u, \"p99_us\": %u, "
                "\"p999_us\": %u, \"max_us\": %u, \"user_us\": %llu, \"sys_us\": %llu, "
                "\"maxrss_kb\": %ld}\n",
                static_cast<unsigned long long>(r.blocks), r.elapsed_s, nearest_rank(sorted, 0.50),
                nearest_rank(sorted, 0.99), nearest_rank(sorted, 0.999),
                sorted.empty() ? 0u : sorted.back(),
                static_cast<unsigned long long>(timeval_us(ru.ru_utime)),
                static_cast<unsigned long long>(timeval_us(ru.ru_stime)), ru.ru_maxrss);
    dp_finish();
    return 0;
}
