// SPDX-License-Identifier: GPL-2.0-or-later
// The model reader on an arbitrary model file: the first line, at most 256
// characters, kept as read; an empty file or one starting with a newline
// gives no model and the library's ERROR message.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "devlist_internal.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::ensure_library_context();
    static const std::filesystem::path sys_root = [] {
        std::filesystem::path root = fuzz::scratch_dir() / "sys-block";
        std::filesystem::create_directories(root / "sdv" / "device");
        return root;
    }();
    fuzz::write_file(sys_root / "sdv" / "device" / "model", data, size);

    DP_Dev dev{};
    dev.dev_fs_name = const_cast<char *>("sdv");
    fuzz::logged().clear();
    dev_modelname_fill(&dev, sys_root.c_str());

    std::string expected;
    if (fuzz::expected_model(data, size, &expected)) {
        FUZZ_CHECK(dev.model_str != nullptr);
        FUZZ_CHECK(expected == dev.model_str);
        FUZZ_CHECK(std::strlen(dev.model_str) <= 256);
        FUZZ_CHECK(fuzz::logged().empty());
    } else {
        FUZZ_CHECK(dev.model_str == nullptr);
        FUZZ_CHECK(fuzz::logged().size() == 1);
        FUZZ_CHECK(fuzz::logged()[0] == "[ERROR] outrageous error at scanning model name\n");
    }
    std::free(dev.model_str);
    return 0;
}
