// SPDX-License-Identifier: GPL-2.0-or-later
#include "record/smart_snapshot.h"
#include "unique_fd.h"
#include "base/errno_text.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

extern char **environ;

namespace {

using nlohmann::json;

// smartctl's JSON for one disk is some tens of KiB; anything past this is
// not smartctl.
constexpr size_t OUTPUT_LIMIT_BYTES = 8u << 20;

// Exit status bits 0 to 2: the command line did not parse, the device could
// not be opened, a command to the disk failed. The data is then missing.
constexpr int EXIT_BITS_NO_DATA = 0x07;

// The counters of a failing drive; wear and spare figures are shown, not compared.
const char *const failure_counters[] = {
    "ata_5", "ata_187", "ata_188", "ata_197", "ata_198", "ata_199",
    "nvme_critical_warning", "nvme_media_errors", "scsi_grown_defects",
};
const int ata_counter_ids[] = {5, 187, 188, 197, 198, 199};

int64_t now_ms()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup &) = delete;
    SpawnSetup &operator=(const SpawnSetup &) = delete;
};

// smartctl in a process group of its own, so that a stand-in's children die
// with it; with the default signal dispositions and no signal blocked, as a
// program started from a shell expects (the runner blocks the termination
// signals in this process); and at the ordinary priority, not the real-time
// one of a test worker that may be the thread starting it.
int spawn_smartctl(const std::string &device, int stdout_fd, pid_t *pid)
{
    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, stdout_fd, 1);
    posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGCHLD})
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    posix_spawnattr_setpgroup(&setup.attr, 0);
    const sched_param ordinary = {};
    posix_spawnattr_setschedpolicy(&setup.attr, SCHED_OTHER);
    posix_spawnattr_setschedparam(&setup.attr, &ordinary);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                              POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSCHEDULER);
    // A relative path that starts with a dash would be read as an option.
    std::string arg0 = "smartctl", arg1 = "--json", arg2 = "-a",
                arg3 = device.starts_with('-') ? "./" + device : device;
    char *argv[] = {arg0.data(), arg1.data(), arg2.data(), arg3.data(), nullptr};
    return posix_spawnp(pid, "smartctl", &setup.actions, &setup.attr, argv, environ);
}

// Reads until end of file or the deadline; false on the deadline.
bool read_until(int fd, int64_t deadline_ms, std::string *out)
{
    char buf[16384];
    for (;;) {
        const int64_t left = deadline_ms - now_ms();
        if (left <= 0)
            return false;
        pollfd p = {fd, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return r < 0;  // a poll failure ends the reading like an end of file
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return true;
        if (out->size() < OUTPUT_LIMIT_BYTES)
            out->append(buf, static_cast<size_t>(n));
    }
}

// Waits for the child until the deadline; false on the deadline.
bool wait_until(pid_t pid, int64_t deadline_ms, int *status)
{
    for (;;) {
        const pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid)
            return true;
        if (r < 0 && errno != EINTR)
            return true;  // not ours to wait for any more: nothing to kill
        if (now_ms() >= deadline_ms)
            return false;
        const timespec ten_ms = {0, 10 * 1000 * 1000};
        nanosleep(&ten_ms, nullptr);
    }
}

