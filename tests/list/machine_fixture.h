// SPDX-License-Identifier: GPL-2.0-or-later
// One small machine in a fixture tree with a disk of every kind: an NVMe
// namespace with its hidden multipath path, an eMMC with boot areas and
// partitions, two SATA disks held by a dm device, an unattached and an
// attached loop device, a USB stick and a virtio disk.
#pragma once

#include "sysfs_fixture.h"

struct SmallMachine {
    FixtureDisk nvme{"nvme0n1", "259:0", 1953525168, "virtual/nvme-subsystem/nvme-subsys0"};
    FixtureDisk nvme_path{"nvme0c0n1", "259:3", 1953525168, "pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0"};
    FixtureDisk mmc{"mmcblk0", "179:0", 30777344, "platform/fe320000.mmc/mmc_host/mmc0/mmc0:0001"};
    FixtureDisk mmc_boot0{"mmcblk0boot0", "179:8", 8192, "platform/fe320000.mmc/mmc_host/mmc0/mmc0:0001"};
    FixtureDisk mmc_boot1{"mmcblk0boot1", "179:16", 8192, "platform/fe320000.mmc/mmc_host/mmc0/mmc0:0001"};
    FixtureDisk sata_a{"sda", "8:0", 7814037168, "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0"};
    FixtureDisk sata_b{"sdb", "8:16", 7814037168, "pci0000:00/0000:00:17.0/ata2/host1/target1:0:0/1:0:0:0"};
    FixtureDisk usb{"sdc", "8:32", 60437492, "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0"};
    FixtureDisk dm{"dm-0", "253:0", 15628066816, ""};
    FixtureDisk loop_attached{"loop0", "7:0", 2048, ""};
    FixtureDisk loop_unattached{"loop1", "7:1", 0, ""};
    FixtureDisk virtio{"vda", "254:0", 536870912, "pci0000:00/0000:00:02.0/virtio1"};
    std::string usb_dir;

    explicit SmallMachine(SysfsFixture &tree);
};
