// SPDX-License-Identifier: GPL-2.0-or-later
#include "writers/report_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "writers/badblocks_list.h"
#include "writers/report_json.h"
#include "writers/report_svg.h"
#include "base/errno_text.h"

namespace {

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string dir_of(const std::string &path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A name in the same folder that no other writer, in this process or
// another, picks: dot first, so that it is hidden beside the reports.
std::string temporary_path_for(const std::string &path)
{
    static std::atomic<unsigned> counter{0};
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return dir + "." + name + ".tmp-" + std::to_string(getpid()) + "-" +
           std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
}

// The rename is only lasting once the folder itself is on the disk.
void sync_dir(const std::string &dir)
{
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

bool write_and_sync(FILE *out, const std::function<bool(FILE *)> &body, int *err)
{
    errno = 0;
    if (!body(out) || std::fflush(out) != 0 || std::ferror(out)) {
        *err = errno != 0 ? errno : EIO;
        return false;
    }
    if (fsync(fileno(out)) != 0) {
        *err = errno;
        return false;
    }
    return true;
}

}  // namespace

bool report_dir_usable(const std::string &dir, std::string *error)
{
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) {
        *error = errno_text(dir, errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *error = errno_text(dir, ENOTDIR);
        return false;
    }
    if (access(dir.c_str(), W_OK | X_OK) != 0) {
        *error = errno_text(dir, errno);
        return false;
    }
    return true;
}

std::string report_file_stem(const DiskRecord &rec)
{
    tm utc{};
    gmtime_r(&rec.started.tv_sec, &utc);
    char when[32];
    strftime(when, sizeof when, "%Y%m%dT%H%M%SZ", &utc);
    return rec.device.name + "-" + when + "-" + rec.test;
}

bool report_file_write(const std::string &path, const std::function<bool(FILE *)> &body,
                       std::string *error)
{
    const std::string temporary = temporary_path_for(path);
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        *error = errno_text(temporary, errno);
        return false;
    }
    FILE *out = fdopen(fd, "w");
    if (out == nullptr) {
        *error = errno_text(temporary, errno);
        close(fd);
        unlink(temporary.c_str());
        return false;
    }
    int err = 0;
    const bool written = write_and_sync(out, body, &err);
    if (std::fclose(out) != 0 && written)
        err = errno;
    if (err != 0) {
        *error = errno_text(path, err);
        unlink(temporary.c_str());
        return false;
    }
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        *error = errno_text(path, errno);
        unlink(temporary.c_str());
        return false;
    }
    sync_dir(dir_of(path));
    return true;
}

bool report_files_write(const std::string &dir, const DiskRecord &rec, const VerdictResult &verdict,
                        uint64_t fs_block_bytes, ReportFiles *written, std::string *error)
{
    const std::string stem = dir + (dir.empty() || dir.back() == '/' ? "" : "/") + report_file_stem(rec);
    ReportFiles files;
    for (int n = 1;; ++n) {
        files.base = n == 1 ? stem : stem + "-" + std::to_string(n);
        files.json = files.base + ".json";
        // A list of a test that stopped short names only what it reached:
        // fed to mke2fs -l as a whole disk's it would vouch for the rest.
        files.badblocks = files.base + (record_complete(rec) ? ".badblocks" : ".partial.badblocks");
        files.svg = files.base + ".svg";
        if (!exists(files.json) && !exists(files.badblocks) && !exists(files.svg))
            break;
    }
    const bool ok =
        report_file_write(files.badblocks,
                          [&](FILE *out) { return badblocks_write(out, rec, fs_block_bytes); }, error) &&
        report_file_write(files.svg,
                          [&](FILE *out) {
                              const std::string svg = surface_picture_svg(rec, verdict);
                              return std::fwrite(svg.data(), 1, svg.size(), out) == svg.size();
                          },
                          error) &&
        report_file_write(files.json,
                          [&](FILE *out) {
                              return report_json_write(out, rec, verdict) && std::fputc('\n', out) != EOF;
                          },
                          error);
    if (ok && written != nullptr)
        *written = files;
    return ok;
}
