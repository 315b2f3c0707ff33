// SPDX-License-Identifier: GPL-2.0-or-later
// The disk list from an arbitrary /proc/partitions: every entry must be a
// whole disk named as listed, in the reverse of the file's order, with a
// capacity in whole KiB; each disk's model file (here the same bytes) must
// be read as its first line or rejected with the library's message.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "devlist_internal.h"
#include "fuzz_support.h"

namespace {

bool usable_as_directory_name(const std::string &name)
{
    return name != "." && name != ".." && name.find('/') == std::string::npos;
}

void check_entry(const DP_Dev *dev)
{
    const std::string name = dev->dev_fs_name;
    FUZZ_CHECK(!name.empty() && name.size() <= 128);
    FUZZ_CHECK(name.find(' ') == std::string::npos && name.find('\n') == std::string::npos);
    FUZZ_CHECK(dev_is_whole_disk(dev->dev_fs_name));
    FUZZ_CHECK(name.back() < '0' || name.back() > '9');
    FUZZ_CHECK(std::string(dev->dev_path) == "/dev/" + name);
    FUZZ_CHECK(dev->capacity % 1024 == 0);
    FUZZ_CHECK(dev->model_str == nullptr);
}

// Index 0 is the last qualifying line, so the names read from the tail of
// the list to its head appear in the file in that order.
void check_order(const std::vector<const DP_Dev *> &entries, const std::string &text)
{
    size_t from = 0;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        size_t at = text.find((*it)->dev_fs_name, from);
        FUZZ_CHECK(at != std::string::npos);
        from = at + std::strlen((*it)->dev_fs_name);
    }
}

void check_model_fill(DP_Dev *dev, const std::filesystem::path &sys_root, const uint8_t *data,
                      size_t size)
{
    const std::string name = dev->dev_fs_name;
    if (!usable_as_directory_name(name))
        return;
    std::filesystem::path model_dir = sys_root / name / "device";
    std::filesystem::create_directories(model_dir);
    fuzz::write_file(model_dir / "model", data, size);

    fuzz::logged().clear();
    dev_modelname_fill(dev, sys_root.c_str());
    std::string expected;
    if (fuzz::expected_model(data, size, &expected)) {
        FUZZ_CHECK(dev->model_str != nullptr);
        FUZZ_CHECK(expected == dev->model_str);
        FUZZ_CHECK(fuzz::logged().empty());
    } else {
        FUZZ_CHECK(dev->model_str == nullptr);
        FUZZ_CHECK(fuzz::logged().size() == 1);
        FUZZ_CHECK(fuzz::logged()[0] == "[ERROR] outrageous error at scanning model name\n");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::ensure_library_context();
    const std::filesystem::path partitions = fuzz::scratch_dir() / "partitions";
    const std::filesystem::path sys_root = fuzz::scratch_dir() / "sys-block";
    fuzz::write_file(partitions, data, size);

    auto *list = static_cast<DP_DevList *>(std::calloc(1, sizeof(DP_DevList)));
    FUZZ_CHECK(list != nullptr);
    fuzz::logged().clear();
    dev_list_build(list, partitions.c_str());
    FUZZ_CHECK(fuzz::logged().empty());

    std::vector<const DP_Dev *> entries;
    for (const DP_Dev *dev = list->head; dev != nullptr; dev = dev->next)
        entries.push_back(dev);
    FUZZ_CHECK(static_cast<int>(entries.size()) == list->size);
    FUZZ_CHECK(dp_dev_list_size(list) == list->size);
    FUZZ_CHECK(dp_dev_list_get_entry(list, -1) == nullptr);
    FUZZ_CHECK(dp_dev_list_get_entry(list, list->size) == nullptr);
    for (int i = 0; i < list->size; ++i) {
        FUZZ_CHECK(dp_dev_list_get_entry(list, i) == entries[i]);
        check_entry(entries[i]);
    }
    check_order(entries, std::string(reinterpret_cast<const char *>(data), size));

    std::filesystem::create_directories(sys_root);
    for (DP_Dev *dev = list->head; dev != nullptr; dev = dev->next)
        check_model_fill(dev, sys_root, data, size);
    std::filesystem::remove_all(sys_root);

    dp_dev_list_free(list);
    return 0;
}
