// SPDX-License-Identifier: GPL-2.0-or-later
// libdiskprobe: the disk-check library shared by vardo-cli and vardo-curses.
//
// One process-wide context (dp_init), the list of whole disks, the action
// framework that walks a disk block by block on a real-time worker thread,
// the built-in surface tests ("readtest", "zerofill", and "zeroverify", the
// read-back check after a zero-fill). SMART is the front ends' (smartctl,
// frontend/record/smartctl_run.h).
//
// Results are integers (0 success, non-zero failure); functions returning a
// pointer return null on failure; strings returned to the caller are released
// by the caller with free().
#pragma once

#include <pthread.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>

// ---------------------------------------------------------------- logging

enum {
    DP_LOG_PANIC = 0,
    DP_LOG_FATAL = 1,
    DP_LOG_ERROR = 2,
    DP_LOG_WARNING = 3,
    DP_LOG_INFO = 4,
    DP_LOG_DEBUG = 5,
};

// A log sink; it may be called from the test worker thread as well.
typedef void (*DP_LogCallback)(int level, const char *fmt, va_list args);

// The clock of every duration in the system.
constexpr clockid_t DP_CLOCK = CLOCK_MONOTONIC;

// dp_init also installs, once per process, a SIGCONT handler (SA_RESTART,
// chained to the handler that was there before; install yours after dp_init
// and chain to it in turn) that counts the continues of the process. A block
// whose time spans a stop (Ctrl+Z and fg, SIGSTOP and SIGCONT) is sent
// and timed again, so the stop never shows as the disk's slowness. The
// worker thread unblocks SIGCONT; a front end's other threads should block
// it while a run goes on, so that the worker counts the continue before it
// times the block (it otherwise looks again after a step of 50 ms or more).
int dp_init(void);

void dp_log_set_level(int level);
void dp_log_set_callback(DP_LogCallback callback);
void dp_log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// "[LEVEL] message" in a new allocation, or null.
char *dp_log_default_form_string(int level, const char *fmt, va_list args);
void dp_log_default_func(int level, const char *fmt, va_list args);
// "PANIC" ... "DEBUG", "UNKNOWN" for any other level.
const char *dp_log_level_name(int level);

// ---------------------------------------------------------------- disks

struct DP_Dev {
    char *dev_fs_name;  // kernel name, e.g. "sda"
    char *dev_path;     // "/dev/sda"
    char *model_str;    // first line of the sysfs model file, or null
    uint64_t capacity;  // bytes
    DP_Dev *next;
};

struct DP_DevList {
    DP_Dev *head;
    int size;
};

DP_DevList *dp_dev_list(void);
// One device and its strings (not the ones after it in a list); null is nothing.
void dp_dev_free(DP_Dev *dev);
int dp_dev_list_size(DP_DevList *list);
DP_Dev *dp_dev_list_get_entry(DP_DevList *list, int index);

// ---------------------------------------------------------------- actions

struct DP_ActionCtx;

