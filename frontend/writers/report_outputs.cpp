// SPDX-License-Identifier: GPL-2.0-or-later
#include "writers/report_outputs.h"

#include <errno.h>

#include <cstring>
#include <mutex>

#include "base/errno_text.h"
#include "base/out_of_memory.h"
#include "base/print_stop.h"
#include "base/terminal_text.h"
#include "writers/metrics_prom.h"
#include "writers/report_files.h"
#include "writers/report_json.h"

namespace {

// Takes SMART readings around a test and then writes its record to whichever outputs the options
// name. The before reading is passed by its caller into the after step, which pairs it with a
// second one or records why there is none. The writer then tries the JSON line, the report files
// and the metrics in that order, each in its own out-of-memory guard, so a failure clears the
// shared result but does not skip the next output. Threads share the lock on standard output.
constexpr const char *NO_SMART_REASON = "not read (--no-smart)";

// Held from the check that printing goes on until the stop reason has been read, so another disk's
// line cannot come between a failed write and its errno.
std::mutex stdout_lock;

// Once standard output has stopped (a closed pipe), the lines of the
// other disks are not tried: the run's end says it once. Sealed as the
// kept report is, so that the line and the file are the same bytes.
bool write_json_line(const DiskRecord &rec, const VerdictResult &verdict, const SealKey *seal, std::string *error)
{
    std::lock_guard<std::mutex> hold(stdout_lock);
    // Returns with *error untouched: the caller takes false with an empty error as nothing to
    // report, and its result stays true.
    if (!printing_goes_on(stdout))
        return false;
    // A closed pipe may fail a write in the middle of the line: its EPIPE
    // is what stopped the printing.
    errno = 0;
    const bool ok = report_json_write_sealed(stdout, rec, verdict, seal) && std::fputc('\n', stdout) != EOF;
    const int write_errno = ok ? 0 : errno;
    // printed_after stands first so that it also runs after a failed write and gets that write's
    // errno; with ok first, the failure would not reach it.
    if (printed_after(stdout, write_errno) && ok)
        return true;
    // EIO stands in when no errno was recorded, so the message still names an error.
    const int stopped_by = printing_stopped_by(stdout);
    *error = "standard output: " + errno_text(stopped_by != 0 ? stopped_by : EIO);
    return false;
}

}  // namespace

SmartReading report_smart_before(const ReportOutputs &outputs, const std::string &device)
{
    if (!outputs.smart)
        return {std::nullopt, NO_SMART_REASON};
    return smart_read(device);
}

SmartRecord report_smart_after(const ReportOutputs &outputs, const std::string &device,
                               SmartReading before)
{
    if (!outputs.smart)
        return smart_record_skipped(NO_SMART_REASON);
    if (!before.snapshot)
        return smart_record_of(std::move(before), {});
    SmartReading after = smart_read(device);
    return smart_record_of(std::move(before), std::move(after));
}

bool report_outputs_write(const ReportOutputs &outputs, const DiskRecord &rec,
                          const VerdictResult &verdict, FILE *messages, const std::atomic<int> *stop,
                          const ReportCheckpoint *checkpoint, std::string *report_base_name)
{
    bool ok = true;
    std::string error;
    if (outputs.json_lines &&
        !unless_out_of_memory(&error, [&] { return write_json_line(rec, verdict, outputs.seal, &error); }) &&
        !error.empty()) {
        std::fprintf(messages, "%s: report not written: %s\n", terminal_safe(rec.device.path).c_str(),
                     terminal_safe(error).c_str());
        ok = false;
    }
    if (!outputs.dir.empty()) {
        ReportFiles files;
        const ReportCheckpoint none;
        if (unless_out_of_memory(&error, [&] {
                return report_files_write_over_checkpoint(outputs.dir, rec, verdict, outputs.fs_block_bytes,
                                                          checkpoint != nullptr ? *checkpoint : none, &files, &error,
                                                          outputs.seal);
            })) {
            std::fprintf(messages, "Report: %s\n", terminal_safe(files.json).c_str());
            // Keeps what follows the last slash: "out/disk1" gives "disk1". Without a slash, rfind
            // gives npos, and adding 1 wraps to 0, so the whole name is kept.
            if (report_base_name != nullptr)
                *report_base_name = files.base.substr(files.base.rfind('/') + 1);
        } else {
            std::fprintf(messages, "%s: report not written: %s\n", terminal_safe(rec.device.path).c_str(),
                         terminal_safe(error).c_str());
            ok = false;
        }
    }
    if (!outputs.metrics_dir.empty()) {
        size_t dropped = 0;
        MetricsLeftOut left_out;
        const auto stopped = [stop] { return stop != nullptr && stop->load(std::memory_order_relaxed) != 0; };
        // Success is judged below by an empty error, so text left by a failed JSON line or report
        // file would otherwise be reported as a metrics failure.
        error.clear();
        unless_out_of_memory(&error, [&] {
            error = metrics_update(outputs.metrics_dir, rec, verdict, &dropped, stopped, METRICS_LOCK_WAIT_MS, nullptr,
                                   &left_out);
            return error.empty();
        });
        if (error.empty()) {
            std::fputs(terminal_safe_lines(metrics_left_out_text(outputs.metrics_dir, left_out).c_str()).c_str(), messages);
            // Dropped lines are only mentioned: the metrics were written, so the result stays as
            // it was.
            if (dropped != 0)
                std::fprintf(messages, "%s/%s: %zu %s left out\n", terminal_safe(outputs.metrics_dir).c_str(),
                             METRICS_FILE_NAME, dropped,
                             dropped == 1 ? "line that was not a metric was"
                                          : "lines that were not metrics were");
        } else {
            std::fprintf(messages, "%s: metrics not written: %s\n", terminal_safe(rec.device.path).c_str(),
                         terminal_safe(error).c_str());
            ok = false;
        }
    }
    std::fflush(messages);
    return ok;
}
