// SPDX-License-Identifier: GPL-2.0-or-later
#include "patrol.h"
#include "patrol_key.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <optional>
#include <vector>

#include "base/atomic_file.h"
#include "base/errno_text.h"
#include "base/folder_open.h"
#include "base/held_folders.h"
#include "base/print_stop.h"
#include "base/terminal_text.h"
#include "disks/device_path.h"
#include "escaped_log.h"
#include "libdiskprobe.h"
#include "record/smart_snapshot.h"
#include "record/verdict.h"
#include "session/disk_session.h"
#include "session/record_device.h"
#include "session/resume.h"
#include "unattended_progress.h"
#include "writers/metrics_prom.h"
#include "writers/report_files.h"
#include "writers/report_trust.h"
#include "writers/summary.h"

namespace {

// What an interrupted run's own outputs left beside its state file: the
// list and the picture, made anew when the pass ends.
constexpr const char *LEFT_BESIDE_STATE[] = {".svg", ".badblocks", ".partial.badblocks"};
// A kept pass: every file of it, the report last, so that a kept report
// always stands beside its list and picture.
constexpr const char *KEPT_PASS_FILES[] = {".svg", ".badblocks", ".partial.badblocks", ".json"};
constexpr int KEPT_STEM_SUFFIXES_MAX = 1000;

void say(const std::string &message) { (void)print_text(stderr, "vardo-cli: " + terminal_safe(message) + "\n"); }

// One DEVICE of the command line, from its path to its place in the patrol.
struct PatrolDisk {
    std::string path;
    RecordDevice identity;
    std::string key;
    std::optional<ResumePoint> resume;
    std::string refusal;  // not patrolled: why
    std::string waits;    // no new pass yet (--new-pass-after): until when
};

std::string utc_stamp(const timespec &t)
{
    tm utc{};
    gmtime_r(&t.tv_sec, &utc);
    char when[32];
    strftime(when, sizeof when, "%Y%m%dT%H%M%SZ", &utc);
    return when;
}

// The folder made root's, 0700, when missing, under the folder of the
// machine's seal key (made by machine_seal_key), then opened and checked as
// every output folder is: no link on its path, nobody else's, writable by
// nobody else; held by its descriptor for every file of the run.
std::optional<OutputDir> open_state_folder(std::string *error)
{
    std::string why;
    if (machine_seal_key(&why) == nullptr) {
        *error = "the patrol keeps its place only in sealed files, and there is no seal key: " + why;
        return std::nullopt;
    }
    UniqueFd parent = folder_open_without_links(SEAL_KEY_DIR, error);
    if (!parent.valid())
        return std::nullopt;
    const std::string name = PATROL_STATE_DIR.substr(PATROL_STATE_DIR.rfind('/') + 1);
    if (mkdirat(parent.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = PATROL_STATE_DIR + ": " + errno_text(errno);
        return std::nullopt;
    }
    std::optional<OutputDir> folder = OutputDir::open(PATROL_STATE_DIR, error);
    if (folder && !output_folder_hold(PATROL_STATE_DIR, error))
        return std::nullopt;
    return folder;
}

// Who the disk is: sysfs first, the drive's own answer to SMART where sysfs
// knows neither serial nor WWN.
RecordDevice identity_of(const BlockDevice &device, bool smart)
{
    RecordDevice identity = record_device_of(device);
    const bool known = (identity.serial && !identity.serial->empty()) || (identity.wwn && !identity.wwn->empty());
    if (!known && smart) {
        const SmartReading reading = smart_read(device.path);
        if (reading.snapshot)
            record_identity_from_snapshot(identity, *reading.snapshot);
    }
    return identity;
}

// When the newest kept pass of the key began, by its name
// (KEY-YYYYMMDDTHHMMSSZ.json or KEY-YYYYMMDDTHHMMSSZ-N.json, in a folder
// only root writes); 0 for none.
time_t last_kept_pass_start(const OutputDir &folder, const std::string &key)
{
    const int fd = dup(folder.fd());
    DIR *dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (dir == nullptr) {
        if (fd >= 0)
            close(fd);
        return 0;
    }
    const std::string prefix = key + "-";
    constexpr size_t STAMP_CHARS = 16;  // YYYYMMDDTHHMMSSZ
    time_t newest = 0;
    while (const dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() < prefix.size() + STAMP_CHARS + 5 || !name.starts_with(prefix) || !name.ends_with(".json"))
            continue;
        tm utc{};
        const char *end = strptime(name.c_str() + prefix.size(), "%Y%m%dT%H%M%SZ", &utc);
        if (end != name.c_str() + prefix.size() + STAMP_CHARS)
            continue;
        const std::string rest(end, name.size() - prefix.size() - STAMP_CHARS - 5);
        if (!rest.empty() &&
            (rest[0] != '-' || rest.size() < 2 || rest.find_first_not_of("0123456789", 1) != std::string::npos))
            continue;
        newest = std::max(newest, timegm(&utc));
    }
    closedir(dir);
    return newest;
}

// A disk with no pass under way: whether --new-pass-after holds its new
// pass back, and until when, in disk.waits.
void hold_back_new_pass(const OutputDir &folder, const CliOptions &options, PatrolDisk &disk)
{
    if (options.new_pass_after_s == 0 || disk.resume || !disk.refusal.empty())
        return;
    const time_t last = last_kept_pass_start(folder, disk.key);
    const time_t due = last + static_cast<time_t>(options.new_pass_after_s);
    if (last == 0 || time(nullptr) >= due)
        return;
    timespec when{};
    when.tv_sec = due;
    disk.waits = utc_stamp(when);
}

// A pass that read its whole disk, under its own name, so that the next
// start begins a new one; false with the reason.
bool keep_pass(const OutputDir &folder, const std::string &key, const DiskRecord &rec, std::string *kept,
               std::string *error)
{
    // Passes that began in the same second (a small disk) get -2, -3...
    const std::string first_stem = key + "-" + utc_stamp(rec.started);
    std::string stem;
    for (int n = 1; n <= KEPT_STEM_SUFFIXES_MAX && stem.empty(); ++n) {
        const std::string candidate = n == 1 ? first_stem : first_stem + "-" + std::to_string(n);
        if (std::none_of(std::begin(KEPT_PASS_FILES), std::end(KEPT_PASS_FILES),
                         [&](const char *extension) { return output_name_taken(folder, candidate + extension); }))
            stem = candidate;
    }
    if (stem.empty()) {
        *error = folder.path_of(first_stem) + ": " + std::to_string(KEPT_STEM_SUFFIXES_MAX) +
                 " kept passes of that name already";
        return false;
    }
    for (const char *extension : KEPT_PASS_FILES) {
        const std::string from = key + extension, to = stem + extension;
        if (renameat2(folder.fd(), from.c_str(), folder.fd(), to.c_str(), RENAME_NOREPLACE) == 0 || errno == ENOENT)
            continue;
        *error = "cannot keep " + folder.path_of(from) + " as " + to + ": " + errno_text(errno);
        return false;
    }
    if (fsync(folder.fd()) != 0) {
        *error = folder.path() + ": " + errno_text(errno);
        return false;
    }
    *kept = folder.path_of(stem + ".json");
    return true;
}

// An interrupted run wrote its list and picture beside the state file; the
// pass's end writes them anew, never over a file that is there.
bool clear_left_beside(const OutputDir &folder, const std::string &key, std::string *error)
{
    for (const char *extension : LEFT_BESIDE_STATE) {
        const std::string name = key + extension;
        if (unlinkat(folder.fd(), name.c_str(), 0) != 0 && errno != ENOENT) {
            *error = folder.path_of(name) + ": " + errno_text(errno);
            return false;
        }
    }
    return true;
}

// Where the disk's patrol stands: a pass to go on with, or none (a new
// pass); a complete pass found there is kept first. The reason in
// disk.refusal when its state cannot be trusted or is another disk's.
void find_place(const OutputDir &folder, PatrolDisk &disk)
{
    const std::string name = disk.key + ".json";
    if (!output_name_taken(folder, name))
        return;
    const std::string shown = folder.path_of(name);
    ResumePoint point;
    point.path = shown;
    VerdictResult verdict;
    std::string error;
    if (!report_load_trusted_at(folder.fd(), name, shown, point.kept, verdict, &error)) {
        disk.refusal = "its patrol state " + error + "; remove it to start the disk's patrol afresh";
        return;
    }
    // A key names one disk; a state that says otherwise was not written for it.
    const std::string mismatch = resume_disk_mismatch(point, disk.identity, false);
    if (!mismatch.empty()) {
        disk.refusal = "its patrol state " + mismatch;
        return;
    }
    if (resume_nothing_left(point.kept)) {
        std::string kept;
        if (!keep_pass(folder, disk.key, point.kept, &kept, &error))
            disk.refusal = error;
        else
            say(disk.path + ": its last pass is kept as " + kept + "; a new pass begins");
        return;
    }
    std::optional<ResumePoint> resume = resume_point_check(std::move(point), "read", &error);
    if (!resume) {
        disk.refusal = "its patrol state " + error + "; remove it to start the disk's patrol afresh";
        return;
    }
    if (!clear_left_beside(folder, disk.key, &error)) {
        disk.refusal = error;
        return;
    }
    say(disk.path + ": the pass of " + utc_stamp(resume->kept.started) + " goes on at block " +
        std::to_string(resume->kept.first_block + resume->kept.blocks_done) + " of " +
        std::to_string(resume->kept.blocks_total));
    disk.resume = std::move(resume);
}

std::vector<PatrolDisk> plan_disks(const CliOptions &options, const OutputDir &folder)
{
    std::vector<PatrolDisk> disks;
    for (const std::string &path : options.devices) {
        PatrolDisk disk;
        disk.path = path;
        std::string error;
        const std::optional<BlockDevice> device = block_device_at(path, &error);
        if (!device) {
            disk.refusal = error;
            disks.push_back(std::move(disk));
            continue;
        }
        for (const PatrolDisk &earlier : disks)
            if (earlier.identity.rdev == device->rdev && earlier.refusal.empty())
                disk.refusal = "the same disk as " + earlier.path;
        disk.identity = identity_of(*device, !options.no_smart);
        disk.key = patrol_key_of(disk.identity);
        if (disk.refusal.empty() && disk.key.empty())
            disk.refusal = "neither a WWN nor a serial is known of it (a loop device, many USB bridges), and a "
                           "patrol keeps a disk's place by them";
        // Two paths of one drive (multipath) are one disk with one place.
        for (const PatrolDisk &earlier : disks)
            if (disk.refusal.empty() && earlier.refusal.empty() && earlier.key == disk.key)
                disk.refusal = "the same drive as " + earlier.path + " (" + disk.key + ")";
        if (disk.refusal.empty())
            find_place(folder, disk);
        hold_back_new_pass(folder, options, disk);
        disks.push_back(std::move(disk));
    }
    return disks;
}

SessionRequest request_of(const CliOptions &options, std::vector<PatrolDisk> &disks, const SealKey *seal)
{
    SessionRequest request;
    request.test = SessionTest::read;
    for (PatrolDisk &disk : disks) {
        if (!disk.refusal.empty() || !disk.waits.empty())
            continue;
        request.devices.push_back(disk.path);
        request.patrol_keys.push_back(disk.key);
        request.resumes.push_back(disk.resume ? &*disk.resume : nullptr);
    }
    request.outputs.dir = PATROL_STATE_DIR;
    request.outputs.seal = seal;
    request.outputs.smart = !options.no_smart;
    request.outputs.metrics_dir = options.metrics_dir;
    request.stop_rules = DiskStopRules{options.max_errors};
    request.live_messages = stderr;
    request.stop_bounded = true;
    request.narrow_limit = options.narrow_limit;
    if (options.slow_fails_s)
        request.slow_fails_us = *options.slow_fails_s * 1000000;
    // A disk in service is read as fast as it serves requests, as its
    // owner's work allows.
    request.queue_depth = options.queue_depth.value_or(DP_QUEUE_AUTO);
    request.max_rate_bytes_per_s = options.max_rate_bytes_per_s;
    const IoClassChoice io = options.io_class.value_or(IoClassChoice{DP_IO_CLASS_IDLE, 0});
    request.io_class = io.io_class;
    request.io_level = io.level;
    return request;
}

struct PatrolProgress {
    std::optional<UnattendedProgress> lines;
    static void show(const std::vector<DiskRun> &runs, bool last, void *priv)
    {
        auto *self = static_cast<PatrolProgress *>(priv);
        if (self->lines)
            UnattendedProgress::show(runs, last, &*self->lines);
    }
};

SessionHooks hooks_of(const CliOptions &options, PatrolProgress &progress)
{
    SessionHooks hooks;
    hooks.say = say;
    hooks.say_output = [&progress, quiet = options.quiet](const std::string &lines) {
        if (progress.lines)
            progress.lines->add_message(lines);
        else if (!quiet || lines.compare(0, 8, "Report: ") != 0)
            (void)print_text(stderr, lines);
    };
    hooks.run_starting = [&progress, quiet = options.quiet](const std::vector<DiskRun> &runs, std::string *) {
        if (quiet)
            return true;
        std::vector<std::string> labels;
        size_t width = 0;
        for (const DiskRun &run : runs)
            width = std::max(width, terminal_safe(run.record->device.path).size());
        for (const DiskRun &run : runs) {
            const std::string label = terminal_safe(run.record->device.path);
            labels.push_back(label + std::string(width - label.size(), ' '));
        }
        progress.lines.emplace(stderr, isatty(STDERR_FILENO) == 1, std::move(labels));
        return true;
    };
    hooks.progress.show = PatrolProgress::show;
    hooks.progress.priv = &progress;
    return hooks;
}

// Each disk that could not be patrolled says so in the metrics, beside its
// last passes' series; whether all were written.
bool metrics_of_refused(const CliOptions &options, const std::vector<PatrolDisk> &disks)
{
    bool written = true;
    for (const PatrolDisk &disk : disks) {
        if (disk.refusal.empty() || options.metrics_dir.empty())
            continue;
        RecordDevice device = disk.identity;
        if (device.path.empty())
            device.path = disk.path;
        const std::string error =
            metrics_update_not_tested(options.metrics_dir, MetricsNotTested{device, "patrol", false, disk.refusal});
        if (!error.empty()) {
            say(disk.path + ": metrics not written: " + error);
            written = false;
        }
    }
    return written;
}

}  // namespace