struct DP_Action {
    const char *name;
    int priv_data_size;
    int (*open)(DP_ActionCtx *ctx);
    int (*close)(DP_ActionCtx *ctx);
    // Optional (null: none), untimed, on the loop's thread: begin before the
    // first block (the range is known then), end after the last one, also
    // after an interrupt. A non-zero begin ends the loop with its result.
    int (*begin)(DP_ActionCtx *ctx) = nullptr;
    int (*end)(DP_ActionCtx *ctx) = nullptr;
    // Optional, for a checking action that reads: the finding for block
    // `block` whose bytes were read whole into `buf` (page-aligned, the
    // block's bytes on the disk), which the callback then sees as
    // blk_mismatch_at and blk_stamp_of. Untimed, on the loop's thread; it
    // may change the buffer. The loop calls it for each block read well,
    // once its transfer has completed, at any depth.
    void (*check)(DP_ActionCtx *ctx, uint64_t block, void *buf, uint64_t *mismatch_at,
                  uint64_t *stamp_of) = nullptr;
    // Whether the action's blocks are writes (the zero-fill's); a writing
    // action's transfers go from the block's buffer to the disk.
    bool writes = false;
    // Whether it walks blocks (a surface test whose record begins with the
    // library's block I/O record): it has a block loop, which may be
    // queued (dp_action_set_queue). "sectorfix" has none.
    bool queues = false;
    // Whether dp_action_write_zeros_at may write on its runs ("sectorfix").
    bool writes_sectors = false;
    // Optional, for a writing action: puts the data of block `block` into
    // `buf`, the block's own buffer (page-aligned, blk_size bytes, of which
    // `bytes` lie on the disk), before the block is submitted. Untimed, on
    // the loop's thread. Every block in flight has a buffer of its own,
    // kept until the block has been answered: a block sent again (timed
    // again after a stop, tried again alone after failing in company) goes
    // with the same bytes and is not filled again. Null: every block is the
    // action's zeroed buffer. A read-back checks such data with its own
    // action's `check`.
    void (*fill)(DP_ActionCtx *ctx, uint64_t block, void *buf, uint64_t bytes) = nullptr;
    // Whether its blocks are a seed's random pattern (dp_action_set_pattern).
    bool takes_seed = false;
};

// The submission gate of a run (dp_action_set_gate): asked on the loop's
// thread before each block is submitted, with that block's number, how many
// microseconds to wait before it goes; 0: go now. A block sent again (timed
// again after a stop, tried again alone) is not asked for.
typedef uint64_t (*DP_SubmitGate)(void *gate_priv, uint64_t block);

// Called on the loop's thread after every block, in disk order (the block
// is blk_index - 1); non-zero stops the loop.
typedef int (*DP_ProgressCb)(DP_ActionCtx *ctx, void *callback_priv);

// blk_mismatch_at of a block that read back as written (or was no check).
constexpr uint64_t DP_NO_MISMATCH = UINT64_MAX;
// blk_stamp_of of a block that holds no other block's stamp.
constexpr uint64_t DP_NO_STAMP = UINT64_MAX;

// One run of one action on one disk. The worker thread owns every field but
// the two flags until it has been joined.
struct DP_ActionCtx {
    void *priv;
    DP_Dev *dev;
    DP_Action *action;
    uint64_t dev_bytes;          // the open device's own size (BLKGETSIZE64)
    uint64_t blk_size;           // bytes per block; the last one may be partial
    uint64_t blk_index;          // next block number; its offset is blk_index * blk_size
    uint64_t blks_total;
    uint64_t performs_executed;
    uint64_t performs_total;     // 0 = no limit
    std::atomic<int> interrupt;  // set by the waiting thread
    std::atomic<int> finished;   // set by the loop when it has ended
    // Microseconds of the last block: one block at a time, its transfer; in
    // a queued run, its service time, from the later of its submission and
    // the last completion, while it was in flight, of a block submitted
    // before it (the time the device spent on it rather than on the blocks
    // ahead of it in the queue).
    uint64_t blk_access_time;
    // Microseconds from the last block's submission to its completion, its
    // waits behind the others in flight included; blk_access_time when one
    // block is in flight at a time.
    uint64_t blk_flight_time;
    int blk_access_errno;        // the last block's errno, 0 when it transferred whole
    // A checking step's finding for the last block: bytes from the block's
    // start to the first byte that read back other than was written, or
    // DP_NO_MISMATCH (also for a block whose transfer failed).
    uint64_t blk_mismatch_at;
    // With a mismatch: the block whose stamp of this run the block holds
    // instead of its own data (a write to that block landed here, as on a
    // disk whose capacity wraps), or DP_NO_STAMP.
    uint64_t blk_stamp_of;
    // The block in flight, for a thread that watches for a disk that does
    // not answer: when the oldest block now in flight was submitted, in
    // nanoseconds of DP_CLOCK, 0 while none is; and its number. The
    // worker stores the number first and the time with release; a reader
    // loads the time with acquire, then the number.
    std::atomic<uint64_t> inflight_since_ns;
    std::atomic<uint64_t> inflight_block;
    // 1 while what waits is a flush of the write cache rather than a block
    // (inflight_block is then the last block written before it); stored
    // before the time, like the number.
    std::atomic<int> inflight_flush;

