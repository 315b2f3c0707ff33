// SPDX-License-Identifier: GPL-2.0-or-later
// The long-run tests' fixture: a report folder and a metrics folder of the
// test's own, vardo-cli given both, and what they hold read back while the
// test runs or after it.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fault_support.h"

namespace longrun {

std::string read_file(const std::string &path);

// The one report in dir (not a hidden temporary), parsed; null when there
// is none yet or it does not parse.
nlohmann::json only_report(const std::string &dir);

class RecordFolders : public fault::FaultTest {
protected:
    void SetUp() override;

    // vardo-cli in the sandbox with args, without SMART, reporting into
    // both folders.
    std::vector<std::string> cli_argv(const rig::Sandbox &sandbox, std::vector<std::string> args) const;

    // The value of the metrics file's sample `name` of the disk `device`
    // (its kernel name), none when the file has none.
    std::optional<std::string> metric(const std::string &name, const std::string &device) const;

    std::string report_dir_, metrics_dir_;
};

}  // namespace longrun
