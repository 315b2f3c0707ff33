// SPDX-License-Identifier: GPL-2.0-or-later
#include "writers/report_trust.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "base/atomic_file.h"
#include "base/errno_text.h"
#include "unique_fd.h"
#include "writers/report_load.h"

namespace {

// "" when only root or the running user can have put or changed what is
// there.
std::string owner_problem(const struct stat &st, bool folder)
{
    const uid_t user = geteuid();
    if (st.st_uid != 0 && st.st_uid != user)
        return "owned by uid " + std::to_string(st.st_uid) + ", not by root" +
               (user != 0 ? " or uid " + std::to_string(user) : std::string());
    const bool sticky_folder = folder && (st.st_mode & S_ISVTX) != 0;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky_folder)
        return "writable by group or others";
    return "";
}

UniqueFd open_folder(const std::string &dir, std::string *problem)
{
    UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || fstat(fd.get(), &st) != 0) {
        *problem = "its folder " + dir + ": " + errno_text(errno);
        return UniqueFd();
    }
    const std::string owner = owner_problem(st, true);
    if (!owner.empty()) {
        *problem = "its folder " + dir + " is " + owner + ": anyone else could have put it there";
        return UniqueFd();
    }
    return fd;
}

UniqueFd open_report(int folder, const std::string &name, std::string *problem)
{
    UniqueFd fd(openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        *problem = errno == ELOOP ? "a symbolic link: name the report itself" : errno_text(errno);
        return UniqueFd();
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) {
        *problem = errno_text(errno);
        return UniqueFd();
    }
    if (!S_ISREG(st.st_mode)) {
        *problem = "not a regular file";
        return UniqueFd();
    }
    const std::string owner = owner_problem(st, false);
    if (!owner.empty()) {
        *problem = "the file is " + owner + ": anyone else could have changed it";
        return UniqueFd();
    }
    return fd;
}

}  // namespace

bool report_load_trusted(const std::string &path, DiskRecord &rec, VerdictResult &verdict, std::string *error,
                         const std::string &key_dir)
{
    std::string dir, name, problem;
    if (!split_file_path(path, &dir, &name, error))
        return false;
    UniqueFd folder = open_folder(dir, &problem);
    UniqueFd fd = folder.valid() ? open_report(folder.get(), name, &problem) : UniqueFd();
    if (!fd.valid()) {
        *error = path + ": " + problem;
        return false;
    }
    std::string why;
    const std::optional<SealKey> key = SealKey::open(key_dir, false, &why);
    if (!key) {
        *error = path + ": its seal cannot be checked: no key of this machine (" + why + ")";
        return false;
    }
    std::unique_ptr<FILE, FileCloser> in(fdopen(fd.get(), "rb"));
    if (!in) {
        *error = path + ": " + errno_text(errno);
        return false;
    }
    fd.release();
    SealCheck seal(*key);
    const bool loaded = report_load_stream(in.get(), rec, verdict, error,
                                           [&seal](const char *bytes, size_t n) { seal.feed(bytes, n); });
    // A report refused part way is still read to its end, so that the
    // reason given is the seal's when it is not vardo's.
    char rest[65536];
    for (size_t n; (n = std::fread(rest, 1, sizeof rest, in.get())) != 0;)
        seal.feed(rest, n);
    const SealState state = seal.finish();
    // The seal first: a report that is not vardo's is refused as such,
    // whatever else is wrong with it.
    if (state != SealState::sealed) {
        *error = path + ": " + seal_state_text(state);
        return false;
    }
    if (!loaded) {
        *error = path + ": " + *error;
        return false;
    }
    return true;
}
