// SPDX-License-Identifier: GPL-2.0-or-later
#include "unattended.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/errno_text.h"
#include "base/print_stop.h"
#include "base/terminal_text.h"
#include "disks/device_path.h"
#include "disks/disk_inventory.h"
#include "disks/disk_lock.h"
#include "disks/disk_signature.h"
#include "disks/open_refusal.h"
#include "escaped_log.h"
#include "libdiskprobe.h"
#include "session/live_outputs.h"
#include "session/multi_runner.h"
#include "session/narrowing.h"
#include "session/runner.h"
#include "record/batch.h"
#include "writers/batch_table.h"
#include "writers/metrics_prom.h"
#include "session/resume.h"
#include "writers/report_outputs.h"
#include "writers/summary.h"
#include "record/disk_record.h"
#include "unattended_progress.h"
#include "record/verdict.h"

namespace {

constexpr uint64_t SECTOR_BYTES = 512;
constexpr uint64_t BLOCK_BYTES = 65536;

// One DEVICE of the command line, from its check to its summary.
struct Disk {
    BlockDevice device;
    uint64_t first_block = 0;
    uint64_t blocks = 0;
    uint64_t resume_from = 0;     // blocks of the range done by earlier runs
    std::optional<ResumePoint> resume;  // --resume: the kept test, until the record takes it
    DP_Dev *dev = nullptr;        // owned
    DP_ActionCtx *ctx = nullptr;  // owned while open
    DP_ActionCtx *verify_ctx = nullptr;  // --verify: the read-back check, owned while open
    std::unique_ptr<DiskRecord> record;
    std::unique_ptr<DiskStop> stop;  // when the test stops by itself
    std::unique_ptr<LiveRecord> live;  // with --report or --metrics: the checkpoints' copies
    SmartReading smart_before;
    std::optional<VerdictResult> verdict;  // once the test has ended
    std::string not_tested;  // why, when it was not tested
    bool slower_than_batch = false;  // once every disk has ended
    UniqueFd lock;           // the disk's test lock, held until the process ends

