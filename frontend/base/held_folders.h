// SPDX-License-Identifier: GPL-2.0-or-later
// The report and metrics folders of a run, opened once at its start and
// held by their descriptors until the process ends: whatever is later
// swapped in under their paths (a link, another folder) does not change
// where the checkpoints, the reports and vardo.prom go. Any thread.
#pragma once

#include <optional>
#include <string>

#include "base/atomic_file.h"

// Opens the folder at `path` as OutputDir::open does (its checks
// included) and holds it for every later output_folder_of(path). false
// with the reason in *error. Called before the tests start.
bool output_folder_hold(const std::string &path, std::string *error);

// The folder held for `path`, as an open file description of its own (a
// lock taken on it is not shared with another writer of this process), its
// owner and mode checked again; a path that was not held is opened now.
std::optional<OutputDir> output_folder_of(const std::string &path, std::string *error);
