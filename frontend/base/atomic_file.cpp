// SPDX-License-Identifier: GPL-2.0-or-later
#include "base/atomic_file.h"
#include "base/errno_text.h"
#include "base/folder_open.h"
#include "base/owner_check.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace {

// A temporary this old that no writer holds was left by a killed one; the
// age covers the moment between a writer's create and its lock.
constexpr time_t STALE_TEMPORARY_SECONDS = 60;
constexpr int LOCK_POLL_MS = 50;

std::string reason(int err) { return errno_text(err); }

std::string kind_of(mode_t mode)
{
    if (S_ISLNK(mode))
        return "a symlink";
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a regular file";
}

std::string not_regular(const std::string &path, mode_t mode)
{
    return path + ": " + kind_of(mode) + ", not a regular file";
}

constexpr size_t RANDOM_NAME_BYTES = 8;  // 16 hexadecimal digits
// A name that is there already was not drawn by chance; a few more draws
// tell a planted name from a folder that refuses every new one.
constexpr int RANDOM_NAME_TRIES = 16;

// A name in the folder that no other writer picks and nobody can guess:
// dot first, so that it is hidden beside the reports, and not ending in the
// final name's extension, so that node_exporter never reads it.
bool random_temporary_name(const std::string &name, std::string *temporary)
{
    unsigned char bytes[RANDOM_NAME_BYTES];
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    static const char digits[] = "0123456789abcdef";
    std::string suffix;
    for (unsigned char byte : bytes) {
        suffix += digits[byte >> 4];
        suffix += digits[byte & 15];
    }
    *temporary = "." + name + ".tmp-" + suffix;
    return true;
}

bool all_digits(const std::string &s, size_t from, size_t to, bool hex = false)
{
    if (from >= to)
        return false;
    for (size_t i = from; i < to; ++i)
        if (!((s[i] >= '0' && s[i] <= '9') || (hex && s[i] >= 'a' && s[i] <= 'f')))
            return false;
    return true;
}

// ".NAME.tmp-" and 16 hexadecimal digits, as random_temporary_name makes
// them, or ".NAME.tmp-PID-N", as earlier versions named theirs.
bool is_temporary_name(const std::string &name)
{
    const size_t tmp = name.rfind(".tmp-");
    if (name.empty() || name[0] != '.' || tmp == std::string::npos || tmp == 0)
        return false;
    const size_t start = tmp + 5;
    if (name.size() - start == 2 * RANDOM_NAME_BYTES && all_digits(name, start, name.size(), true))
        return true;
    const size_t dash = name.find('-', start);
    return dash != std::string::npos && all_digits(name, start, dash) && all_digits(name, dash + 1, name.size());
}

// "10 s", "0.3 s"
std::string seconds_text(int ms)
{
    if (ms % 1000 == 0)
        return std::to_string(ms / 1000) + " s";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", ms / 1000.0);
    return text;
}

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Where O_TMPFILE is refused: by the kernel or the file system.
bool no_unnamed_files(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL || err == ENOENT; }

// One file being written, unnamed or under a temporary name; the temporary
// goes with the owner unless the file was given its name.
class StagedFile {
public:
    StagedFile(const OutputDir &dir, std::string name) : dir_(dir), name_(std::move(name)) {}
    StagedFile(StagedFile &&other) noexcept
        : dir_(other.dir_), name_(std::move(other.name_)), temp_(std::move(other.temp_)),
          fd_(std::move(other.fd_)), temp_exists_(other.temp_exists_), named_(other.named_)
    {
        other.temp_exists_ = false;
        other.named_ = false;
    }
    StagedFile(const StagedFile &) = delete;
    StagedFile &operator=(const StagedFile &) = delete;
    StagedFile &operator=(StagedFile &&) = delete;
    ~StagedFile()
    {
        if (temp_exists_)
            unlinkat(dir_.fd(), temp_.c_str(), 0);
    }

    // Creates the file, writes body into it, gives it the fixed mode and
    // flushes it to the disk.
    bool write(const FileBody &body, std::string *error)
    {
        if (!create(error))
            return false;
        const int stream_fd = dup(fd_.get());
        // Owned, so that a body that throws (out of memory) closes it as the
        // temporary goes.
        std::unique_ptr<FILE, FileCloser> out(stream_fd < 0 ? nullptr : fdopen(stream_fd, "w"));
        if (!out) {
            const int err = errno;
            if (stream_fd >= 0)
                close(stream_fd);
            return fail(name_, err, error);
        }
        errno = 0;
        bool ok = body(out.get()) && std::fflush(out.get()) == 0 && !std::ferror(out.get());
        int err = errno != 0 ? errno : EIO;
        if (std::fclose(out.release()) != 0 && ok) {
            ok = false;
            err = errno;
        }
        if (!ok)
            return fail(name_, err, error);
        if (fchmod(fd_.get(), OUTPUT_FILE_MODE) != 0 || fsync(fd_.get()) != 0)
            return fail(name_, errno, error);
        return true;
    }

