#include "blkio.h"

#include <errno.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr uint64_t BLOCK_BYTES = 65536;

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
using unique_buffer = std::unique_ptr<void, FreeDeleter>;

class unique_fd {
public:
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    ~unique_fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

unique_buffer page_aligned_block(uint64_t bytes)
{
    void *p = nullptr;
    if (posix_memalign(&p, static_cast<size_t>(sysconf(_SC_PAGESIZE)), bytes) != 0)
        return nullptr;
    return unique_buffer(p);
}

void log_open_failure(const DP_Dev *dev, int open_errno)
{
    dp_log(DP_LOG_FATAL, "open %s fail\n", dev->dev_path);
    if (open_errno == EBUSY)
        dp_log(DP_LOG_ERROR, "%s is in use by the system (mounted, swap or part of a RAID), "
                             "refusing to write to it\n",
               dev->dev_path);
}

}  // namespace

int blkio_open(DP_ActionCtx *ctx, int access_flags, BlkioBuffer buffer)
{
    auto *priv = static_cast<blkio_priv *>(ctx->priv);
    const DP_Dev *dev = ctx->dev;

    // An empty card reader reports capacity 0: there is nothing to test, and
    // a run without a block limit would never end.
    if (dev->capacity == 0) {
        dp_log(DP_LOG_ERROR, "%s has capacity 0, nothing to test\n", dev->dev_path);
        return 1;
    }

    ctx->blk_size = BLOCK_BYTES;
    ctx->blks_total = dev->capacity / BLOCK_BYTES + (dev->capacity % BLOCK_BYTES != 0);
    ctx->performs_total = ctx->blks_total;

    unique_buffer buf = page_aligned_block(ctx->blk_size);
    if (!buf)
        return 1;
    if (buffer == BlkioBuffer::zeroed)
        std::memset(buf.get(), 0, ctx->blk_size);

    unique_fd fd(::open(dev->dev_path, access_flags | BLKIO_OPEN_FLAGS));
    if (fd.get() < 0) {
        log_open_failure(dev, errno);
        return 1;
    }
    // Drop whatever the kernel has cached for the device, so that nothing
    // that was read before this test stands in for the disk.
    if (ioctl(fd.get(), BLKFLSBUF, 0) != 0) {
        dp_log(DP_LOG_ERROR, "cannot flush the buffer cache of %s, errno %d\n", dev->dev_path,
               errno);
        return 1;
    }
    priv->fd = fd.release();
    priv->buf = buf.release();
    return 0;
}

void blkio_step(DP_ActionCtx *ctx, ssize_t transferred)
{
    ctx->blk_index += 1;
    if (transferred == static_cast<ssize_t>(ctx->blk_size))
        return;
    // A failed or short block: the next step starts at the next boundary,
    // and the transfer's errno stays for the timing step to record.
    int saved_errno = errno;
    auto *priv = static_cast<blkio_priv *>(ctx->priv);
    lseek(priv->fd, static_cast<off_t>(ctx->blk_index * ctx->blk_size), SEEK_SET);
    errno = saved_errno;
}

int blkio_close(DP_ActionCtx *ctx)
{
    auto *priv = static_cast<blkio_priv *>(ctx->priv);
    std::free(priv->buf);
    priv->buf = nullptr;
    return ::close(priv->fd);
}