int patrol_run(const CliOptions &options)
{
    // As for any unattended run: a signal from here on stops the disks at
    // their start at the latest, each with its record.
    const sigset_t termination = runner_termination_set();
    (void)pthread_sigmask(SIG_BLOCK, &termination, nullptr);
    std::string error;
    const std::optional<OutputDir> folder = open_state_folder(&error);
    if (!folder) {
        say("--patrol: " + error);
        return STATUS_NOT_TESTED;
    }
    if (!options.metrics_dir.empty()) {
        error = metrics_dir_problem(options.metrics_dir);
        if (!error.empty() || !output_folder_hold(options.metrics_dir, &error)) {
            say(error);
            return STATUS_NOT_TESTED;
        }
    }
    if (dp_init() != 0) {
        say("the disk library could not start");
        return STATUS_NOT_TESTED;
    }
    dp_log_set_callback(log_escaped_to_stderr);
    std::vector<PatrolDisk> disks = plan_disks(options, *folder);
    bool any_not_tested = false;
    for (const PatrolDisk &disk : disks) {
        if (!disk.refusal.empty()) {
            say(disk.path + ": not patrolled: " + disk.refusal);
            any_not_tested = true;
        } else if (!disk.waits.empty()) {
            say(disk.path + ": its last pass is complete; the next begins at a start from " + disk.waits);
        }
    }
    if (!metrics_of_refused(options, disks))
        any_not_tested = true;
    std::string no_key;
    const SessionRequest request = request_of(options, disks, machine_seal_key(&no_key));
    PatrolProgress progress;
    const SessionHooks hooks = hooks_of(options, progress);
    SessionResult result;
    if (!request.devices.empty())
        result = session_run(request, hooks);
    if (result.refused || result.outputs_lost)
        any_not_tested = true;
    std::vector<Verdict> verdicts;
    std::string summaries;
    for (size_t i = 0; i < result.disks.size(); ++i) {
        const SessionDisk &disk = result.disks[i];
        if (!summaries.empty())
            summaries += "\n";
        if (!disk.not_tested.empty() || !disk.verdict || !disk.record) {
            any_not_tested = true;
            summaries += summary_not_tested_text(disk.path, "read", disk.not_tested);
            continue;
        }
        verdicts.push_back(disk.verdict->verdict);
        summaries += summary_text(*disk.record, *disk.verdict);
        const DiskRecord &rec = *disk.record;
        if (!record_complete(rec) || !rec.stop_reason.empty() || rec.interrupted)
            continue;
        std::string kept;
        if (keep_pass(*folder, request.patrol_keys[i], rec, &kept, &error)) {
            summaries += "  Kept:     " + terminal_safe(kept) + "\n";
        } else {
            say(disk.path + ": " + error);
            any_not_tested = true;
        }
    }
    (void)print_text(stdout, summaries);
    if (printing_stopped_by(stdout) != 0)
        any_not_tested = true;
    return run_exit_status(verdicts, any_not_tested);
}
