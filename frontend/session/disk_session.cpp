// SPDX-License-Identifier: GPL-2.0-or-later
#include "session/disk_session.h"
#include "session/record_device.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <new>
#include <system_error>

#include "base/errno_text.h"
#include "base/terminal_text.h"
#include "disks/command_timeout.h"
#include "disks/device_path.h"
#include "disks/disk_inventory.h"
#include "disks/disk_lock.h"
#include "disks/disk_signature.h"
#include "disks/open_refusal.h"
#include "dp_assert.h"
#include "session/dp_handles.h"
#include "session/narrowing.h"
#include "dp_pattern.h"
#include "session/rate_cap.h"

namespace {

constexpr uint64_t SECTOR_BYTES = 512;  // the kernel's unit for sizes and ranges
constexpr uint64_t BLOCK_BYTES = 65536;

// One disk of the request, from its check to its record. The device is
// declared before the runs that point at it, so that it is freed after them.
// A run's submission gate: the temperature watch's disk (null: not
// watched) and the rate cap (null: none).
struct RunGate {
    WatchedDisk *heat = nullptr;
    RateCap *rate = nullptr;
};

struct Slot {
    BlockDevice device;
    uint64_t first_block = 0;
    uint64_t blocks = 0;
    DevHandle dev;
    ActionHandle ctx;
    ActionHandle verify_ctx;  // the read-back check, opened while ctx holds the disk
    std::unique_ptr<DiskStop> stop;
    std::unique_ptr<RateCap> rate;     // --max-rate, asked by the run's gate on its worker
    RunGate gate;                      // the run's submission gate: the heat's pause, then the rate
    std::unique_ptr<LiveRecord> live;  // the checkpoints' copies of the record
    uint64_t resume_from = 0;          // blocks of the range done by earlier runs
    uint64_t verify_from = 0;          // and read back by them
    WritePattern pattern = WritePattern::zeros;
    uint64_t pattern_seed = 0;  // the random pattern's; 0 until the disk is opened, unless resumed
    SmartReading smart_before;
    WatchedDisk *heat = nullptr;  // its temperature watch, when asked for
    SessionDisk *out = nullptr;
    std::string unresolved;  // a listed disk that could not be looked at: why
};

struct Session {
    const SessionRequest &request;
    const SessionHooks &hooks;
    std::vector<Slot> slots;
    std::mutex output_lock;  // outputs_lost, from the workers
    bool outputs_lost = false;
};

bool resolve_devices(Session &s)
{
    bool all_usable = true;
    for (const std::string &path : s.request.devices) {
        std::string error;
        std::optional<BlockDevice> device = block_device_at(path, &error);
        const DP_Dev *listed = s.request.listed;
        if (!device && listed != nullptr) {
            s.slots.emplace_back();
            s.slots.back().device.path = path;
            s.slots.back().device.name = listed->dev_fs_name;
            s.slots.back().device.size_bytes = listed->capacity;
            s.slots.back().unresolved = error;
            continue;
        }
        if (!device) {
            s.hooks.say(error);
            all_usable = false;
            continue;
        }
        for (const Slot &earlier : s.slots)
            if (earlier.device.rdev == device->rdev) {
                s.hooks.say(earlier.device.path + " and " + path + " are the same disk");
                all_usable = false;
            }
        if (listed != nullptr)
            device->name = listed->dev_fs_name;
        s.slots.emplace_back();
        s.slots.back().device = *device;
    }
    return all_usable;
}

// Every disk of a write test named with --destroy as well, by device
// number, and every --destroy naming a disk of the test.
bool destroy_confirmed(Session &s)
{
    std::vector<dev_t> confirmed;
    bool usable = true;
    for (const std::string &path : s.request.destroy) {
        std::string error;
        std::optional<dev_t> rdev = block_device_number(path, &error);
        if (!rdev) {
            s.hooks.say("--destroy " + error);
            usable = false;
            continue;
        }
        const bool tested = std::any_of(s.slots.begin(), s.slots.end(),
                                        [&](const Slot &slot) { return slot.device.rdev == *rdev; });
        if (!tested) {
            s.hooks.say("--destroy " + path + " names a disk that is not among the DEVICEs to write");
            usable = false;
        }
        confirmed.push_back(*rdev);
    }
    for (const Slot &slot : s.slots)
        if (std::find(confirmed.begin(), confirmed.end(), slot.device.rdev) == confirmed.end()) {
            s.hooks.say("nothing is written to " + slot.device.path +
                        " unless it is also named with --destroy " + slot.device.path);
            usable = false;
        }
    return usable;
}

// Before anything is read or written: the sectors that a range not on
// block boundaries really covers, so that nobody learns from the disk that
// a zero-fill took more than was asked.
void say_widened_range(const Session &s, const Slot &slot)
{
    const SessionRange &range = *s.request.range;
    const uint64_t first = slot.first_block * BLOCK_BYTES / SECTOR_BYTES;
    const uint64_t end_bytes = std::min((slot.first_block + slot.blocks) * BLOCK_BYTES, slot.device.size_bytes);
    const uint64_t last = end_bytes / SECTOR_BYTES - 1;
    if (first == range.first_sector && last == range.last_sector)
        return;
    s.hooks.say("--range " + std::to_string(range.first_sector) + "-" + std::to_string(range.last_sector) +
                " widened to whole 64 KiB blocks: sectors " + std::to_string(first) + "-" +
                std::to_string(last) + " of " + slot.device.path +
                (s.request.test == SessionTest::write_zeros ? " are written" : " are read"));
}

// The blocks of each disk: the whole disk, or the range widened to whole
// blocks when it lies on the disk.
bool lay_out_ranges(Session &s)
{
    const std::optional<SessionRange> &range = s.request.range;
    bool usable = true;
    for (Slot &slot : s.slots) {
        const uint64_t size = slot.device.size_bytes;
        if (!slot.unresolved.empty())
            continue;  // left to its open, which fails or finds no blocks
        if (!range) {
            slot.first_block = 0;
            slot.blocks = size / BLOCK_BYTES + (size % BLOCK_BYTES != 0);
            continue;
        }
        const uint64_t sectors = size / SECTOR_BYTES;
        if (range->last_sector >= sectors) {
            s.hooks.say("--range " + std::to_string(range->first_sector) + "-" +
                        std::to_string(range->last_sector) + " is not on " + slot.device.path +
                        ": its sectors are 0-" + std::to_string(sectors - 1));
            usable = false;
            continue;
        }
        slot.first_block = range->first_sector * SECTOR_BYTES / BLOCK_BYTES;
        slot.blocks = range->last_sector * SECTOR_BYTES / BLOCK_BYTES - slot.first_block + 1;
    }
    if (usable && range)
        for (const Slot &slot : s.slots)
            say_widened_range(s, slot);
    return usable;
}

// A write test goes on only over a disk that holds nothing libblkid knows,
// or with force; the reason in *why otherwise.
bool signatures_allow_writing(const Session &s, const Slot &slot, std::string *why)
{
    const DiskSignatures found = disk_signatures(slot.device.path, slot.device.rdev);
    if (!found.error.empty() && !s.request.force) {
        *why = found.error + "; not written without --force";
        return false;
    }
    if (found.found.empty())
        return true;
    const std::string sentence = disk_signatures_sentence(slot.device.path, found);
    if (!s.request.force) {
        *why = sentence + "; not written without --force";
        return false;
    }
    s.hooks.say(sentence + "; --force: writing zeros over it");
    return true;
}

std::unique_ptr<DiskRecord> record_head(const Session &s, const Slot &slot)
{
    auto rec = std::make_unique<DiskRecord>();
    rec->device = record_device_of(slot.device);
    rec->device.capacity_bytes = slot.ctx->dev_bytes;
    rec->test = session_test_name(s.request.test);
    rec->pattern = write_pattern_name(slot.pattern);
    rec->pattern_seed = slot.pattern == WritePattern::random ? slot.pattern_seed : 0;
    rec->narrow_limit = s.request.test == SessionTest::read ? s.request.narrow_limit : 0;
    rec->verify = slot.verify_ctx != nullptr;
    rec->block_bytes = slot.ctx->blk_size;
    rec->first_block = slot.first_block;
    rec->blocks_total = slot.blocks;
    rec->end_bytes = std::min((slot.first_block + slot.blocks) * rec->block_bytes, slot.ctx->dev_bytes);
    rec->no_answer_limit_given = s.request.slow_fails_us.has_value();
    rec->max_rate_bytes_per_s = s.request.max_rate_bytes_per_s;
    rec->no_answer_fails_us = s.request.slow_fails_us.value_or(disk_command_timeout_us(InventoryRoots{}, slot.device.rdev));
    return rec;
}

// Whether the run holds the node that was checked, over the range.
bool holds_the_checked_disk(const Slot &slot, DP_ActionCtx *ctx)
{
    dev_t opened = 0;
    return dp_action_device_number(ctx, &opened) == 0 && opened == slot.device.rdev;
}

// Opens the disk for its test (exclusively for writing) and checks what the
// open run holds; the reason in *why otherwise, with nothing left open.
// The queue depth and the write cache asked for, on the opened run; an
// engine that stands in for a refused io_uring is said before the test
// starts.
bool set_queue(const Session &s, Slot &slot, std::string *why)
{
    const SessionRequest &request = s.request;
    if (!request.queue_depth && !request.write_cache)
        return true;
    DP_ActionCtx *ctx = slot.ctx.get();
    if (dp_action_set_queue(ctx, request.queue_depth.value_or(1), request.write_cache) != 0) {
        *why = request.write_cache ? "cannot be opened for writing through its cache"
                                   : "the queue could not be set up";
        return false;
    }
    if (ctx->queue_refused_errno != 0) {
        const int depth = ctx->queue_depth.load(std::memory_order_relaxed);
        const int engine = ctx->queue_engine.load(std::memory_order_relaxed);
        s.hooks.say(slot.device.path + ": io_uring refused (" + std::strerror(ctx->queue_refused_errno) +
                    "); " + (engine == DP_ENGINE_THREADS ? "up to " + std::to_string(depth) +
                                                                " blocks in flight on a thread each instead"
                                                          : std::string("one block at a time instead")));
    }
    return true;
}

// What a run's one submission gate asks, on its worker: a pause while the
// drive is too hot first, then the rate cap (whose answer 0 counts the
// block as sent).
uint64_t run_gate(void *priv, uint64_t block)
{
    const RunGate &gate = *static_cast<const RunGate *>(priv);
    if (gate.heat != nullptr)
        if (const uint64_t us = TemperatureWatch::gate(gate.heat, block); us != 0)
            return us;
    return gate.rate != nullptr ? RateCap::gate(gate.rate, block) : 0;
}

// The read test's rate cap and its worker's I/O priority, on the opened run.
bool set_pace(const Session &s, Slot &slot)
{
    DP_ActionCtx *ctx = slot.ctx.get();
    if (s.request.max_rate_bytes_per_s != 0) {
        const uint64_t end = std::min((slot.first_block + slot.blocks) * ctx->blk_size, ctx->dev_bytes);
        slot.rate = std::make_unique<RateCap>(s.request.max_rate_bytes_per_s, ctx->blk_size, end);
        slot.gate.rate = slot.rate.get();
        (void)dp_action_set_gate(ctx, run_gate, &slot.gate);
    }
    return dp_action_set_io_priority(ctx, s.request.io_class, s.request.io_level) == 0;
}

// The read-back reads at the zero-fill's depth (with auto, the one its
// probe chooses: the runner tells it before the read-back begins); never
// through the write cache, which only writes go through. An engine that
// stands in for a refused io_uring was said for the zero-fill already.
bool set_read_back_queue(const Session &s, Slot &slot, std::string *why)
{
    if (!s.request.queue_depth)
        return true;
    if (dp_action_set_queue(slot.verify_ctx.get(), *s.request.queue_depth, 0) != 0) {
        *why = "the queue of the read-back check could not be set up";
        return false;
    }
    return true;
}

// The test's blocks not done yet. A resumed test whose blocks were all
// written runs no pass (the runner skips it); its run still gets the
// range's last block, never the whole disk, for its range.
bool set_test_range(Slot &slot)
{
    const uint64_t left = slot.blocks - std::min(slot.resume_from, slot.blocks);
    if (left == 0)
        return dp_action_set_range(slot.ctx.get(), slot.first_block + slot.blocks - 1, 1) == 0;
    return dp_action_set_range(slot.ctx.get(), slot.first_block + slot.resume_from, left) == 0;
}

// The read-back's blocks not read back yet; resumed, its check spans the
// whole range, where the earlier run's stamps lay.
bool set_read_back_range(Slot &slot)
{
    DP_ActionCtx *ctx = slot.verify_ctx.get();
    if (slot.verify_from >= slot.blocks)
        return false;
    if (dp_action_set_range(ctx, slot.first_block + slot.verify_from, slot.blocks - slot.verify_from) != 0)
        return false;
    return slot.verify_from == 0 || dp_action_set_check_span(ctx, slot.first_block, slot.blocks) == 0;
}

// The random pattern's seed on the write and on its read-back: the same,
// chosen when the disk is opened for a fresh test; zeros need nothing.
bool set_pattern(Slot &slot, DP_ActionCtx *ctx)
{
    if (slot.pattern != WritePattern::random)
        return true;
    if (slot.pattern_seed == 0)
        slot.pattern_seed = dp_pattern_new_seed();
    return dp_action_set_pattern(ctx, slot.pattern_seed) == 0;
}

// The disk's test lock into slot.out, or false with the reason. A disk
// that cannot be looked at has no device number to lock by.
bool lock_the_disk(const Session &s, Slot &slot, std::string *why)
{
    if (!slot.unresolved.empty())
        return true;
    DiskLockResult taken = disk_lock_take(slot.device.rdev);
    if (!taken.problem.empty()) {
        *why = taken.problem;
        slot.out->lock_refused = true;
        return false;
    }
    if (!taken.unlocked.empty())
        s.hooks.say(slot.device.path + ": " + taken.unlocked);
    slot.out->lock = std::move(taken.held);
    return true;
}

// The lock comes first, so that a write test's exclusive open never names a
// disk under another run's test "in use"; a listed disk's comes after the
// open, so that one that cannot be opened is told as the menus always have.
bool open_for_test(const Session &s, Slot &slot, std::string *why)
{
    const bool write = s.request.test == SessionTest::write_zeros;
    const bool listed = s.request.listed != nullptr;
    if (!listed && !lock_the_disk(s, slot, why))
        return false;
    slot.dev.reset(block_device_to_dp_dev(slot.device));
    // The library's open refuses a disk listed without a size (the list's
    // figure, which may be a few sectors short: the blocks are the node's).
    if (listed && slot.dev)
        slot.dev->capacity = s.request.listed->capacity;
    const bool random = write && slot.pattern == WritePattern::random;
    slot.ctx = action_open(random ? &dp_patternfill : write ? &dp_zerofill : &dp_readtest, slot.dev.get());
    if (!slot.ctx) {
        slot.out->open_error = dp_action_open_error();
        *why = open_refusal_text(write, *slot.out->open_error, slot.device.rdev);
        return false;
    }
    bool usable = true;
    if (listed && !lock_the_disk(s, slot, why)) {
        usable = false;
    } else if (!slot.unresolved.empty()) {
        *why = slot.unresolved;
        usable = false;
    } else if (!holds_the_checked_disk(slot, slot.ctx.get())) {
        *why = "changed since it was checked";
        usable = false;
    } else if (write && !s.request.confirmed && !signatures_allow_writing(s, slot, why)) {
        usable = false;
    } else if (!set_test_range(slot)) {
        *why = "the range could not be set";
        usable = false;
    } else if (!set_queue(s, slot, why)) {
        usable = false;
    } else if (write && !set_pattern(slot, slot.ctx.get())) {
        *why = "the pattern could not be set";
        usable = false;
    } else if (!set_pace(s, slot)) {
        *why = "its pace (--max-rate, --io-class) could not be set";
        usable = false;
    } else if (write && s.request.verify) {
        slot.verify_ctx = action_open(random ? &dp_patternverify : &dp_zeroverify, slot.dev.get());
        if (!slot.verify_ctx) {
            const std::string reason = open_refusal_reason(dp_action_open_error(), slot.device.rdev);
            *why = "cannot be opened for the read-back check" + (reason.empty() ? "" : ": " + reason);
            usable = false;
        } else if (!holds_the_checked_disk(slot, slot.verify_ctx.get()) || !set_read_back_range(slot)) {
            *why = "changed since it was checked";
            usable = false;
        } else if (!set_read_back_queue(s, slot, why)) {
            usable = false;
        } else if (!set_pattern(slot, slot.verify_ctx.get())) {
            *why = "the pattern of the read-back check could not be set";
            usable = false;
        }
    }
    if (!usable) {
        slot.verify_ctx.reset();
        slot.ctx.reset();
        slot.out->lock.reset();
        return false;
    }
    if (s.request.stop_rules)
        slot.stop = std::make_unique<DiskStop>(*s.request.stop_rules, slot.ctx->dev_bytes);
    if (s.request.live_messages != nullptr &&
        (!s.request.outputs.dir.empty() || !s.request.outputs.metrics_dir.empty())) {
        slot.live = std::make_unique<LiveRecord>();
        const size_t index = static_cast<size_t>(&slot - s.slots.data());
        if (index < s.request.patrol_keys.size())
            slot.live->checkpoint.base_name = s.request.patrol_keys[index];
    }
    return true;
}

void tell_not_tested(const Session &s, const SessionDisk &disk)
{
    if (s.hooks.not_tested)
        s.hooks.not_tested(disk.path, disk.not_tested);
    else
        s.hooks.say(disk.path + ": not tested: " + disk.not_tested);
}

// On a thread of its own when SMART is asked for and a thread can be had
// (std::async falls back only where the thread's creation says EAGAIN);
// else when it is asked for.
std::future<SmartReading> smart_before_started(const ReportOutputs &outputs, const std::string &path)
{
    if (outputs.smart) {
        try {
            return std::async(std::launch::async, report_smart_before, std::cref(outputs), path);
        } catch (const std::system_error &) {
        }
    }
    return std::async(std::launch::deferred, report_smart_before, std::cref(outputs), path);
}

// SMART before the tests, every disk at once: a drive may take seconds.
// Without a thread to spare a reading is taken when it is asked for.
void read_smart_before(Session &s)
{
    const bool told = s.request.outputs.smart && s.hooks.reading_smart;
    if (told)
        s.hooks.reading_smart(true);
    std::vector<std::future<SmartReading>> readings;
    for (Slot &slot : s.slots)
        if (slot.ctx)
            readings.push_back(smart_before_started(s.request.outputs, slot.device.path));
    size_t r = 0;
    for (Slot &slot : s.slots)
        if (slot.ctx)
            slot.smart_before = readings[r++].get();
    if (told)
        s.hooks.reading_smart(false);
}

// Every output asked for, what the writers say ("Report: PATH") passed on
// whole to the front end; whether all were written.
bool write_outputs(Session &s, const DiskRecord &rec, const VerdictResult &verdict,
                   const std::atomic<int> *stop, const ReportCheckpoint *checkpoint,
                   std::string *report_base_name)
{
    char *said = nullptr;
    size_t said_bytes = 0;
    FILE *messages = open_memstream(&said, &said_bytes);
    if (messages == nullptr) {
        // Without memory for the messages the outputs are still written.
        const int err = errno;
        FILE *nowhere = std::fopen("/dev/null", "we");
        const bool written =
            nowhere != nullptr && report_outputs_write(s.request.outputs, rec, verdict, nowhere, stop, checkpoint,
                                                        report_base_name);
        if (nowhere != nullptr)
            std::fclose(nowhere);
        s.hooks.say_output(terminal_safe(rec.device.path) + ": what the outputs said was lost: " + errno_text(err) + "\n");
        return written;
    }
    const bool written =
        report_outputs_write(s.request.outputs, rec, verdict, messages, stop, checkpoint, report_base_name);
    std::fclose(messages);
    if (said_bytes != 0)
        s.hooks.say_output(std::string(said, said_bytes));
    std::free(said);
    return written;
}

void note_outputs_lost(Session &s)
{
    std::lock_guard<std::mutex> hold(s.output_lock);
    s.outputs_lost = true;
}

// On the disk's worker once its test has ended: SMART after, the verdict,
// every output asked for, unless the runner has written them in its place
// (a second signal).
void after_test(DiskRun &run, void *priv)
{
    auto &s = *static_cast<Session *>(priv);
    Slot &slot = *static_cast<Slot *>(run.owner);
    const ReportOutputs &outputs = s.request.outputs;
    if (slot.heat != nullptr)
        temperature_watch_finish(*slot.heat, *run.record);
    run.record->progress_phase.store(RECORD_PHASE_NARROWING);
    narrow_failing_blocks(run.ctx, *run.record);
    run.record->progress_phase.store(RECORD_PHASE_OUTPUTS);
    const bool told = outputs.smart && slot.smart_before.snapshot && s.hooks.reading_smart;
    if (told)
        s.hooks.reading_smart(true);
    try {
        run.record->smart = report_smart_after(outputs, slot.device.path, std::move(slot.smart_before));
    } catch (const std::bad_alloc &) {
        // Out of memory the disk's outputs still go on, each told as not
        // written; the record keeps no SMART of after the test.
    }
    if (told)
        s.hooks.reading_smart(false);
    if (!record_share_claim_outputs(*run.share, OUTPUTS_BY_WORKER))
        return;
    {
        // Only the runner's outputs in this worker's place would need it.
        std::lock_guard<std::mutex> hold(run.share->lock);
        run.share->at_loops_end.reset();
    }
    record_identity_from_smart(*run.record);
    slot.out->verdict = verdict_of(*run.record);
    const ReportCheckpoint checkpoint = slot.live ? live_record_end(*slot.live) : ReportCheckpoint{};
    if (!write_outputs(s, *run.record, *slot.out->verdict, &run.ctx->interrupt, &checkpoint,
                       &slot.out->report_base_name))
        note_outputs_lost(s);
    run.share->outputs_done.store(true, std::memory_order_release);
}

// "/dev/sdb: block 1234 left in flight after 12 s without an answer; ..."
std::string left_in_flight_text(const DiskRecord &rec, const InFlightBlock &left, bool kernel_holds)
{
    const uint64_t seconds = (left.us + 500000) / 1000000;
    std::string text = terminal_safe(rec.device.path) + ": stopped without waiting longer for ";
    text += left.flush ? "the cache flush after block " + std::to_string(left.block)
                       : "block " + std::to_string(left.block) + " (LBA " +
                             std::to_string(record_block_lba(rec, left.block)) + ")";
    text += ", in flight for " + std::to_string(seconds) + " s: its record says so";
    if (kernel_holds)
        text += "; the kernel keeps this process until the disk answers (its read or write waits "
                "uninterruptibly, state D)";
    return text + "\n";
}

// On the runner's thread, in the worker's place: the disk's outputs from
// its record as the runner closed it (a block left in flight) or as its
// loops ended (a second signal while the worker went on). No SMART is read
// after it: the disk did not answer, or the program is ending.
void write_in_workers_place(DiskRun &run, DiskRecord &rec, const InFlightBlock *left, bool kernel_holds,
                            void *priv)
{
    auto &s = *static_cast<Session *>(priv);
    Slot &slot = *static_cast<Slot *>(run.owner);
    const bool taken_over = &rec == run.record;
    if (slot.heat != nullptr)
        temperature_watch_finish(*slot.heat, rec);
    // The reading before is the worker's once its loops have ended.
    if (taken_over && !rec.smart.before && slot.smart_before.snapshot) {
        rec.smart.before = slot.smart_before.snapshot;
        rec.smart.reason = "not read after the test: it was stopped";
    }
    record_identity_from_smart(rec);
    const VerdictResult verdict = verdict_of(rec);
    if (taken_over)
        slot.out->verdict = verdict;
    const ReportCheckpoint checkpoint = slot.live ? live_record_end(*slot.live) : ReportCheckpoint{};
    std::string base_name;
    if (!write_outputs(s, rec, verdict, nullptr, &checkpoint, &base_name))
        note_outputs_lost(s);
    if (taken_over)
        slot.out->report_base_name = base_name;
    if (left != nullptr)
        s.hooks.say_output(left_in_flight_text(rec, *left, kernel_holds));
}

// On the disk's worker before its block loop: the drive's own self-test,
// which a signal aborts in the drive as it stops the loop.
void run_self_test(DiskRun &run, void *priv)
{
    const SelfTestPlan &plan = *static_cast<const SelfTestPlan *>(priv);
    DiskRecord &rec = *run.record;
    DP_ActionCtx *ctx = run.ctx;
    rec.progress_self_test_remaining.store(SELF_TEST_PERCENT_UNKNOWN);
    rec.progress_phase.store(RECORD_PHASE_SELF_TEST);
    std::optional<SelfTestResult> result = selftest_run(
        rec.device.path, plan, [ctx] { return ctx->interrupt.load(std::memory_order_relaxed) != 0; },
        [&rec](const SelfTestResult &now) {
            rec.progress_self_test_remaining.store(
                now.remaining_percent ? static_cast<uint64_t>(*now.remaining_percent) : SELF_TEST_PERCENT_UNKNOWN);
        });
    // The checkpoints' writer copies the record meanwhile.
    std::lock_guard<std::mutex> hold(run.share->lock);
    if (run.share->taken_over)
        return;
    rec.self_test = std::move(result);
    rec.progress_self_test_remaining.store(SELF_TEST_NOT_RUNNING);
}

// The drive's temperature as the SMART reading before the test gave it, for
// a drive without hwmon; none where SMART was not read.
std::optional<TemperatureSample> temperature_from_smart_before(const ReportOutputs &outputs,
                                                               const SmartReading &before)
{
    if (!outputs.smart)
        return std::nullopt;
    TemperatureSample sample;
    if (!before.snapshot) {
        sample.trouble = "it has no hwmon temperature, and SMART could not be read: " + before.reason;
    } else if (!before.snapshot->temperature_celsius || *before.snapshot->temperature_celsius < -273 ||
               *before.snapshot->temperature_celsius > 1000) {
        sample.trouble = "it has no hwmon temperature, and smartctl gives no temperature for it";
    } else {
        sample.celsius = static_cast<int>(*before.snapshot->temperature_celsius);
        sample.source = "smart";
    }
    return sample;
}

// Each run's temperature watch, its gate set on the run and its read-back,
// when the request asks for one; else, or without the memory for it, none.
std::vector<std::unique_ptr<WatchedDisk>> watched_disks(Session &s, std::vector<DiskRun> &runs,
                                                        const std::vector<Slot *> &run_slots)
{
    std::vector<std::unique_ptr<WatchedDisk>> watched;
    if (!s.request.temperature)
        return watched;
    try {
        watched.reserve(runs.size());
        for (size_t r = 0; r < runs.size(); ++r) {
            watched.push_back(std::make_unique<WatchedDisk>());
            watched.back()->from_smart_before =
                temperature_from_smart_before(s.request.outputs, run_slots[r]->smart_before);
        }
    } catch (const std::bad_alloc &) {
        return {};
    }
    for (size_t r = 0; r < runs.size(); ++r) {
        WatchedDisk *disk = watched[r].get();
        disk->label = run_slots[r]->device.path;
        disk->name = run_slots[r]->device.name;
        disk->run = &runs[r];
        run_slots[r]->gate.heat = disk;
        DP_ASSERT(dp_action_set_gate(runs[r].ctx, run_gate, &run_slots[r]->gate) == 0);
        if (runs[r].verify_ctx != nullptr)
            DP_ASSERT(dp_action_set_gate(runs[r].verify_ctx, TemperatureWatch::gate, disk) == 0);
        run_slots[r]->heat = disk;
    }
    return watched;
}

// The watch of the disks in `watched` into *watch; none when there are none
// or there is no memory for it (the gates then never hold a block).
void start_temperature_watch(Session &s, const std::vector<std::unique_ptr<WatchedDisk>> &watched,
                             std::optional<TemperatureWatch> *watch)
{
    if (watched.empty())
        return;
    try {
        std::vector<WatchedDisk *> disks;
        for (const std::unique_ptr<WatchedDisk> &disk : watched)
            disks.push_back(disk.get());
        watch->emplace(*s.request.temperature, disks, s.hooks.say_output,
                       s.hooks.say_notice ? s.hooks.say_notice : s.hooks.say_output);
    } catch (const std::bad_alloc &) {
        for (const std::unique_ptr<WatchedDisk> &disk : watched)
            disk->paused.store(false, std::memory_order_relaxed);
    }
}

// What a worker given up on may still use (its gate's temperature watch
// and rate cap), kept to the process's end: never freed under that worker,
// and reachable from a root, so that a leak checker at the exit does not
// count it. Called on the session's thread only.
template <typename T>
void keep_for_abandoned_worker(std::unique_ptr<T> kept)
{
    static std::vector<std::unique_ptr<T>> *const keep = new (std::nothrow) std::vector<std::unique_ptr<T>>;
    if (kept == nullptr)
        return;
    try {
        if (keep != nullptr) {
            keep->push_back(std::move(kept));
            return;
        }
    } catch (const std::bad_alloc &) {
    }
    (void)kept.release();
}

void run_disks(Session &s, SessionResult &result)
{
    std::vector<DiskRun> runs;
    std::vector<Slot *> run_slots;
    for (Slot &slot : s.slots) {
        if (!slot.ctx)
            continue;
        runs.push_back({slot.ctx.get(), slot.out->record.get(), &slot});
        runs.back().verify_ctx = slot.verify_ctx.get();
        runs.back().block_done = s.hooks.block_done;
        runs.back().block_priv = s.hooks.block_priv;
        runs.back().stop = slot.stop.get();
        runs.back().live = slot.live.get();
        runs.back().share = std::make_shared<RecordShare>();
        if (s.request.self_test) {
            runs.back().before = run_self_test;
            runs.back().before_priv = const_cast<SelfTestPlan *>(&*s.request.self_test);
        }
        run_slots.push_back(&slot);
    }
    if (runs.empty())
        return;
    read_smart_before(s);
    // The checkpoints name the disk as the final report does, from the first.
    for (Slot *slot : run_slots)
        if (slot->smart_before.snapshot)
            record_identity_from_snapshot(slot->out->record->device, *slot->smart_before.snapshot);
    std::string why;
    if (s.hooks.run_starting && !s.hooks.run_starting(runs, &why)) {
        for (Slot *slot : run_slots) {
            slot->out->not_tested = why;
            tell_not_tested(s, *slot->out);
        }
        return;
    }
    MultiRunResult ran;
    std::vector<std::unique_ptr<WatchedDisk>> watched = watched_disks(s, runs, run_slots);
    {
        std::optional<TemperatureWatch> watch;
        start_temperature_watch(s, watched, &watch);
        std::vector<LiveRecord *> lives;
        for (Slot *slot : run_slots)
            lives.push_back(slot->live.get());
        std::optional<LiveOutputs> live_outputs;
        if (s.request.live_messages != nullptr)
            live_outputs.emplace(runs, lives,
                                 LiveOutputsConfig{s.request.outputs.dir, s.request.outputs.metrics_dir,
                                                   s.request.live_messages, s.request.outputs.seal});
        ran = multi_runner_run(runs, s.hooks.progress,
                               {after_test, &s, s.request.stop_bounded ? write_in_workers_place : nullptr});
    }
    // Closed as soon as the tests are over: the disks are free before
    // anything else waits (a screen that cannot be drawn on, the caller's
    // summaries). A disk given up on is not: its worker still waits in its
    // run, which the process's end closes.
    for (size_t r = 0; r < runs.size(); ++r) {
        Slot *slot = run_slots[r];
        if (runs[r].abandoned) {
            // Its worker may still ask its gate.
            if (slot->heat != nullptr)
                keep_for_abandoned_worker(std::move(watched[r]));
            keep_for_abandoned_worker(std::move(slot->rate));
            (void)slot->verify_ctx.release();
            (void)slot->ctx.release();
            (void)slot->dev.release();
            // Nor is the disk free for another test while its block waits.
            (void)slot->out->lock.release();
            continue;
        }
        slot->verify_ctx.reset();
        slot->ctx.reset();
    }
    if (s.hooks.run_ended)
        s.hooks.run_ended();
    if (ran.setup_failed) {
        s.hooks.say("the termination signals could not be taken; nothing was tested");
        result.setup_call = ran.setup_call;
        result.setup_errno = ran.setup_errno;
    }
    result.interrupted = ran.interrupted;
    for (size_t r = 0; r < runs.size(); ++r) {
        Slot &slot = *run_slots[r];
        if (!runs[r].started)
            slot.out->not_tested = ran.setup_failed ? "not started"
                                                    : "no worker thread could be started (" +
                                                          errno_text(runs[r].start_error) + ")";
    }
    result.outputs_lost = s.outputs_lost;
}

// A resumed test: the kept report's disk, range and first block not done.
bool resume_lay_out(const Session &s, Slot &slot, const ResumePoint &point)
{
    const DiskRecord &kept = point.kept;
    const std::string verify_mismatch = resume_verify_mismatch(point, s.request.verify);
    if (!verify_mismatch.empty()) {
        s.hooks.say("--resume " + verify_mismatch);
        return false;
    }
    RecordDevice now = record_device_of(slot.device);
    if (s.request.outputs.smart)
        record_device_identity_from_smart(now, point.kept.device);
    const std::string mismatch = resume_disk_mismatch(point, now, s.request.same_disk);
    if (!mismatch.empty()) {
        s.hooks.say("--resume: " + mismatch + "; nothing was tested");
        return false;
    }
    const std::optional<SessionRange> &range = s.request.range;
    if (range && (slot.first_block != kept.first_block || slot.blocks != kept.blocks_total)) {
        s.hooks.say("--resume: --range " + std::to_string(range->first_sector) + "-" +
                    std::to_string(range->last_sector) + " is not the range of " + point.path + " (sectors " +
                    std::to_string(record_first_lba(kept)) + "-" + std::to_string(record_last_lba(kept)) + ")");
        return false;
    }
    const std::optional<WritePattern> kept_pattern = write_pattern_of(kept.pattern);
    if (s.request.pattern && kept_pattern != s.request.pattern) {
        s.hooks.say("--resume " + point.path + ": its test wrote " + kept.pattern + ", not " +
                    write_pattern_name(*s.request.pattern) + "; give --pattern " + kept.pattern + " or none");
        return false;
    }
    slot.pattern = kept_pattern.value_or(WritePattern::zeros);
    slot.pattern_seed = kept.pattern_seed;
    slot.first_block = kept.first_block;
    slot.blocks = kept.blocks_total;
    slot.resume_from = kept.blocks_done;
    slot.verify_from = kept.verify_blocks_done;
    return true;
}

// Nothing starts unless every path, every confirmation and the range are
// right: a typo never leaves a batch half tested.
bool plan_slots(Session &s)
{
    bool usable = resolve_devices(s);
    if (usable && s.request.test == SessionTest::write_zeros && !s.request.confirmed)
        usable = destroy_confirmed(s);
    usable = usable && lay_out_ranges(s);
    if (!usable)
        return false;
    for (Slot &slot : s.slots)
        slot.pattern = s.request.pattern.value_or(WritePattern::zeros);
    // Each report on its own disk, as if resumed alone; every refusal said.
    for (size_t i = 0; i < s.request.resumes.size() && i < s.slots.size(); ++i)
        if (s.request.resumes[i] != nullptr && !resume_lay_out(s, s.slots[i], *s.request.resumes[i]))
            usable = false;
    return usable;
}

}  // namespace

