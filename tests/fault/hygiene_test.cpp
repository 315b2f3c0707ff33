// SPDX-License-Identifier: GPL-2.0-or-later
// 200 open/close cycles of each action, in one process, through the
// library directly and through the programs' interruptible runner: the
// process's descriptors, threads and heap must be where they started.
#include <dirent.h>
#include <malloc.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers replace malloc: their own count of the bytes in use (from
// sanitizer/allocator_interface.h, which GCC does not ship).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

#include "fault_support.h"
#include "libdiskprobe.h"
#include "record/smart_menu_report.h"
#include "session/disk_session.h"
#include "builtin_actions.h"
#include "worker_loop.h"

namespace fault {
namespace {

constexpr int kCycles = 200;
constexpr int kWarmUp = 5;  // first use of the thread stack cache, stdio, the shell

std::atomic<int> messages_logged{0};
void count_message(int, const char *, va_list) { messages_logged.fetch_add(1, std::memory_order_relaxed); }

void init_library_once()
{
    static bool done = [] {
        if (dp_init() != 0)
            std::abort();
        // dp_init makes the calling thread real-time; the test itself need not be.
        sched_param normal{};
        sched_setscheduler(0, SCHED_OTHER, &normal);
        dp_log_set_callback(count_message);
        return true;
    }();
    (void)done;
}

int entries_in(const char *dir)
{
    int n = 0;
    DIR *d = opendir(dir);
    if (d == nullptr)
        return -1;
    while (dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n - (std::string(dir) == "/proc/self/fd" ? 1 : 0);  // the listing's own descriptor
}

size_t heap_in_use()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

long rss_kib()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

struct Usage {
    int fds, threads;
    size_t heap;
    long rss;
};

Usage usage_now() { return {entries_in("/proc/self/fd"), entries_in("/proc/self/task"), heap_in_use(), rss_kib()}; }

// A joined thread may still be listed in /proc/self/task for a moment (the
// join returns before the kernel has reaped it; on a loaded machine this is
// seen): the count, read again for up to 2 s until it is `expected`. A thread
// left running is still there then.
int threads_settled(int expected)
{
    int n = entries_in("/proc/self/task");
    for (int i = 0; i < 200 && n != expected; ++i) {
        usleep(10000);
        n = entries_in("/proc/self/task");
    }
    return n;
}

// ---- one cycle of each kind

constexpr uint64_t kBlocksPerRun = 3;

int stop_after_blocks(DP_ActionCtx *ctx, void *)
{
    if (ctx->performs_executed >= kBlocksPerRun)
        ctx->interrupt.store(1, std::memory_order_relaxed);
    return 0;
}

// As a user's Ctrl+C in the middle of a long test: the signal stays
// pending until the runner's wait takes it, and the worker holds on until
// then, as a slow disk would (on this small, fast disk the run could
// otherwise end before the runner starts waiting, and the signal would then
// take its default effect once the runner unblocks it).
// Sent to the waiting thread itself, so that no other thread of the test
// process (a sanitizer's, the rig's) can be the one it is delivered to.
pthread_t waiting_thread;

int interrupt_after_blocks(DP_ActionCtx *ctx, void *)
{
    if (ctx->performs_executed == kBlocksPerRun) {
        pthread_kill(waiting_thread, SIGINT);
        for (int i = 0; i < 50000 && !ctx->interrupt.load(std::memory_order_relaxed); ++i)
            usleep(100);
    }
    return 0;
}


void library_run(DP_Dev *dev, const char *name)
{
    DP_ActionCtx *ctx = nullptr;
    ASSERT_EQ(dp_action_open(libtest::builtin_action(name), dev, &ctx), 0);
    pthread_t worker;
    ASSERT_EQ(libtest::start_loop_on_worker(ctx, stop_after_blocks, nullptr, &worker), 0);
    ASSERT_EQ(pthread_join(worker, nullptr), 0);
    EXPECT_EQ(ctx->performs_executed, kBlocksPerRun);
    EXPECT_EQ(ctx->finished.load(), 1);
    dp_action_close(ctx);
}

// As the prompts run a test: the listed disk through the session, no outputs.
void session_run_interrupted(DP_Dev *dev, SessionTest test)
{
    waiting_thread = pthread_self();
    SessionRequest request;
    request.devices = {dev->dev_path};
    request.listed = dev;
    request.test = test;
    request.confirmed = true;
    request.outputs.smart = false;
    SessionHooks hooks;
    hooks.say = [](const std::string &text) { ADD_FAILURE() << text; };
    hooks.say_output = [](const std::string &lines) { ADD_FAILURE() << lines; };
    hooks.block_done = interrupt_after_blocks;
    const SessionResult result = session_run(request, hooks);
    ASSERT_EQ(result.disks.size(), 1u);
    EXPECT_EQ(result.disks[0].not_tested, "");
    EXPECT_TRUE(result.interrupted);
}

void open_that_fails(DP_Dev *missing, const char *name)
{
    DP_ActionCtx *ctx = nullptr;
    EXPECT_NE(dp_action_open(libtest::builtin_action(name), missing, &ctx), 0);
}

void smart_report(DP_Dev *dev)
{
    EXPECT_EQ(smart_menu_report({"-A", "-i"}, dev->dev_path).text, "fake report\n");
}

class Hygiene : public FaultTest {};

TEST_F(Hygiene, TwoHundredCyclesOfEachActionLeaveDescriptorsThreadsAndHeapAsTheyWere)
{
    init_library_once();
    rig::TestDisk disk(1 << 20);
    rig::FakeSmartctl smartctl("fake report\n");
    ASSERT_EQ(setenv("PATH", (smartctl.dir() + ":" + std::getenv("PATH")).c_str(), 1), 0);

    std::string name = disk.device().substr(5);
    DP_Dev dev{};
    dev.dev_fs_name = name.data();
    dev.dev_path = const_cast<char *>(disk.device().c_str());
    dev.capacity = disk.size();
    std::string missing_path = scratch_path("no-such-disk");
    DP_Dev missing = dev;
    missing.dev_path = missing_path.data();

    struct Kind {
        const char *name;
        std::function<void()> cycle;
    };
    const Kind kinds[] = {
        {"readtest through the library", [&] { library_run(&dev, "readtest"); }},
        {"zerofill through the library", [&] { library_run(&dev, "zerofill"); }},
        {"readtest through the session, interrupted", [&] { session_run_interrupted(&dev, SessionTest::read); }},
        {"zerofill through the session, interrupted",
         [&] { session_run_interrupted(&dev, SessionTest::write_zeros); }},
        {"readtest open of a missing disk", [&] { open_that_fails(&missing, "readtest"); }},
        {"zerofill open of a missing disk", [&] { open_that_fails(&missing, "zerofill"); }},
        {"SMART report", [&] { smart_report(&dev); }},
    };
    for (const Kind &kind : kinds)
        for (int i = 0; i < kWarmUp; ++i)
            kind.cycle();
    // The threads of the process at rest: the warm-up's joined ones gone.
    int resting = entries_in("/proc/self/task");
    for (int i = 0; i < 200; ++i) {
        usleep(10000);
        const int now = entries_in("/proc/self/task");
        if (now == resting && i >= 10)
            break;
        resting = std::min(resting, now);
    }
    for (const Kind &kind : kinds) {
        SCOPED_TRACE(kind.name);
        Usage before = usage_now();
        before.threads = threads_settled(resting);
        for (int i = 0; i < kCycles && !HasFatalFailure(); ++i)
            kind.cycle();
        Usage after = usage_now();
        after.threads = threads_settled(before.threads);
        EXPECT_EQ(after.fds, before.fds);
        EXPECT_EQ(after.threads, before.threads);
        // One block leaked per cycle would be at least 16 bytes a cycle; the
        // allocator and the test framework may settle a few hundred bytes once.
        const long long growth = static_cast<long long>(after.heap) - static_cast<long long>(before.heap);
        EXPECT_LT(growth, kCycles * 16) << "heap in use grew by " << growth << " bytes";
        std::printf("%-42s %d cycles: fds %d -> %d, threads %d -> %d, heap %zu -> %zu bytes, RSS %ld -> %ld KiB\n",
                    kind.name, kCycles, before.fds, after.fds, before.threads, after.threads, before.heap,
                    after.heap, before.rss, after.rss);
    }
    EXPECT_DISK_CLOSED(disk.device());
}

}  // namespace
}  // namespace fault
