// SPDX-License-Identifier: GPL-2.0-or-later
#include "writers/report_seal.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include <nettle/memops.h>
#include <nettle/sha2.h>

#include "base/atomic_file.h"
#include "base/errno_text.h"
#include "base/unique_fd.h"

namespace {

// Appends an HMAC-SHA256 to a JSON object as it is written, and checks it again from a finished
// document's bytes. SealKey::open works through one open folder descriptor, so reading the key,
// making a missing one and reading it back all happen in the same folder. seal_write_object sends
// the members through a stream that feeds both the output and the HMAC, then writes the seal to
// the output alone. SealCheck goes the other way: feed() hashes all but the last bytes, and
// finish() decides whether those end in a seal. Both sides depend on the constants below for the
// seal's exact text.
constexpr mode_t KEY_FOLDER_MODE = 0700;
constexpr mode_t KEY_FILE_MODE = 0600;
constexpr const char SEAL_HEAD[] = ",\"seal\":\"hmac-sha256:";
constexpr const char SEAL_END[] = "\"}";
constexpr size_t SEAL_HEAD_BYTES = sizeof SEAL_HEAD - 1;
constexpr size_t SEAL_HEX_BYTES = 2 * SHA256_DIGEST_SIZE;
// 21 bytes of head, 64 hex digits and 2 closing bytes: 87 in all. The sizeof of each text counts
// its terminating zero, hence the two subtractions.
constexpr size_t SEAL_BYTES = SEAL_HEAD_BYTES + SEAL_HEX_BYTES + sizeof SEAL_END - 1;
// The seal member, its brace and the file's newline.
constexpr size_t TAIL_KEPT = SEAL_BYTES + 1;

// High half first and in lower case, the only form bytes_of_hex() accepts: 0xa7 becomes "a7".
std::string hex_of(const uint8_t *bytes, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < n; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xf];
    }
    return text;
}

