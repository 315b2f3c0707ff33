// SPDX-License-Identifier: GPL-2.0-or-later
// Runs a fuzz target over files and directories of inputs, for builds
// without libFuzzer: the seed corpus then runs as an ordinary test, also
// under the sanitizer builds.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

void replay(const std::filesystem::path &path, int *count)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    ++*count;
}

}  // namespace

int main(int argc, char **argv)
{
    int count = 0;
    for (int i = 1; i < argc; ++i) {
        std::filesystem::path arg(argv[i]);
        if (std::filesystem::is_directory(arg)) {
            for (const auto &entry : std::filesystem::directory_iterator(arg))
                if (entry.is_regular_file())
                    replay(entry.path(), &count);
        } else {
            replay(arg, &count);
        }
    }
    // The empty input is always worth a run.
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(""), 0);
    std::printf("replayed %d inputs\n", count + 1);
    return count > 0 ? 0 : 1;
}