    // Set by dp_action_set_queue(); untouched (one block at a time, the
    // engine DP_ENGINE_SYNC) otherwise. Written by the loop, readable from
    // any thread while it runs (relaxed: figures only; auto may change the
    // depth once, when its probe has ended).
    std::atomic<int> queue_depth;   // blocks in flight at most now
    std::atomic<int> queue_engine;  // DP_ENGINE_*
    int queued;                     // 1 once dp_action_set_queue gave the run a queue
    int queue_auto;                 // the depth is probed (dp_action_set_queue with DP_QUEUE_AUTO)
    int queue_refused_errno;        // io_uring_setup's errno when another engine stands in, else 0
    // The probe of auto: MB/s (10^6 bytes) at each of DP_QUEUE_PROBE_DEPTHS,
    // 0 for a depth not probed (the range ended first).
    double queue_probe_mb_s[4];
    // Write cache (zerofill only): writes without O_DSYNC, the device's
    // cache flushed (fdatasync) every DP_FLUSH_BYTES and at the end. A failed
    // flush fails every block it covered that had not failed by itself.
    int write_cache;
    uint64_t flushes;
    uint64_t flushes_failed;
    uint64_t flush_slowest_us;
    // A queued run's blocks whose transfer has completed, from the loop's
    // first block on, whether the callback has seen them yet or not (with
    // write_cache: written into the cache, waiting for the flush that
    // decides them). Written by the loop, readable from any thread
    // (relaxed: a figure only).
    std::atomic<uint64_t> queue_blocks_answered;
    // Set by dp_action_set_check_span(): the blocks a checking action's
    // whole check covers when its loop reads only their rest; 0 blocks: the
    // loop's own range.
    uint64_t check_first_block;
    uint64_t check_blocks;
    // Set by dp_action_set_gate(); null: no gate.
    DP_SubmitGate gate;
    void *gate_priv;
    // Microseconds the loop has waited at the gate, and how many waits
    // (each answer above 0 is one). Written by the loop, readable from any
    // thread (relaxed: figures only).
    std::atomic<uint64_t> gate_waited_us;
    std::atomic<uint64_t> gate_waits;
    // Set by dp_action_set_io_priority(): the class (DP_IO_CLASS_*) and
    // level the loop's worker takes; DP_IO_CLASS_NONE leaves it as it is.
    // io_priority_errno: ioprio_set's errno when the worker could not take
    // it, else 0.
    int io_class;
    int io_level;
    int io_priority_errno;
};


int dp_action_open(DP_Action *action, DP_Dev *dev, DP_ActionCtx **ctx_out);
// Why the calling thread's last dp_action_open() failed, as an errno value:
// EACCES or EPERM (no rights to the node), EROFS (a read-only disk refused
// for a write), EBUSY (a write refused: another holder has the disk
// exclusively), ENOENT, ENOMEM...; 0 after a success.
int dp_action_open_error(void);
void dp_action_close(DP_ActionCtx *ctx);
int dp_action_perform_loop(DP_ActionCtx *ctx, DP_ProgressCb cb, void *callback_priv);
// Any thread: how long the oldest block in flight has waited, in
// microseconds, and its number in *block; 0 (and *block untouched) when
// none is in flight. A flush of the write cache waits too: then *flush is
// set to 1 and *block is the last block written before it (flush may be
// null).
uint64_t dp_action_inflight_us(const DP_ActionCtx *ctx, uint64_t *block, int *flush = nullptr);
// The worker thread of a run, as the programs start one per disk. It takes
// SIGCONT itself (unblocked there, so that a continue is counted before the
// block the stop fell in is timed), keeps every other signal of the
// caller's mask (a caller blocks its termination signals and SIGCONT before
// it starts workers) and the caller's scheduling, and runs body(arg). The
// body raises its priority for the block loop (dp_raise_thread_prio). 0, or
// the errno of the thread's start (EAGAIN, ENOMEM); the caller joins or
// detaches *thread_out.
typedef void (*DP_WorkerBody)(void *arg);
int dp_worker_start(DP_WorkerBody body, void *arg, pthread_t *thread_out);
// The calling thread at the highest SCHED_FIFO priority (logged when refused).
void dp_raise_thread_prio(void);

