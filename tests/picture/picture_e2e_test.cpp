// SPDX-License-Identifier: GPL-2.0-or-later
// The surface picture end to end: vardo-cli's unattended read of rig disks
// in the sandbox with --report, the picture it leaves in the folder looked
// at pixel by pixel, and --picture drawing it again from the kept report.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "block_classes.h"
#include "picture_support.h"
#include "report_svg.h"
#include "rig.h"
#include "surface_cells.h"

namespace {

namespace fs = std::filesystem;

TEST(PictureEndToEnd, PictureWithoutTwoFilesOrFromNoReportIsRefused)
{
    const picture::ScratchDir dir;
    picture::write_file(dir.file("not.json"), "{");
    const struct {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"--picture"}, "--picture needs REPORT.json OUT.svg"},
        {{"--picture", dir.file("not.json")}, "--picture needs REPORT.json OUT.svg"},
        {{"--picture", dir.file("not.json"), dir.file("a.svg"), dir.file("b.svg")}, "--picture needs REPORT.json OUT.svg"},
        {{"--picture", dir.file("not.json"), dir.file("a.svg")}, "not JSON"},
        {{"--picture", dir.file("none.json"), dir.file("a.svg")}, "No such file or directory"},
        {{"--read", "--picture", dir.file("not.json"), dir.file("a.svg")}, "--picture"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {VARDO_CLI_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const rig::Result r = rig::run(argv, "", 30);
        EXPECT_EQ(r.exit_status, 1) << c.args.size() << " " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(fs::exists(dir.file("a.svg")));
    }
}

}  // namespace
