// SPDX-License-Identifier: GPL-2.0-or-later
#include "record/smart_selftest.h"
#include "record/smartctl_run.h"

#include <time.h>

#include <algorithm>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// smartctl's exit status bits 0 to 2: the command line did not parse, the
// device could not be opened, a command to the disk failed.
constexpr int EXIT_BITS_NO_DATA = 0x07;

constexpr int64_t HOUR_MS = 3600 * 1000;
// Longest slice slept between two looks at stopped(), which bounds how late a wait notices a stop;
// a smartctl call under way is not cut short by it.
constexpr int STOP_CHECK_MS = 100;
constexpr int FIRST_LOOK_MS = 1000;

// Monotonic, so that setting the wall clock during a test of many hours cannot shorten or stretch
// the elapsed time or the give-up limit.
int64_t now_ms()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// A missing key or a non-object yields a shared null value instead of an exception, so lookups can
// be chained through absent levels and only the end result tested. Otherwise the reference points
// into j, which must outlive it.
const json &member(const json &j, const char *key)
{
    static const json none;
    if (!j.is_object())
        return none;
    auto it = j.find(key);
    return it != j.end() ? *it : none;
}

std::optional<int64_t> integer(const json &j)
{
    if (!j.is_number_integer())
        return std::nullopt;
    // The parser stores non-negative numbers as unsigned; one above INT64_MAX would turn negative
    // in the conversion, so it counts as absent.
    if (j.is_number_unsigned())
        return j.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX) ? std::nullopt
                                                                    : std::optional<int64_t>(j.get<int64_t>());
    return j.get<int64_t>();
}

std::optional<uint64_t> lba_of(const json &j)
{
    // smartctl gives an LBA as a number, some log forms as {"value": N}.
    std::optional<int64_t> v = integer(j);
    if (!v)
        v = integer(member(j, "value"));
    // A negative number would become a huge address once cast to unsigned.
    if (!v || *v < 0)
        return std::nullopt;
    return static_cast<uint64_t>(*v);
}

std::string text_of(const json &j)
{
    const json &s = member(j, "string");
    return s.is_string() ? s.get<std::string>() : std::string();
}

// smartctl's messages, "; "-joined: why a command did not run.
std::string messages_of(const json &doc)
{
    const json &messages = member(member(doc, "smartctl"), "messages");
    std::string all;
    if (messages.is_array())
        for (const json &m : messages) {
            const std::string text = text_of(m);
            if (!text.empty())
                all += (all.empty() ? "" : "; ") + text;
        }
    return all;
}

// Joins the process's exit status with the one inside the JSON, so that a bit set in either
// counts: 0 from the process and 4 in the document give 4.
int exit_bits(const json &doc, int exit_status)
{
    const std::optional<int64_t> reported = integer(member(member(doc, "smartctl"), "exit_status"));
    return exit_status | static_cast<int>(reported.value_or(0));
}

SelfTestResult result_of(SelfTestKind kind, SelfTestOutcome outcome, std::string status)
{
    SelfTestResult r;
    r.kind = kind;
    r.outcome = outcome;
    r.status = std::move(status);
    return r;
}

SelfTestResult running(SelfTestKind kind, std::string status, std::optional<int> remaining)
{
    SelfTestResult r = result_of(kind, SelfTestOutcome::running, std::move(status));
    // A percentage outside 0 to 100 is dropped and the result stays running without one.
    if (remaining && *remaining >= 0 && *remaining <= 100)
        r.remaining_percent = remaining;
    return r;
}

// ATA: the self-test execution status byte. Its upper half: 0 completed
// without error, 1 aborted by the host, 2 interrupted by a reset, 3 to 8 an
// error (fatal, unknown element, electrical, servo, read, handling damage),
// 15 in progress with the lower half tenths remaining.
SelfTestOutcome ata_outcome(int64_t status_byte)
{
    // For example 0xF9 has upper half 15, running, and 0x73 has 7, failed. The values 9 to 14 also
    // land in the default and count as failed.
    switch ((status_byte >> 4) & 0xF) {
    case 0: return SelfTestOutcome::passed;
    case 1:
    case 2: return SelfTestOutcome::aborted;
    case 15: return SelfTestOutcome::running;
    default: return SelfTestOutcome::failed;
    }
}