void kill_and_reap(pid_t pid)
{
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

std::optional<std::string> string_at(const json &j, const char *key)
{
    auto it = j.find(key);
    if (it == j.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

std::optional<int64_t> integer_at(const json &j, const char *key)
{
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer())
        return std::nullopt;
    return it->get<int64_t>();
}

std::optional<uint64_t> count_at(const json &j, const char *key)
{
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer())
        return std::nullopt;
    if (it->is_number_unsigned())
        return it->get<uint64_t>();
    const int64_t v = it->get<int64_t>();
    if (v < 0)
        return std::nullopt;
    return static_cast<uint64_t>(v);
}

const json &object_at(const json &j, const char *key)
{
    static const json empty = json::object();
    auto it = j.find(key);
    return it != j.end() && it->is_object() ? *it : empty;
}

// smartctl's "wwn": the NAA (4 bits), the IEEE OUI (24 bits) and the
// vendor's id (36 bits) of the 64-bit world wide name, as "naa." and its
// 16 hex digits, the kernel's own form in sysfs wwid files.
std::optional<std::string> wwn_of(const json &doc)
{
    const json &wwn = object_at(doc, "wwn");
    const std::optional<uint64_t> naa = count_at(wwn, "naa"), oui = count_at(wwn, "oui"), id = count_at(wwn, "id");
    if (!naa || !oui || !id || *naa > 0xf || *oui > 0xffffff || *id > 0xfffffffffULL)
        return std::nullopt;
    char text[32];
    std::snprintf(text, sizeof text, "naa.%016llx",
                  static_cast<unsigned long long>(*naa << 60 | *oui << 36 | *id));
    return std::string(text);
}

void parse_ata_attributes(const json &doc, SmartSnapshot &snap)
{
    const json &attrs = object_at(doc, "ata_smart_attributes");
    auto table = attrs.find("table");
    if (table == attrs.end() || !table->is_array())
        return;
    for (const json &attr : *table) {
        if (!attr.is_object())
            continue;
        const std::optional<int64_t> id = integer_at(attr, "id");
        const std::optional<uint64_t> raw = count_at(object_at(attr, "raw"), "value");
        if (!id || !raw)
            continue;
        for (int wanted : ata_counter_ids)
            if (*id == wanted)
                snap.counters["ata_" + std::to_string(wanted)] = *raw;
    }
}

void parse_nvme_log(const json &doc, SmartSnapshot &snap)
{
    const json &log = object_at(doc, "nvme_smart_health_information_log");
    for (const char *key : {"critical_warning", "media_errors", "percentage_used", "available_spare"})
        if (std::optional<uint64_t> v = count_at(log, key))
            snap.counters[std::string("nvme_") + key] = *v;
}

void parse_scsi_defects(const json &doc, SmartSnapshot &snap)
{
    if (std::optional<uint64_t> v = count_at(doc, "scsi_grown_defect_list"))
        snap.counters["scsi_grown_defects"] = *v;
}

// smartctl's messages of severity "error", or all of them when none has it.
std::string messages_of(const json &doc)
{
    const json &run = object_at(doc, "smartctl");
    auto it = run.find("messages");
    if (it == run.end() || !it->is_array())
        return "";
    std::string errors, all;
    for (const json &m : *it) {
        if (!m.is_object())
            continue;
        const std::optional<std::string> text = string_at(m, "string");
        if (!text)
            continue;
        auto append = [&](std::string &into) { into += (into.empty() ? "" : "; ") + *text; };
        if (string_at(m, "severity") == "error")
            append(errors);
        append(all);
    }
    return errors.empty() ? all : errors;
}

}  // namespace

SmartReading smart_parse(const std::string &json_text, int exit_status)
{
    SmartReading reading;
    const json doc = json::parse(json_text, nullptr, false);
    if (!doc.is_object()) {
        reading.reason = "smartctl gave no JSON output (exit status " + std::to_string(exit_status) +
                         "; smartctl 7.0 or later is needed)";
        return reading;
    }
    int bits = exit_status;
    if (std::optional<int64_t> reported = integer_at(object_at(doc, "smartctl"), "exit_status"))
        bits |= static_cast<int>(*reported);
    if ((bits & EXIT_BITS_NO_DATA) != 0) {
        reading.reason = messages_of(doc);
        if (reading.reason.empty())
            reading.reason = "smartctl exit status " + std::to_string(bits);
        return reading;
    }
    SmartSnapshot snap;
    snap.protocol = string_at(object_at(doc, "device"), "protocol").value_or("");
    snap.model = string_at(doc, "model_name");
    snap.serial = string_at(doc, "serial_number");
    snap.firmware = string_at(doc, "firmware_version");
    snap.wwn = wwn_of(doc);
    snap.power_on_hours = count_at(object_at(doc, "power_on_time"), "hours");
    snap.temperature_celsius = integer_at(object_at(doc, "temperature"), "current");
    const json &status = object_at(doc, "smart_status");
    auto passed = status.find("passed");
    if (passed != status.end() && passed->is_boolean())
        snap.health_passed = passed->get<bool>();
    parse_ata_attributes(doc, snap);
    parse_nvme_log(doc, snap);
    parse_scsi_defects(doc, snap);
    reading.snapshot = std::move(snap);
    return reading;
}

