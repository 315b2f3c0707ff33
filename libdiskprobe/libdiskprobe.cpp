// SPDX-License-Identifier: GPL-2.0-or-later
// The process-wide context, and the list of the machine's whole disks.
#include "libdiskprobe.h"

#include <errno.h>
#include <sched.h>
#include <time.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "context.h"
#include "continues.h"
#include "dp_assert.h"
#include "devlist_internal.h"

// Holds the one context that logging works through, and turns a partitions table into a linked
// list of disks. dp_init allocates and publishes the context, then sets up logging, real-time
// scheduling and the SIGCONT handler; dp_finish releases it. A listing takes two passes:
// dev_list_build reads names and sizes, then dev_modelname_fill looks up each disk's model.
// Failures on the way are reported through dp_log, which dereferences the context, so dp_init has
// to succeed before a list is built. The finished list belongs to the caller until
// dp_dev_list_free.
DP_Ctx *dp_ctx_global = nullptr;

// ---------------------------------------------------------------- context

namespace {

void switch_process_to_realtime()
{
    sched_param param{};
    // The lowest real-time priority already runs ahead of ordinary threads. A refusal is only
    // logged, and the process goes on with the scheduling it had.
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
    int ret = sched_setscheduler(0, SCHED_FIFO, &param);
    if (ret != 0)
        dp_log(DP_LOG_WARNING, "sched_setscheduler fail, ret %d\n", ret);
}

}  // namespace

int dp_init(void)
{
    auto *ctx = static_cast<DP_Ctx *>(std::calloc(1, sizeof(DP_Ctx)));
    if (ctx == nullptr)
        return 1;
    // Published first, because the log setters and dp_log work through this pointer. The callback
    // follows before the steps that can warn: the zeroed context has none, and dp_log drops
    // messages without one.
    dp_ctx_global = ctx;
    dp_log_set_callback(dp_log_default_func);
    dp_log_set_level(DP_LOG_INFO);
    switch_process_to_realtime();
    if (continues_install() != 0)
        dp_log(DP_LOG_WARNING, "cannot install the SIGCONT handler, errno %d\n", errno);
    return 0;
}

void dp_finish(void)
{
    std::free(dp_ctx_global);
    dp_ctx_global = nullptr;
}

// ---------------------------------------------------------------- disk list

namespace {

struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};
using unique_file = std::unique_ptr<FILE, FileCloser>;

DP_Dev *dev_new(const char *name, unsigned long long size_kib)
{
    // Zeroed memory leaves next and model_str null, so a disk that never gets a model can still be
    // passed to dp_dev_free.
    auto *dev = static_cast<DP_Dev *>(std::calloc(1, sizeof(DP_Dev)));
    DP_ASSERT(dev != nullptr);
    dev->dev_fs_name = strdup(name);
    DP_ASSERT(dev->dev_fs_name != nullptr);
    DP_ASSERT(asprintf(&dev->dev_path, "/dev/%s", name) >= 0);
    dev->capacity = static_cast<uint64_t>(size_kib) << 10;  // KiB from the kernel, bytes here
    return dev;
}

}  // namespace

bool dev_is_whole_disk(const char *name)
{
    size_t len = std::strlen(name);
    // Partitions and numbered devices (sda1, nvme0n1, loop0, md0) end in a digit.
    return len > 0 && !std::isdigit(static_cast<unsigned char>(name[len - 1]));
}

void dev_list_build(DP_DevList *list, const char *partitions_path)
{
    unique_file file(std::fopen(partitions_path, "r"));
    if (!file) {
        dp_log(DP_LOG_FATAL, "cannot open /proc/partitions\n");
        return;
    }
    char line[128];
    // A longer line comes in pieces; each piece is parsed like a line.
    while (std::fgets(line, sizeof line, file.get()) != nullptr) {
        unsigned long long size_kib = 0;
        char name[129];
        // Major and minor numbers are matched but not needed.
        if (std::sscanf(line, " %*d %*d %llu %128[^\n ]", &size_kib, name) != 2)
            continue;  // the column header, the empty line, anything malformed
        if (!dev_is_whole_disk(name))
            continue;
        DP_Dev *dev = dev_new(name, size_kib);
        // Each disk goes in front, so the list runs backwards: sda then sdb in the table gives sdb
        // at index 0.
        dev->next = list->head;
        list->head = dev;
        list->size += 1;
    }
}

void dev_modelname_fill(DP_Dev *dev, const char *sys_block_root)
{
    char *path = nullptr;
    DP_ASSERT(asprintf(&path, "%s/%s/device/model", sys_block_root, dev->dev_fs_name) >= 0);
    unique_file file(std::fopen(path, "r"));
    std::free(path);
    if (!file)
        return;  // many devices publish no model
    char model[257];
    // Reads up to the newline, at most 256 characters plus the terminator. An empty file or an
    // empty first line converts nothing, and model_str stays null.
    if (std::fscanf(file.get(), "%256[^\n]", model) != 1) {
        dp_log(DP_LOG_ERROR, "outrageous error at scanning model name\n");
        return;
    }
    // Kept as read: SCSI models come padded with spaces.
    dev->model_str = strdup(model);
    DP_ASSERT(dev->model_str != nullptr);
}

DP_DevList *dp_dev_list_from(const char *partitions_path, const char *sys_block_root)
{
    auto *list = static_cast<DP_DevList *>(std::calloc(1, sizeof(DP_DevList)));
    DP_ASSERT(list != nullptr);
    dev_list_build(list, partitions_path);
    for (DP_Dev *dev = list->head; dev != nullptr; dev = dev->next)
        dev_modelname_fill(dev, sys_block_root);
    return list;
}

DP_DevList *dp_dev_list(void) { return dp_dev_list_from("/proc/partitions", "/sys/block"); }

void dp_dev_free(DP_Dev *dev)
{
    if (dev == nullptr)
        return;
    std::free(dev->dev_fs_name);
    std::free(dev->dev_path);
    std::free(dev->model_str);
    std::free(dev);
}

void dp_dev_list_free(DP_DevList *list)
{
    DP_Dev *dev = list->head;
    while (dev != nullptr) {
        // Read before the node is freed, since the link lives inside it.
        DP_Dev *next = dev->next;
        dp_dev_free(dev);
        dev = next;
    }
    std::free(list);
}

int dp_dev_list_size(DP_DevList *list) { return list->size; }

DP_Dev *dp_dev_list_get_entry(DP_DevList *list, int index)
{
    // size counts the nodes, so an index that passes here cannot walk off the end: index 2 takes
    // two steps from the head.
    if (index < 0 || index >= list->size)
        return nullptr;
    DP_Dev *dev = list->head;
    while (index-- > 0)
        dev = dev->next;
    return dev;
}
