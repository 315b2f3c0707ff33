// SPDX-License-Identifier: GPL-2.0-or-later
// zeroverify: after a zero-fill, reads the same blocks back and checks every
// byte. A block that reads back other than was written is a mismatch: its
// transfer succeeded, blk_mismatch_at holds the first byte that differs.
//
// Zeros alone cannot show a disk whose capacity wraps around (a counterfeit
// drive that maps its second half onto its first) or that drops writes past
// its real end: every place it really has reads zero. So before its read
// pass the check writes a stamp (a number of this run and the block's own
// number, then zeros) into at most VERIFY_STAMPS blocks spread evenly over
// its range; the read pass expects that stamp there and zeros everywhere
// else. A stamp that a wrap has put on an earlier block shows there as a
// mismatch; one that was dropped shows in its own block. At the end, also
// after an interrupt, the stamped blocks are zeroed again. The disk is
// opened for reading and writing but not exclusively: the check is opened
// while the zero-fill's run still holds the disk exclusively, so that
// nothing can mount it between the two passes.
#include <errno.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <bit>
#include <cstring>

#include "blkio.h"

namespace {

constexpr uint64_t VERIFY_STAMPS = 64;
constexpr uint64_t STAMP_WORDS = 2;  // the run's number, the block's number

struct zeroverify_priv {
    blkio_priv io;  // first: blkio's functions take the record as theirs
    uint64_t run_number;
    uint64_t first_block;  // the check's first block: its span's, else where the loop began
    uint64_t stamp_every;  // blocks from one stamp to the next
    uint64_t stamps;       // how many were placed
    bool stamped[VERIFY_STAMPS];  // whether that stamp's write succeeded
};

zeroverify_priv *priv_of(DP_ActionCtx *ctx) { return static_cast<zeroverify_priv *>(ctx->priv); }

uint64_t run_number()
{
    uint64_t n = 0;
    if (getrandom(&n, sizeof n, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof n)) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        n = static_cast<uint64_t>(now.tv_sec) * 1000000007u ^ static_cast<uint64_t>(now.tv_nsec) ^
            static_cast<uint64_t>(getpid()) << 32;
    }
    return n | 1;  // never all zero, so that a stamp never looks like zeros
}

// The stamp's index when `block` holds one, else -1.
int64_t stamp_index(const zeroverify_priv *priv, uint64_t block)
{
    if (block < priv->first_block)
        return -1;
    const uint64_t from_first = block - priv->first_block;
    if (from_first % priv->stamp_every != 0)
        return -1;
    const uint64_t index = from_first / priv->stamp_every;
    return index < priv->stamps ? static_cast<int64_t>(index) : -1;
}

// The byte (0..7) at which two words first differ in memory order.
unsigned first_differing_byte(uint64_t a, uint64_t b)
{
    const uint64_t x = a ^ b;
    if constexpr (std::endian::native == std::endian::little)
        return static_cast<unsigned>(std::countr_zero(x)) / 8;
    else
        return static_cast<unsigned>(std::countl_zero(x)) / 8;
}

// 32 bytes: the compiler does the OR of two such vectors in one or two
// instructions of whatever vector unit it builds for.
typedef uint64_t words_x4 __attribute__((vector_size(32), may_alias));
constexpr uint64_t CHUNK_VECTORS = 8;  // 256 bytes; a block is whole 512-byte sectors

// The first word that is not zero, or `count`. The words are page-aligned.
// Whole chunks are OR-ed together, without a branch per word; only a chunk
// that is not all zero, and a tail shorter than a chunk (none: a block is
// whole sectors), are searched word by word.
uint64_t first_nonzero_word(uint64_t *words, uint64_t count)
{
    const auto *vectors = reinterpret_cast<const words_x4 *>(words);
    const uint64_t chunks_end = count / (4 * CHUNK_VECTORS) * CHUNK_VECTORS;
    uint64_t w = count;
    for (uint64_t v = 0; v < chunks_end; v += CHUNK_VECTORS) {
        words_x4 any = vectors[v];
        for (uint64_t i = 1; i < CHUNK_VECTORS; ++i)
            any |= vectors[v + i];
        if ((any[0] | any[1] | any[2] | any[3]) != 0) {
            w = v * 4;
            break;
        }
    }
    for (w = w == count ? chunks_end * 4 : w; w < count; ++w)
        if (words[w] != 0)
            return w;
    return count;
}

// Bytes from the start of `words` to the first byte that is not as
// expected: the stamp's words when `stamp` is given, zeros from there to the
// end; DP_NO_MISMATCH when every byte is. `bytes` is whole sectors. The
// words are read in place, never copied; a matching stamp is cleared in the
// buffer so that one scan for zeros covers the whole block.
uint64_t first_unexpected_byte(uint64_t *words, uint64_t bytes, const uint64_t *stamp)
{
    if (stamp != nullptr) {
        for (uint64_t at = 0; at < STAMP_WORDS; ++at)
            if (words[at] != stamp[at])
                return at * 8 + first_differing_byte(words[at], stamp[at]);
        std::memset(words, 0, STAMP_WORDS * sizeof(uint64_t));
    }
    const uint64_t count = bytes / sizeof(uint64_t);
    const uint64_t at = first_nonzero_word(words, count);
    return at == count ? DP_NO_MISMATCH : at * 8 + first_differing_byte(words[at], 0);
}