    // Gives the file its name over whatever regular file had it: an unnamed
    // file is linked under a temporary name first, as rename needs a name.
    bool name_replacing(std::string *error)
    {
        if (!temp_exists_ && !link_under_temporary(error))
            return false;
        if (renameat(dir_.fd(), temp_.c_str(), dir_.fd(), name_.c_str()) != 0)
            return fail(name_, errno, error);
        temp_exists_ = false;
        named_ = true;
        return true;
    }

    // Gives the file its name unless the name is taken (*taken then set).
    bool name_if_free(bool *taken, std::string *error)
    {
        *taken = false;
        if (!temp_exists_) {
            if (!link_unnamed(name_))
                return name_failed(errno, taken, error);
            named_ = true;
            return true;
        }
        if (renameat2(dir_.fd(), temp_.c_str(), dir_.fd(), name_.c_str(), RENAME_NOREPLACE) != 0) {
            // A file system without the flag: a hard link is refused just as
            // well when the name exists.
            if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
                return name_failed(errno, taken, error);
            if (linkat(dir_.fd(), temp_.c_str(), dir_.fd(), name_.c_str(), 0) != 0)
                return name_failed(errno, taken, error);
            unlinkat(dir_.fd(), temp_.c_str(), 0);
        }
        temp_exists_ = false;
        named_ = true;
        return true;
    }

