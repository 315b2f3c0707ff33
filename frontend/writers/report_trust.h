// SPDX-License-Identifier: GPL-2.0-or-later
// A kept report read for a step that writes or skips blocks by it
// (--resume, --rewrite-failing), which only vardo's own report of this
// machine may steer: its folder and the file itself owned by root or by
// the running user and writable by nobody else (a folder writable by
// others only with the sticky bit, as /tmp: none but the owner can then
// replace the file), the file named by itself, not through a symbolic
// link, and its seal (writers/report_seal.h) matching the very bytes that
// were parsed.
#pragma once

#include <string>

#include "record/disk_record.h"
#include "record/verdict.h"
#include "writers/report_seal.h"

// The report at `path` into `rec` (a fresh record) and `verdict` when it is
// trusted, checked with the machine's key in key_dir; false with the
// reason in *error ("PATH: ...").
bool report_load_trusted(const std::string &path, DiskRecord &rec, VerdictResult &verdict, std::string *error,
                         const std::string &key_dir = SEAL_KEY_DIR);

// A report of a folder held by its descriptor (an OutputDir, whose owner
// and mode were checked when it was opened), for a page that only shows
// it: the file checked as above (named by itself, a regular file of root
// or the running user that nobody else can write) and read within the
// loader's bounds, *details filled when not null. Its seal is not asked
// for but told in *seal, checked against `key` (unsealed without one).
// false with the reason in *error ("NAME: ...").
struct ReportDetails;
bool report_load_shown(int folder, const std::string &name, const SealKey *key, DiskRecord &rec, VerdictResult &verdict,
                       ReportDetails *details, SealState *seal, std::string *error);
// The same for the report `name` in a folder the caller holds (and has
// checked) by its descriptor; `shown` names it in messages.
bool report_load_trusted_at(int folder_fd, const std::string &name, const std::string &shown, DiskRecord &rec,
                            VerdictResult &verdict, std::string *error, const std::string &key_dir = SEAL_KEY_DIR);
