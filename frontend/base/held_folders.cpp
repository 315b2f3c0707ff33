// SPDX-License-Identifier: GPL-2.0-or-later
#include "base/held_folders.h"

#include <memory>
#include <mutex>
#include <vector>

namespace {

struct HeldFolder {
    std::string path;
    OutputDir folder;
};

std::mutex held_lock;
// Never shrinks: a run names at most a report and a metrics folder.
std::vector<std::unique_ptr<HeldFolder>> held;

// The caller must hold held_lock, also while it uses the result. Paths are compared as text:
// "/srv/r" and "/srv/r/" are two entries.
const HeldFolder *find_held(const std::string &path)
{
    for (const auto &entry : held)
        if (entry->path == path)
            return entry.get();
    return nullptr;
}

}  // namespace

bool output_folder_hold(const std::string &path, std::string *error)
{
    std::lock_guard<std::mutex> hold(held_lock);
    // A path already held keeps its first descriptor; it is neither opened nor checked again here.
    if (find_held(path) != nullptr)
        return true;
    std::optional<OutputDir> folder = OutputDir::open(path, error);
    if (!folder)
        return false;
    held.push_back(std::make_unique<HeldFolder>(HeldFolder{path, std::move(*folder)}));
    return true;
}

std::optional<OutputDir> output_folder_of(const std::string &path, std::string *error)
{
    {
        std::lock_guard<std::mutex> hold(held_lock);
        // A failed reopen is returned as it is. Falling back to the path could reach another
        // folder put there since.
        if (const HeldFolder *found = find_held(path))
            return OutputDir::reopen(found->folder, error);
    }
    return OutputDir::open(path, error);
}