// Reads exactly 2 * n characters, which the caller must have. Capital letters are refused like any
// other character, and after a false the first bytes may already be overwritten.
bool bytes_of_hex(const char *hex, uint8_t *bytes, size_t n)
{
    auto value = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
    for (size_t i = 0; i < n; ++i) {
        const int high = value(hex[2 * i]), low = value(hex[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        bytes[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return true;
}

// Empty when root owns the file and none of others_bits is set. The mode is told as three octal
// digits, so a key of mode 0640 is reported as "mode 640".
std::string owner_problem(const struct stat &st, mode_t others_bits)
{
    if (st.st_uid != 0)
        return "owned by uid " + std::to_string(st.st_uid) + ", not by root";
    if ((st.st_mode & others_bits) != 0)
        return "open to group or others (mode " + std::to_string((st.st_mode >> 6) & 7) +
               std::to_string((st.st_mode >> 3) & 7) + std::to_string(st.st_mode & 7) + ")";
    return "";
}

// The folder may be the report folder as well (/var/lib/vardo, 0755): the
// key stays root's as long as nobody else can replace it there.
constexpr mode_t FOLDER_OTHERS_BITS = S_IWGRP | S_IWOTH;
// Stricter than for the folder: even read permission for group or others disqualifies a key, since
// whoever reads it can make seals.
constexpr mode_t KEY_OTHERS_BITS = S_IRWXG | S_IRWXO;

UniqueFd open_key_folder(const std::string &dir, bool create, std::string *error)
{
    // A folder that already exists is no error here; the checks on the opened descriptor decide
    // whether it will do.
    if (create && mkdir(dir.c_str(), KEY_FOLDER_MODE) != 0 && errno != EEXIST) {
        *error = dir + ": cannot be made: " + errno_text(errno);
        return UniqueFd();
    }
    // Opened before it is examined, so that fstat() and the later openat() calls concern this very
    // folder even if the path is renamed meanwhile. O_NOFOLLOW covers only the last component of
    // the path.
    UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        // Kept at once, because building the message may change errno.
        const int err = errno;
        *error = dir + ": " + (err == ELOOP || err == ENOTDIR ? "not a folder (a symbolic link?)" : errno_text(err));
        return UniqueFd();
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) {
        *error = dir + ": " + errno_text(errno);
        return UniqueFd();
    }
    const std::string problem = owner_problem(st, FOLDER_OTHERS_BITS);
    if (!problem.empty()) {
        *error = dir + ": " + problem;
        return UniqueFd();
    }
    return fd;
}

// Reads the key; the open's errno in *open_errno (ENOENT: none yet).
std::optional<SealKey> read_key(int folder, const std::string &path, int *open_errno, std::string *error)
{
    // O_NONBLOCK keeps the open from waiting for a writer if the name belongs to a FIFO; the
    // S_ISREG test below then refuses it.
    UniqueFd fd(openat(folder, SEAL_KEY_NAME, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        *open_errno = errno;
        *error = path + ": " + (errno == ELOOP ? "a symbolic link" : errno_text(errno));
        return std::nullopt;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) {
        *error = path + ": " + errno_text(errno);
        return std::nullopt;
    }
    // The exact size is required, so a key file cut short or grown is refused rather than used in
    // part.
    if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(SEAL_KEY_BYTES)) {
        *error = path + ": not a key (a regular file of " + std::to_string(SEAL_KEY_BYTES) + " bytes)";
        return std::nullopt;
    }
    const std::string problem = owner_problem(st, KEY_OTHERS_BITS);
    if (!problem.empty()) {
        *error = path + ": " + problem;
        return std::nullopt;
    }
    std::array<uint8_t, SEAL_KEY_BYTES> bytes{};
    if (pread(fd.get(), bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
        *error = path + ": cannot be read whole";
        return std::nullopt;
    }
    return SealKey::of_bytes(bytes);
}

// A new key under a name no one can foresee, then linked to its own name:
// a key already there (another run's, made at the same moment) is kept.
bool make_key(int folder, const std::string &path, std::string *error)
{
    std::array<uint8_t, SEAL_KEY_BYTES> bytes{};
    uint8_t name_bytes[16];
    if (getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()) ||
        getrandom(name_bytes, sizeof name_bytes, 0) != static_cast<ssize_t>(sizeof name_bytes)) {
        *error = path + ": no random bytes for a key: " + errno_text(errno);
        return false;
    }
    const std::string temporary = ".seal.key.tmp-" + hex_of(name_bytes, sizeof name_bytes);
    // O_EXCL makes the open fail if the name exists, so the key is written only to a file created
    // here.
    UniqueFd fd(openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, KEY_FILE_MODE));
    if (!fd.valid()) {
        *error = path + ": cannot be made: " + errno_text(errno);
        return false;
    }
    // The umask can take bits from the mode given to openat(), so fchmod() sets it exactly. The
    // fsync() comes before the link, so the final name is given only to a key whose bytes have
    // been flushed.
    const bool written = fchmod(fd.get(), KEY_FILE_MODE) == 0 &&
                         write(fd.get(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                         fsync(fd.get()) == 0;
    // Saved before linkat() and unlinkat() can replace it; the message below picks the errno of
    // the step that failed.
    const int write_errno = errno;
    // linkat() never replaces an existing name, as a rename would. EEXIST therefore counts as
    // success: the other run's key stays, and SealKey::open reads that one.
    const bool linked = written && (linkat(folder, temporary.c_str(), folder, SEAL_KEY_NAME, 0) == 0 || errno == EEXIST);
    const int link_errno = errno;
    // Removed whether or not the link was made; after a link the key lives on under its own name.
    unlinkat(folder, temporary.c_str(), 0);
    if (!linked) {
        *error = path + ": cannot be made: " + errno_text(written ? link_errno : write_errno);
        return false;
    }
    // Flushes the folder's new entry, which the fsync() of the file itself does not cover.
    fsync(folder);
    return true;
}

// Borrowed pointers: both the output and the HMAC context must outlive the stream opened on this
// cookie.
struct TeeCookie {
    FILE *out;
    hmac_sha256_ctx *ctx;
};

// Called by stdio with each buffer it flushes, in writing order, so the HMAC sees the same byte
// sequence as the output.
ssize_t tee_write(void *cookie, const char *buf, size_t size)
{
    auto *tee = static_cast<TeeCookie *>(cookie);
    hmac_sha256_update(tee->ctx, size, reinterpret_cast<const uint8_t *>(buf));
    return std::fwrite(buf, 1, size, tee->out) == size ? static_cast<ssize_t>(size) : -1;
}

}  // namespace

std::optional<SealKey> SealKey::open(const std::string &dir, bool create, std::string *error)
{
    const std::string path = dir + "/" + SEAL_KEY_NAME;
    UniqueFd folder = open_key_folder(dir, create, error);
    if (!folder.valid())
        return std::nullopt;
    int open_errno = 0;
    std::optional<SealKey> key = read_key(folder.get(), path, &open_errno, error);
    // Only a missing key leads to a new one. A key that exists but is refused is returned as an
    // error and never replaced, since a new key would make all earlier seals wrong.
    if (key || !create || open_errno != ENOENT)
        return key;
    if (!make_key(folder.get(), path, error))
        return std::nullopt;
    // Read back rather than built from the bytes just made, because the key now in place may be
    // another run's. *error may still hold the first read's message when a key is returned, so
    // callers must test the key.
    return read_key(folder.get(), path, &open_errno, error);
}

const SealKey *machine_seal_key(std::string *error)
{
    struct Loaded {
        std::optional<SealKey> key;
        std::string error;
    };
    // Initialised once even when several threads arrive together. A failure is kept as well: later
    // calls report the same reason without trying again.
    static const Loaded loaded = [] {
        Loaded l;
        l.key = SealKey::open(SEAL_KEY_DIR, true, &l.error);
        return l;
    }();
    if (!loaded.key)
        *error = loaded.error;
    return loaded.key ? &*loaded.key : nullptr;
}

bool seal_write_object(FILE *out, const SealKey &key, const std::function<bool(FILE *)> &members)
{
    hmac_sha256_ctx ctx;
    hmac_sha256_set_key(&ctx, SEAL_KEY_BYTES, key.data());
    TeeCookie cookie{out, &ctx};
    // Closed on the way out of an exception too (an allocation that failed
    // while the members were made).
    std::unique_ptr<FILE, FileCloser> tee(fopencookie(&cookie, "w", {nullptr, tee_write, nullptr, nullptr}));
    if (!tee)
        return members(out) && std::fputc('}', out) != EOF;
    // The result is held back so that the stream is closed first in either case.
    const bool written = members(tee.get());
    // fclose hands the last buffered bytes to the HMAC and to `out`.
    if (std::fclose(tee.release()) != 0 || !written)
        return false;
    // Taken only after the close, when the last buffered bytes have been hashed. The seal goes
    // straight to the output and is not part of its own HMAC.
    uint8_t digest[SHA256_DIGEST_SIZE];
    hmac_sha256_digest(&ctx, sizeof digest, digest);
    const std::string seal = SEAL_HEAD + hex_of(digest, sizeof digest) + SEAL_END;
    return std::fwrite(seal.data(), 1, seal.size(), out) == seal.size();
}

SealCheck::SealCheck(const SealKey &key) { hmac_sha256_set_key(&ctx_, SEAL_KEY_BYTES, key.data()); }

void SealCheck::feed(const char *bytes, size_t n)
{
    tail_.append(bytes, n);
    // Nothing is hashed until more than 88 bytes are held, because until then any of them could
    // belong to the seal or the newline.
    if (tail_.size() <= TAIL_KEPT)
        return;
    // With 100 bytes held, the first 12 are hashed and dropped and 88 stay. How the caller splits
    // the document into pieces does not matter.
    const size_t sealed = tail_.size() - TAIL_KEPT;
    hmac_sha256_update(&ctx_, sealed, reinterpret_cast<const uint8_t *>(tail_.data()));
    tail_.erase(0, sealed);
}

SealState SealCheck::finish()
{
    // To be called once: the update and the digest below change the HMAC's state.
    std::string tail = tail_;
    if (!tail.empty() && tail.back() == '\n')
        tail.pop_back();
    if (tail.size() < SEAL_BYTES)
        return SealState::unsealed;
    const size_t at = tail.size() - SEAL_BYTES;
    uint8_t given[SHA256_DIGEST_SIZE];
    // The hex is decoded only after the head and end match. A member with a bad digit counts as no
    // seal, not as a wrong one.
    if (tail.compare(at, SEAL_HEAD_BYTES, SEAL_HEAD) != 0 ||
        tail.compare(tail.size() - (sizeof SEAL_END - 1), sizeof SEAL_END - 1, SEAL_END) != 0 ||
        !bytes_of_hex(tail.data() + at + SEAL_HEAD_BYTES, given, sizeof given))
        return SealState::unsealed;
    // Bytes kept in front of the seal still belong to the sealed part: one if a long document has
    // no final newline, none if it has.
    hmac_sha256_update(&ctx_, at, reinterpret_cast<const uint8_t *>(tail.data()));
    uint8_t digest[SHA256_DIGEST_SIZE];
    hmac_sha256_digest(&ctx_, sizeof digest, digest);
    // memeql_sec() takes the same time wherever the digests differ, unlike memcmp().
    return memeql_sec(digest, given, sizeof digest) != 0 ? SealState::sealed : SealState::wrong;
}

const char *seal_state_text(SealState state)
{
    switch (state) {
    case SealState::sealed:
        return "sealed by this machine";
    case SealState::unsealed:
        return "it carries no seal: not a report vardo wrote (or one written before reports were sealed)";
    case SealState::wrong:
        return "its seal does not match: changed since vardo wrote it, or written on another machine";
    }
    return "";
}
