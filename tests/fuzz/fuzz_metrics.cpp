// SPDX-License-Identifier: GPL-2.0-or-later
// The metrics merge over any existing file: the bytes stand in DIR/vardo.prom
// and one disk's test is merged into them through the writer itself (the
// bounded read of the old file, the merge, the atomic replace). The file it
// leaves must be the merge of those bytes: metrics text without a line that
// is not one, holding every series of this test, and merging the same test
// into it again must keep the same series (their order may settle).
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "record/disk_record.h"
#include "record/verdict.h"
#include "writers/metrics_prom.h"
#include "writers/prom_text.h"

namespace {

// A test of 8 blocks, the 6th failed; with a serial and SMART counters or
// without, so that both ways a series is matched are taken.
std::unique_ptr<DiskRecord> record(bool with_serial)
{
    auto rec = std::make_unique<DiskRecord>();
    rec->device.path = "/dev/sdb";
    rec->device.name = "sdb";
    rec->device.model = "WDC \"X\" C:\\";
    if (with_serial)
        rec->device.serial = "WD-1234";
    rec->test = "read";
    rec->blocks_total = 8;
    rec->end_bytes = 8 * rec->block_bytes;
    record_start(*rec);
    for (uint64_t b = 0; b < 8; ++b)
        record_block(*rec, b, 1000 + b * 300, b == 5 ? 5 : 0);
    record_finish(*rec, false);
    if (with_serial) {
        SmartSnapshot reading;
        reading.counters = {{"ata_5", 1}, {"ata_197", 4}};
        rec->smart.available = true;
        rec->smart.before = reading;
        rec->smart.after = reading;
    }
    return rec;
}

// The sample lines of a metrics text, sorted.
std::vector<std::string> sample_lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = std::min(text.find('\n', at), text.size());
        if (end > at && text[at] != '#')
            lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::string read_all(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const bool with_serial = size > 0 && (data[0] & 1) != 0;
    static const std::unique_ptr<DiskRecord> records[2] = {record(false), record(true)};
    const DiskRecord &rec = *records[with_serial];
    const VerdictResult verdict = verdict_of(rec);
    const std::string old_text(reinterpret_cast<const char *>(data), size);

    const std::string dir = fuzz::scratch_dir();
    const std::string prom = dir + "/" + METRICS_FILE_NAME;
    fuzz::write_file(prom, data, size);
    size_t dropped = 0;
    const std::string error = metrics_update(dir, rec, verdict, &dropped);
    FUZZ_CHECK(error.empty());
    const std::string merged = read_all(prom);
    size_t dropped_again = 0;
    FUZZ_CHECK(merged == metrics_merge(old_text, rec, verdict, &dropped_again));
    FUZZ_CHECK(dropped == dropped_again);
    FUZZ_CHECK(prom_parse(merged).dropped_lines == 0);
    const std::vector<std::string> kept = sample_lines(merged);
    for (const std::string &line : sample_lines(prom_render(metrics_families(rec, verdict))))
        FUZZ_CHECK(std::binary_search(kept.begin(), kept.end(), line));
    FUZZ_CHECK(sample_lines(metrics_merge(merged, rec, verdict)) == kept);
    return 0;
}
