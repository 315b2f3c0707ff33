// SPDX-License-Identifier: GPL-2.0-or-later
#include "screen_report.h"

#include <sys/stat.h>

#include "writers/badblocks_list.h"
#include "disks/disk_inventory.h"
#include "writers/report_files.h"
#include "writers/report_outputs.h"
#include "screen_lock.h"
#include "unique_fd.h"
#include "base/terminal_text.h"
#include "record/verdict.h"

namespace {

// Set before the first menu, read on the main thread only.
std::string report_dir;

RecordDevice record_device_of(const DP_Dev *dev)
{
    RecordDevice device;
    device.path = dev->dev_path;
    device.name = dev->dev_fs_name;
    device.model = dev->model_str != nullptr ? dev->model_str : "";
    device.capacity_bytes = dev->capacity;
    int err = 0;
    if (const std::optional<dev_t> rdev = block_device_number_at(dev->dev_path, &err))
        if (std::optional<DiskInfo> info = disk_inventory_find(*rdev)) {
            device.serial = info->serial;
            device.wwn = info->wwn;
            device.logical_sector_bytes = info->logical_sector_bytes.value_or(512);
        }
    return device;
}

void say(WINDOW *message_area, const std::string &text)
{
    ScreenGuard guard(screen_lock());
    waddstr(message_area, terminal_safe(text).c_str());
    waddch(message_area, '\n');
    wrefresh(message_area);
}

// Why the screen waits, on the message area's current line, until
// take_back(): once the wait is over it says nothing.
void say_while(WINDOW *message_area, const char *text)
{
    ScreenGuard guard(screen_lock());
    waddstr(message_area, text);
    wrefresh(message_area);
}

void take_back(WINDOW *message_area)
{
    ScreenGuard guard(screen_lock());
    wmove(message_area, getcury(message_area), 0);
    wclrtoeol(message_area);
    wrefresh(message_area);
}

}  // namespace

void screen_report_keep_in(const std::string &dir) { report_dir = dir; }

std::unique_ptr<DiskRecord> screen_report_start(const DP_Dev *dev, const char *test,
                                                WINDOW *message_area)
{
    if (report_dir.empty())
        return nullptr;
    auto rec = std::make_unique<DiskRecord>();
    rec->device = record_device_of(dev);
    rec->test = test;
    // The library's blocks: the last one short when the size is not a
    // multiple of the block.
    rec->blocks_total = (dev->capacity + rec->block_bytes - 1) / rec->block_bytes;
    rec->end_bytes = dev->capacity;
    // A drive that does not answer holds the test up to SMARTCTL_TIMEOUT_MS:
    // say why the screen waits.
    say_while(message_area, "Reading SMART (smartctl)...");
    SmartReading before = report_smart_before(ReportOutputs{}, dev->dev_path);
    take_back(message_area);
    rec->smart.before = std::move(before.snapshot);
    rec->smart.reason = before.reason;
    record_start(*rec);
    return rec;
}

void screen_report_finish(DiskRecord &rec, bool interrupted, WINDOW *message_area)
{
    record_finish(rec, interrupted);
    SmartReading before{std::move(rec.smart.before), rec.smart.reason};
    if (before.snapshot)
        say_while(message_area, "Reading SMART (smartctl)...");
    rec.smart = report_smart_after(ReportOutputs{}, rec.device.path, std::move(before));
    take_back(message_area);
    record_identity_from_smart(rec);
    ReportFiles files;
    std::string error;
    if (report_files_write(report_dir, rec, verdict_of(rec), FS_BLOCK_BYTES_DEFAULT, &files, &error))
        say(message_area, "Report: " + files.json);
    else
        say(message_area, "Report not written: " + error);
}