    // Takes the name back from a file named by this writer, when the name
    // still holds it.
    void unname()
    {
        if (!named_)
            return;
        named_ = false;
        struct stat ours{}, there{};
        if (fstat(fd_.get(), &ours) == 0 &&
            fstatat(dir_.fd(), name_.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && same_file(ours, there))
            unlinkat(dir_.fd(), name_.c_str(), 0);
    }

private:
    bool create(std::string *error)
    {
        fd_.reset(openat(dir_.fd(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
        if (fd_.valid())
            return true;
        if (!no_unnamed_files(errno))
            return fail(name_, errno, error);
        for (int tries = 0; tries < RANDOM_NAME_TRIES; ++tries) {
            if (!random_temporary_name(name_, &temp_))
                return fail(name_, errno, error);
            fd_.reset(openat(dir_.fd(), temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (fd_.valid()) {
                temp_exists_ = true;
                return hold_temporary(error);
            }
            if (errno != EEXIST)
                break;
        }
        return fail(temp_, errno, error);
    }

    // Held while this writer lives: the mark that the temporary is not stale.
    bool hold_temporary(std::string *error)
    {
        if (flock(fd_.get(), LOCK_EX | LOCK_NB) != 0)
            return fail(temp_, errno, error);
        return true;
    }

    // Links the unnamed file under `name`; false with errno (EEXIST: taken).
    // AT_EMPTY_PATH needs CAP_DAC_READ_SEARCH; /proc/self/fd does not.
    bool link_unnamed(const std::string &name)
    {
        if (linkat(fd_.get(), "", dir_.fd(), name.c_str(), AT_EMPTY_PATH) == 0)
            return true;
        if (errno != ENOENT && errno != EPERM)
            return false;
        const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
        return linkat(AT_FDCWD, self.c_str(), dir_.fd(), name.c_str(), AT_SYMLINK_FOLLOW) == 0;
    }

    bool link_under_temporary(std::string *error)
    {
        for (int tries = 0; tries < RANDOM_NAME_TRIES; ++tries) {
            if (!random_temporary_name(name_, &temp_))
                return fail(name_, errno, error);
            if (link_unnamed(temp_)) {
                temp_exists_ = true;
                return hold_temporary(error);
            }
            if (errno != EEXIST)
                break;
        }
        return fail(temp_, errno, error);
    }

    bool fail(const std::string &name, int err, std::string *error)
    {
        *error = dir_.path_of(name) + ": " + reason(err);
        return false;
    }
    bool name_failed(int err, bool *taken, std::string *error)
    {
        *taken = err == EEXIST;
        return fail(name_, err, error);
    }

    const OutputDir &dir_;
    std::string name_;
    std::string temp_;
    UniqueFd fd_;
    bool temp_exists_ = false;
    bool named_ = false;
};

// The old name is taken by something other than a regular file: refused.
bool existing_is_replaceable(const OutputDir &dir, const std::string &name, std::string *error)
{
    struct stat st{};
    if (fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return true;
        *error = dir.path_of(name) + ": " + reason(errno);
        return false;
    }
    if (S_ISREG(st.st_mode))
        return true;
    *error = not_regular(dir.path_of(name), st.st_mode) + "; not replaced";
    return false;
}

// Reads an open regular file, at most max_bytes; ENOMEM-like refusal text
// when there is more.
ReadResult read_bounded(int fd, const std::string &path, size_t max_bytes, std::string *text,
                        std::string *error)
{
    struct stat st{};
    if (fstat(fd, &st) != 0) {
        *error = path + ": " + reason(errno);
        return ReadResult::refused;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = not_regular(path, st.st_mode);
        return ReadResult::refused;
    }
    const std::string too_large = path + ": larger than " + std::to_string(max_bytes) + " bytes, not read";
    if (static_cast<uint64_t>(st.st_size) > max_bytes) {
        *error = too_large;
        return ReadResult::refused;
    }
    text->clear();
    char chunk[65536];
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            *error = path + ": " + reason(errno);
            return ReadResult::refused;
        }
        if (got == 0)
            return ReadResult::read;
        // It may grow while it is read.
        if (text->size() + static_cast<size_t>(got) > max_bytes) {
            *error = too_large;
            return ReadResult::refused;
        }
        text->append(chunk, static_cast<size_t>(got));
    }
}

// Opens a regular file at `path` for reading: looked at before it is opened
// (opening a tape or a terminal is not harmless), opened without waiting
// for a FIFO's writer, and looked at again once open.
UniqueFd open_regular(int dir_fd, const std::string &name, const std::string &shown, bool follow,
                      FileIdentity *identity, bool *absent, std::string *error)
{
    *absent = false;
    struct stat before{};
    if (fstatat(dir_fd, name.c_str(), &before, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
        *absent = errno == ENOENT;
        *error = shown + ": " + reason(errno);
        return UniqueFd();
    }
    if (!S_ISREG(before.st_mode)) {
        *error = not_regular(shown, before.st_mode);
        return UniqueFd();
    }
    const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
    UniqueFd fd(openat(dir_fd, name.c_str(), flags));
    struct stat opened{};
    if (!fd.valid() || fstat(fd.get(), &opened) != 0) {
        *absent = errno == ENOENT;
        *error = shown + ": " + reason(errno);
        return UniqueFd();
    }
    if (!S_ISREG(opened.st_mode) || !same_file(before, opened)) {
        *error = shown + ": replaced while it was being opened";
        return UniqueFd();
    }
    if (identity != nullptr)
        *identity = {opened.st_dev, opened.st_ino};
    return fd;
}

}  // namespace

std::optional<OutputDir> OutputDir::checked(UniqueFd fd, const std::string &path, std::string *error)
{
    struct stat st{};
    if (fstat(fd.get(), &st) != 0) {
        *error = path + ": " + reason(errno);
        return std::nullopt;
    }
    *error = folder_owner_problem(st, path);
    if (!error->empty())
        return std::nullopt;
    return OutputDir(std::move(fd), path);
}

std::string output_dir_problem(const std::string &dir)
{
    std::string error;
    const std::optional<OutputDir> folder = OutputDir::open(dir, &error);
    if (!folder)
        return error;
    if (faccessat(folder->fd(), ".", W_OK | X_OK, AT_EACCESS) != 0)
        return dir + ": " + reason(errno);
    return "";
}

std::optional<OutputDir> OutputDir::open(const std::string &path, std::string *error)
{
    UniqueFd fd = folder_open_without_links(path, error);
    if (!fd.valid())
        return std::nullopt;
    return checked(std::move(fd), path, error);
}

std::optional<OutputDir> OutputDir::reopen(const OutputDir &held, std::string *error)
{
    UniqueFd fd(openat(held.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) {
        *error = held.path() + ": " + reason(errno);
        return std::nullopt;
    }
    return checked(std::move(fd), held.path(), error);
}

std::string OutputDir::path_of(const std::string &name) const
{
    return path_ + (path_.empty() || path_.back() == '/' ? "" : "/") + name;
}

CreateResult atomic_files_create(const OutputDir &dir, const std::vector<NewFile> &files,
                                 std::string *error)
{
    remove_stale_temporaries(dir);
    std::vector<StagedFile> staged;
    staged.reserve(files.size());
    for (const NewFile &file : files) {
        staged.emplace_back(dir, file.name);
        if (!staged.back().write(file.body, error))
            return CreateResult::failed;
    }
    for (size_t i = 0; i < staged.size(); ++i) {
        bool taken = false;
        if (!staged[i].name_if_free(&taken, error)) {
            for (size_t j = 0; j < i; ++j)
                staged[j].unname();
            return taken ? CreateResult::taken : CreateResult::failed;
        }
    }
    // The renames last only once the folder itself is on the disk.
    fsync(dir.fd());
    return CreateResult::written;
}

bool atomic_file_replace(const OutputDir &dir, const std::string &name, const FileBody &body,
                         std::string *error)
{
    remove_stale_temporaries(dir);
    if (!existing_is_replaceable(dir, name, error))
        return false;
    StagedFile staged(dir, name);
    if (!staged.write(body, error) || !staged.name_replacing(error))
        return false;
    fsync(dir.fd());
    return true;
}

bool output_name_taken(const OutputDir &dir, const std::string &name)
{
    struct stat st{};
    return fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

ReadResult read_regular_file(const OutputDir &dir, const std::string &name, size_t max_bytes,
                             std::string *text, std::string *error, struct stat *found)
{
    bool absent = false;
    UniqueFd fd = open_regular(dir.fd(), name, dir.path_of(name), false, nullptr, &absent, error);
    if (!fd.valid())
        return absent ? ReadResult::absent : ReadResult::refused;
    if (found != nullptr && fstat(fd.get(), found) != 0) {
        *error = dir.path_of(name) + ": " + reason(errno);
        return ReadResult::refused;
    }
    return read_bounded(fd.get(), dir.path_of(name), max_bytes, text, error);
}

ReadResult read_named_file(const std::string &path, size_t max_bytes, std::string *text,
                           FileIdentity *identity, std::string *error)
{
    bool absent = false;
    UniqueFd fd = open_regular(AT_FDCWD, path, path, true, identity, &absent, error);
    if (!fd.valid())
        return absent ? ReadResult::absent : ReadResult::refused;
    return read_bounded(fd.get(), path, max_bytes, text, error);
}

std::unique_ptr<FILE, FileCloser> open_named_file(const std::string &path, FileIdentity *identity,
                                                  std::string *error)
{
    bool absent = false;
    UniqueFd fd = open_regular(AT_FDCWD, path, path, true, identity, &absent, error);
    if (!fd.valid())
        return nullptr;
    // Reads of a regular file never wait; the flag only kept a FIFO's open
    // from waiting.
    FILE *in = fdopen(fd.get(), "rb");
    if (in == nullptr) {
        *error = path + ": " + reason(errno);
        return nullptr;
    }
    fd.release();
    return std::unique_ptr<FILE, FileCloser>(in);
}

bool lock_dir_bounded(const OutputDir &dir, int timeout_ms, const std::function<bool()> &give_up,
                      std::string *error)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (flock(dir.fd(), LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK && errno != EINTR) {
            *error = "cannot lock " + dir.path() + ": " + reason(errno);
            return false;
        }
        if (give_up && give_up()) {
            *error = "stopped while waiting for the lock of " + dir.path() + ", held by another process";
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            *error = dir.path() + " stayed locked by another process for " + seconds_text(timeout_ms) +
                     "; not waited for longer";
            return false;
        }
        const timespec pause{0, LOCK_POLL_MS * 1000000L};
        nanosleep(&pause, nullptr);
    }
}

bool split_file_path(const std::string &path, std::string *dir, std::string *name,
                     std::string *error)
{
    const size_t slash = path.rfind('/');
    *dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    *name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name->empty() || *name == "." || *name == "..") {
        *error = path + ": not the path of a file";
        return false;
    }
    return true;
}

void remove_stale_temporaries(const OutputDir &dir)
{
    // A description of its own: reading the entries moves its offset.
    const int list_fd = openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (list_fd < 0)
        return;
    DIR *entries = fdopendir(list_fd);
    if (entries == nullptr) {
        close(list_fd);
        return;
    }
    const time_t now = time(nullptr);
    while (const dirent *entry = readdir(entries)) {
        const std::string name = entry->d_name;
        if (!is_temporary_name(name))
            continue;
        struct stat st{};
        if (fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != geteuid() || now - st.st_mtime < STALE_TEMPORARY_SECONDS)
            continue;
        UniqueFd fd(openat(dir.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat opened{};
        if (!fd.valid() || fstat(fd.get(), &opened) != 0 || !same_file(st, opened))
            continue;
        // A live writer holds its lock; a killed one's lock went with it.
        if (flock(fd.get(), LOCK_EX | LOCK_NB) == 0)
            unlinkat(dir.fd(), name.c_str(), 0);
    }
    closedir(entries);
}
