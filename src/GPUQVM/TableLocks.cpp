// The waits of the GPU reservation table: the wait limit and the budget that
// one call spends over all of its waits, the open-file-description locks on
// byte ranges of the table's file, and the waits for them.
#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

#include "GPUQVM/ReservationTable.h"
#include "TableInternal.h"

namespace gpu_table {
namespace detail {
namespace {

std::atomic<std::int64_t> g_wait_limit_ms{10000};
std::atomic<WaitObserver> g_wait_observer{nullptr};

}  // namespace

// Open-file-description lock command on [start, start + length). F_OFD_GETLK
// returns 1 when another description holds a conflicting lock, else 0; the
// other commands return fcntl's result.
int ofd_lock(int fd, short type, off_t start, off_t length, int command) {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = length;
    int rc;
    do rc = fcntl(fd, command, &fl);
    while (rc == -1 && errno == EINTR);
    if (rc == 0 && command == F_OFD_GETLK) return fl.l_type == F_UNLCK ? 0 : 1;
    return rc;
}

std::chrono::milliseconds wait_limit() {
    return std::chrono::milliseconds(g_wait_limit_ms.load(std::memory_order_relaxed));
}

std::string seconds_text(std::chrono::milliseconds ms) {
    const auto whole = ms.count() / 1000, tenths = ms.count() % 1000 / 100;
    return std::to_string(whole) + (tenths ? "." + std::to_string(tenths) : "") + " s";
}

void tell_wait_observer(const WaitRecord& record) {
    if (const WaitObserver observer = g_wait_observer.load()) observer(record);
}

// Takes the write lock on [start, start + length) of `fd` within the budget.
bool wait_for_lock(WaitFor lock, int fd, off_t start, off_t length, WaitBudget& budget) {
    return wait_until(
        lock,
        [&] {
            if (ofd_lock(fd, F_WRLCK, start, length, F_OFD_SETLK) == 0) return true;
            if (errno != EAGAIN && errno != EACCES) throw shm_error("lock");
            return false;
        },
        budget);
}

void lock_for_build(int fd, const std::string& path, WaitBudget& budget) {
    if (!wait_for_lock(WaitFor::build_lock, fd, kBuildLockStart, kBuildLockLength, budget))
        throw std::runtime_error("shared memory error:the GPU table " + path +
                                 " is being built by another process for more than " +
                                 seconds_text(budget.limit()));
}

void unlock_build(int fd) { ofd_lock(fd, F_UNLCK, kBuildLockStart, kBuildLockLength, F_OFD_SETLK); }

}  // namespace detail

using namespace detail;

WaitBudget::WaitBudget() : m_limit(wait_limit()), m_left(m_limit) {}

void WaitBudget::spend(std::chrono::steady_clock::duration waited) {
    m_left = waited >= m_left ? std::chrono::steady_clock::duration::zero() : m_left - waited;
}

void set_wait_limit(std::chrono::milliseconds limit) {
    g_wait_limit_ms.store(limit.count(), std::memory_order_relaxed);
}

void set_wait_observer(WaitObserver observer) { g_wait_observer.store(observer); }

}  // namespace gpu_table
