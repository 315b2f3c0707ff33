// SPDX-License-Identifier: GPL-2.0-or-later
#include "unattended.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/errno_text.h"
#include "base/print_stop.h"
#include "base/terminal_text.h"
#include "disks/disk_lock.h"
#include "disks/disk_signature.h"
#include "escaped_log.h"
#include "libdiskprobe.h"
#include "record/batch.h"
#include "record/verdict.h"
#include "session/disk_session.h"
#include "unattended_progress.h"
#include "resume_command.h"
#include "writers/batch_files.h"
#include "writers/batch_table.h"
#include "writers/html_command.h"
#include "writers/metrics_prom.h"
#include "writers/report_files.h"
#include "writers/summary.h"

namespace {

constexpr uint64_t SECTOR_BYTES = 512;
constexpr uint64_t BLOCK_BYTES = 65536;

// Messages name disks by the paths of the command line, which may hold
// any byte: escaped as a whole.
void say(const std::string &message)
{
    (void)print_text(stderr, "vardo-cli: " + terminal_safe(message) + "\n");
}

SessionRequest request_of(const CliOptions &options)
{
    SessionRequest request;
    request.devices = options.devices;
    request.test = options.mode == CliMode::read ? SessionTest::read : SessionTest::write_zeros;
    if (options.range)
        request.range = SessionRange{options.range->first_sector, options.range->last_sector};
    request.verify = options.verify;
    request.pattern = options.pattern;
    request.destroy = options.destroy;
    request.force = options.force;
    request.outputs.json_lines = options.json;
    request.outputs.dir = options.report_dir;
    request.outputs.fs_block_bytes = options.fs_block_bytes.value_or(FS_BLOCK_BYTES_DEFAULT);
    request.outputs.smart = !options.no_smart;
    request.outputs.metrics_dir = options.metrics_dir;
    std::string no_key;
    if (!options.report_dir.empty() && !options.check_only)
        request.outputs.seal = machine_seal_key(&no_key);
    request.stop_rules = DiskStopRules{options.max_errors};
    request.live_messages = stderr;
    request.stop_bounded = true;
    request.narrow_limit = options.narrow_limit;
    if (options.slow_fails_s)
        request.slow_fails_us = *options.slow_fails_s * 1000000;
    request.queue_depth = options.queue_depth;
    request.write_cache = options.write_cache;
    request.max_rate_bytes_per_s = options.max_rate_bytes_per_s;
    if (options.io_class) {
        request.io_class = options.io_class->io_class;
        request.io_level = options.io_class->level;
    }
    request.same_disk = options.same_disk;
    request.temperature.emplace();
    request.temperature->max_celsius = options.max_temp_c;
    request.temperature->smart = !options.no_smart;
    if (options.smart_test) {
        request.self_test.emplace();
        request.self_test->kind = *options.smart_test;
    }
    return request;
}

// The progress lines on standard error, one per disk that runs, labelled
// with its path padded to the longest.
struct ProgressLines {
    bool quiet = false;
    std::optional<UnattendedProgress> lines;

