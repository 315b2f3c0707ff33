// SPDX-License-Identifier: GPL-2.0-or-later
// Whether a disk is a kept report's: every fact both sides know alike, and
// the kernel name and device number where no serial or WWN is known of both.
#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <functional>

#include "record/disk_identity.h"

namespace {

// The disk the cases start from, without serial or WWN, so that name and device number have to
// identify it. Its 64 * 65536 = 4194304 bytes, 512-byte sectors and number 7:3 reappear in the
// expected reasons, which change with them.
RecordDevice loop_disk()
{
    RecordDevice dev;
    dev.path = "/dev/sdv";
    dev.name = "sdv";
    dev.model = "RIG TEST DISK";
    dev.capacity_bytes = 64 * 65536;
    dev.logical_sector_bytes = 512;
    dev.rdev = makedev(7, 3);
    return dev;
}

// Each call starts from a fresh loop_disk, so changes do not add up between cases; a disk that
// differs in several facts needs them all in one function.
RecordDevice with(std::function<void(RecordDevice &)> change)
{
    RecordDevice dev = loop_disk();
    change(dev);
    return dev;
}

TEST(DiskIdentity, EveryFactBothSidesKnowMustMatchAndANameAloneOnlyWithoutSerials)
{
    const RecordDevice serial_a = with([](RecordDevice &d) { d.serial = "SER-A"; });
    const RecordDevice wwn_a = with([](RecordDevice &d) { d.wwn = "naa.5000c500a1b2c3d4"; });
    const RecordDevice moved = with([](RecordDevice &d) {
        d.name = "sdw";
        d.rdev = makedev(7, 4);
    });
    const struct {
        const char *name;
        // The two sides are not interchangeable: a serial known only in the report is a mismatch
        // outright, while one known only of the disk at hand falls back to name and number.
        RecordDevice kept, disk;
        // Also set in the cases with another serial, WWN or model, to show that --same-disk stands
        // in only for the name and number check.
        bool same_disk_said;
        const char *reason;  // nullptr: the same disk
    } cases[] = {
        {"the same loop disk", loop_disk(), loop_disk(), false, nullptr},
        {"a smaller disk", loop_disk(), with([](RecordDevice &d) { d.capacity_bytes -= 65536; }), false,
         "its disk had 4194304 bytes, this one has 4128768"},
        {"other sector sizes", loop_disk(), with([](RecordDevice &d) { d.logical_sector_bytes = 4096; }), false,
         "its disk had 512-byte sectors, this one has 4096-byte sectors"},
        {"another serial", serial_a, with([](RecordDevice &d) { d.serial = "SER-B"; }), true,
         "its disk has serial \"SER-A\", this one serial \"SER-B\""},
        {"a serial the disk does not give", serial_a, loop_disk(), true,
         "its disk has serial \"SER-A\", this one gives none"},
        {"another WWN", wwn_a, with([](RecordDevice &d) { d.wwn = "naa.5000c500a1b2c3d5"; }), true,
         "its disk has WWN \"naa.5000c500a1b2c3d4\", this one WWN \"naa.5000c500a1b2c3d5\""},
        {"another model, no serial", loop_disk(), with([](RecordDevice &d) { d.model = "OTHER DISK"; }), true,
         "its disk is a \"RIG TEST DISK\", this one a \"OTHER DISK\""},
        {"another model, the same serial", serial_a,
         with([](RecordDevice &d) {
             d.serial = "SER-A";
             // An equal serial does not excuse a different model.
             d.model = "OTHER DISK";
         }),
         false, "its disk is a \"RIG TEST DISK\""},
        {"no serials, another name and number", loop_disk(), moved, false,
         "no serial or WWN is known of both, and its disk was sdv (7:3), this one is sdw (7:4) (--same-disk"},
        {"no serials, another number only", loop_disk(), with([](RecordDevice &d) { d.rdev = makedev(7, 9); }), false,
         "this one is sdv (7:9)"},
        {"no serials, a report without a number", with([](RecordDevice &d) { d.rdev = 0; }), loop_disk(), false,
         "its disk was sdv (no device number)"},
        {"no serials, moved, --same-disk", loop_disk(), moved, true, nullptr},
        {"a serial known now only", loop_disk(), with([](RecordDevice &d) {
             d.serial = "SER-A";
             d.rdev = makedev(7, 4);
         }),
         false, "no serial or WWN is known of both"},
        {"the same serial, moved", serial_a, with([](RecordDevice &d) {
             // Blanks around a serial do not count, and an equal serial makes the new name and
             // number irrelevant.
             d.serial = "  SER-A ";
             d.name = "sdw";
             d.rdev = makedev(8, 16);
         }),
         false, nullptr},
        {"the same WWN, moved, no model now", wwn_a, with([](RecordDevice &d) {
             d.wwn = "naa.5000c500a1b2c3d4";
             // An empty model is an unknown one, so it contradicts nothing.
             d.model = "";
             d.rdev = makedev(8, 16);
         }),
         false, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string mismatch = disk_identity_mismatch(c.kept, c.disk, c.same_disk_said);
        // The nullptr cases must branch off here, since find cannot take a null pointer. A reason
        // need only be part of the message, but the same disk needs an empty one.
        if (c.reason == nullptr)
            EXPECT_EQ(mismatch, "");
        else
            EXPECT_NE(mismatch.find(c.reason), std::string::npos) << mismatch;
    }
}

TEST(DiskIdentity, DeviceNumbersReadBackAsWrittenAndNothingElseIsOne)
{
    dev_t rdev = 0;
    // 1048575 is 2^20 - 1, so a minor number cut to 16 bits on the way out or back would show.
    ASSERT_TRUE(disk_device_number_parse(disk_device_number_text(makedev(259, 1048575)), &rdev));
    EXPECT_EQ(rdev, makedev(259, 1048575));
    // Missing parts, a third part, a sign, a blank, letters, a major number beyond 32 bits, and a
    // trailing newline, which a parser that stops at the first non-digit would let through.
    for (const char *text : {"", "7", "7:", ":3", "7:3:1", "-7:3", "7: 3", "a:b", "99999999999:1", "7:3\n"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(disk_device_number_parse(text, &rdev));
    }
}

}  // namespace
