// SPDX-License-Identifier: GPL-2.0-or-later
#include "rewrite_failing.h"

#include <signal.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/atomic_file.h"
#include "base/errno_text.h"
#include "base/out_of_memory.h"
#include "base/held_folders.h"
#include "base/terminal_text.h"
#include "disks/device_path.h"
#include "disks/disk_lock.h"
#include "libdiskprobe.h"
#include "record/disk_identity.h"
#include "record/smart_snapshot.h"
#include "record/verdict.h"
#include "session/record_device.h"
#include "session/sector_rewrite.h"
#include "writers/report_files.h"
#include "writers/report_json.h"
#include "writers/report_trust.h"

namespace {

using nlohmann::ordered_json;

// The counters that a rewrite moves: sectors reallocated, pending, and
// found unreadable offline.
const char *const REWRITE_COUNTERS[] = {"ata_5", "ata_197", "ata_198"};

// Set by the signal handler and handed to rewrite_sectors as its stop flag. It is a global because
// a handler gets no argument of its own, and nothing here sets it back to false.
std::atomic<bool> stop_global{false};

// Runs in signal context, so it does no more than one atomic store. Relaxed order is enough, since
// no other data is published through the flag.
void note_stop(int) { stop_global.store(true, std::memory_order_relaxed); }

// Messages go to standard error, which leaves standard output to the summary. They carry paths and
// error texts, hence terminal_safe.
void say(const std::string &message) { std::fprintf(stderr, "vardo-cli: %s\n", terminal_safe(message).c_str()); }

// A termination signal ends the rewrite after the sector in progress.
void catch_termination_signals()
{
    // Zeroed flags mean no SA_RESTART: a blocking call that a signal interrupts may return EINTR
    // instead of being restarted.
    struct sigaction action {};
    action.sa_handler = note_stop;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaction(sig, &action, nullptr);
}

// Every run of the plan within the disk.
bool plan_on_disk(const std::vector<RewrittenRun> &runs, const RecordDevice &disk)
{
    // Whole logical sectors: 4096 bytes at 512 a sector give 8, so the valid LBAs are 0 to 7.
    const uint64_t sectors = disk.capacity_bytes / disk.logical_sector_bytes;
    // The start is checked first, so the subtraction cannot wrap, and lba + count, which could
    // overflow, is never formed. With 8 sectors, a run at LBA 6 passes with a count of 2 (8 - 6 =
    // 2) and fails with 3.
    for (const RewrittenRun &run : runs)
        if (run.sectors.lba >= sectors || run.sectors.count > sectors - run.sectors.lba)
            return false;
    return true;
}

// "EIO Input/output error", as the summary of a test names an error.
std::string error_name(int err)
{
    // strerrorname_np gives null for a number it does not know; the bare number then stands in for
    // the name.
    const char *name = strerrorname_np(err);
    return (name != nullptr ? std::string(name) : std::to_string(err)) + " " + errno_text(err);
}

std::string lbas_text(const SectorRun &run)
{
    // The end shown is inclusive: 8 sectors from LBA 100 read "LBA 100-107", and a single sector
    // reads "LBA 100".
    std::string text = "LBA " + std::to_string(run.lba);
    if (run.count > 1)
        text += "-" + std::to_string(run.lba + run.count - 1);
    return text;
}

std::string counter_text(const SmartRecord &smart)
{
    // Both snapshots are dereferenced below, so this return must come first: `available` has to
    // mean that before and after are both there.
    if (!smart.available)
        return smart.reason;
    std::string text;
    for (const char *key : REWRITE_COUNTERS) {
        auto before = smart.before->counters.find(key);
        auto after = smart.after->counters.find(key);
        // A counter found in just one of the two readings has no change to show and is left out,
        // not shown as 0.
        if (before == smart.before->counters.end() || after == smart.after->counters.end())
            continue;
        text += (text.empty() ? "" : ", ") + smart_counter_title(key) + " " + std::to_string(before->second) +
                " -> " + std::to_string(after->second);
    }
    return text.empty() ? "the drive gives none of its sector counters" : text;
}

// The sums over the plan's runs, plus how the rewrite ended. The summary, the report and the exit
// status draw on this one set of numbers, so they cannot disagree on a count.
struct Outcome {
    uint64_t readable = 0, rewritten = 0, still_failing = 0, planned = 0;
    bool interrupted = false;
    int stopped_err = 0;  // a read that no write mends stopped the rewrite
    // Has a meaning only when stopped_err is not 0.
    uint64_t stopped_lba = 0;
};

Outcome outcome_of(const std::vector<RewrittenRun> &runs, const RewriteEnd &end)
{
    Outcome o;
    for (const RewrittenRun &run : runs) {
        o.planned += run.sectors.count;
        o.readable += run.readable;
        o.rewritten += run.rewritten;
        o.still_failing += run.still_failing;
    }
    // An unfinished rewrite has one of two causes: with an error number it was stopped by a read,
    // without one it was interrupted. The two are therefore never both set.
    o.interrupted = !end.finished && end.stopped_err == 0;
    o.stopped_err = end.stopped_err;
    o.stopped_lba = end.stopped_lba;
    return o;
}

// "readable now", "readable, not written", "2 readable, not written; 1
// still failing (EIO Input/output error)".
std::string run_result_text(const RewrittenRun &run)
{
    // A sector dealt with counts once, as readable or as rewritten; still_failing is a part of
    // rewritten and is not added again.
    const uint64_t done = run.readable + run.rewritten;
    if (done < run.sectors.count && done == 0)
        return "not reached";
    // Unsigned, so this relies on still_failing never exceeding rewritten. For a run of 8 with 2
    // readable, 6 rewritten and 1 still failing, done is 8 and mended is 5: "2 readable, not
    // written; 5 rewritten, readable now; 1 still failing (...)".
    const uint64_t mended = run.rewritten - run.still_failing;
    std::string text;
    auto add = [&text](const std::string &part) { text += (text.empty() ? "" : "; ") + part; };
    if (run.readable == run.sectors.count)
        add("readable, not written");
    else if (run.readable != 0)
        add(std::to_string(run.readable) + " readable, not written");
    // The short wording without a number is kept for a run rewritten and mended as a whole; a part
    // of it gets its count.
    if (mended == run.sectors.count)
        add("readable now");
    else if (mended != 0)
        add(std::to_string(mended) + " rewritten, readable now");
    if (run.still_failing != 0)
        add(std::to_string(run.still_failing) + " still failing (" + error_name(run.first_err) + ")");
    // A run cut short still lists what was done before the stop, and this part closes the line.
    if (done < run.sectors.count)
        add("stopped after " + std::to_string(done));
    return text;
}

// Builds the text without printing it. Texts from outside (path, model, report path) pass through
// terminal_safe one by one, so the line breaks added here stay as they are.
std::string summary_of(const RecordDevice &disk, const std::string &report_path,
                       const std::vector<RewrittenRun> &runs, const Outcome &o, const SmartRecord &smart)
{
    std::string text = terminal_safe(disk.path);
    if (!disk.model.empty())
        text += " (" + terminal_safe(disk.model) + ")";
    text += ", rewrite of the failing sectors of " + terminal_safe(report_path) + "\n";
    text += "  Rewritten: " + std::to_string(o.rewritten) + " of " + std::to_string(o.planned) + " sectors of " +
            std::to_string(disk.logical_sector_bytes) + " bytes";
    if (o.readable != 0)
        text += " (" + std::to_string(o.readable) + " read well and were not written)";
    text += "\n";
    for (const RewrittenRun &run : runs)
        text += "    " + lbas_text(run.sectors) + ": " + run_result_text(run) + "\n";
    text += "  SMART:    " + counter_text(smart) + "\n";
    text += "  Result:   ";
    // The first case that holds gives the result line, so an early end hides the verdict on the
    // sectors: a rewrite that was stopped with some still failing says "stopped" here, and the
    // failing ones show in the lines of their runs.
    if (o.stopped_err != 0)
        text += "stopped at LBA " + std::to_string(o.stopped_lba) + ": its read failed with " +
                error_name(o.stopped_err) + ", which no write mends; nothing more was written\n";
    else if (o.interrupted)
        text += "interrupted after " + std::to_string(o.readable + o.rewritten) + " of " +
                std::to_string(o.planned) + " sectors\n";
    else if (o.still_failing != 0)
        text += std::to_string(o.still_failing) + " sectors still fail after the rewrite: bad for good\n";
    else if (o.rewritten == 0)
        text += "every named sector reads well: nothing was written\n";
    else
        text += "every rewritten sector reads well now\n";
    return text;
}

// The same facts as the summary, for programs. A value that is not known is written as null, not
// left out, so the keys stay the same from report to report.
ordered_json report_of(const RecordDevice &disk, const std::string &report_path, const std::vector<RewrittenRun> &runs,
                       const Outcome &o, const SmartRecord &smart, const timespec &started, const timespec &finished)
{
    ordered_json j;
    j["report_version"] = REPORT_VERSION;
    j["test"] = "rewrite";
    j["device"] = {{"path", disk.path},
                   {"name", disk.name},
                   {"model", disk.model.empty() ? ordered_json() : ordered_json(disk.model)},
                   {"serial", disk.serial ? ordered_json(*disk.serial) : ordered_json()},
                   {"capacity_bytes", disk.capacity_bytes},
                   {"logical_sector_bytes", disk.logical_sector_bytes}};
    j["source_report"] = report_path;
    j["started"] = record_iso8601(started);
    j["finished"] = record_iso8601(finished);
    j["interrupted"] = o.interrupted;
    // Null, not 0, when no read stopped the rewrite.
    j["stopped_errno"] = o.stopped_err != 0 ? ordered_json(o.stopped_err) : ordered_json();
    j["sectors_planned"] = o.planned;
    j["sectors_readable"] = o.readable;
    j["sectors_rewritten"] = o.rewritten;
    j["sectors_still_failing"] = o.still_failing;
    j["runs"] = ordered_json::array();
    for (const RewrittenRun &run : runs)
        j["runs"].push_back({{"lba", run.sectors.lba},
                             {"count", run.sectors.count},
                             {"readable", run.readable},
                             {"rewritten", run.rewritten},
                             {"still_failing", run.still_failing},
                             {"errno", run.first_err}});
    // Starts as an object so that it is written as {} and not null when SMART was not read or no
    // counter is in both readings.
    ordered_json counters = ordered_json::object();
    if (smart.available)
        for (const char *key : REWRITE_COUNTERS) {
            auto before = smart.before->counters.find(key);
            auto after = smart.after->counters.find(key);
            // Two numbers in a list make a JSON array: [before, after].
            if (before != smart.before->counters.end() && after != smart.after->counters.end())
                counters[key] = {before->second, after->second};
        }
    j["smart"] = {{"available", smart.available},
                  {"reason", smart.available ? ordered_json() : ordered_json(smart.reason)},
                  {"counters", counters}};
    return j;
}

// DIR/NAME-YYYYMMDDTHHMMSSZ-rewrite.json, never over another run's file.
bool keep_report(const std::string &dir, const RecordDevice &disk, const timespec &started, const ordered_json &j)
{
    std::string error;
    std::optional<OutputDir> folder = output_folder_of(dir, &error);
    if (!folder) {
        say("the report could not be written: " + error);
        return false;
    }
    // report_file_stem takes a whole test record; device, start and test name are the fields
    // filled in for it here.
    DiskRecord named;
    named.device = disk;
    named.started = started;
    named.test = "rewrite";
    const std::string stem = report_file_stem(named);
    // Compact, on one line. Bytes that are not valid UTF-8, as a path may hold, are replaced; the
    // default handler would throw instead.
    const std::string text = j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    std::string no_key;
    // Without a seal key the report is still written, as plain JSON with no seal.
    const SealKey *seal = machine_seal_key(&no_key);
    // Holds references to text and seal, so it must not outlive this call.
    const FileBody body = [&](FILE *out) {
        if (seal == nullptr)
            return std::fputs(text.c_str(), out) >= 0 && std::fputc('\n', out) != EOF;
        // The object without its closing brace: the seal goes last.
        const auto members = [&](FILE *m) { return std::fwrite(text.data(), 1, text.size() - 1, m) == text.size() - 1; };
        return seal_write_object(out, *seal, members) && std::fputc('\n', out) != EOF;
    };
    // The first name is the bare stem, then come -2 to -100. A taken name moves on to the next;
    // any other failure ends the attempt, as another name would not help.
    for (int n = 1; n <= 100; ++n) {
        const std::string name = (n == 1 ? stem : stem + "-" + std::to_string(n)) + ".json";
        switch (atomic_files_create(*folder, {{name, body}}, &error)) {
        case CreateResult::written:
            std::fprintf(stderr, "Report: %s\n", terminal_safe(folder->path_of(name)).c_str());
            return true;
        case CreateResult::taken:
            continue;
        case CreateResult::failed:
            say("the report could not be written: " + error);
            return false;
        }
    }
    say("the report could not be written: every name for it is taken in " + dir);
    return false;
}

timespec now_realtime()
{
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return t;
}

// The report and the disk, checked before anything is written; the plan.
bool checked_plan(const CliOptions &options, BlockDevice *device, RecordDevice *disk,
                  std::vector<RewrittenRun> *runs)
{
    DiskRecord report;
    VerdictResult verdict;
    std::string error;
    const std::string &path = options.rewrite_report;
    if (!report_load_trusted(path, report, verdict, &error)) {
        say(error);
        return false;
    }
    if (report.test != "read") {
        say(path + ": a " + report.test + " test's report; only a read test's names unreadable sectors");
        return false;
    }
    std::string refusal;
    *runs = rewrite_plan(report, &refusal);
    if (!refusal.empty()) {
        say(path + " cannot steer a rewrite: " + refusal + "; nothing written");
        return false;
    }
    if (runs->empty()) {
        say(path + ": names no failing sectors (none failed, or its failing blocks were not read sector by "
                   "sector: --narrow); nothing to rewrite");
        return false;
    }
    // front() needs a list that is not empty: the options must hold at least one --destroy by now.
    // Its first disk is the one written to.
    std::optional<BlockDevice> found = block_device_at(options.destroy.front(), &error);
    if (!found) {
        say("--destroy " + error);
        return false;
    }
    *device = *found;
    *disk = record_device_of(*device);
    // A copy is completed from SMART for the comparison; *disk keeps what record_device_of gave,
    // and that is what the summary and report show.
    RecordDevice identity = *disk;
    if (!options.no_smart)
        record_device_identity_from_smart(identity, report.device);
    const std::string mismatch = disk_identity_mismatch(report.device, identity, options.same_disk);
    if (!mismatch.empty()) {
        say(disk->path + " is not the disk of " + path + ": " + mismatch + "; nothing written");
        return false;
    }
    // Last, because it needs the disk's own size: a matching identity does not prove that the LBAs
    // fit.
    if (!plan_on_disk(*runs, *disk)) {
        say(path + " names sectors past the end of " + disk->path + "; nothing written");
        return false;
    }
    return true;
}

}  // namespace

