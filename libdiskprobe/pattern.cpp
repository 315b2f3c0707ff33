// SPDX-License-Identifier: GPL-2.0-or-later
#include "dp_pattern.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <bit>
#include <cstring>

namespace {

constexpr uint64_t HEADER_BYTES = 16;  // the seed, the block's number: two 64-bit words
constexpr uint64_t HEADER_LANES = HEADER_BYTES / 4;
constexpr uint64_t GOLDEN64 = 0x9e3779b97f4a7c15ULL;
constexpr uint32_t GOLDEN32 = 0x9e3779b9u;
constexpr uint64_t SECTOR_BYTES = 512;
constexpr uint64_t VECTOR_LANES = 8;

// Eight 32-bit lanes: one AVX2 register where the CPU has it (the clones
// below), two SSE2 ones elsewhere; the bytes are the same either way.
typedef uint32_t lanes_x8 __attribute__((vector_size(32)));

// One copy for AVX2 and one for any x86-64, chosen at load time by an ifunc
// resolver. ThreadSanitizer's run time is not up yet when the loader runs
// resolvers, and a program built with it crashes there: that build keeps
// the default copy alone.
#if defined(__SANITIZE_THREAD__)
#define CPU_CLONES
#else
#define CPU_CLONES __attribute__((target_clones("avx2", "default")))
#endif

// splitmix64's finaliser: a bijection of 64-bit words whose every output
// bit depends on every input bit.
uint64_t mix64(uint64_t z)
{
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// The block's key: its low half offsets the lanes' counter, its high half
// is laid over every lane, so that two blocks whose low halves meet still
// differ in every lane.
struct BlockKey {
    uint32_t low;
    uint32_t high;
};

BlockKey block_key(uint64_t seed, uint64_t block)
{
    const uint64_t key = mix64(seed ^ mix64(block + GOLDEN64));
    return {static_cast<uint32_t>(key), static_cast<uint32_t>(key >> 32)};
}

// murmur3's 32-bit finaliser, lane by lane; by reference, so that no
// vector crosses a call in a build for the plain instruction set.
inline void mix32(lanes_x8 &h)
{
    h ^= h >> 16;
    h *= 0x85ebca6bu;
    h ^= h >> 13;
    h *= 0xc2b2ae35u;
    h ^= h >> 16;
}

inline uint32_t lane_at(BlockKey key, uint64_t lane)
{
    uint32_t h = static_cast<uint32_t>(lane) * GOLDEN32 + key.low;
    h ^= h >> 16;
    h *= 0x85ebca6bu;
    h ^= h >> 13;
    h *= 0xc2b2ae35u;
    h ^= h >> 16;
    return h ^ key.high;
}

// Lanes [first, first + 8) of the block.
inline void lanes_from(BlockKey key, uint64_t first, lanes_x8 &out)
{
    out = lanes_x8{0, 1, 2, 3, 4, 5, 6, 7} + static_cast<uint32_t>(first);
    out = out * GOLDEN32 + key.low;
    mix32(out);
    out ^= key.high;
}

void header_of(uint64_t seed, uint64_t block, unsigned char header[HEADER_BYTES])
{
    std::memcpy(header, &seed, 8);
    std::memcpy(header + 8, &block, 8);
}

// The byte (0..3) at which two lanes first differ in memory order.
unsigned first_differing_byte(uint32_t a, uint32_t b)
{
    const uint32_t x = a ^ b;
    if constexpr (std::endian::native == std::endian::little)
        return static_cast<unsigned>(std::countr_zero(x)) / 8;
    else
        return static_cast<unsigned>(std::countl_zero(x)) / 8;
}

// The first lane from `from` on (below `count`) that differs, or `count`.
uint64_t first_differing_lane(const uint32_t *lanes, uint64_t from, uint64_t count, BlockKey key)
{
    for (uint64_t l = from; l < count; ++l)
        if (lanes[l] != lane_at(key, l))
            return l;
    return count;
}

CPU_CLONES void fill_lanes(uint32_t *lanes, uint64_t count, BlockKey key)
{
    uint64_t l = 0;
    for (; l + VECTOR_LANES <= count; l += VECTOR_LANES) {
        lanes_x8 v;
        lanes_from(key, l, v);
        std::memcpy(lanes + l, &v, sizeof v);
    }
    for (; l < count; ++l)
        lanes[l] = lane_at(key, l);
}

// Whole chunks of vectors from `from` (a multiple of 8) on are compared
// without a branch per lane or per vector; only a chunk that differs, and
// the tail, lane by lane.
CPU_CLONES uint64_t first_wrong_lane(const uint32_t *lanes, uint64_t from, uint64_t count, BlockKey key)
{
    constexpr uint64_t CHUNK_LANES = 4 * VECTOR_LANES;
    uint64_t l = from;
    for (; l + CHUNK_LANES <= count; l += CHUNK_LANES) {
        lanes_x8 diff{};
        for (uint64_t v = 0; v < CHUNK_LANES; v += VECTOR_LANES) {
            lanes_x8 made, read;
            lanes_from(key, l + v, made);
            std::memcpy(&read, lanes + l + v, sizeof read);
            diff |= made ^ read;
        }
        uint32_t any = 0;
        for (uint64_t i = 0; i < VECTOR_LANES; ++i)
            any |= diff[i];
        if (any != 0)
            return first_differing_lane(lanes, l, l + CHUNK_LANES, key);
    }
    return first_differing_lane(lanes, l, count, key);
}

}  // namespace

void dp_pattern_fill(void *buf, uint64_t bytes, uint64_t seed, uint64_t block)
{
    auto *lanes = static_cast<uint32_t *>(buf);
    fill_lanes(lanes, bytes / 4, block_key(seed, block));
    unsigned char header[HEADER_BYTES];
    header_of(seed, block, header);
    std::memcpy(buf, header, bytes < HEADER_BYTES ? bytes : HEADER_BYTES);
}

uint64_t dp_pattern_first_difference(const void *buf, uint64_t bytes, uint64_t seed, uint64_t block)
{
    const auto *data = static_cast<const unsigned char *>(buf);
    unsigned char header[HEADER_BYTES];
    header_of(seed, block, header);
    for (uint64_t at = 0; at < bytes && at < HEADER_BYTES; ++at)
        if (data[at] != header[at])
            return at;
    const auto *lanes = static_cast<const uint32_t *>(buf);
    const uint64_t count = bytes / 4;
    const BlockKey key = block_key(seed, block);
    // The lanes after the header up to the first whole vector, then the vectors.
    uint64_t l = first_differing_lane(lanes, HEADER_LANES, count < VECTOR_LANES ? count : VECTOR_LANES, key);
    if (l == (count < VECTOR_LANES ? count : VECTOR_LANES))
        l = first_wrong_lane(lanes, VECTOR_LANES, count, key);
    return l == count ? DP_NO_MISMATCH : l * 4 + first_differing_byte(lanes[l], lane_at(key, l));
}

uint64_t dp_pattern_block_of(const void *buf, uint64_t bytes, uint64_t seed, uint64_t block)
{
    if (bytes < HEADER_BYTES)
        return DP_NO_STAMP;
    uint64_t words[2];
    std::memcpy(words, buf, sizeof words);
    if (words[0] != seed || words[1] == block)
        return DP_NO_STAMP;
    const uint64_t checked = bytes < SECTOR_BYTES ? bytes : SECTOR_BYTES;
    return dp_pattern_first_difference(buf, checked, seed, words[1]) == DP_NO_MISMATCH ? words[1] : DP_NO_STAMP;
}

uint64_t dp_pattern_new_seed(void)
{
    uint64_t seed = 0;
    if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        seed = mix64(static_cast<uint64_t>(now.tv_sec) ^ mix64(static_cast<uint64_t>(now.tv_nsec)) ^
                     static_cast<uint64_t>(getpid()) << 40);
    }
    return seed != 0 ? seed : GOLDEN64;
}