SmartReading smart_read(const std::string &device, int timeout_ms)
{
    SmartReading failed;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        failed.reason = "smartctl could not be started: " + errno_text(errno);
        return failed;
    }
    UniqueFd read_end(fds[0]), write_end(fds[1]);
    pid_t pid = -1;
    const int spawn_err = spawn_smartctl(device, write_end.get(), &pid);
    write_end.reset();
    if (spawn_err != 0) {
        failed.reason = spawn_err == ENOENT
                            ? std::string("smartctl not found")
                            : "smartctl could not be started: " + errno_text(spawn_err);
        return failed;
    }
    const int64_t deadline = now_ms() + timeout_ms;
    std::string output;
    int status = 0;
    if (!read_until(read_end.get(), deadline, &output) || !wait_until(pid, deadline, &status)) {
        kill_and_reap(pid);
        failed.reason = "smartctl timed out";
        return failed;
    }
    if (WIFSIGNALED(status)) {
        failed.reason = "smartctl ended by signal " + std::to_string(WTERMSIG(status));
        return failed;
    }
    return smart_parse(output, WIFEXITED(status) ? WEXITSTATUS(status) : 0);
}

SmartRecord smart_record_of(SmartReading before, SmartReading after)
{
    SmartRecord rec;
    rec.before = std::move(before.snapshot);
    rec.after = std::move(after.snapshot);
    rec.available = rec.before.has_value() && rec.after.has_value();
    if (!rec.before)
        rec.reason = before.reason;
    else if (!rec.after)
        rec.reason = "after the test: " + after.reason;
    else
        rec.reason.clear();
    return rec;
}

SmartRecord smart_record_skipped(const std::string &reason)
{
    SmartRecord rec;
    rec.reason = reason;
    return rec;
}

std::map<std::string, std::pair<uint64_t, uint64_t>> smart_rose(const SmartRecord &smart)
{
    std::map<std::string, std::pair<uint64_t, uint64_t>> rose;
    if (!smart.before || !smart.after)
        return rose;
    for (const char *key : failure_counters) {
        auto b = smart.before->counters.find(key);
        auto a = smart.after->counters.find(key);
        if (b != smart.before->counters.end() && a != smart.after->counters.end() && a->second > b->second)
            rose[key] = {b->second, a->second};
    }
    return rose;
}

bool smart_interface_counter(const std::string &key) { return key == "ata_199"; }

std::string smart_counter_title(const std::string &key)
{
    static const std::map<std::string, std::string> titles = {
        {"ata_5", "reallocated sectors (ATA attribute 5)"},
        {"ata_187", "reported uncorrectable errors (ATA attribute 187)"},
        {"ata_188", "command timeouts (ATA attribute 188)"},
        {"ata_197", "current pending sectors (ATA attribute 197)"},
        {"ata_198", "offline uncorrectable sectors (ATA attribute 198)"},
        {"ata_199", "interface CRC errors (ATA attribute 199)"},
        {"nvme_critical_warning", "NVMe critical warning"},
        {"nvme_media_errors", "NVMe media errors"},
        {"nvme_percentage_used", "NVMe percentage used"},
        {"nvme_available_spare", "NVMe available spare"},
        {"scsi_grown_defects", "SCSI grown defects"},
    };
    auto it = titles.find(key);
    return it != titles.end() ? it->second : key;
}
