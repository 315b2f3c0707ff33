// SPDX-License-Identifier: GPL-2.0-or-later
// vardo-cli --metrics end to end: unattended reads of a clean and a faulty
// loop disk inside the rig's sandbox, the file checked by promtool and served
// by a real node_exporter, then a second run of one disk. vardo-cli names a
// disk by the kernel name of its device number (the loop device's) and
// takes the model from the sandbox's disk entry.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "metrics_support.h"
#include "rig.h"

namespace {

namespace fs = std::filesystem;
using Labels = std::vector<PromLabel>;

// Small enough for a quick read, and more than the eight blocks that the ranged test further down
// covers.
constexpr uint64_t kBlocks = 48;
// Must lie past block 7, so that the ranged read of the disk's start finds no fault, and below
// kBlocks, so that a read of the whole disk does.
constexpr uint64_t kBadBlock = 17;
// A model as firmware may give it: a double quote and a backslash.
const std::string kOddModel = "RIG \"Q\" C:\\ DISK";
// Used for sdw and again for the disk added as sdx, so this label alone does not tell those two
// apart.
const std::string kFaultyModel = "RIG FAULTY DISK";

// A file that cannot be opened gives "", so a missing metrics file shows up as a missing series in
// the checks and not as an error here.
std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Sets up one clean and one faulty disk in a sandbox and an empty folder for the metrics. The
// tests run vardo-cli on them, then look at the file it wrote directly, through promtool, or as
// node_exporter serves it.
class MetricsRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        RIG_REQUIRE(true);
        // The skips come before the disks are made, so a machine without the tools does no work
        // that would have to be undone.
        if (const std::string missing = NodeExporter::missing(); !missing.empty())
            GTEST_SKIP() << missing;
        if (access("/usr/bin/promtool", X_OK) != 0)
            GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
        clean_ = std::make_unique<rig::TestDisk>(kBlocks * rig::kBlock);
        faulty_ = std::make_unique<rig::FaultyDisk>(kBlocks * rig::kBlock,
                                                    std::vector<rig::BlockRange>{{kBadBlock, kBadBlock}},
                                                    std::vector<rig::SlowRange>{});
        sandbox_ = std::make_unique<rig::Sandbox>();
        sandbox_->add_disk("sdv", clean_->device(), clean_->size(), kOddModel);
        sandbox_->add_disk("sdw", faulty_->device(), faulty_->size(), kFaultyModel);
        // The labels that pick out a disk's series. They need not be all the labels a series has:
        // tests add more with with() when these would match several.
        clean_labels_ = {{"device", fs::path(clean_->device()).filename()},
                         {"model", kOddModel},
                         {"test", "read"}};
        faulty_labels_ = {{"device", fs::path(faulty_->device()).filename()},
                          {"model", kFaultyModel},
                          {"test", "read"}};
        std::string dir = "/tmp/vardo-rig-metrics-" + std::to_string(getpid()) + "-XXXXXX";
        // mkdtemp writes the real name over the X's in place, so it needs the string's own buffer.
        ASSERT_NE(mkdtemp(dir.data()), nullptr);
        // Set once the folder exists, so an empty dir_ tells TearDown that there is nothing to
        // remove.
        dir_ = dir;
    }

    // GoogleTest calls this after a skipped or failed SetUp too, hence the check for an empty
    // path.
    void TearDown() override
    {
        if (!dir_.empty())
            fs::remove_all(dir_);
    }

    // Reads the given disks in one run, without SMART, and writes the metrics to dir_. The exit
    // status is for the run as a whole: one failing disk among several makes it 2.
    rig::Result read_test(const std::vector<std::string> &devices)
    {
        std::vector<std::string> argv = {VARDO_CLI_PATH, "--read"};
        argv.insert(argv.end(), devices.begin(), devices.end());
        // --metrics must stay last, because the folder pushed after the loop is its value.
        for (const char *arg : {"--no-smart", "--quiet", "--metrics"})
            argv.push_back(arg);
        argv.push_back(dir_);
        return rig::run(sandbox_->command(argv), "", 60);
    }

    std::string prom_path() const { return dir_ + "/vardo.prom"; }

    // Members are destroyed in reverse order, so the sandbox goes before the disks it refers to.
    // They are pointers because SetUp makes them after its skips.
    std::unique_ptr<rig::TestDisk> clean_;
    std::unique_ptr<rig::FaultyDisk> faulty_;
    std::unique_ptr<rig::Sandbox> sandbox_;
    std::string dir_;
    Labels clean_labels_, faulty_labels_;
};

