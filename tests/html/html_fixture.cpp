// SPDX-License-Identifier: GPL-2.0-or-later
// Writes a report folder for the page tests and the benchmark, as vardo's
// own runs write one (report_files_write: report, list, picture), with
// records made block by block as the worker makes them:
//   html-fixture DIR             a batch of six disks, one of each kind
//                                the pages show (see `batch` below)
//   html-fixture DIR N BLOCKS    N healthy reports of BLOCKS blocks each
#include <cstdio>
#include <fstream>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "record/disk_record.h"
#include "record/verdict.h"
#include "writers/report_files.h"
#include "writers/report_seal.h"

namespace {

struct Disk {
    std::string name, model, serial;
    uint64_t blocks;
    uint64_t done;                      // blocks done; fewer is an interrupted test
    uint64_t us;                        // every block's time but the ones below
    std::map<uint64_t, uint64_t> slow;  // block -> us
    std::map<uint64_t, int> bad;        // block -> errno
    bool pending_rose = false;          // SMART: ata_197 from 0 to 8
    bool sealed = true;
    time_t started;
    // One block in this many (by a hash of its number) takes 1 to 60 ms
    // more, so that cells differ as a real disk's do; 0: none.
    uint64_t jitter_one_in = 0;
    // A temperature series added to the report (which then carries no seal).
    bool temperature = false;
};

SmartSnapshot snapshot(uint64_t pending, int64_t celsius, const Disk &d)
{
    SmartSnapshot s;
    s.protocol = "ATA";
    s.model = d.model;
    s.serial = d.serial;
    s.firmware = "FW01";
    s.power_on_hours = 1200;
    s.temperature_celsius = celsius;
    s.health_passed = true;
    s.counters = {{"ata_5", 0}, {"ata_197", pending}, {"ata_199", 0}};
    return s;
}

std::unique_ptr<DiskRecord> record_of(const Disk &d)
{
    auto rec = std::make_unique<DiskRecord>();
    rec->device = {"/dev/" + d.name, d.name, d.model, d.serial, d.blocks * 65536, 512, std::nullopt, 0};
    rec->test = "read";
    rec->blocks_total = d.blocks;
    rec->end_bytes = rec->device.capacity_bytes;
    record_start(*rec);
    for (uint64_t b = 0; b < d.done; ++b) {
        const auto slow = d.slow.find(b);
        const auto bad = d.bad.find(b);
        // A zone a tenth as fast in the middle fifth: a dip on the rate plot.
        const bool zone = b >= d.blocks * 2 / 5 && b < d.blocks * 3 / 5;
        uint64_t us = slow != d.slow.end() ? slow->second : zone ? d.us * 3 : d.us;
        const uint64_t hash = (b + 1) * 0x9e3779b97f4a7c15ull;
        if (d.jitter_one_in != 0 && (hash >> 20) % d.jitter_one_in == 0)
            us += 1000 + (hash >> 40) % 59000;
        record_block(*rec, b, us, bad != d.bad.end() ? bad->second : 0);
    }
    record_finish(*rec, d.done < d.blocks);
    rec->started = {d.started, 0};
    rec->run_started = rec->started;
    rec->finished = {d.started + 600, 0};
    // The time the blocks took, as a run of one block at a time has it.
    rec->seconds = static_cast<double>(rec->latency.sum_us()) / 1e6;
    rec->pass_seconds = rec->seconds;
    for (const auto &[block, err] : d.bad)
        rec->narrowed.push_back({block, {{block * 128 + 7, 2}}, err});
    rec->narrow_limit = NARROW_DEFAULT_BLOCKS;
    rec->narrow_total = d.bad.size();
    const uint64_t after = d.pending_rose ? 8 : 0;
    rec->smart = smart_record_of({snapshot(0, 31, d), ""}, {snapshot(after, 44, d), ""});
    return rec;
}

// The drive's temperature every 10 minutes of a day-long test, rising to
// its warning limit, as the temperature watch keeps it.
void add_temperature(const std::string &report_path)
{
    std::ifstream in(report_path);
    nlohmann::ordered_json report = nlohmann::ordered_json::parse(in);
    in.close();
    report.erase("seal");
    nlohmann::ordered_json series = nlohmann::ordered_json::array();
    for (int i = 0; i <= 144; ++i)
        series.push_back({{"seconds", i * 600}, {"celsius", 31 + i / 6 + (i % 7 == 0 ? 1 : 0)}});
    report["temperature"] = {{"source", "hwmon"},
                             {"min_celsius", 31},
                             {"max_celsius", 56},
                             {"warning_celsius", 55},
                             {"critical_celsius", 65},
                             {"series", series},
                             {"seconds_above_warning", 2400},
                             {"seconds_above_critical", 0},
                             {"pauses", nlohmann::ordered_json::array()},
                             {"paused_seconds", 0}};
    std::ofstream(report_path) << report.dump() << "\n";
}

bool write(const std::string &dir, const Disk &d, const SealKey *key)
{
    const std::unique_ptr<DiskRecord> rec = record_of(d);
    const VerdictResult verdict = verdict_of(*rec);
    std::string error;
    ReportFiles files;
    if (!report_files_write(dir, *rec, verdict, 4096, &files, &error, d.sealed ? key : nullptr)) {
        std::fprintf(stderr, "html-fixture: %s\n", error.c_str());
        return false;
    }
    if (d.temperature)
        add_temperature(files.json);
    return true;
}

// Expected by the browser test: device -> verdict, and who is slower.
int batch(const std::string &dir, const SealKey *key)
{
    const std::string model = "ACME HDD 4000";
    const time_t t = 1798064024;  // 2026-12-23T22:13:44Z
    const Disk disks[] = {
        {"sda", model, "A001", 4096, 4096, 200, {}, {}, false, true, t},
        {"sdb", model, "A002", 4096, 4096, 210, {{700, 520000}}, {}, false, true, t + 1},
        {"sdc", model, "A003", 4096, 4096, 190, {}, {{100, 5}, {101, 5}, {3000, 5}}, true, true, t + 2},
        {"sdd", model, "A004", 4096, 1800, 200, {}, {}, false, true, t + 3},
        // Slower than half the batch's median, though every block is fast
        // enough on its own.
        {"sde", model, "A005", 4096, 4096, 2000, {}, {}, false, true, t + 4},
        // Device text holding markup and a right-to-left override, in a
        // report nobody sealed.
        {"sdf",
         "<script>document.title='pwned'</script>\u202eevil",
         "\"&'<b>",
         4096,
         4096,
         205,
         {},
         {},
         false,
         false,
         t + 5},
    };
    for (const Disk &d : disks) {
        Disk with = d;
        with.temperature = d.name == "sdc";
        if (!write(dir, with, key))
            return 1;
    }
    return 0;
}

int many(const std::string &dir, int count, uint64_t blocks, const SealKey *key)
{
    for (int i = 0; i < count; ++i) {
        // A few failing blocks on every fourth disk, narrowed to sectors.
        std::map<uint64_t, int> bad;
        if (i % 4 == 3)
            bad = {{blocks / 7, 5}, {blocks / 7 + 1, 5}, {blocks / 2, 5}};
        Disk d{"sd" + std::string(1, static_cast<char>('a' + i % 26)) + std::to_string(i),
               "ACME HDD 16000",
               'B' + std::to_string(1000 + i),
               blocks,
               blocks,
               180 + static_cast<uint64_t>(i),
               {{blocks / 3, 40000}},
               bad,
               i % 4 == 3,
               true,
               1798064024 + i};
        d.jitter_one_in = 500;
        if (!write(dir, d, key))
            return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2 && argc != 4) {
        std::fprintf(stderr, "usage: html-fixture DIR [COUNT BLOCKS]\n");
        return 2;
    }
    std::string why;
    const SealKey *key = machine_seal_key(&why);
    if (key == nullptr)
        std::fprintf(stderr, "html-fixture: reports unsealed: %s\n", why.c_str());
    if (argc == 2)
        return batch(argv[1], key);
    return many(argv[1], std::atoi(argv[2]), std::strtoull(argv[3], nullptr, 10), key);
}
