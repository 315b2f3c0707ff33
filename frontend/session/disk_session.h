// SPDX-License-Identifier: GPL-2.0-or-later
// One surface test of one or several disks, from the paths the user gave to
// the records handed to every writer: each path resolved and checked (a
// block device, not named twice, a write confirmed, the range on the disk),
// each disk opened for its test and checked again through the open run (the
// same device number, for a write no signature unless forced), one record
// head filled from the opened device (its own size and sector size, the
// model and serial sysfs has for it), SMART before and after, the tests on
// one worker per disk, the optional read-back check, the verdict and the
// outputs asked for.
//
// A front end adds only its hooks: what to say, how to draw progress, what
// to do when a disk cannot be tested, what runs beside the test (a screen's
// render thread). Called on the thread that should take the termination
// signals during the run (the runner of several disks blocks them there).
// The library must have been started (dp_init).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "disks/device_path.h"
#include "libdiskprobe.h"
#include "record/disk_record.h"
#include "record/smart_selftest.h"
#include "record/verdict.h"
#include "record/write_pattern.h"
#include "session/disk_stop.h"
#include "session/multi_runner.h"
#include "session/resume.h"
#include "session/temperature_watch.h"
#include "base/unique_fd.h"
#include "writers/report_outputs.h"

enum class SessionTest { read, write_zeros };

// "read" or "write-zeros", as records and summaries name the test.
const char *session_test_name(SessionTest test);

// 512-byte sectors, inclusive; widened to whole blocks on each disk.
struct SessionRange {
    uint64_t first_sector = 0;
    uint64_t last_sector = 0;
};

struct SessionRequest {
    std::vector<std::string> devices;  // in the order given; several are tested at once
    SessionTest test = SessionTest::read;
    std::optional<SessionRange> range;  // none: each whole disk
    bool verify = false;  // a zero-fill's read-back check over the same blocks
    // What a write test writes; none: zeros, or a resumed test's own (a
    // pattern given must be the kept test's). The random pattern's seed is
    // each disk's own, new for a fresh test, the kept one's when resumed.
    std::optional<WritePattern> pattern;
    // A write goes on only over disks the user confirmed: each named again
    // in `destroy` (by any path to the same node), or all of them in the
    // program's own dialogue (`confirmed`, which also skips the signature
    // check: the dialogue showed the disk and asked).
    std::vector<std::string> destroy;
    bool confirmed = false;
    bool force = false;  // write over a partition table or file system libblkid finds
    // The one device as the program's own list (the menus) has it, or
    // null. The record keeps the list's kernel name for it, and it is never
    // refused before its open: when it cannot even be looked at, the
    // library's open of the listed disk is what fails (and logs why), the
    // disk then not tested.
    const DP_Dev *listed = nullptr;
    ReportOutputs outputs;
    // When a disk's test stops by itself (a vanished disk, too many
    // failing blocks); none: each goes on to the end of its range.
    std::optional<DiskStopRules> stop_rules;
    // Blocks in flight (none: one at a time) and writing through the
    // disk's write cache, flushed at intervals.
    std::optional<int> queue_depth;
    bool write_cache = false;
    // A read test's pace: bytes per second at most (0: no cap), and the
    // I/O priority of each disk's worker (DP_IO_CLASS_*, level).
    uint64_t max_rate_bytes_per_s = 0;
    int io_class = DP_IO_CLASS_NONE;
    int io_level = 0;
    // --resume: the kept tests, taken up again on their disks over their
    // ranges from their first blocks not done: one a device, in the order
    // of `devices` (a batch's several reports at once; null for a device
    // whose test starts afresh); the caller's, each taken over by its
    // disk's record. Empty: fresh tests.
    std::vector<ResumePoint *> resumes;
    // A patrol's passes: one key a device, in the order of `devices`: its
    // record's patrol_key, and the stem of its checkpoints and final files
    // in outputs.dir from the first checkpoint on (its state file, written
    // over as the checkpoints are). Empty: no patrol.
    std::vector<std::string> patrol_keys;
    // --same-disk: the user vouches that the disk is the kept report's
    // where neither knows a serial or WWN and its name or number moved.
    bool same_disk = false;
    // Checkpoints of each running test in outputs.dir and live series in
    // outputs.metrics_dir while the disks run, what cannot be written said
    // on this stream; null: none.
    FILE *live_messages = nullptr;
    // A read test's failing blocks read again sector by sector, the first
    // this many (0: none).
    uint64_t narrow_limit = 0;
    // --slow-fails: a block this long fails its disk (microseconds); none:
    // the kernel's command timeout for each disk (disks/command_timeout.h).
    std::optional<uint64_t> slow_fails_us;
    // The drive's own self-test on each disk's worker before its surface
    // test, aborted in the drive by the same signal; none: no self-test.
    std::optional<SelfTestPlan> self_test;
    // A stop waits at most STOP_WAIT_MS for a block the disk does not
    // answer, and a second signal ends the program only once every disk's
    // outputs are written (session/multi_runner.h); false: a stop waits for
    // every block and a second one ends the program once the blocks in
    // flight are done.
    bool stop_bounded = false;
    // Each drive's temperature watched during its test, the test paused at
    // the drive's critical temperature (session/temperature_watch.h); none:
    // not watched.
    std::optional<TemperatureWatchConfig> temperature;
};

