// SPDX-License-Identifier: GPL-2.0-or-later
// The drives' temperatures during a test: each disk's read when the watch
// starts and then every interval on a thread of the watch's own, kept in
// the disk's record (record/temperature_record.h) and shown through its
// progress counters. A disk whose drive reaches its critical temperature
// (the drive's own, or --max-temp) pauses: its run's submission gate holds
// every next block, the blocks in flight ending as usual, until the drive
// is TEMPERATURE_HYSTERESIS_CELSIUS below it; each pause and each going on
// is said. A drive that gives no temperature is said once.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "disks/disk_inventory.h"
#include "disks/drive_thermometer.h"
#include "record/smart_snapshot.h"
#include "session/multi_runner.h"

struct TemperatureWatchConfig {
    InventoryRoots roots;          // where the disks' hwmon is looked for
    int interval_ms = 60 * 1000;   // between two readings of a drive
    std::optional<int> max_celsius;  // --max-temp: the limit in place of the drive's own
    bool smart = true;  // without hwmon, ask smartctl (false: --no-smart)
    int smartctl_timeout_ms = SMARTCTL_TIMEOUT_MS;
};

// One disk as the watch follows it. Its record fields are changed under
// `lock` and the record share's lock.
struct WatchedDisk {
    std::string label;  // the disk's path, for the messages
    std::string name;   // its kernel name, for its hwmon
    DiskRun *run = nullptr;
    DriveThermometer thermometer;
    // Without hwmon: the drive's temperature in the SMART reading before
    // the test, taken as its first reading (no second smartctl for it), or
    // why there is none. A drive whose SMART gave none is not asked again.
    std::optional<TemperatureSample> from_smart_before;
    std::mutex lock;
    bool finished = false;  // the record is its writers' now: the watch changes nothing more
    bool said_unavailable = false;
    std::atomic<bool> paused{false};  // read by the gate on the disk's worker
};

class TemperatureWatch {
public:
    // Reads every disk once on the calling thread (so that a drive already
    // too hot starts paused) and starts the watch's thread. `say` (a pause,
    // its end) and `notice` (a drive that gives no temperature) take whole
    // lines, escaped for a terminal, from either thread.
    TemperatureWatch(const TemperatureWatchConfig &config, std::vector<WatchedDisk *> disks,
                     std::function<void(const std::string &lines)> say,
                     std::function<void(const std::string &lines)> notice);
    ~TemperatureWatch();  // stops and joins the thread
    TemperatureWatch(const TemperatureWatch &) = delete;
    TemperatureWatch &operator=(const TemperatureWatch &) = delete;

    // A DP_SubmitGate: priv is the WatchedDisk; on the disk's worker.
    static uint64_t gate(void *priv, uint64_t block);

private:
    void watch();
    bool readable_again(const WatchedDisk &disk) const;
    TemperatureSample sample_of(const WatchedDisk &disk) const;
    // Reads the disk, or takes `given` as its reading (null: read it).
    void read_disk(WatchedDisk &disk, const TemperatureSample *given);
    void read_disk_surviving(WatchedDisk &disk, const TemperatureSample *given);
    void say_surviving(const std::string &lines);

    TemperatureWatchConfig config_;
    std::vector<WatchedDisk *> disks_;
    std::function<void(const std::string &)> say_, notice_;
    std::mutex stop_lock_;
    std::condition_variable stop_wake_;
    bool stop_ = false;
    std::thread thread_;
};

// The disk's record closed for its writers: an open pause counted to now.
// On the thread that writes its outputs, before it writes them.
void temperature_watch_finish(WatchedDisk &disk, DiskRecord &rec);
