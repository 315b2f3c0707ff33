// SPDX-License-Identifier: GPL-2.0-or-later
#include "writers/report_trust.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>

#include "base/atomic_file.h"
#include "base/errno_text.h"
#include "base/unique_fd.h"
#include "writers/report_load.h"

namespace {

// "" when only root or the running user can have put or changed what is
// there.
std::string owner_problem(const struct stat &st, bool folder)
{
    const uid_t user = geteuid();
    // Root passes alongside the effective user, as it could change the file whoever owned it. When
    // the running user is root itself, the message leaves out its second half, which would only
    // name uid 0 again.
    if (st.st_uid != 0 && st.st_uid != user)
        return "owned by uid " + std::to_string(st.st_uid) + ", not by root" +
               (user != 0 ? " or uid " + std::to_string(user) : std::string());
    // The sticky bit excuses group or other write on a folder only, where it limits who may rename
    // or delete the entries: a folder of mode 1777 passes, a file of mode 0664 does not.
    const bool sticky_folder = folder && (st.st_mode & S_ISVTX) != 0;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky_folder)
        return "writable by group or others";
    return "";
}

// Owner and mode are read from the open descriptor, not from the path a second time, so they
// belong to the very folder in which the report is then opened, even when the path is renamed
// meanwhile. An invalid descriptor means failure, with the reason in *problem.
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
    // O_NOFOLLOW makes the open fail when the name is a link, and O_NONBLOCK keeps a FIFO of that
    // name from blocking here, before the S_ISREG test below can refuse it.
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

namespace {

// The opened report as a stream; null with the reason in *error.
std::unique_ptr<FILE, FileCloser> stream_of(UniqueFd fd, std::string *error)
{
    // fdopen takes over the descriptor only when it succeeds: release() then prevents a second
    // close, and after a failure fd still closes it on return.
    std::unique_ptr<FILE, FileCloser> in(fdopen(fd.get(), "rb"));
    if (!in)
        *error = errno_text(errno);
    else
        fd.release();
    return in;
}

// The report read through the loader, its bytes fed to the seal's check as
// they are parsed; *state gets the seal's. false with the loader's reason
// in *error.
bool load_sealed_stream(FILE *in, const SealKey *key, DiskRecord &rec, VerdictResult &verdict, ReportDetails *details,
                        SealState *state, std::string *error)
{
    // An empty optional stands for "no key": feed then drops the bytes and the state comes out as
    // unsealed.
    std::optional<SealCheck> seal;
    if (key != nullptr)
        seal.emplace(*key);
    const auto feed = [&seal](const char *bytes, size_t n) {
        if (seal)
            seal->feed(bytes, n);
    };
    const bool loaded = report_load_stream(in, rec, verdict, error, feed, details);
    // A report refused part way is still read to its end, so that the
    // reason given is the seal's when it is not vardo's.
    char rest[65536];
    for (size_t n; seal && (n = std::fread(rest, 1, sizeof rest, in)) != 0;)
        feed(rest, n);
    *state = seal ? seal->finish() : SealState::unsealed;
    return loaded;
}

}  // namespace

// The folder's descriptor stays open until the last call returns, so the file is looked up in the
// folder that was checked. split_file_path puts its own message in *error, without the path added
// here.
bool report_load_trusted(const std::string &path, DiskRecord &rec, VerdictResult &verdict, std::string *error,
                         const std::string &key_dir)
{
    std::string dir, name, problem;
    if (!split_file_path(path, &dir, &name, error))
        return false;
    UniqueFd folder = open_folder(dir, &problem);
    if (!folder.valid()) {
        *error = path + ": " + problem;
        return false;
    }
    return report_load_trusted_at(folder.get(), name, path, rec, verdict, error, key_dir);
}

// The record is filled while the seal is still being computed, so after false neither rec nor
// verdict may be used, whatever they hold by then.
bool report_load_trusted_at(int folder_fd, const std::string &name, const std::string &path, DiskRecord &rec,
                            VerdictResult &verdict, std::string *error, const std::string &key_dir)
{
    std::string problem;
    UniqueFd fd = open_report(folder_fd, name, &problem);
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
    std::unique_ptr<FILE, FileCloser> in = stream_of(std::move(fd), &problem);
    if (!in) {
        *error = path + ": " + problem;
        return false;
    }
    SealState state = SealState::unsealed;
    const bool loaded = load_sealed_stream(in.get(), &*key, rec, verdict, nullptr, &state, error);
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

// Here the seal does not decide the result: true can come with any state in *seal, and the caller
// has to look at it. *seal is set before the first return, so it is defined even when the file
// could not be opened.
bool report_load_shown(int folder, const std::string &name, const SealKey *key, DiskRecord &rec, VerdictResult &verdict,
                       ReportDetails *details, SealState *seal, std::string *error)
{
    std::string problem;
    UniqueFd fd = open_report(folder, name, &problem);
    *seal = SealState::unsealed;
    // stream_of runs only on a valid descriptor, so problem keeps open_report's reason otherwise,
    // and one test of `in` serves both failures.
    std::unique_ptr<FILE, FileCloser> in = fd.valid() ? stream_of(std::move(fd), &problem) : nullptr;
    if (!in) {
        *error = name + ": " + problem;
        return false;
    }
    if (!load_sealed_stream(in.get(), key, rec, verdict, details, seal, error)) {
        *error = name + ": " + *error;
        return false;
    }
    return true;
}
