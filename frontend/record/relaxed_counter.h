// SPDX-License-Identifier: GPL-2.0-or-later
// A counter that one thread writes while others read it for progress, and
// that copies by value, so that a record holding it can be copied whole
// (a checkpoint of a running test) by the thread that writes it.
#pragma once

#include <atomic>
#include <cstdint>

class RelaxedCounter {
public:
    constexpr RelaxedCounter(uint64_t value = 0) : value_(value) {}
    RelaxedCounter(const RelaxedCounter &other) : value_(other.load()) {}
    RelaxedCounter &operator=(const RelaxedCounter &other)
    {
        store(other.load());
        return *this;
    }

    // Relaxed by default: a counter publishes nothing else.
    uint64_t load(std::memory_order order = std::memory_order_relaxed) const { return value_.load(order); }
    void store(uint64_t value, std::memory_order order = std::memory_order_relaxed)
    {
        value_.store(value, order);
    }
    uint64_t fetch_add(uint64_t n, std::memory_order order = std::memory_order_relaxed)
    {
        return value_.fetch_add(n, order);
    }

private:
    std::atomic<uint64_t> value_;
};
