// SPDX-License-Identifier: GPL-2.0-or-later
#include "base/option_scan.h"

namespace {

// The option as the user wrote it, quoted, for a message about it. getopt
// sets optopt to the short option's character, to a long option's value
// (256 or more) when that option was misused, and to 0 for an unknown long
// option; for a long option the element it has just passed is argv[optind - 1].
std::string offending_option(char *const argv[], int index, int opt)
{
    if (opt > 0 && opt < 256)
        return std::string("'-") + static_cast<char>(opt) + "'";
    return std::string("'") + argv[index] + "'";
}

}  // namespace

bool option_scan(int argc, char *const argv[], const char *short_options,
                 const option *long_options, const OptionHandler &handle,
                 std::vector<std::string> *operands, std::string *error)
{
    // 0 rather than 1: glibc then also resets its state from a previous parse.
    optind = 0;
    opterr = 0;
    for (;;) {
        const int id = getopt_long(argc, argv, short_options, long_options, nullptr);
        if (id == -1)
            break;
        if (id == '?') {
            const std::string what = offending_option(argv, optind - 1, optopt);
            *error = optopt >= 256 ? "option " + what + " takes no argument"
                                   : "unknown option " + what;
            return false;
        }
        if (id == ':') {
            *error = "option " + offending_option(argv, optind - 1, optopt) + " needs an argument";
            return false;
        }
        if (!handle(id, optarg, error))
            return false;
    }
    for (int i = optind; i < argc; ++i)
        operands->emplace_back(argv[i]);
    return true;
}