const char *session_test_name(SessionTest test)
{
    return test == SessionTest::read ? "read" : "write-zeros";
}

std::optional<std::vector<SessionPlanDisk>> session_plan(const SessionRequest &request,
                                                         const SessionHooks &hooks)
{
    Session s{request, hooks, {}, {}, false};
    if (!plan_slots(s))
        return std::nullopt;
    std::vector<SessionPlanDisk> plan;
    for (const Slot &slot : s.slots)
        plan.push_back({slot.device, slot.first_block, slot.blocks, slot.resume_from, slot.pattern});
    return plan;
}

SessionResult session_run(const SessionRequest &request, const SessionHooks &hooks)
{
    Session s{request, hooks, {}, {}, false};
    SessionResult result;
    if (!plan_slots(s)) {
        result.refused = true;
        return result;
    }
    // Each slot's out points into this vector: sized once, never grown.
    result.disks.resize(s.slots.size());
    for (size_t i = 0; i < s.slots.size(); ++i) {
        Slot &slot = s.slots[i];
        slot.out = &result.disks[i];
        slot.out->path = slot.device.path;
        std::string why;
        slot.out->device = record_device_of(slot.device);
        if (open_for_test(s, slot, &why)) {
            slot.out->record = record_head(s, slot);
            if (i < request.resumes.size() && request.resumes[i] != nullptr)
                resume_record(*slot.out->record, std::move(*request.resumes[i]));
            if (i < request.patrol_keys.size())
                slot.out->record->patrol_key = request.patrol_keys[i];
            slot.out->device = slot.out->record->device;
        } else {
            slot.out->not_tested = why;
            tell_not_tested(s, *slot.out);
        }
    }
    run_disks(s, result);
    return result;
}
