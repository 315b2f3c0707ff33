// SPDX-License-Identifier: GPL-2.0-or-later
#include "resume_command.h"

#include "base/shell_quote.h"
#include "libdiskprobe.h"

namespace {

// The words of the options that a resumed test must have as the first run
// had them; the devices and the range come from the reports. --verify is
// kept: a burn-in is never resumed into one without its read-back.
std::vector<std::string> shaping_options(const CliOptions &options)
{
    std::vector<std::string> words;
    if (options.verify)
        words.emplace_back("--verify");
    if (options.queue_depth)
        words.insert(words.end(), {"--queue-depth", *options.queue_depth == DP_QUEUE_AUTO
                                                        ? std::string("auto")
                                                        : std::to_string(*options.queue_depth)});
    if (options.write_cache)
        words.emplace_back("--write-cache");
    if (options.max_errors != 0)
        words.insert(words.end(), {"--max-errors", std::to_string(options.max_errors)});
    // --narrow is a read test's only.
    if (options.mode == CliMode::read && options.narrow_limit == NARROW_ALL)
        words.insert(words.end(), {"--narrow", "all"});
    else if (options.mode == CliMode::read && options.narrow_limit == 0)
        words.insert(words.end(), {"--narrow", "none"});
    if (options.no_smart)
        words.emplace_back("--no-smart");
    if (options.fs_block_bytes)
        words.insert(words.end(), {"--fs-block-size", std::to_string(*options.fs_block_bytes)});
    if (!options.report_dir.empty())
        words.insert(words.end(), {"--report", options.report_dir});
    if (!options.metrics_dir.empty())
        words.insert(words.end(), {"--metrics", options.metrics_dir});
    return words;
}

}  // namespace

std::string resume_command(const CliOptions &options, const std::vector<ResumeTarget> &targets)
{
    const bool write = options.mode == CliMode::write_zeros;
    std::vector<std::string> words = {"vardo-cli", write ? "--write-zeros" : "--read"};
    for (const ResumeTarget &target : targets)
        words.insert(words.end(), {"--resume", target.report});
    if (write)
        for (const ResumeTarget &target : targets)
            words.insert(words.end(), {"--destroy", target.device});
    for (std::string &word : shaping_options(options))
        words.push_back(std::move(word));
    std::string command;
    for (const std::string &word : words)
        command.append(command.empty() ? 0 : 1, ' ').append(shell_word(word));
    return command;
}