// The other block whose stamp `words` hold, or DP_NO_STAMP: on a mismatch
// the words are as read (a stamp is cleared only when it matched).
uint64_t stamp_found(const zeroverify_priv *priv, const uint64_t *words, uint64_t block)
{
    if (words[0] != priv->run_number || words[1] == block)
        return DP_NO_STAMP;
    const int64_t index = stamp_index(priv, words[1]);
    return index >= 0 && priv->stamped[index] ? words[1] : DP_NO_STAMP;
}

void fill_stamp(zeroverify_priv *priv, uint64_t block, uint64_t bytes)
{
    auto *words = static_cast<uint64_t *>(priv->io.buf);
    std::memset(words, 0, bytes);
    words[0] = priv->run_number;
    words[1] = block;
}

bool write_whole(const zeroverify_priv *priv, DP_ActionCtx *ctx, uint64_t block, uint64_t bytes)
{
    const ssize_t done = ::pwrite(priv->io.fd, priv->io.buf, bytes, static_cast<off_t>(block * ctx->blk_size));
    return done == static_cast<ssize_t>(bytes);
}

int Open(DP_ActionCtx *ctx) { return blkio_open(ctx, BlkioAccess::read_write, BlkioBuffer::zeroed); }

// The stamps go over the blocks of the check: its span when one was set
// (the loop reads the rest of it), else the blocks this loop will read: from
// blk_index, for performs_total blocks (0: to the end of the disk). A span
// lays them where an earlier run of the same check laid them, so that this
// run's stamps, and its zeroing at the end, cover every stamp that a run
// killed before its end left behind.
int Begin(DP_ActionCtx *ctx)
{
    zeroverify_priv *priv = priv_of(ctx);
    priv->run_number = run_number();
    priv->first_block = ctx->check_blocks != 0 ? ctx->check_first_block : ctx->blk_index;
    const uint64_t to_end = ctx->blks_total > priv->first_block ? ctx->blks_total - priv->first_block : 0;
    const uint64_t loop_blocks =
        ctx->performs_total != 0 && ctx->performs_total < to_end ? ctx->performs_total : to_end;
    const uint64_t blocks = ctx->check_blocks != 0 ? ctx->check_blocks : loop_blocks;
    priv->stamp_every = blocks > VERIFY_STAMPS ? (blocks + VERIFY_STAMPS - 1) / VERIFY_STAMPS : 1;
    priv->stamps = (blocks + priv->stamp_every - 1) / priv->stamp_every;
    for (uint64_t i = 0; i < priv->stamps; ++i) {
        const uint64_t block = priv->first_block + i * priv->stamp_every;
        const uint64_t bytes = blkio_block_bytes(ctx, block);
        fill_stamp(priv, block, bytes);
        // A stamp that cannot be written leaves zeros expected there; the
        // read pass tells whether the block itself fails.
        priv->stamped[i] = write_whole(priv, ctx, block, bytes);
    }
    return 0;
}

// Each block read well, in the buffer it was read into, once its transfer
// has completed.
void Check(DP_ActionCtx *ctx, uint64_t block, void *buf, uint64_t *mismatch_at, uint64_t *stamp_of)
{
    const zeroverify_priv *priv = priv_of(ctx);
    const int64_t index = stamp_index(priv, block);
    const uint64_t stamp[STAMP_WORDS] = {priv->run_number, block};
    const bool stamped = index >= 0 && priv->stamped[index];
    auto *words = static_cast<uint64_t *>(buf);
    *mismatch_at = first_unexpected_byte(words, blkio_block_bytes(ctx, block), stamped ? stamp : nullptr);
    *stamp_of = *mismatch_at != DP_NO_MISMATCH ? stamp_found(priv, words, block) : DP_NO_STAMP;
}

int End(DP_ActionCtx *ctx)
{
    zeroverify_priv *priv = priv_of(ctx);
    int result = 0;
    std::memset(priv->io.buf, 0, ctx->blk_size);
    for (uint64_t i = 0; i < priv->stamps; ++i) {
        if (!priv->stamped[i])
            continue;
        const uint64_t block = priv->first_block + i * priv->stamp_every;
        if (!write_whole(priv, ctx, block, blkio_block_bytes(ctx, block))) {
            dp_log(DP_LOG_ERROR, "cannot zero block %llu of %s again after the check, errno %d\n",
                   static_cast<unsigned long long>(block), ctx->dev->dev_path, errno);
            result = 1;
        }
    }
    return result;
}

int Close(DP_ActionCtx *ctx) { return blkio_close(ctx); }

}  // namespace

DP_Action dp_zeroverify = {
    .name = "zeroverify",
    .priv_data_size = sizeof(zeroverify_priv),
    .open = Open,
    .close = Close,
    .begin = Begin,
    .end = End,
    .check = Check,
    .queues = true,
};