// Takes the labels by value and returns the extended copy, so the fixture's own sets stay as they
// are for the next lookup.
Labels with(Labels labels, const PromLabel &extra)
{
    labels.push_back(extra);
    return labels;
}

// One run over both disks, with the expected series checked one by one in what node_exporter
// serves. The text has then passed through two independent readers, promtool and node_exporter,
// before a value is compared.
TEST_F(MetricsRun, NodeExporterServesTheSeriesOfBothDisks)
{
    const rig::Result run = read_test({"/dev/sdv", "/dev/sdw"});
    ASSERT_EQ(run.exit_status, 2) << run.out << run.err;
    const Labels &kClean = clean_labels_, &kFaulty = faulty_labels_;
    const std::string file = read_file(prom_path());

    const rig::Result checked = rig::run({"promtool", "check", "metrics"}, file, 30);
    EXPECT_EQ(checked.exit_status, 0) << checked.out << checked.err;
    // The output is checked besides the exit status, so that a remark on style fails the test as
    // an error would.
    EXPECT_EQ(checked.out + checked.err, "") << "promtool's lint complained";

    NodeExporter exporter(dir_);
    const std::string served = exporter.scrape();
    // node_exporter sets this to 1 when it could not read or parse a file in its folder. It is
    // checked first, since the vardo series would then be missing for that reason.
    EXPECT_EQ(sample_value(served, "node_textfile_scrape_error", {}), "0") << served;
    struct Expected {
        const Labels &disk;
        const char *name;
        Labels extra;
        const char *value;
    };
    // The table below keeps pointers into this string, so it has to live as long as the table
    // does.
    const std::string blocks = std::to_string(kBlocks);
    // A failing block still counts as done, so the faulty disk has 48 done and 1 failed. Each
    // verdict is a series of its own, 1 for the one that holds and 0 for the others, and both
    // sides are checked.
    const Expected expected[] = {
        {kClean, "vardo_test_size_blocks", {}, blocks.c_str()},
        {kClean, "vardo_test_done_blocks", {}, blocks.c_str()},
        {kClean, "vardo_test_failed_blocks", {}, "0"},
        {kClean, "vardo_test_class_blocks", {{"class", "error"}}, "0"},
        {kClean, "vardo_test_block_seconds_count", {}, blocks.c_str()},
        {kClean, "vardo_test_verdict", {{"verdict", "healthy"}}, "1"},
        {kClean, "vardo_test_verdict", {{"verdict", "failing"}}, "0"},
        {kFaulty, "vardo_test_size_blocks", {}, blocks.c_str()},
        {kFaulty, "vardo_test_done_blocks", {}, blocks.c_str()},
        {kFaulty, "vardo_test_failed_blocks", {}, "1"},
        {kFaulty, "vardo_test_class_blocks", {{"class", "error"}}, "1"},
        {kFaulty, "vardo_test_verdict", {{"verdict", "failing"}}, "1"},
        {kFaulty, "vardo_test_verdict", {{"verdict", "healthy"}}, "0"},
    };
    for (const Expected &e : expected) {
        Labels labels = e.disk;
        labels.insert(labels.end(), e.extra.begin(), e.extra.end());
        // Comparing optionals makes a missing series an ordinary mismatch, printed with the served
        // text, where reading its value would be undefined.
        EXPECT_EQ(sample_value(served, e.name, labels), std::optional<std::string>(e.value))
            << e.name << " of " << e.disk[0].value << " in\n"
            << served;
    }
    // Time figures: positive, and the summary's median no more than its maximum quantile.
    for (const Labels *disk : {&kClean, &kFaulty}) {
        // The default of "0" fails the check for a missing series without stod throwing on an
        // empty text. The quantiles below use "-1" for the same purpose: a missing median is not
        // above 0, and a missing top value is below any real median.
        EXPECT_GT(std::stod(sample_value(served, "vardo_test_duration_seconds", *disk).value_or("0")), 0);
        EXPECT_GT(std::stod(sample_value(served, "vardo_test_bytes_per_second", *disk).value_or("0")), 0);
        const double median = std::stod(
            sample_value(served, "vardo_test_block_seconds", with(*disk, {"quantile", "0.5"})).value_or("-1"));
        const double top = std::stod(
            sample_value(served, "vardo_test_block_seconds", with(*disk, {"quantile", "0.999"})).value_or("-1"));
        EXPECT_GT(median, 0);
        EXPECT_LE(median, top);
        EXPECT_LT(top, 10) << "seconds, not microseconds";
    }
}