// ATA's polling time of the kind: the drive's own estimate of its length.
std::optional<uint64_t> ata_estimate_minutes(const json &data, SelfTestKind kind)
{
    const json &minutes = member(member(member(data, "self_test"), "polling_minutes"),
                                 kind == SelfTestKind::short_test ? "short" : "extended");
    const std::optional<int64_t> value = integer(minutes);
    // Zero or less means no estimate, so it cannot replace one remembered from an earlier look.
    return value && *value > 0 ? std::optional<uint64_t>(static_cast<uint64_t>(*value)) : std::nullopt;
}

// An empty return means the document has no ATA status to read, which lets selftest_parse_poll try
// the next kind of drive. Only an explicit false in the capabilities gives not_supported; a
// missing flag does not.
std::optional<SelfTestResult> ata_poll_status(const json &doc, SelfTestKind kind)
{
    const json &data = member(doc, "ata_smart_data");
    const json &supported = member(member(data, "capabilities"), "self_tests_supported");
    if (supported.is_boolean() && !supported.get<bool>())
        return result_of(kind, SelfTestOutcome::not_supported, "the drive has no self-test");
    const json &status = member(member(data, "self_test"), "status");
    const std::optional<int64_t> value = integer(member(status, "value"));
    if (!value)
        return std::nullopt;
    const SelfTestOutcome outcome = ata_outcome(*value);
    if (outcome == SelfTestOutcome::running) {
        std::optional<int64_t> remaining = integer(member(status, "remaining_percent"));
        // The lower half counts tenths: 0xF9 gives 9 * 10 = 90 percent remaining.
        if (!remaining)
            remaining = (*value & 0xF) * 10;
        return running(kind, text_of(status), static_cast<int>(*remaining));
    }
    SelfTestResult r = result_of(kind, outcome, text_of(status));
    // The newest entry of the log leads its table and holds the LBA of the
    // first error where the drive recorded one.
    const json &table = member(member(member(doc, "ata_smart_self_test_log"), "standard"), "table");
    if (table.is_array() && !table.empty()) {
        const json &newest = table.front();
        // The log entry's wording stands in only when the status byte came without text.
        if (r.status.empty())
            r.status = text_of(member(newest, "status"));
        if (outcome == SelfTestOutcome::failed)
            r.first_error_lba = lba_of(member(newest, "lba"));
    }
    return r;
}

// Adds the drive's estimate to whatever the status gave, running results included, which is how
// selftest_run learns it while the test is still going.
std::optional<SelfTestResult> ata_poll(const json &doc, SelfTestKind kind)
{
    std::optional<SelfTestResult> r = ata_poll_status(doc, kind);
    if (r)
        r->drive_estimate_minutes = ata_estimate_minutes(member(doc, "ata_smart_data"), kind);
    return r;
}

// NVMe: a result code per log entry: 0 completed without error; 1 to 4, 8
// and 9 aborted (by a command, a reset, a namespace removal, a format, an
// unknown cause, a sanitize); 5 to 7 failed; 15 an unused entry.
SelfTestOutcome nvme_outcome(int64_t result)
{
    switch (result) {
    case 0: return SelfTestOutcome::passed;
    case 5:
    case 6:
    case 7: return SelfTestOutcome::failed;
    default: return SelfTestOutcome::aborted;
    }
}

std::optional<SelfTestResult> nvme_poll(const json &doc, SelfTestKind kind)
{
    const json &log = member(doc, "nvme_self_test_log");
    if (!log.is_object())
        return std::nullopt;
    const json &current = member(log, "current_self_test_operation");
    // The operation under way is looked at before the log: while a test runs, the front entry of
    // the table belongs to an earlier test and its result would be taken for this one's.
    if (integer(member(current, "value")).value_or(0) != 0) {
        std::optional<int> remaining;
        // The log reports the part done, the result holds the part left: 30 done gives 70
        // remaining.
        if (std::optional<int64_t> done = integer(member(log, "current_self_test_completion_percent")))
            remaining = 100 - static_cast<int>(*done);
        return running(kind, text_of(current), remaining);
    }
    const json &table = member(log, "table");
    if (!table.is_array() || table.empty())
        return std::nullopt;
    const json &newest = table.front();
    const std::optional<int64_t> code = integer(member(member(newest, "self_test_result"), "value"));
    // Without a usable entry there is no verdict; if the SCSI reader finds nothing either,
    // selftest_parse_poll reports the test as still running.
    if (!code || *code == 15)
        return std::nullopt;
    SelfTestResult r = result_of(kind, nvme_outcome(*code), text_of(member(newest, "self_test_result")));
    if (r.outcome == SelfTestOutcome::failed)
        r.first_error_lba = lba_of(member(newest, "lba"));
    return r;
}