    Disk() = default;
    Disk(const Disk &) = delete;
    Disk &operator=(const Disk &) = delete;
    ~Disk()
    {
        if (verify_ctx != nullptr)
            dp_action_close(verify_ctx);
        if (ctx != nullptr)
            dp_action_close(ctx);
        dp_dev_free(dev);
    }
};

// Messages name disks by the paths of the command line, which may hold
// any byte: escaped as a whole.
void say(const std::string &message)
{
    (void)print_text(stderr, "vardo-cli: " + terminal_safe(message) + "\n");
}

const char *test_name(CliMode mode) { return mode == CliMode::read ? "read" : "write-zeros"; }

bool resolve_devices(const CliOptions &options, std::vector<std::unique_ptr<Disk>> &disks)
{
    bool all_usable = true;
    for (const std::string &path : options.devices) {
        std::string error;
        std::optional<BlockDevice> device = block_device_at(path, &error);
        if (!device) {
            say(error);
            all_usable = false;
            continue;
        }
        for (const auto &earlier : disks)
            if (earlier->device.rdev == device->rdev) {
                say(earlier->device.path + " and " + path + " are the same disk");
                all_usable = false;
            }
        auto disk = std::make_unique<Disk>();
        disk->device = *device;
        disks.push_back(std::move(disk));
    }
    return all_usable;
}

// Every disk of a write test named with --destroy as well, by device
// number, and every --destroy naming a disk of the test.
bool destroy_confirmed(const CliOptions &options, const std::vector<std::unique_ptr<Disk>> &disks)
{
    std::vector<dev_t> confirmed;
    bool usable = true;
    for (const std::string &path : options.destroy) {
        std::string error;
        std::optional<dev_t> rdev = block_device_number(path, &error);
        if (!rdev) {
            say("--destroy " + error);
            usable = false;
            continue;
        }
        const bool tested = std::any_of(disks.begin(), disks.end(),
                                        [&](const auto &d) { return d->device.rdev == *rdev; });
        if (!tested) {
            say("--destroy " + path + " names a disk that is not among the DEVICEs to write");
            usable = false;
        }
        confirmed.push_back(*rdev);
    }
    for (const auto &disk : disks)
        if (std::find(confirmed.begin(), confirmed.end(), disk->device.rdev) == confirmed.end()) {
            say("nothing is written to " + disk->device.path + " unless it is also named with --destroy " +
                disk->device.path);
            usable = false;
        }
    return usable;
}

// Before anything is read or written: the sectors that a --range not on
// block boundaries really covers, so that nobody learns from the disk that
// a zero-fill took more than was asked.
void say_widened_range(const CliOptions &options, const Disk &disk)
{
    const uint64_t first = disk.first_block * BLOCK_BYTES / SECTOR_BYTES;
    const uint64_t end_bytes = std::min((disk.first_block + disk.blocks) * BLOCK_BYTES, disk.device.size_bytes);
    const uint64_t last = end_bytes / SECTOR_BYTES - 1;
    if (first == options.range->first_sector && last == options.range->last_sector)
        return;
    say("--range " + std::to_string(options.range->first_sector) + "-" +
        std::to_string(options.range->last_sector) + " widened to whole 64 KiB blocks: sectors " +
        std::to_string(first) + "-" + std::to_string(last) + " of " + disk.device.path +
        (options.mode == CliMode::write_zeros ? " are written" : " are read"));
}

// The blocks of each disk: the whole disk, or the --range widened to whole
// blocks when it lies on the disk.
bool lay_out_ranges(const CliOptions &options, std::vector<std::unique_ptr<Disk>> &disks)
{
    bool usable = true;
    for (auto &disk : disks) {
        const uint64_t size = disk->device.size_bytes;
        const uint64_t disk_blocks = size / BLOCK_BYTES + (size % BLOCK_BYTES != 0);
        if (!options.range) {
            disk->first_block = 0;
            disk->blocks = disk_blocks;
            continue;
        }
        const uint64_t sectors = size / SECTOR_BYTES;  // the kernel counts in 512-byte units
        if (options.range->last_sector >= sectors) {
            say("--range " + std::to_string(options.range->first_sector) + "-" +
                std::to_string(options.range->last_sector) + " is not on " + disk->device.path +
                ": its sectors are 0-" + std::to_string(sectors - 1));
            usable = false;
            continue;
        }
        disk->first_block = options.range->first_sector * SECTOR_BYTES / BLOCK_BYTES;
        disk->blocks = options.range->last_sector * SECTOR_BYTES / BLOCK_BYTES - disk->first_block + 1;
    }
    if (usable && options.range)
        for (const auto &disk : disks)
            say_widened_range(options, *disk);
    return usable;
}

// A write test goes on only over a disk that holds nothing libblkid knows,
// or with --force.
bool signatures_allow_writing(const CliOptions &options, Disk &disk)
{
    const DiskSignatures found = disk_signatures(disk.device.path, disk.device.rdev);
    if (!found.error.empty() && !options.force) {
        disk.not_tested = found.error + "; not written without --force";
        return false;
    }
    if (found.found.empty())
        return true;
    const std::string sentence = disk_signatures_sentence(disk.device.path, found);
    if (!options.force) {
        disk.not_tested = sentence + "; not written without --force";
        return false;
    }
    say(sentence + "; --force: writing zeros over it");
    return true;
}

// Who the disk is, as sysfs knows it.
RecordDevice record_device_of(const BlockDevice &device)
{
    RecordDevice dev;
    dev.path = device.path;
    dev.name = device.name;
    dev.capacity_bytes = device.size_bytes;
    dev.logical_sector_bytes = device.logical_sector_bytes;
    if (std::optional<DiskInfo> info = disk_inventory_find(device.rdev)) {
        dev.model = info->model.value_or("");
        dev.serial = info->serial;
        dev.wwn = info->wwn;
    }
    return dev;
}

void fill_record_head(const CliOptions &options, Disk &disk)
{
    auto rec = std::make_unique<DiskRecord>();
    rec->device = record_device_of(disk.device);
    rec->test = test_name(options.mode);
    rec->narrow_limit = options.mode == CliMode::read ? options.narrow_limit : 0;
    rec->verify = options.verify;
    rec->block_bytes = disk.ctx->blk_size;
    rec->first_block = disk.first_block;
    rec->blocks_total = disk.blocks;
    rec->end_bytes = std::min((disk.first_block + disk.blocks) * rec->block_bytes,
                              disk.device.size_bytes);
    disk.record = std::move(rec);
}

// A resumed test: the kept report's disk, range and first block not done.
bool resume_lay_out(const CliOptions &options, const ResumePoint &point, Disk &disk)
{
    const DiskRecord &kept = point.kept;
    const std::string mismatch = resume_disk_mismatch(point, record_device_of(disk.device));
    if (!mismatch.empty()) {
        say("--resume: " + mismatch + "; nothing was tested");
        return false;
    }
    if (options.range && (disk.first_block != kept.first_block || disk.blocks != kept.blocks_total)) {
        say("--resume: --range " + std::to_string(options.range->first_sector) + "-" +
            std::to_string(options.range->last_sector) + " is not the range of " + point.path + " (sectors " +
            std::to_string(record_first_lba(kept)) + "-" + std::to_string(record_last_lba(kept)) + ")");
        return false;
    }
    disk.first_block = kept.first_block;
    disk.blocks = kept.blocks_total;
    return true;
}

// The read-back check over the same range, opened while the zero-fill's
// open holds the disk, so that nothing can take it between the passes.
bool open_verify(Disk &disk)
{
    dev_t opened = 0;
    if (dp_action_open(dp_find_action("zeroverify"), disk.dev, &disk.verify_ctx) != 0) {
        disk.verify_ctx = nullptr;
        const std::string reason = open_refusal_reason(dp_action_open_error(), disk.device.rdev);
        disk.not_tested = "cannot be opened for the read-back check" + (reason.empty() ? "" : ": " + reason);
        return false;
    }
    if (dp_action_device_number(disk.verify_ctx, &opened) != 0 || opened != disk.device.rdev ||
        dp_action_set_range(disk.verify_ctx, disk.first_block, disk.blocks) != 0) {
        dp_action_close(disk.verify_ctx);
        disk.verify_ctx = nullptr;
        disk.not_tested = "changed since it was checked";
        return false;
    }
    return true;
}

// --queue-depth and --write-cache on the opened run; an engine that
// stands in for a refused io_uring is said before the test starts.
bool set_queue(const CliOptions &options, Disk &disk)
{
    if (!options.queue_depth && !options.write_cache)
        return true;
    if (dp_action_set_queue(disk.ctx, options.queue_depth.value_or(1), options.write_cache) != 0) {
        disk.not_tested = options.write_cache ? "cannot be opened for writing through its cache"
                                              : "the queue could not be set up";
        return false;
    }
    if (disk.ctx->queue_refused_errno != 0) {
        const int depth = disk.ctx->queue_depth.load(std::memory_order_relaxed);
        const int engine = disk.ctx->queue_engine.load(std::memory_order_relaxed);
        say(disk.device.path + ": io_uring refused (" + std::strerror(disk.ctx->queue_refused_errno) +
            "); " + (engine == DP_ENGINE_THREADS ? "up to " + std::to_string(depth) +
                                                        " blocks in flight on a thread each instead"
                                                  : std::string("one block at a time instead")));
    }
    return true;
}

// Opens the disk for its test (exclusively for writing) and checks what
// the open run holds. On failure the disk is closed and not_tested says why.
bool open_for_test(const CliOptions &options, Disk &disk)
{
    // Before the open: a write test's exclusive open would otherwise name a
    // disk under another run's write test "in use", and a read test's open
    // would let two runs read one disk at once.
    DiskLockResult taken = disk_lock_take(disk.device.rdev);
    if (!taken.problem.empty()) {
        disk.not_tested = taken.problem;
        return false;
    }
    if (!taken.unlocked.empty())
        say(disk.device.path + ": " + taken.unlocked);
    disk.lock = std::move(taken.held);
    disk.dev = block_device_to_dp_dev(disk.device);
    DP_Action *action = dp_find_action(options.mode == CliMode::read ? "readtest" : "zerofill");
    if (dp_action_open(action, disk.dev, &disk.ctx) != 0) {
        disk.ctx = nullptr;
        disk.not_tested = open_refusal_text(options.mode == CliMode::write_zeros,
                                            dp_action_open_error(), disk.device.rdev);
        return false;
    }
    dev_t opened = 0;
    bool usable = true;
    if (dp_action_device_number(disk.ctx, &opened) != 0 || opened != disk.device.rdev) {
        disk.not_tested = "changed since it was checked";
        usable = false;
    } else if (options.mode == CliMode::write_zeros && !signatures_allow_writing(options, disk)) {
        usable = false;
    } else if (dp_action_set_range(disk.ctx, disk.first_block + disk.resume_from,
                                   disk.blocks - disk.resume_from) != 0) {
        disk.not_tested = "the range could not be set";
        usable = false;
    } else if (!set_queue(options, disk)) {
        usable = false;
    }
    if (usable && options.verify && !open_verify(disk))
        usable = false;
    if (!usable) {
        dp_action_close(disk.ctx);
        disk.ctx = nullptr;
        return false;
    }
    fill_record_head(options, disk);
    if (disk.resume) {
        resume_record(*disk.record, std::move(*disk.resume));
        disk.resume.reset();
    }
    disk.stop = std::make_unique<DiskStop>(DiskStopRules{options.max_errors}, disk.ctx->dev_bytes);
    if (!options.report_dir.empty() || !options.metrics_dir.empty())
        disk.live = std::make_unique<LiveRecord>();
    return true;
}

ReportOutputs outputs_of(const CliOptions &options)
{
    ReportOutputs outputs;
    outputs.json_lines = options.json;
    outputs.dir = options.report_dir;
    outputs.fs_block_bytes = options.fs_block_bytes.value_or(FS_BLOCK_BYTES_DEFAULT);
    outputs.smart = !options.no_smart;
    outputs.metrics_dir = options.metrics_dir;
    return outputs;
}

// SMART before the tests, every disk at once: a drive may take seconds.
// Without a thread to spare a reading is taken when it is asked for.
void read_smart_before(const ReportOutputs &outputs, std::vector<std::unique_ptr<Disk>> &disks)
{
    std::vector<std::future<SmartReading>> readings;
    for (auto &disk : disks)
        if (disk->ctx != nullptr)
            readings.push_back(std::async(std::launch::async | std::launch::deferred,
                                          report_smart_before, std::cref(outputs), disk->device.path));
    size_t r = 0;
    for (auto &disk : disks)
        if (disk->ctx != nullptr)
            disk->smart_before = readings[r++].get();
}

struct AfterTest {
    const ReportOutputs *outputs;
    UnattendedProgress *progress = nullptr;  // null with --quiet
    bool outputs_lost = false;  // written by one worker at a time
    std::mutex lock;
};

// What the report outputs said ("Report: ..."), as text for the progress
// block to print above itself, or at once without progress.
void pass_on_messages(AfterTest &after, const std::string &text)
{
    if (text.empty())
        return;
    if (after.progress != nullptr)
        after.progress->add_message(text);
    else
        (void)print_text(stderr, text);
}

bool write_outputs(AfterTest &after, const DiskRecord &rec, const VerdictResult &verdict,
                   const std::atomic<int> *stop, const ReportCheckpoint *checkpoint)
{
    char *said = nullptr;
    size_t said_bytes = 0;
    FILE *messages = open_memstream(&said, &said_bytes);
    if (messages == nullptr)
        return report_outputs_write(*after.outputs, rec, verdict, stderr, stop, checkpoint);
    const bool written = report_outputs_write(*after.outputs, rec, verdict, messages, stop, checkpoint);
    std::fclose(messages);
    pass_on_messages(after, std::string(said, said_bytes));
    std::free(said);
    return written;
}

// Once every disk has ended: the rates of each batch (disks of one model
// and size) compared, and a slower disk's verdict told so. Its report was
// written when it ended (a disk that hangs must not hold the others'), so
// only its metrics are written again, with the verdict the batch gave it;
// false when they could not be.
bool finish_batch(const ReportOutputs &outputs, std::vector<std::unique_ptr<Disk>> &disks)
{
    std::vector<Disk *> tested;
    std::vector<BatchMember> members;
    for (auto &disk : disks)
        if (disk->not_tested.empty() && disk->verdict && disk->record) {
            tested.push_back(disk.get());
            members.push_back({disk->record->device.model, disk->device.size_bytes,
                               record_bytes_per_second(*disk->record), record_complete(*disk->record)});
        }
    const std::vector<BatchFinding> findings = batch_findings(members);
    bool written = true;
    for (size_t i = 0; i < tested.size(); ++i) {
        if (!findings[i].slower)
            continue;
        tested[i]->slower_than_batch = true;
        batch_apply(*tested[i]->verdict, findings[i]);
        if (outputs.metrics_dir.empty())
            continue;
        const std::string error = metrics_update(outputs.metrics_dir, *tested[i]->record, *tested[i]->verdict);
        if (!error.empty()) {
            say(tested[i]->device.path + ": metrics not written: " + error);
            written = false;
        }
    }
    return written;
}

// On the disk's worker once its test has ended: SMART after, the verdict,
// the report outputs.
void after_test(DiskRun &run, void *priv)
{
    auto *after = static_cast<AfterTest *>(priv);
    Disk &disk = *static_cast<Disk *>(run.owner);
    narrow_failing_blocks(run.ctx, *run.record);
    run.record->smart =
        report_smart_after(*after->outputs, disk.device.path, std::move(disk.smart_before));
    record_identity_from_smart(*run.record);
    disk.verdict = verdict_of(*run.record);
    const ReportCheckpoint checkpoint = disk.live != nullptr ? live_record_end(*disk.live) : ReportCheckpoint{};
    if (!write_outputs(*after, *run.record, *disk.verdict, &run.ctx->interrupt, &checkpoint)) {
        std::lock_guard<std::mutex> hold(after->lock);
        after->outputs_lost = true;
    }
}

// On the disk's worker before its block loop (--smart-test): the drive's
// own self-test, which a signal aborts in the drive as it stops the loop.
void run_self_test(DiskRun &run, void *priv)
{
    const SelfTestPlan &plan = *static_cast<const SelfTestPlan *>(priv);
    DiskRecord &rec = *run.record;
    DP_ActionCtx *ctx = run.ctx;
    rec.progress_self_test_remaining.store(SELF_TEST_PERCENT_UNKNOWN);
    rec.self_test = selftest_run(
        rec.device.path, plan, [ctx] { return ctx->interrupt.load(std::memory_order_relaxed) != 0; },
        [&rec](const SelfTestResult &now) {
            rec.progress_self_test_remaining.store(
                now.remaining_percent ? static_cast<uint64_t>(*now.remaining_percent) : SELF_TEST_PERCENT_UNKNOWN);
        });
    rec.progress_self_test_remaining.store(SELF_TEST_NOT_RUNNING);
}

// Whether every output the options asked for was written.
bool run_disks(const CliOptions &options, std::vector<std::unique_ptr<Disk>> &disks)
{
    std::vector<DiskRun> runs;
    std::vector<LiveRecord *> lives;
    std::vector<std::string> labels;
    SelfTestPlan self_test;
    self_test.kind = options.smart_test.value_or(SelfTestKind::short_test);
    size_t width = 0;
    for (auto &disk : disks)
        if (disk->ctx != nullptr)
            width = std::max(width, terminal_safe(disk->device.path).size());
    for (auto &disk : disks) {
        if (disk->ctx == nullptr)
            continue;
        runs.push_back({disk->ctx, disk->record.get(), disk.get()});
        runs.back().verify_ctx = disk->verify_ctx;
        runs.back().stop = disk->stop.get();
        if (options.smart_test) {
            runs.back().before = run_self_test;
            runs.back().before_priv = &self_test;
        }
        runs.back().live = disk->live.get();
        lives.push_back(disk->live.get());
        const std::string label = terminal_safe(disk->device.path);
        labels.push_back(label + std::string(width - label.size(), ' '));
    }
    if (runs.empty())
        return true;
    const ReportOutputs outputs = outputs_of(options);
    read_smart_before(outputs, disks);
    AfterTest after;
    after.outputs = &outputs;
    UnattendedProgress progress_lines(stderr, isatty(STDERR_FILENO) == 1, labels);
    MultiRunProgress progress;
    if (!options.quiet) {
        progress.show = UnattendedProgress::show;
        progress.priv = &progress_lines;
        after.progress = &progress_lines;
    }
    MultiRunResult result;
    {
        const LiveOutputs live_outputs(runs, lives, {options.report_dir, options.metrics_dir, stderr});
        result = multi_runner_run(runs, progress, {after_test, &after});
    }
    if (!finish_batch(outputs, disks))
        after.outputs_lost = true;
    if (result.setup_failed)
        say("the termination signals could not be taken; nothing was tested");
    for (size_t i = 0, r = 0; i < disks.size(); ++i) {
        Disk &disk = *disks[i];
        if (disk.ctx == nullptr)
            continue;
        if (!runs[r++].started)
            disk.not_tested = result.setup_failed ? "not started" : "no worker thread could be started";
        if (disk.verify_ctx != nullptr)
            dp_action_close(disk.verify_ctx);
        disk.verify_ctx = nullptr;
        dp_action_close(disk.ctx);
        disk.ctx = nullptr;
    }
    return !after.outputs_lost;
}

// Whether all the printing went through; else says (on standard error,
// while that works) which stream stopped and that the run went on.
bool say_stopped_printing()
{
    bool all_printed = true;
    for (FILE *stream : {stdout, stderr}) {
        const int error = printing_stopped_by(stream);
        if (error == 0)
            continue;
        all_printed = false;
        say(std::string(stream == stdout ? "standard output" : "standard error") +
            ": printing stopped (" + errno_text(error) +
            "); the tests, report files and metrics went on without it");
    }
    return all_printed;
}

// A disk that could not be tested keeps its last results in the metrics
// and gets a not_tested series with the reason; whether all were written.
bool metrics_of_not_tested(const CliOptions &options, const std::vector<std::unique_ptr<Disk>> &disks)
{
    bool written = true;
    for (const auto &disk : disks) {
        if (disk->not_tested.empty())
            continue;
        MetricsNotTested entry{disk->record ? disk->record->device : record_device_of(disk->device),
                               test_name(options.mode), options.range.has_value(), disk->not_tested};
        const std::string error = metrics_update_not_tested(options.metrics_dir, entry);
        if (!error.empty()) {
            say(disk->device.path + ": metrics not written: " + error);
            written = false;
        }
    }
    return written;
}

std::vector<BatchRow> batch_rows(const std::vector<std::unique_ptr<Disk>> &disks)
{
    std::vector<BatchRow> rows;
    for (const auto &disk : disks) {
        BatchRow row;
        row.device = disk->device.path;
        const bool tested = disk->not_tested.empty() && disk->verdict;
        if (disk->record)
            row.serial = disk->record->device.serial;
        else
            row.serial = record_device_of(disk->device).serial;
        row.verdict = tested ? verdict_name(disk->verdict->verdict) : "not tested";
        if (tested) {
            const DiskRecord &rec = *disk->record;
            row.bytes_per_second = record_bytes_per_second(rec);
            row.slow_blocks = rec.class_counts[CLASS_500MS_OR_MORE];
            row.failing_blocks = rec.class_counts[CLASS_ERROR] + rec.class_counts[CLASS_MISMATCH];
            row.slower_than_batch = disk->slower_than_batch;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// The summaries, in the order of the command line, on standard output (on
// standard error when that carries the JSON lines); the run's exit status.
int write_results(const CliOptions &options, const std::vector<std::unique_ptr<Disk>> &disks,
                  bool outputs_written)
{
    FILE *out = options.json ? stderr : stdout;
    std::vector<Verdict> verdicts;
    bool any_not_tested = !outputs_written;
    std::string summaries;
    for (const auto &disk : disks) {
        if (!summaries.empty())
            summaries += "\n";
        if (!disk->not_tested.empty() || !disk->verdict) {
            any_not_tested = true;
            summaries += summary_not_tested_text(disk->device.path, test_name(options.mode), disk->not_tested);
            continue;
        }
        verdicts.push_back(disk->verdict->verdict);
        summaries += summary_text(*disk->record, *disk->verdict);
    }
    if (disks.size() > 1)
        summaries += "\n" + batch_table_text(batch_rows(disks));
    (void)print_text(out, summaries);
    if (!say_stopped_printing())
        any_not_tested = true;
    return run_exit_status(verdicts, any_not_tested);
}

// --check-only: why the test would not start on the disk, "" when it
// would. Reads and opens only; the exclusive open is the write test's own
// question to the kernel (mounted, swap, held by RAID or device-mapper) and
// is closed at once.
std::string check_refusal(const CliOptions &options, const Disk &disk)
{
    const DiskLockResult lock = disk_lock_probe(disk.device.rdev);
    if (!lock.problem.empty())
        return lock.problem;
    if (options.mode != CliMode::write_zeros)
        return "";
    UniqueFd exclusive(open(disk.device.path.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC | O_NONBLOCK));
    if (!exclusive.valid())
        return errno == EBUSY ? "in use (mounted, swap, or held by RAID or device-mapper)"
                              : "cannot be opened: " + std::string(std::strerror(errno));
    int read_only = 0;
    if (ioctl(exclusive.get(), BLKROGET, &read_only) == 0 && read_only != 0)
        return "read-only";
    const DiskSignatures found = disk_signatures(disk.device.path, disk.device.rdev);
    if (!found.error.empty() && !options.force)
        return found.error + "; not written without --force";
    if (!found.found.empty() && !options.force)
        return disk_signatures_sentence(disk.device.path, found) + "; not written without --force";
    return "";
}

int check_only_run(const CliOptions &options, const std::vector<std::unique_ptr<Disk>> &disks)
{
    bool all_would_run = true;
    for (const auto &disk : disks) {
        const std::string refusal = check_refusal(options, *disk);
        const std::string path = terminal_safe(disk->device.path);
        if (!refusal.empty()) {
            all_would_run = false;
            std::printf("%s: would not be tested: %s\n", path.c_str(), terminal_safe(refusal).c_str());
            continue;
        }
        const uint64_t first_sector = disk->first_block * BLOCK_BYTES / SECTOR_BYTES;
        const uint64_t end = std::min((disk->first_block + disk->blocks) * BLOCK_BYTES,
                                      disk->device.size_bytes);
        std::printf("%s: would be %s: %llu blocks of 64 KiB, sectors %llu-%llu\n", path.c_str(),
                    options.mode == CliMode::read ? "read" : "written with zeros",
                    static_cast<unsigned long long>(disk->blocks),
                    static_cast<unsigned long long>(first_sector),
                    static_cast<unsigned long long>(end / SECTOR_BYTES - 1));
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        say("the check could not be written");
        return STATUS_NOT_TESTED;
    }
    return all_would_run ? 0 : STATUS_NOT_TESTED;
}

}  // namespace

int unattended_run(const CliOptions &options)
{
    // From here to the end the termination signals wait for the disks'
    // runner: one that comes while the disks are opened or SMART is read
    // stops every disk at its start (interrupted, with a record), one that
    // comes while the summaries are printed is left pending.
    const sigset_t termination = runner_termination_set();
    (void)pthread_sigmask(SIG_BLOCK, &termination, nullptr);
    std::vector<std::unique_ptr<Disk>> disks;
    std::optional<ResumePoint> resume;
    CliOptions given = options;
    if (!options.resume_report.empty()) {
        std::string error;
        resume = resume_point_load(options.resume_report, test_name(options.mode), &error);
        if (!resume) {
            say("--resume " + error);
            return STATUS_NOT_TESTED;
        }
        if (given.devices.empty())
            given.devices.push_back(resume->kept.device.path);
    }
    // Nothing starts unless every DEVICE, every --destroy and the range are
    // right: a typo never leaves a batch half tested.
    bool usable = resolve_devices(given, disks);
    if (usable && options.mode == CliMode::write_zeros)
        usable = destroy_confirmed(given, disks);
    if (usable)
        usable = lay_out_ranges(given, disks);
    if (usable && resume) {
        usable = resume_lay_out(given, *resume, *disks.front());
        disks.front()->resume_from = resume->kept.blocks_done;
        disks.front()->resume = std::move(resume);
    }
    if (!usable)
        return STATUS_NOT_TESTED;
    if (options.check_only)
        return check_only_run(options, disks);

    if (dp_init() != 0) {
        say("the disk library could not start");
        return STATUS_NOT_TESTED;
    }
    dp_log_set_callback(log_escaped_to_stderr);
    for (auto &disk : disks)
        if (!open_for_test(given, *disk))
            say(disk->device.path + ": not tested: " + disk->not_tested);
    bool outputs_written = run_disks(given, disks);
    if (!options.metrics_dir.empty() && !metrics_of_not_tested(given, disks))
        outputs_written = false;
    return write_results(given, disks, outputs_written);
}
