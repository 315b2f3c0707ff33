// SPDX-License-Identifier: GPL-2.0-or-later
// Files that a run as root writes into a folder someone else may also write
// (a report folder, node_exporter's textfile folder): whatever stands there
// may have been planted. So every file is reached relative to the folder's
// own descriptor and never through a symlink, an existing file is read only
// when it is a regular file and only up to a bound, a new file gets a fixed
// mode whatever the umask, and a file under its final name is always whole:
// written to a hidden temporary in the same folder, flushed to the disk,
// renamed, and the folder flushed after the rename.
//
// A file is written unnamed (O_TMPFILE) and linked in once whole, so that
// nothing of it is in the folder before; where the file system cannot do
// that, under ".NAME.tmp-" and 16 random hexadecimal digits (getrandom),
// created exclusively and drawn again when the name is there, so that
// nobody can pre-create the next one. A named temporary is locked (flock)
// by its writer while it lives; one that no live writer holds and that is
// over a minute old was left by a writer that was killed, and the next
// writer into the folder removes it.
//
// The folder itself is opened without following a symbolic link on its
// path and refused when another user owns it or others can write it
// without the sticky bit (base/owner_check.h).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.h"

// Reports and metrics are read by other accounts (node_exporter's, an
// administrator's): readable by all, written only by the owner.
constexpr mode_t OUTPUT_FILE_MODE = 0644;

// "" when `dir` is an existing folder this process can create files in and
// may trust (OutputDir::open), else "DIR: reason" ("/srv/r: No such file or
// directory"), for a check before any test starts.
std::string output_dir_problem(const std::string &dir);

// A folder opened for writing files into; its path only for messages.
class OutputDir {
public:
    // The folder at `path`, no symbolic link on the path followed, its
    // owner and mode checked; or none with "DIR: reason" in *error.
    static std::optional<OutputDir> open(const std::string &path, std::string *error);
    // The same folder as `held` through a description of its own (a lock
    // on it is its own), checked again.
    static std::optional<OutputDir> reopen(const OutputDir &held, std::string *error);

    int fd() const { return fd_.get(); }
    const std::string &path() const { return path_; }
    // "DIR/NAME", for messages.
    std::string path_of(const std::string &name) const;

private:
    OutputDir(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
    static std::optional<OutputDir> checked(UniqueFd fd, const std::string &path, std::string *error);
    UniqueFd fd_;
    std::string path_;
};

// Writes one file's text; false when a write failed (errno then tells why).
using FileBody = std::function<bool(FILE *)>;

struct NewFile {
    std::string name;  // within the folder: no '/'
    FileBody body;
};

enum class CreateResult {
    written,  // every file is there under its name
    taken,    // one of the names was there already: nothing was left
    failed,   // the reason is in *error; nothing was left
};

// Writes every file to its temporary first, then gives each its name in the
// order given, never over an existing file (another run's): either all of
// them are there, from this call, or none is.
CreateResult atomic_files_create(const OutputDir &dir, const std::vector<NewFile> &files,
                                 std::string *error);

// Writes dir/name anew, over the file of that name when it is a regular
// file; an existing name that is anything else (a symlink, a device node, a
// FIFO, a folder) is refused. false with the reason in *error, and then the
// old file is as it was and no temporary is left.
bool atomic_file_replace(const OutputDir &dir, const std::string &name, const FileBody &body,
                         std::string *error);

// Whether anything has that name in the folder, a dangling symlink
// included (or it cannot be told: then it is not taken for free).
bool output_name_taken(const OutputDir &dir, const std::string &name);

enum class ReadResult {
    read,     // *text holds the whole file
    absent,   // there is no file of that name
    refused,  // the reason is in *error: not a regular file, too large, unreadable
};

// dir/name without following a symlink or waiting on a FIFO's writer, only
// when it is a regular file of at most max_bytes; *found, when not null,
// gets the fstat of what was read (its owner and mode, for the caller to
// judge).
ReadResult read_regular_file(const OutputDir &dir, const std::string &name, size_t max_bytes,
                             std::string *text, std::string *error, struct stat *found = nullptr);

// The same for a file the user named by its path (a symlink to a regular
// file is followed); *identity gets its device and inode, so that a file to
// be written can be told apart from it.
struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
};
ReadResult read_named_file(const std::string &path, size_t max_bytes, std::string *text,
                           FileIdentity *identity, std::string *error);

// The same file opened for reading as a stream (for a parser that need not
// hold all of it), with its identity; null with the reason in *error.
struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};
std::unique_ptr<FILE, FileCloser> open_named_file(const std::string &path, FileIdentity *identity,
                                                  std::string *error);

// The folder's own lock (flock on its descriptor, released when it closes),
// waited for at most timeout_ms in short polls, and not at all once
// give_up() holds (a stop asked for by a signal). false with the reason.
bool lock_dir_bounded(const OutputDir &dir, int timeout_ms, const std::function<bool()> &give_up,
                      std::string *error);

// A file's path as its folder and its name ("out.svg" is "." and
// "out.svg"); false with the reason when there is no file name in it
// ("dir/", "..").
bool split_file_path(const std::string &path, std::string *dir, std::string *name,
                     std::string *error);

// Removes the temporaries of writers that were killed during their write.
void remove_stale_temporaries(const OutputDir &dir);