// SCSI: the newest self-test result code: 0 completed, 1 and 2 aborted, 3
// to 7 failed (unknown error, a failed segment), 15 in progress.
std::optional<SelfTestResult> scsi_poll(const json &doc, SelfTestKind kind)
{
    const json &newest = member(doc, "scsi_self_test_0");
    const std::optional<int64_t> code = integer(member(member(newest, "result"), "value"));
    if (!code)
        return std::nullopt;
    const std::string status = text_of(member(newest, "result"));
    // No percentage is read here, so progress has only the status text to show.
    if (*code == 15)
        return running(kind, status, std::nullopt);
    const SelfTestOutcome outcome =
        *code == 0 ? SelfTestOutcome::passed
                   : (*code <= 2 ? SelfTestOutcome::aborted : SelfTestOutcome::failed);
    SelfTestResult r = result_of(kind, outcome, status);
    if (outcome == SelfTestOutcome::failed)
        r.first_error_lba = lba_of(member(newest, "lba_first_failure"));
    return r;
}

const char *kind_option(SelfTestKind kind) { return kind == SelfTestKind::short_test ? "short" : "long"; }

// One look at the drive. A smartctl that did not complete counts as still running, with its
// failure as the status, so a single bad look does not end a long test; the give-up limit in
// selftest_run bounds how long that can go on.
SelfTestResult look(const std::string &device, const SelfTestPlan &plan)
{
    const SmartctlRun run = smartctl_run({"--json", "-c", "-l", "selftest"}, device, plan.smartctl_timeout_ms);
    if (!run.completed)
        return running(plan.kind, run.failure, std::nullopt);
    return selftest_parse_poll(run.output, run.exit_status, plan.kind);
}

// Sleeps up to ms, false as soon as stopped() says so.
bool wait_unless_stopped(int ms, const std::function<bool()> &stopped)
{
    // A wait of 250 ms is slept as 100, 100 and 50. The slice counts in full even if a signal ends
    // nanosleep early, so the wait may be shorter than ms.
    for (int waited = 0; waited < ms; waited += STOP_CHECK_MS) {
        if (stopped && stopped())
            return false;
        const timespec slice = {0, static_cast<long>(std::min(STOP_CHECK_MS, ms - waited)) * 1000 * 1000};
        nanosleep(&slice, nullptr);
    }
    // Asks once more, so that a stop during the last slice is seen before the next smartctl call;
    // it is also the only check when ms is 0.
    return !(stopped && stopped());
}

// The drive runs the test by itself, so leaving the loop would not end it; -X tells it to stop.
// The outcome is aborted even if that command did not complete, and the status then carries the
// reason.
SelfTestResult abort_test(const std::string &device, const SelfTestPlan &plan, std::string why)
{
    const SmartctlRun run = smartctl_run({"--json", "-X"}, device, plan.smartctl_timeout_ms);
    if (!run.completed)
        why += " (the abort failed: " + run.failure + ")";
    return result_of(plan.kind, SelfTestOutcome::aborted, std::move(why));
}

}  // namespace

// The same words serve as smartctl's -t argument and as the names selftest_kind_of reads back, so
// changing one affects both uses.
const char *selftest_kind_name(SelfTestKind kind) { return kind_option(kind); }

std::optional<SelfTestKind> selftest_kind_of(const std::string &name)
{
    if (name == "short")
        return SelfTestKind::short_test;
    if (name == "long")
        return SelfTestKind::long_test;
    return std::nullopt;
}

const char *selftest_outcome_name(SelfTestOutcome outcome)
{
    switch (outcome) {
    case SelfTestOutcome::running: return "running";
    case SelfTestOutcome::passed: return "passed";
    case SelfTestOutcome::failed: return "failed";
    case SelfTestOutcome::aborted: return "aborted";
    case SelfTestOutcome::not_supported: return "not_supported";
    // Leaves the switch for the final return, which also covers a value outside the enum. With no
    // default case, compilers can warn about an enumerator that was added but not named here.
    case SelfTestOutcome::not_run: break;
    }
    return "not_run";
}

// An empty return means the start was accepted; a string is the reason it was not. Parsing runs
// with exceptions off, so malformed text becomes a discarded value that fails the object test.
std::optional<std::string> selftest_parse_start(const std::string &json_text, int exit_status)
{
    const json doc = json::parse(json_text, nullptr, false);
    if (!doc.is_object())
        return "smartctl gave no JSON output (exit status " + std::to_string(exit_status) +
               "; smartctl 7.0 or later is needed)";
    const int bits = exit_bits(doc, exit_status);
    // Only the three lowest bits refuse the start. The higher ones are findings about the disk:
    // status 64 passes, while 68 (64 + 4) is refused.
    if ((bits & EXIT_BITS_NO_DATA) == 0)
        return std::nullopt;
    const std::string messages = messages_of(doc);
    return messages.empty() ? "smartctl exit status " + std::to_string(bits) : messages;
}