// Between dp_action_open() and the block loop of "readtest" or "zerofill":
// test only blocks [first_block, first_block + blocks) of the disk. 1 (and
// nothing changed) when that range is empty or not wholly on the disk.
int dp_action_set_range(DP_ActionCtx *ctx, uint64_t first_block, uint64_t blocks);
// Between dp_action_set_range() and the block loop of "zeroverify": the
// check is of blocks [first_block, first_block + blocks), of which the loop
// reads the range set, its rest (an earlier run read back the blocks
// before it): the check's stamps are laid over the whole span, where they
// lay for the earlier run, and zeroed again over all of it. 1 (nothing
// changed) when the range set is not the end of that span on the disk.
int dp_action_set_check_span(DP_ActionCtx *ctx, uint64_t first_block, uint64_t blocks);
// The device number of the node that the run of "readtest" or "zerofill"
// has open; 1 when it cannot be told.
int dp_action_device_number(const DP_ActionCtx *ctx, dev_t *rdev);
// On the worker, between blocks of "readtest" or "zerofill": the size in
// bytes that the open device reports now (BLKGETSIZE64), 0 for a disk the
// kernel has dropped; 1 when it cannot be asked.
int dp_action_device_bytes(const DP_ActionCtx *ctx, uint64_t *bytes);
// On the worker, between blocks of "readtest" or "zerofill": reads block
// `block` again into a buffer of its own (the test's buffer, which a
// zero-fill writes, is left alone), untimed. 0, or the errno of the read
// (EIO for a short one).
int dp_action_reread_block(DP_ActionCtx *ctx, uint64_t block);

// Queued runs of "readtest", "zerofill" and "zeroverify", between
// dp_action_open() (and dp_action_set_range()) and the block loop: up to `depth` blocks in flight
// (1..DP_QUEUE_DEPTH_MAX, or DP_QUEUE_AUTO), each its own request to the
// device (never merged with its neighbours), each timed by its service time
// (blk_access_time) and from its submission to its completion
// (blk_flight_time). The callback still sees every block once, in disk
// order, with blk_index - 1 the block it reports. An interrupt stops the
// submitting; the blocks in flight are waited for and reported. A
// callback's non-zero result stops the submitting too, and the blocks after
// that one are waited for and not reported, as one block at a time would
// never have reached them (a zero-fill may have written them). A block that
// fails while others are in flight is tried again alone: the lone answer's
// time is its time, and it stays failing (the lone answer's error, or the
// first one when the block read or wrote well alone). Engines: io_uring;
// where the kernel refuses io_uring_setup, a thread per block in flight
// (pread/pwrite), as many as can start when fewer can than the depth (the
// depth is then their number); where no thread can start, one block at a
// time. write_cache (zerofill only):
// see DP_ActionCtx. Depth 1 without write_cache leaves the run as it is.
// 1 (nothing changed) on a bad depth, write_cache on another action than
// zerofill, or when the device cannot be opened again for write_cache.
constexpr int DP_QUEUE_AUTO = 0;
constexpr int DP_QUEUE_DEPTH_MAX = 128;
constexpr int DP_QUEUE_PROBE_DEPTHS[4] = {1, 4, 16, 32};
constexpr uint64_t DP_FLUSH_BYTES = uint64_t{256} << 20;
enum { DP_ENGINE_SYNC = 0, DP_ENGINE_IO_URING = 1, DP_ENGINE_THREADS = 2 };
int dp_action_set_queue(DP_ActionCtx *ctx, int depth, int write_cache);
// On a run whose queue was set with DP_QUEUE_AUTO, before its loop: no
// probe of its own, up to `depth` blocks in flight (1..the probe's deepest
// step), as another run's probe chose (the read-back after the zero-fill
// that probed the disk). 1 (nothing changed) on any other run or depth.
int dp_action_set_queue_depth(DP_ActionCtx *ctx, int depth);
// "sync", "io_uring", "threads".
const char *dp_queue_engine_name(int engine);