    bool start(const std::vector<DiskRun> &runs)
    {
        if (quiet)
            return true;
        size_t width = 0;
        for (const DiskRun &run : runs)
            width = std::max(width, terminal_safe(run.record->device.path).size());
        std::vector<std::string> labels;
        for (const DiskRun &run : runs) {
            const std::string label = terminal_safe(run.record->device.path);
            labels.push_back(label + std::string(width - label.size(), ' '));
        }
        lines.emplace(stderr, isatty(STDERR_FILENO) == 1, std::move(labels));
        return true;
    }
    static void show(const std::vector<DiskRun> &runs, bool last, void *priv)
    {
        auto *self = static_cast<ProgressLines *>(priv);
        if (self->lines)
            UnattendedProgress::show(runs, last, &*self->lines);
    }
    // What the report outputs said ("Report: ..."), for the progress block
    // to print above itself, or at once without progress; --quiet keeps
    // only what went wrong. From the workers.
    void pass_on(const std::string &text)
    {
        const std::string said = quiet ? without_report_lines(text) : text;
        if (said.empty())
            return;
        if (lines)
            lines->add_message(said);
        else
            (void)print_text(stderr, said);
    }
    // The lines of `text` (each ending in a newline) but "Report: PATH",
    // which tells where a report went, not that anything failed.
    static std::string without_report_lines(const std::string &text)
    {
        std::string kept;
        for (size_t at = 0; at < text.size();) {
            const size_t end = std::min(text.find('\n', at), text.size() - 1) + 1;
            if (text.compare(at, 8, "Report: ") != 0)
                kept.append(text, at, end - at);
            at = end;
        }
        return kept;
    }
};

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

// Once every disk has ended: the rates of each batch (disks of one model
// and size, or of one size where no model is known) compared, and a slower
// disk's verdict told so; each disk's finding into *batch, in the disks'
// order. Its outputs were written when it ended (a disk that hangs must not
// hold the others'), so its report, picture and metrics are written again
// over its own, with the verdict the batch gave it (its --json line has
// gone out already); false when they could not be.
bool finish_batch(const CliOptions &options, std::vector<SessionDisk> &disks, std::vector<BatchFinding> *batch)
{
    std::vector<size_t> tested;
    std::vector<BatchMember> members;
    for (size_t i = 0; i < disks.size(); ++i) {
        const SessionDisk &disk = disks[i];
        if (disk.not_tested.empty() && disk.verdict && disk.record) {
            tested.push_back(i);
            members.push_back({disk.record->device.model, disk.record->device.capacity_bytes,
                               record_bytes_per_second(*disk.record), record_complete(*disk.record),
                               record_pass_seconds(*disk.record)});
        }
    }
    const std::vector<BatchFinding> findings = batch_findings(members);
    bool written = true;
    for (size_t t = 0; t < tested.size(); ++t) {
        (*batch)[tested[t]] = findings[t];
        if (!findings[t].slower)
            continue;
        SessionDisk &disk = disks[tested[t]];
        batch_apply(*disk.verdict, findings[t]);
        std::string error;
        if (!disk.report_base_name.empty() &&
            !report_files_rewrite_verdict(options.report_dir, *disk.record, *disk.verdict, disk.report_base_name,
                                          &error, request_of(options).outputs.seal)) {
            say(disk.path + ": report not written again with its batch's verdict: " + error);
            written = false;
        }
        if (options.metrics_dir.empty())
            continue;
        error = metrics_update(options.metrics_dir, *disk.record, *disk.verdict);
        if (!error.empty()) {
            say(disk.path + ": metrics not written: " + error);
            written = false;
        }
    }
    return written;
}

// A disk that could not be tested keeps its last results in the metrics
// and gets a not_tested series with the reason; whether all were written.
bool metrics_of_not_tested(const CliOptions &options, const std::vector<SessionDisk> &disks)
{
    bool written = true;
    for (const SessionDisk &disk : disks) {
        if (disk.not_tested.empty())
            continue;
        MetricsNotTested entry{disk.device, session_test_name(request_of(options).test),
                               options.range.has_value(), disk.not_tested};
        const std::string error = metrics_update_not_tested(options.metrics_dir, entry);
        if (!error.empty()) {
            say(disk.path + ": metrics not written: " + error);
            written = false;
        }
    }
    return written;
}

// Who a disk is, as its summary says it: the record's head (with the
// drive's own serial from SMART where sysfs had none) once it was tested.
std::vector<BatchRow> batch_rows(const std::vector<SessionDisk> &disks, const std::vector<BatchFinding> &batch)
{
    std::vector<BatchRow> rows;
    for (size_t i = 0; i < disks.size(); ++i) {
        const SessionDisk &disk = disks[i];
        BatchRow row;
        row.device = disk.path;
        const bool tested = disk.not_tested.empty() && disk.verdict;
        const RecordDevice &device = disk.record ? disk.record->device : disk.device;
        row.serial = device.serial;
        row.wwn = device.wwn;
        row.model = device.model;
        row.capacity_bytes = device.capacity_bytes;
        row.verdict = tested ? verdict_name(disk.verdict->verdict) : "not tested";
        if (!disk.report_base_name.empty())
            row.report = disk.report_base_name + ".json";
        if (tested) {
            const DiskRecord &rec = *disk.record;
            row.bytes_per_second = record_bytes_per_second(rec);
            row.slow_blocks = rec.class_counts[CLASS_500MS_OR_MORE];
            row.failing_blocks = rec.class_counts[CLASS_ERROR] + rec.class_counts[CLASS_MISMATCH];
            row.slower_than_batch = batch[i].slower;
            row.by_size = batch[i].by_size;
            row.not_compared = batch[i].not_compared;
        } else {
            row.not_tested = disk.not_tested.empty() ? "not tested" : disk.not_tested;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// The batch's table beside its reports; "Batch: PATH" said unless quiet.
// False when the files could not be written.
bool write_batch_files(const CliOptions &options, const std::vector<SessionDisk> &disks,
                       const std::vector<BatchRow> &rows)
{
    timespec first{};
    bool any = false;
    for (const SessionDisk &disk : disks)
        if (disk.record && (!any || disk.record->started.tv_sec < first.tv_sec)) {
            first = disk.record->started;
            any = true;
        }
    if (!any)
        clock_gettime(CLOCK_REALTIME, &first);
    const char *test = session_test_name(request_of(options).test);
    BatchFiles files;
    std::string error;
    if (!batch_files_write(options.report_dir, batch_file_stem(first), rows, test, &files, &error)) {
        say("batch table not written: " + error);
        return false;
    }
    if (!options.quiet)
        (void)print_text(stderr, "Batch: " + terminal_safe(files.json) + "\n");
    return true;
}

// The report files of the run's disks, by their names in the folder.
std::set<std::string> reports_of(const std::vector<SessionDisk> &disks)
{
    std::set<std::string> names;
    for (const SessionDisk &disk : disks)
        if (!disk.report_base_name.empty())
            names.insert(disk.report_base_name + ".json");
    return names;
}

// An interrupted test with blocks left and a kept report can be taken up
// again: its report and disk.
std::optional<ResumeTarget> resume_target(const CliOptions &options, const SessionDisk &disk)
{
    if (!disk.record || !disk.record->interrupted || record_complete(*disk.record) ||
        disk.report_base_name.empty() || options.report_dir.empty())
        return std::nullopt;
    const std::string dir = options.report_dir.back() == '/' ? options.report_dir : options.report_dir + "/";
    return ResumeTarget{dir + disk.report_base_name + ".json", disk.path};
}

std::string resume_line(const std::string &label, const std::string &command)
{
    return label + command + "\n";
}

// The summaries, in the order of the command line, on standard output (on
// standard error when that carries the JSON lines); the run's exit status.
int write_results(const CliOptions &options, const SessionResult &result, const std::vector<BatchRow> &rows,
                  bool outputs_written)
{
    FILE *out = options.json ? stderr : stdout;
    const char *test = session_test_name(request_of(options).test);
    std::vector<Verdict> verdicts;
    bool any_not_tested = !outputs_written;
    std::string summaries;
    std::vector<ResumeTarget> resumable;
    for (const SessionDisk &disk : result.disks) {
        if (!summaries.empty())
            summaries += "\n";
        if (!disk.not_tested.empty() || !disk.verdict) {
            any_not_tested = true;
            summaries += summary_not_tested_text(disk.path, test, disk.not_tested);
            continue;
        }
        verdicts.push_back(disk.verdict->verdict);
        if (disk.verdict->self_test_not_run)
            any_not_tested = true;
        summaries += summary_text(*disk.record, *disk.verdict);
        if (const std::optional<ResumeTarget> target = resume_target(options, disk)) {
            summaries += resume_line("  Resume:   ", resume_command(options, {*target}));
            resumable.push_back(*target);
        }
    }
    if (result.disks.size() > 1)
        summaries += "\n" + batch_table_text(rows);
    if (resumable.size() > 1)
        summaries += resume_line("Resume all: ", resume_command(options, resumable));
    (void)print_text(out, summaries);
    if (!say_stopped_printing())
        any_not_tested = true;
    return run_exit_status(verdicts, any_not_tested);
}

// --check-only: why the test would not start on the disk, "" when it
// would. Reads and opens only; the exclusive open is the write test's own
// question to the kernel (mounted, swap, held by RAID or device-mapper) and
// is closed at once.
std::string check_refusal(const CliOptions &options, const SessionPlanDisk &disk)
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

int check_only_run(const CliOptions &options, const std::vector<SessionPlanDisk> &disks)
{
    bool all_would_run = true;
    for (const SessionPlanDisk &disk : disks) {
        const std::string refusal = check_refusal(options, disk);
        const std::string path = terminal_safe(disk.device.path);
        if (!refusal.empty()) {
            all_would_run = false;
            std::printf("%s: would not be tested: %s\n", path.c_str(), terminal_safe(refusal).c_str());
            continue;
        }
        // A resumed test goes on from its first block not done.
        const uint64_t first_block = disk.first_block + disk.resume_from;
        const uint64_t blocks = disk.blocks - disk.resume_from;
        const uint64_t first_sector = first_block * BLOCK_BYTES / SECTOR_BYTES;
        const uint64_t end = std::min((first_block + blocks) * BLOCK_BYTES, disk.device.size_bytes);
        const std::string left = disk.resume_from == 0
                                     ? ""
                                     : " left of " + std::to_string(disk.blocks) + " (" +
                                           std::to_string(disk.resume_from) + " done by the kept report)";
        std::printf("%s: would be %s: %llu blocks of 64 KiB%s, sectors %llu-%llu\n", path.c_str(),
                    options.mode == CliMode::read                 ? "read"
                    : disk.pattern == WritePattern::random ? "written with the random pattern"
                                                           : "written with zeros",
                    static_cast<unsigned long long>(blocks), left.c_str(),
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
    // Several reports are each loaded and checked as one alone would be.
    std::vector<ResumePoint> resumes;
    CliOptions given = options;
    for (const std::string &report : options.resume_reports) {
        std::string error;
        std::optional<ResumePoint> resume =
            resume_point_load(report, session_test_name(request_of(options).test), &error);
        if (!resume) {
            say("--resume " + error);
            return STATUS_NOT_TESTED;
        }
        resumes.push_back(std::move(*resume));
    }
    if (given.devices.empty())
        for (const ResumePoint &resume : resumes)
            given.devices.push_back(resume.kept.device.path);
    SessionRequest request = request_of(given);
    if (!request.outputs.dir.empty() && request.outputs.seal == nullptr && !options.check_only) {
        std::string why;
        machine_seal_key(&why);
        say("the reports are not sealed (" + why + "): --resume and --rewrite-failing will refuse them");
    }
    for (ResumePoint &resume : resumes)
        request.resumes.push_back(&resume);
    ProgressLines progress;
    progress.quiet = options.quiet;
    SessionHooks hooks;
    hooks.say = say;
    hooks.say_output = [&progress](const std::string &lines) { progress.pass_on(lines); };
    hooks.say_notice = [&progress](const std::string &lines) {
        if (!progress.quiet)
            progress.pass_on(lines);
    };
    hooks.run_starting = [&progress](const std::vector<DiskRun> &runs, std::string *) {
        return progress.start(runs);
    };
    hooks.progress.show = ProgressLines::show;
    hooks.progress.priv = &progress;
    if (options.check_only) {
        const std::optional<std::vector<SessionPlanDisk>> plan = session_plan(request, hooks);
        return plan ? check_only_run(options, *plan) : STATUS_NOT_TESTED;
    }
    if (dp_init() != 0) {
        say("the disk library could not start");
        return STATUS_NOT_TESTED;
    }
    dp_log_set_callback(log_escaped_to_stderr);
    SessionResult result = session_run(request, hooks);
    if (result.refused)
        return STATUS_NOT_TESTED;
    std::vector<BatchFinding> batch(result.disks.size());
    bool outputs_written = !result.outputs_lost;
    if (!finish_batch(options, result.disks, &batch))
        outputs_written = false;
    if (!options.metrics_dir.empty() && !metrics_of_not_tested(options, result.disks))
        outputs_written = false;
    const std::vector<BatchRow> rows = batch_rows(result.disks, batch);
    if (result.disks.size() > 1 && !options.report_dir.empty() && !write_batch_files(options, result.disks, rows))
        outputs_written = false;
    // The pages last: they show the reports with their batch's verdicts.
    if (options.html && !html_pages_say(options.report_dir, options.quiet, stderr, reports_of(result.disks)))
        outputs_written = false;
    return write_results(options, result, rows, outputs_written);
}