SelfTestResult selftest_parse_poll(const std::string &json_text, int exit_status, SelfTestKind kind)
{
    const json doc = json::parse(json_text, nullptr, false);
    if (!doc.is_object())
        return running(kind, "smartctl gave no JSON output", std::nullopt);
    // The first reader to return a result wins. Each looks under its own keys and returns nothing
    // when they are absent, so the drive's type need not be known beforehand.
    for (auto poll : {ata_poll, nvme_poll, scsi_poll})
        if (std::optional<SelfTestResult> r = poll(doc, kind))
            return *r;
    // Nothing to read this time (a busy drive, a failed command): still
    // running as far as anyone knows; the next look may tell.
    const bool failed = (exit_bits(doc, exit_status) & EXIT_BITS_NO_DATA) != 0;
    return running(kind, failed ? messages_of(doc) : "", std::nullopt);
}

// Starts the test, then alternates waiting and looking until the outcome is no longer running, a
// stop is asked or the time is up. It blocks the caller throughout, and both callbacks run on the
// calling thread; either may be empty.
SelfTestResult selftest_run(const std::string &device, const SelfTestPlan &plan,
                            const std::function<bool()> &stopped,
                            const std::function<void(const SelfTestResult &)> &progress)
{
    const int64_t started = now_ms();
    // Every return goes through here to get its elapsed seconds. An estimate already in the result
    // wins over the remembered one.
    auto finish = [&](SelfTestResult r, std::optional<uint64_t> estimate = std::nullopt) {
        r.seconds = static_cast<double>(now_ms() - started) / 1000.0;
        if (!r.drive_estimate_minutes)
            r.drive_estimate_minutes = estimate;
        return r;
    };
    // Checked before the start command, so a stop that is already pending leaves the drive
    // untouched and needs no abort.
    if (stopped && stopped())
        return finish(result_of(plan.kind, SelfTestOutcome::not_run, "interrupted before it started"));
    const SmartctlRun start =
        smartctl_run({"--json", "-t", kind_option(plan.kind)}, device, plan.smartctl_timeout_ms);
    if (!start.completed)
        return finish(result_of(plan.kind, SelfTestOutcome::not_supported, start.failure));
    // A refusal ends here as not_supported with smartctl's reason as the status, and no polling
    // follows.
    if (std::optional<std::string> refusal = selftest_parse_start(start.output, start.exit_status))
        return finish(result_of(plan.kind, SelfTestOutcome::not_supported, *refusal));
    // Zero or less picks the default by kind: 3 hours (10,800,000 ms) for a short test, 7 * 24 =
    // 168 hours for a long one.
    const int64_t give_up =
        plan.give_up_ms > 0 ? plan.give_up_ms : (plan.kind == SelfTestKind::short_test ? 3 : 7 * 24) * HOUR_MS;
    // A first look soon after the start shows at once whether the drive took it.
    int wait_ms = std::min(FIRST_LOOK_MS, plan.poll_interval_ms);
    std::optional<uint64_t> estimate;  // the drive's, as the latest look that gave one said
    // With an interval of 30000 ms the waits are 1000, 30000, 30000 and so on; an interval under
    // 1000 ms applies from the first wait.
    for (;; wait_ms = plan.poll_interval_ms) {
        if (!wait_unless_stopped(wait_ms, stopped))
            return finish(abort_test(device, plan, "aborted by vardo (interrupted)"), estimate);
        SelfTestResult now = look(device, plan);
        if (now.drive_estimate_minutes)
            estimate = now.drive_estimate_minutes;
        if (now.outcome != SelfTestOutcome::running)
            return finish(now, estimate);
        now.seconds = static_cast<double>(now_ms() - started) / 1000.0;
        // Progress gets the remembered estimate even when this look gave none.
        now.drive_estimate_minutes = estimate;
        if (progress)
            progress(now);
        // Tested after the look, so a test that ended during the last wait is reported with its
        // own outcome instead of being aborted. The limit can therefore be overrun by about one
        // wait and one look.
        if (now_ms() - started >= give_up)
            return finish(abort_test(device, plan, "aborted by vardo: the drive did not end its test in time"),
                          estimate);
    }
}