// Nothing is written until the plan is checked, the lock settled and the opened device compared
// with the checked one; a refusal up to there returns STATUS_NOT_TESTED. After the rewrite come
// the second SMART reading, the summary, the report and the status.
int rewrite_failing_run(const CliOptions &options)
{
    BlockDevice device;
    RecordDevice disk;
    std::vector<RewrittenRun> runs;
    if (!checked_plan(options, &device, &disk, &runs))
        return STATUS_NOT_TESTED;
    if (dp_init() != 0) {
        say("the disk library could not start");
        return STATUS_NOT_TESTED;
    }
    // Kept in a local so that the lock lasts until this function returns, past the second SMART
    // reading. Neither a lock nor a text in `unlocked` means refusal; with such a text the rewrite
    // goes on without the lock and says so.
    const DiskLockResult lock = disk_lock_take(device.rdev);
    if (!lock.held.valid() && lock.unlocked.empty()) {
        say(disk.path + ": " + lock.problem + "; nothing written");
        return STATUS_NOT_TESTED;
    }
    if (!lock.unlocked.empty())
        say(disk.path + ": " + lock.unlocked);
    DP_Dev *dev = block_device_to_dp_dev(device);
    DP_ActionCtx *ctx = nullptr;
    if (dp_action_open(&dp_sectorfix, dev, &ctx) != 0) {
        say(disk.path + " cannot be opened for writing: " + errno_text(dp_action_open_error()) + "; nothing written");
        dp_dev_free(dev);
        return STATUS_NOT_TESTED;
    }
    // The path may have come to name another device since checked_plan looked at it. The number is
    // asked of the opened context, the one that will be written through, so a later change of the
    // path does not matter.
    dev_t opened = 0;
    if (dp_action_device_number(ctx, &opened) != 0 || opened != device.rdev) {
        say(disk.path + " changed since it was checked; nothing written");
        dp_action_close(ctx);
        dp_dev_free(dev);
        return STATUS_NOT_TESTED;
    }
    // Must be read before the first write, or the counters would have no earlier value to compare
    // with.
    SmartReading before;
    if (!options.no_smart)
        before = smart_read(disk.path);
    // Until here a signal keeps the action it had, and no sector has been written. From here on it
    // sets the flag, so that the summary and report still come out.
    catch_termination_signals();
    const timespec started = now_realtime();
    const RewriteEnd end = rewrite_sectors(ctx, disk.logical_sector_bytes, runs, stop_global);
    const timespec ended = now_realtime();
    // The context goes before the device it was opened on, as on the error path above.
    dp_action_close(ctx);
    dp_dev_free(dev);
    const SmartRecord smart = options.no_smart ? smart_record_skipped("not read (--no-smart)")
                                               : smart_record_of(std::move(before), smart_read(disk.path));
    const Outcome o = outcome_of(runs, end);
    std::fputs(summary_of(disk, options.rewrite_report, runs, o, smart).c_str(), stdout);
    // Stays true when no report was asked for: only an output that was wanted and lost counts
    // against the status.
    bool kept = true;
    std::string error;
    if (!options.report_dir.empty() && !unless_out_of_memory(&error, [&] {
            return keep_report(options.report_dir, disk, started,
                               report_of(disk, options.rewrite_report, runs, o, smart, started, ended));
        })) {
        // Empty when keep_report itself failed, as it has already said why; this covers running
        // out of memory.
        if (!error.empty())
            say("the report could not be written: " + error);
        kept = false;
    }
    if (std::fflush(stdout) != 0)
        kept = false;
    // The order ranks the outcomes: sectors that still fail outweigh a lost report, a stop or an
    // interruption, and a lost output or a stop outweighs an interruption.
    if (o.still_failing != 0)
        return STATUS_FAILING;
    if (!kept || o.stopped_err != 0)
        return STATUS_NOT_TESTED;
    return o.interrupted ? STATUS_INTERRUPTED : STATUS_HEALTHY;
}