// The second run names just the faulty disk. It writes the same file again, so the clean disk's
// series must be taken over from the old file while the faulty disk's are replaced and not added a
// second time.
TEST_F(MetricsRun, ASecondRunUpdatesItsDiskAndKeepsTheOther)
{
    ASSERT_EQ(read_test({"/dev/sdv", "/dev/sdw"}).exit_status, 2);
    const Labels &kClean = clean_labels_, &kFaulty = faulty_labels_;
    NodeExporter exporter(dir_);
    const std::string first = exporter.scrape();
    // Returns the text and not a number, so the clean disk's time can be compared digit for digit
    // between the two scrapes.
    const auto stamp = [](const std::string &text, const Labels &disk) {
        return sample_value(text, "vardo_test_last_run_timestamp_seconds", disk).value_or("none");
    };
    // The timestamps have sub-second digits, but let a second pass for sure.
    sleep(1);
    const rig::Result again = read_test({"/dev/sdw"});
    ASSERT_EQ(again.exit_status, 2) << again.out << again.err;
    const std::string second = exporter.scrape();

    EXPECT_EQ(sample_value(second, "node_textfile_scrape_error", {}), "0");
    EXPECT_EQ(stamp(second, kClean), stamp(first, kClean));
    // At least the second slept through lies between the two ends, so half a second more is a
    // margin that rounding cannot use up.
    EXPECT_GT(std::stod(stamp(second, kFaulty)), std::stod(stamp(first, kFaulty)) + 0.5);
    EXPECT_EQ(sample_value(second, "vardo_test_done_blocks", kClean), std::to_string(kBlocks));
    EXPECT_EQ(sample_value(second, "vardo_test_verdict", with(kFaulty, {"verdict", "failing"})), "1");
    // Each family once, each disk's series once (sample_value fails on two).
    const std::string file = read_file(prom_path());
    size_t types = 0;
    // The space after the name keeps a longer name with the same beginning from being counted.
    // Each search starts one past the last match, so the loop moves on.
    for (size_t at = file.find("# TYPE vardo_test_done_blocks "); at != std::string::npos;
         at = file.find("# TYPE vardo_test_done_blocks ", at + 1))
        ++types;
    EXPECT_EQ(types, 1u);
    const rig::Result checked = rig::run({"promtool", "check", "metrics"}, file, 30);
    EXPECT_EQ(checked.exit_status, 0) << checked.out << checked.err;
}

// With smartctl on the path (a stand-in answering with a failing ATA
// drive's recorded output), the drive's counters are served too.
TEST_F(MetricsRun, TheDrivesSmartCountersAreServed)
{
    rig::FakeSmartctl smartctl(read_file(SMART_FIXTURES "/ata-failing.json"));
    const rig::Result run = rig::run(
        sandbox_->command({VARDO_CLI_PATH, "--read", "/dev/sdv", "--quiet", "--metrics", dir_}), "",
        60, {smartctl.path_env()});
    ASSERT_EQ(run.exit_status, 2) << run.out << run.err;  // SMART says the drive is failing
    // Shows that the program did call smartctl, so the counters below come from it.
    ASSERT_FALSE(smartctl.recorded_args().empty());

    NodeExporter exporter(dir_);
    const std::string served = exporter.scrape();
    EXPECT_EQ(sample_value(served, "node_textfile_scrape_error", {}), "0");
    const struct {
        const char *name, *counter, *value;
    } expected[] = {
        {"vardo_smart_value", "ata_5", "1975"},
        {"vardo_smart_value", "ata_197", "8"},
        {"vardo_smart_rise", "ata_5", "0"},
        {"vardo_smart_rise", "ata_197", "0"},
    };
    for (const auto &e : expected)
        EXPECT_EQ(sample_value(served, e.name, with(clean_labels_, {"counter", e.counter})),
                  std::optional<std::string>(e.value))
            << e.name << " " << e.counter << " in\n"
            << served;
    // No block of this disk fails, so the verdict comes from SMART alone.
    EXPECT_EQ(sample_value(served, "vardo_test_verdict", with(clean_labels_, {"verdict", "failing"})),
              "1");
}

