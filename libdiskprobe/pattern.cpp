// SPDX-License-Identifier: GPL-2.0-or-later
#include "pattern.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <bit>

namespace {

constexpr uint64_t HEADER_WORDS = 2;  // the seed, the block's number
constexpr uint64_t GOLDEN = 0x9e3779b97f4a7c15ULL;
constexpr uint64_t SECTOR_BYTES = 512;
// Words compared at once: the differences are OR-ed over a chunk, without
// a branch per word, and only a chunk that differs is searched.
constexpr uint64_t CHUNK_WORDS = 32;

// splitmix64's finaliser: a bijection of 64-bit words whose every output
// bit depends on every input bit.
inline uint64_t mix(uint64_t z)
{
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

inline uint64_t block_key(uint64_t seed, uint64_t block) { return mix(seed ^ mix(block + GOLDEN)); }

inline uint64_t word_at(uint64_t key, uint64_t index) { return mix(key + index * GOLDEN); }

inline uint64_t header_word(uint64_t seed, uint64_t block, uint64_t index)
{
    return index == 0 ? seed : block;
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

}  // namespace

void dp_pattern_fill(void *buf, uint64_t bytes, uint64_t seed, uint64_t block)
{
    auto *words = static_cast<uint64_t *>(buf);
    const uint64_t count = bytes / sizeof(uint64_t);
    const uint64_t key = block_key(seed, block);
    for (uint64_t i = 0; i < count && i < HEADER_WORDS; ++i)
        words[i] = header_word(seed, block, i);
    for (uint64_t i = HEADER_WORDS; i < count; ++i)
        words[i] = word_at(key, i);
}

uint64_t dp_pattern_first_difference(const void *buf, uint64_t bytes, uint64_t seed, uint64_t block)
{
    const auto *words = static_cast<const uint64_t *>(buf);
    const uint64_t count = bytes / sizeof(uint64_t);
    const uint64_t key = block_key(seed, block);
    for (uint64_t i = 0; i < count && i < HEADER_WORDS; ++i)
        if (words[i] != header_word(seed, block, i))
            return i * 8 + first_differing_byte(words[i], header_word(seed, block, i));
    uint64_t i = HEADER_WORDS;
    while (i < count) {
        const uint64_t chunk_end = i + CHUNK_WORDS < count ? i + CHUNK_WORDS : count;
        uint64_t any = 0;
        for (uint64_t w = i; w < chunk_end; ++w)
            any |= words[w] ^ word_at(key, w);
        if (any != 0)
            for (uint64_t w = i; w < chunk_end; ++w) {
                const uint64_t expected = word_at(key, w);
                if (words[w] != expected)
                    return w * 8 + first_differing_byte(words[w], expected);
            }
        i = chunk_end;
    }
    return DP_NO_MISMATCH;
}

uint64_t dp_pattern_block_of(const void *buf, uint64_t bytes, uint64_t seed, uint64_t block)
{
    const auto *words = static_cast<const uint64_t *>(buf);
    if (bytes < HEADER_WORDS * sizeof(uint64_t) || words[0] != seed || words[1] == block)
        return DP_NO_STAMP;
    const uint64_t named = words[1];
    const uint64_t checked = bytes < SECTOR_BYTES ? bytes : SECTOR_BYTES;
    return dp_pattern_first_difference(buf, checked, seed, named) == DP_NO_MISMATCH ? named : DP_NO_STAMP;
}

uint64_t dp_pattern_new_seed(void)
{
    uint64_t seed = 0;
    if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        seed = mix(static_cast<uint64_t>(now.tv_sec) ^ mix(static_cast<uint64_t>(now.tv_nsec)) ^
                   static_cast<uint64_t>(getpid()) << 40);
    }
    return seed != 0 ? seed : GOLDEN;
}