// Between dp_action_open() and the block loop, on any run: `gate` (null:
// none) is asked before each block's submission how long to wait (see
// DP_SubmitGate), as for a cap on the rate or a pause while the drive is too
// hot. The loop waits that long while it still takes and reports the
// answers of the blocks in flight, so that none of them has the wait in its
// time, then asks again. An interrupt ends the wait at once (within
// DP_GATE_SLICE_US) and the block is not submitted. The time waited is in no
// block's time and not in a probe step's; it is counted in gate_waited_us.
// Always 0.
constexpr uint64_t DP_GATE_SLICE_US = 10000;
int dp_action_set_gate(DP_ActionCtx *ctx, DP_SubmitGate gate, void *gate_priv);
// The I/O priority of a read test's worker (ioprio_set(2)), between
// dp_action_open() and the block loop: DP_IO_CLASS_BE with a level from 0
// (first served) to 7, or DP_IO_CLASS_IDLE (served when the disk has
// nothing else to do; level 0). Only a scheduler that honours priorities
// (BFQ; mq-deadline for the classes) acts on it. 1 (nothing changed) on
// another class or level.
enum { DP_IO_CLASS_NONE = 0, DP_IO_CLASS_BE = 2, DP_IO_CLASS_IDLE = 3 };
constexpr int DP_IO_LEVELS = 8;
int dp_action_set_io_priority(DP_ActionCtx *ctx, int io_class, int level);
// On the loop's worker at its start: takes the priority set above (nothing
// when none was). 0, or ioprio_set's errno, kept in io_priority_errno.
int dp_action_apply_io_priority(DP_ActionCtx *ctx);

// Untimed, between blocks or after the loop of "readtest" (or any time on a
// "sectorfix" run): reads `bytes` at `offset_bytes` of the open disk, both
// multiples of its logical sector size, bytes at most one block. 0, or the
// errno of the read (EIO for a short one); EINVAL for a span off the disk,
// EBADF for a run that cannot read.
int dp_action_read_at(DP_ActionCtx *ctx, uint64_t offset_bytes, uint32_t bytes);
// On a "sectorfix" run only: writes zeros over `bytes` at `offset_bytes`,
// synchronously (O_DSYNC). 0 or the errno, as dp_action_read_at.
int dp_action_write_zeros_at(DP_ActionCtx *ctx, uint64_t offset_bytes, uint32_t bytes);

// The built-in actions: the read test, the zero-fill, the read-back of what
// a zero-fill wrote over the same blocks (see zeroverify.cpp), the
// zero-fill's write with each block's random pattern of a seed and its
// read-back (dp_pattern.h, dp_action_set_pattern), and the run that holds a
// disk exclusively for reading and writing single sectors (the rewrite of
// the sectors that a read test found unreadable).
extern DP_Action dp_readtest;
extern DP_Action dp_zerofill;
extern DP_Action dp_zeroverify;
extern DP_Action dp_patternfill;
extern DP_Action dp_patternverify;
extern DP_Action dp_sectorfix;