// The clean disk's model holds a double quote and a backslash: escaped in
// the file, accepted by promtool and node_exporter, and served as it is.
TEST_F(MetricsRun, AnEscapedModelIsServedAsItIs)
{
    ASSERT_EQ(read_test({"/dev/sdv"}).exit_status, 0);
    const std::string file = read_file(prom_path());
    EXPECT_NE(file.find("model=\"RIG \\\"Q\\\" C:\\\\ DISK\""), std::string::npos) << file;
    const rig::Result checked = rig::run({"promtool", "check", "metrics"}, file, 30);
    EXPECT_EQ(checked.exit_status, 0) << checked.out << checked.err;
    EXPECT_EQ(checked.out + checked.err, "");

    NodeExporter exporter(dir_);
    const std::string served = exporter.scrape();
    EXPECT_EQ(sample_value(served, "node_textfile_scrape_error", {}), "0") << served;
    // The label here is the plain model, so the lookup succeeds when the escaping has been undone
    // exactly once on the way.
    EXPECT_EQ(sample_value(served, "vardo_test_done_blocks", clean_labels_), std::to_string(kBlocks))
        << served;
}

// A failing disk's whole-disk read, then a ranged re-test of its healthy
// start and an attempt that could not test it: the failing result stays
// (and with it the alert), each later one beside it in its own series.
TEST_F(MetricsRun, ALaterRangeOrAnUntestedAttemptDoesNotClearAFailingDisk)
{
    ASSERT_EQ(read_test({"/dev/sdw"}).exit_status, 2);
    // The range is in sectors of 512 bytes. Sectors 0 to 1000 are 1001 sectors, which at 128 to a
    // block reach into the eighth block, so blocks 0 to 7 are read and the bad block 17 is not.
    std::vector<std::string> ranged = {VARDO_CLI_PATH, "--read", "/dev/sdw", "--range", "0-1000",
                                       "--no-smart", "--quiet", "--metrics", dir_};
    const rig::Result again = rig::run(sandbox_->command(ranged), "", 60);
    ASSERT_EQ(again.exit_status, 0) << again.out << again.err;
    // A disk whose first block cannot be read is refused for writing: what
    // it holds cannot be known.
    rig::FaultyDisk unknown(16 * rig::kBlock, {{0, 0}}, {});
    sandbox_->add_disk("sdx", unknown.device(), unknown.size(), kFaultyModel);
    // --destroy is given, so the refusal is not about the confirmation. What is lacking is
    // --force, as the reason checked at the end says.
    const rig::Result refused = rig::run(
        sandbox_->command({VARDO_CLI_PATH, "--write-zeros", "/dev/sdx", "--destroy", "/dev/sdx", "--no-smart",
                           "--quiet", "--metrics", dir_}),
        "", 60);
    ASSERT_EQ(refused.exit_status, 1) << refused.out << refused.err;

    const std::string file = read_file(prom_path());
    const rig::Result checked = rig::run({"promtool", "check", "metrics"}, file, 30);
    EXPECT_EQ(checked.exit_status, 0) << checked.out << checked.err;
    NodeExporter exporter(dir_);
    const std::string served = exporter.scrape();
    EXPECT_EQ(sample_value(served, "node_textfile_scrape_error", {}), "0") << served;
    // The "scope" label keeps the two results of one disk apart. Without it, the labels of the
    // faulty disk would match both the whole read and the ranged one.
    const Labels disk = with(faulty_labels_, {"scope", "disk"});
    const Labels range = with(faulty_labels_, {"scope", "range"});
    EXPECT_EQ(sample_value(served, "vardo_test_verdict", with(disk, {"verdict", "failing"})), "1") << served;
    EXPECT_EQ(sample_value(served, "vardo_test_done_blocks", disk), std::to_string(kBlocks));
    EXPECT_EQ(sample_value(served, "vardo_test_verdict", with(range, {"verdict", "healthy"})), "1") << served;
    EXPECT_EQ(sample_value(served, "vardo_test_size_blocks", range), "8");
    const Labels untested = {{"device", fs::path(unknown.device()).filename()}, {"test", "write-zeros"},
                             {"verdict", "not_tested"}};
    // sample_value returns a sample's value and not its labels, so the reason is looked up in the
    // parsed families, at the first verdict sample marked not_tested.
    const std::optional<std::string> reason_line = [&]() -> std::optional<std::string> {
        for (const PromFamily &family : prom_parse(served).families)
            for (const PromSample &sample : family.samples)
                if (sample.name == "vardo_test_verdict" && prom_label(sample, "verdict") != nullptr &&
                    *prom_label(sample, "verdict") == "not_tested")
                    return *prom_label(sample, "reason");
        return std::nullopt;
    }();
    EXPECT_EQ(sample_value(served, "vardo_test_verdict", untested), "1") << served;
    // Ends the test before the line below would read an empty optional.
    ASSERT_TRUE(reason_line) << served;
    EXPECT_NE(reason_line->find("not written without --force"), std::string::npos) << *reason_line;
}