struct SessionHooks {
    // A message for the user: a refusal, a disk that cannot be tested, a
    // forced write. From the calling thread only. Required.
    std::function<void(const std::string &text)> say;
    // What the writers say ("Report: PATH", a report that was not written):
    // from the disks' workers, whole lines, each ending in a newline, one
    // disk's at a time, escaped for a terminal already. Required.
    std::function<void(const std::string &lines)> say_output;
    // A notice of how the test goes that tells of nothing wrong (a drive
    // that gives no temperature): as say_output, from any thread. Null:
    // through say_output.
    std::function<void(const std::string &lines)> say_notice;
    // A disk checked and found unfit, or that could not be opened, with the
    // reason. Null: said through `say` as "PATH: not tested: WHY".
    std::function<void(const std::string &path, const std::string &why)> not_tested;
    // Right before a drive's SMART is read (it may take seconds), with
    // true, and once the reading has ended, with false. From the calling
    // thread before the test, from the disk's worker after it. May be null.
    std::function<void(bool reading)> reading_smart;
    // On the calling thread once the disks are open and SMART is read,
    // right before the workers start, with the disks that will run (their
    // records laid out); false: nothing is tested (each disk not_tested for
    // the reason given). May be null.
    std::function<bool(const std::vector<DiskRun> &runs, std::string *why)> run_starting;
    // On the calling thread after the workers have been joined, when
    // run_starting was called and returned true. May be null.
    std::function<void()> run_ended;
    // Progress on the calling thread and the per-block hook on each worker
    // (priv of the latter is the DiskRun's block_priv).
    MultiRunProgress progress;
    DP_ProgressCb block_done = nullptr;
    void *block_priv = nullptr;
};

struct SessionDisk {
    std::string path;                      // as given
    // Who the disk is: the record's head once it is open, else what sysfs
    // knows of the node the path led to (only the path when it led nowhere).
    RecordDevice device;
    std::unique_ptr<DiskRecord> record;    // null when the disk was not tested
    std::optional<VerdictResult> verdict;  // once its test has ended
    std::string not_tested;                // why, when it was not tested
    std::string report_base_name;          // its report files' stem within the report folder, once written
    bool lock_refused = false;  // not tested: another run tests it, or its lock cannot be taken
    // Not tested because the library's open for the test failed: its
    // reason (dp_action_open_error(): EACCES, EBUSY...; 0 when it gave none).
    std::optional<int> open_error;
    // The disk's test lock (disks/disk_lock.h), held as long as this is:
    // the caller's summaries and reports are written under it.
    UniqueFd lock;
};

struct SessionResult {
    // Nothing was started: a path, a confirmation or the range was wrong
    // (said through hooks.say); disks is then empty.
    bool refused = false;
    bool interrupted = false;   // a signal stopped the disks
    bool outputs_lost = false;  // an output that was asked for could not be written
    // The termination signals could not be taken, so nothing was tested:
    // the call that failed ("pthread_sigmask", ...) and its result.
    const char *setup_call = nullptr;
    int setup_errno = 0;
    std::vector<SessionDisk> disks;  // in the order of request.devices
};

// A disk of the request as checked before anything is opened for its test:
// the node the path leads to and the blocks the test would cover.
struct SessionPlanDisk {
    BlockDevice device;
    uint64_t first_block = 0;
    uint64_t blocks = 0;
    uint64_t resume_from = 0;  // of a resumed test: the blocks its earlier runs did
    WritePattern pattern = WritePattern::zeros;  // a write test's (a resumed one's: the kept test's)
};

// The paths resolved, the confirmations matched and the ranges laid out,
// opening nothing for a test (the library need not be started); none when
// the request is refused, the reasons said through hooks.say.
std::optional<std::vector<SessionPlanDisk>> session_plan(const SessionRequest &request,
                                                         const SessionHooks &hooks);

// The whole test: the plan, then each disk locked, opened, checked and
// tested.
SessionResult session_run(const SessionRequest &request, const SessionHooks &hooks);
