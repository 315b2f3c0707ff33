// SPDX-License-Identifier: GPL-2.0-or-later
// The seal of a report vardo wrote: an HMAC-SHA256 (Nettle) over the
// report's own bytes with a key of this machine that only root can read.
// A report that steers a write or a skip (--resume, --rewrite-failing)
// must carry a seal that matches; --picture reads any report.
//
// The seal is the report object's last member, `"seal":"hmac-sha256:HEX"`,
// and covers every byte of the file before its comma: the bytes as they
// were written, never a re-serialisation whose numbers' text could differ.
// It keeps out a report edited by anyone who cannot read the key and a
// report written on another machine; root of this machine can read the key
// and so seal anything.
//
// The key: 32 bytes from getrandom(2) in KEY_DIR/seal.key, mode 0600, in a
// folder made 0700, both root's; made on first use, never followed through
// a symlink; refused when another user owns either, can read the key or
// can write to the folder (which may hold the reports as well, 0755).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include <nettle/hmac.h>

inline constexpr const char *SEAL_KEY_DIR = "/var/lib/vardo";
inline constexpr const char *SEAL_KEY_NAME = "seal.key";
constexpr size_t SEAL_KEY_BYTES = 32;

class SealKey {
public:
    // The key in `dir`; with `create`, the folder and the key are made
    // when missing. None with "DIR/seal.key: reason" in *error.
    static std::optional<SealKey> open(const std::string &dir, bool create, std::string *error);
    // A key of the given bytes, for a caller that keeps its own.
    static SealKey of_bytes(const std::array<uint8_t, SEAL_KEY_BYTES> &bytes) { return SealKey(bytes); }

    const uint8_t *data() const { return bytes_.data(); }

private:
    explicit SealKey(const std::array<uint8_t, SEAL_KEY_BYTES> &bytes) : bytes_(bytes) {}
    std::array<uint8_t, SEAL_KEY_BYTES> bytes_;
};

// Writes a JSON object sealed: `members` writes the object without its
// closing brace ("{...,\"errors\":[...]"), then the seal member and the
// brace follow. Without the memory for the sealing stream the object is
// written unsealed: a report that steers nothing rather than none. false
// on a write error (errno tells why).
bool seal_write_object(FILE *out, const SealKey &key, const std::function<bool(FILE *)> &members);

enum class SealState {
    sealed,    // the seal matches the bytes before it
    unsealed,  // the document does not end in a seal member
    wrong,     // it does, and the seal does not match
};

// Checks a document's seal from its bytes, handed in as they are read.
class SealCheck {
public:
    explicit SealCheck(const SealKey &key);
    void feed(const char *bytes, size_t n);
    // After the last byte (a newline after the brace is allowed).
    SealState finish();

private:
    hmac_sha256_ctx ctx_;
    std::string tail_;  // the last bytes, which may be the seal member
};

// This machine's key in SEAL_KEY_DIR, made on first use; read once per
// process, from any thread. Null with the reason in *error.
const SealKey *machine_seal_key(std::string *error);

// "no seal" / "a seal that does not match ..." for a message.
const char *seal_state_text(SealState state);