// Where sysfs gives no model and no serial, the drive's own, as smartctl
// read them, name the disk in the report, the summary and the metrics.
TEST_F(MetricsRun, TheDrivesIdentityFromSmartWhereSysfsHasNone)
{
    rig::FakeSmartctl smartctl(read_file(SMART_FIXTURES "/ata-healthy.json"));
    rig::Sandbox bare;
    // A sandbox of its own, because the fixture's gives the same disk a model, and a model from
    // sysfs would hide what this test is about.
    bare.add_disk("sdv", clean_->device(), clean_->size(), std::nullopt);
    const rig::Result run = rig::run(
        bare.command({VARDO_CLI_PATH, "--read", "/dev/sdv", "--quiet", "--json", "--metrics", dir_}), "", 60,
        {smartctl.path_env()});
    ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
    // These must match the recorded smartctl output named above, so the two have to be changed
    // together.
    const std::string model = "WDC WD140EDFZ-11A0VA0", serial = "9RK1XXXX", wwn = "naa.5000cca264eb01d7";
    // Compared as text and not as parsed JSON, so the order of the keys is checked too, and that
    // nothing stands between them. The name is the kernel's, while the path is the one given on
    // the command line.
    EXPECT_NE(run.out.find("\"device\":{\"path\":\"/dev/sdv\",\"name\":\"" +
                           fs::path(clean_->device()).filename().string() + "\",\"model\":\"" + model +
                           "\",\"serial\":\"" + serial + "\",\"wwn\":\"" + wwn + "\""),
              std::string::npos)
        << run.out;
    // With --json on stdout the summary goes to stderr, and position 0 means that it begins with
    // these lines.
    EXPECT_EQ(run.err.find("/dev/sdv (" + model + "), read test\n  Disk:     serial " + serial + ", WWN " + wwn + "\n"),
              0u)
        << run.err;
    const std::string file = read_file(prom_path());
    EXPECT_EQ(sample_value(file, "vardo_test_done_blocks",
                           {{"device", fs::path(clean_->device()).filename()}, {"model", model}, {"serial", serial},
                            {"wwn", wwn}}),
              std::to_string(kBlocks))
        << file;
}

// A folder that does not exist must be found out at the start, and not after a read that can take
// hours.
TEST_F(MetricsRun, AFolderThatCannotTakeTheFileIsRefusedBeforeAnyTest)
{
    const std::string missing = dir_ + "/missing";
    const std::string before = rig::checksum(clean_->device(), clean_->size());
    std::vector<std::string> argv = {VARDO_CLI_PATH, "--read", "/dev/sdv", "--no-smart",
                                     "--quiet", "--metrics", missing};
    const rig::Result run = rig::run(sandbox_->command(argv), "", 60);
    EXPECT_EQ(run.exit_status, 1) << run.out << run.err;
    EXPECT_NE(run.err.find(missing + ": No such file or directory"), std::string::npos) << run.err;
    // Stdout has no verdict when nothing was tested, and the checksum taken before the run shows
    // that the disk was left unchanged.
    EXPECT_EQ(run.out.find("Verdict:"), std::string::npos) << "no test ran:\n" << run.out;
    EXPECT_EQ(rig::checksum(clean_->device(), clean_->size()), before);
}

}  // namespace
