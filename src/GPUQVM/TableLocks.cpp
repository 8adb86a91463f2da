// The waits of the GPU reservation table: the wait limit and the budget that
// one call spends over all of its waits, the open-file-description locks on
// byte ranges of the table's file, and the waits for them.
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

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

std::runtime_error limit_error(const WaitBudget& budget, WaitFor ran_out, const std::string& path) {
    struct Lock {
        WaitFor lock;
        const char* holder;  // the error's head when this lock was waited for longest
        const char* name;    // in the list of times
    };
    const Lock locks[] = {
        {WaitFor::build_lock, "GPU table build lock: held by another process", "the build lock"},
        {WaitFor::thread, "GPU table lock: held by another thread of this process", "this process's other thread"},
        {WaitFor::table_lock, "GPU table lock: held by another process", "the table lock"}};
    // The lock that ran out leads unless another was waited for longer; a
    // lock had within 5 ms (as good as at once) is left out of the list.
    std::vector<Lock> waited;
    for (const Lock& l : locks)
        if (l.lock == ran_out || budget.waited(l.lock) >= std::chrono::milliseconds(5)) waited.push_back(l);
    std::stable_sort(waited.begin(), waited.end(), [&](const Lock& a, const Lock& b) {
        if (budget.waited(a.lock) != budget.waited(b.lock)) return budget.waited(a.lock) > budget.waited(b.lock);
        return a.lock == ran_out && b.lock != ran_out;
    });
    std::string times;
    for (const Lock& l : waited) {
        char part[96];
        std::snprintf(part, sizeof part, "%s%.2f s for %s", times.empty() ? "" : ", ",
                      std::chrono::duration<double>(budget.waited(l.lock)).count(), l.name);
        times += part;
    }
    return std::runtime_error(std::string(waited.front().holder) + " past the wait limit of " +
                              seconds_text(budget.limit()) + " (waited " + times + "; table " + path + ")");
}

// Takes the write lock on [start, start + length) of `fd` within the budget
// (and within `cap`).
bool wait_for_lock(WaitFor lock, int fd, off_t start, off_t length, WaitBudget& budget, Clock::duration cap) {
    return wait_until(
        lock,
        [&] {
            if (ofd_lock(fd, F_WRLCK, start, length, F_OFD_SETLK) == 0) return true;
            if (errno != EAGAIN && errno != EACCES) throw shm_error("lock");
            return false;
        },
        budget, cap);
}

void lock_for_build(int fd, const std::string& path, WaitBudget& budget) {
    if (!wait_for_lock(WaitFor::build_lock, fd, kBuildLockStart, kBuildLockLength, budget))
        throw limit_error(budget, WaitFor::build_lock, path);
}

void unlock_build(int fd) { ofd_lock(fd, F_UNLCK, kBuildLockStart, kBuildLockLength, F_OFD_SETLK); }

}  // namespace detail

using namespace detail;

WaitBudget::WaitBudget() : m_limit(wait_limit()), m_left(m_limit) {}

void WaitBudget::spend(WaitFor lock, std::chrono::steady_clock::duration waited) {
    m_waited[int(lock)] += waited;
    m_left = waited >= m_left ? std::chrono::steady_clock::duration::zero() : m_left - waited;
}

void set_wait_limit(std::chrono::milliseconds limit) {
    g_wait_limit_ms.store(limit.count(), std::memory_order_relaxed);
}

void set_wait_observer(WaitObserver observer) { g_wait_observer.store(observer); }

}  // namespace gpu_table
