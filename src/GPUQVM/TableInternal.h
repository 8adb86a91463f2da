#pragma once
// What the sources of the GPU reservation table share: the block's layout, the
// byte ranges its locks cover, the per-process state that the signal handlers
// and the table lock read, and the helpers for the block's bytes, its file
// locks and the waits for them. Not part of the public header.
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "Core/QuantumCircuit/Cancellation.h"
#include "GPUQVM/ReservationTable.h"

namespace gpu_table {
namespace detail {

using Clock = std::chrono::steady_clock;

struct RawTable {
    std::int32_t free_count;
    std::uint8_t initialised;
    std::uint8_t mark[3];
    std::int64_t attach_count;
    unsigned char lock_area[80];
    std::int32_t slots[kSlots];
};
static_assert(sizeof(RawTable) == kTableBytes, "table layout");
static_assert(offsetof(RawTable, mark) == 5, "table layout");
static_assert(offsetof(RawTable, attach_count) == 8, "table layout");
static_assert(offsetof(RawTable, lock_area) == 16, "table layout");
static_assert(offsetof(RawTable, slots) == 96, "table layout");

// The mark of a block of this layout; its third byte is the layout version.
// Version 1 kept a lock of the C library in the lock area.
constexpr std::uint8_t kMark[3] = {'G', 'T', 2};
// Every local user may read and write the table (set explicitly, so the umask
// does not narrow it).
constexpr mode_t kTableMode = 0666;
// Where shm_open keeps its objects: a new block is built there and linked
// into its name once whole.
constexpr const char* kShmDirectory = "/dev/shm";

// Byte ranges of the build lock (the mark; it guards the mark and the attach
// count), of the table lock (the lock area; it guards the free count, the
// flag and the slots) and of slot i's lock. A lock covers its bytes whatever
// they hold, so no write to the block can touch it.
constexpr off_t kBuildLockStart = 5;
constexpr off_t kBuildLockLength = 3;
constexpr off_t kTableLockStart = 16;
constexpr off_t kTableLockLength = 80;
inline off_t slot_offset(int i) { return off_t(offsetof(RawTable, slots) + 4 * std::size_t(i)); }

// ---- per-process state (TableProcess.cpp) -----------------------------------
// Read by the signal handlers: the descriptor holding the slot locks and the
// slots this process holds.
extern volatile sig_atomic_t g_fd;
extern volatile sig_atomic_t g_held[kSlots];
// The table lock among the threads of this process, which share the
// descriptor whose file lock keeps other processes out.
extern std::atomic<bool> g_lock_taken;
// Forks so far in this process's line: a Lock taken before a fork is not the
// child's to let go.
extern std::atomic<unsigned> g_generation;

// Opens a descriptor on one of the table's files with `open_call` (which
// returns it, or -1 with errno set) under the process mutex that the fork
// handler holds, and records it; a child forked at any moment closes every
// recorded descriptor, so it never shares its parent's open file descriptions
// and the locks on them. Cancellation is held off meanwhile.
int open_tracked(const std::function<int()>& open_call);
// Closes a descriptor of open_tracked and forgets it, under the same mutex.
void close_tracked(int fd) noexcept;

// ---- the block's bytes and the errors about it (TableBlock.cpp) -------------
std::runtime_error shm_error(const std::string& what, int error = errno);
bool no_space(int error);
// No space in /dev/shm for the table at `path`.
std::runtime_error space_error(const std::string& path, int error);
// The table's file in /dev/shm, and its shm_open name.
std::string file_of(const std::string& name);
std::string shm_path();
bool read_block(int fd, RawTable& t);
void write_at(int fd, const void* bytes, std::size_t length, off_t offset, const std::string& path);
void reserve_space(int fd, const std::string& path);
RawTable new_table(std::int64_t attaches);
bool fields_in_range(const RawTable& t);

// ---- file locks and the waits for them (TableLocks.cpp) ---------------------
int ofd_lock(int fd, short type, off_t start, off_t length, int command);
std::chrono::milliseconds wait_limit();
// A limit as the error messages give it ("0.3 s", "10 s").
std::string seconds_text(std::chrono::milliseconds ms);
// Tells the wait observer, if a test set one, how a wait ended.
void tell_wait_observer(const WaitRecord& record);

// The error of a call whose budget ran out while it waited for `ran_out`: it
// names the lock the call waited for longest and the time spent on each.
std::runtime_error limit_error(const WaitBudget& budget, WaitFor ran_out, const std::string& path);

// Tries `attempt` every millisecond until it succeeds (true) or the budget is
// spent, or `cap` has passed (false); the time waited comes off the budget,
// and the observer, if any, is told. The cancellation check may end the wait
// with its exception.
template <class Attempt>
bool wait_until(WaitFor lock, Attempt attempt, WaitBudget& budget,
                Clock::duration cap = Clock::duration::max()) {
    const auto start = Clock::now();
    const auto left = budget.left();
    const auto until = std::min(left, cap);
    for (;;) {
        const bool got = attempt();
        const auto waited = Clock::now() - start;
        if (got || waited >= until) {
            budget.spend(lock, waited);
            tell_wait_observer({lock, left, waited, got});
            return got;
        }
        Tavro3::check_cancelled();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool wait_for_lock(WaitFor lock, int fd, off_t start, off_t length, WaitBudget& budget,
                   Clock::duration cap = Clock::duration::max());
void lock_for_build(int fd, const std::string& path, WaitBudget& budget);
void unlock_build(int fd);

// ---- the table's file (TableFile.cpp) ---------------------------------------
int open_block(const std::string& name, WaitBudget& budget);
void count_detach(int fd, WaitBudget& budget) noexcept;

}  // namespace detail
}  // namespace gpu_table
