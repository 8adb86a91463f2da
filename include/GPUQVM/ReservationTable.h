#pragma once
// The cross-process table of free GPU devices, a 224-byte named shared-memory
// block ("GPU_USED" unless a test renames it):
//
//   offset  size  field
//        0     4  free-device count (signed 32-bit)
//        4     1  table-initialised flag
//        5     3  mark: 'G', 'T' and the layout version (2)
//        8     8  attach count (signed 64-bit, never below 0)
//       16    80  lock area: the bytes the table lock covers (content unused, zero)
//       96   128  32 device slots (signed 32-bit): i while device i is free, -1 while held
//
// Every local user may read, write and truncate the block (mode 0666), so
// nothing in it is trusted: it is only ever read and written with pread and
// pwrite (never mapped, so a truncated file cannot raise a signal), every
// field is range-checked before use, and no lock lives in it. The locks are
// open-file-description locks on byte ranges of its file, which the kernel
// keeps and drops when their holder dies: the build lock on bytes 5 to 7
// (the mark and the attach count), the table lock on bytes 16 to 95 (the
// free-device count, the flag and the slots) and, for a process holding
// device i, a lock on slot i. The slot locks say who holds a device; the
// slots only mirror them, so a table that is damaged or rewritten under a
// holder is filled again from the slot locks and no device is held twice.
//
// A new block is built whole (mode 0666 first, its space allocated, then its
// bytes) in a file without a name, or under a private name where /proc is
// missing ("NAME.new-PID-...", whose creator holds a lock on its byte 224,
// past the table, while it builds; a creator first removes such files of its
// own user whose creators no longer run and whose lock is free), and then
// linked into the table's name; when two processes create at once, the one
// whose link loses attaches to the winner's block. An attacher of an
// existing block takes the build lock and checks the mark and the attach
// count: a block that is short, has no mark or the older layout's, or a
// count below 0 is built anew in place; a longer block, one with the mark of
// a newer layout, or a file of another kind is refused. A /dev/shm without
// space is a "shared memory error" naming it, never a signal; a symbolic
// link at the table's name is an error naming its path.
//
// No wait here is unbounded: the waits of one call for the build lock and the
// table lock share one wait limit, after which the call fails with an error
// naming the lock it waited for longest and the time it waited for each, and
// every wait asks the installed cancellation check at every step. A release
// waits for the build lock only briefly, within that limit, to count its
// detach: the count is a record, and a lost one costs nothing else.
//
// Every descriptor the process opens on the table's files is opened and
// closed under the process mutex that the fork handler holds, and a forked
// child closes all of them, so it never shares an open file description (and
// with it the locks) of its parent. The table's functions pass a thread's
// cancellation through, or hold it off across their noexcept parts.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace gpu_table {

constexpr int kSlots = 32;
constexpr std::size_t kTableBytes = 224;

struct TableView {
    std::int32_t free_count;
    bool initialised;
    std::int64_t attach_count;
    std::int32_t slots[kSlots];
};

// The name of the shared-memory object (without the leading slash); set it
// before the first reservation of a process.
void set_table_name(const std::string& name);
std::string table_name();

// How long one call may wait for the table's locks, over all of its waits,
// before a clear error (10 s unless a test changes it).
void set_wait_limit(std::chrono::milliseconds limit);

// The locks a call of the table may wait for: the build lock, the table lock
// among this process's threads, and the table lock among processes.
enum class WaitFor { build_lock, thread, table_lock };

// The wait limit of one call, spent as the call waits for the build lock and
// the table lock: a call that makes several waits passes the same budget to
// each. It keeps how long the call waited for each lock, which the error at
// the limit reports.
class WaitBudget {
public:
    WaitBudget();
    std::chrono::milliseconds limit() const { return m_limit; }
    std::chrono::steady_clock::duration left() const { return m_left; }
    void spend(WaitFor lock, std::chrono::steady_clock::duration waited);
    std::chrono::steady_clock::duration waited(WaitFor lock) const { return m_waited[int(lock)]; }

private:
    std::chrono::milliseconds m_limit;
    std::chrono::steady_clock::duration m_left;
    std::chrono::steady_clock::duration m_waited[3] = {};
};

// What one wait for a lock did, as it ended: which lock it waited for, what
// was left of its call's budget when it began, how long it waited and whether
// it got the lock (false: the budget ran out, or the wait's own shorter cap).
struct WaitRecord {
    WaitFor lock;
    std::chrono::steady_clock::duration left_before;
    std::chrono::steady_clock::duration waited;
    bool got;
};
// Tests only: `observer` (nullptr: none) is called at the end of every wait,
// on the waiting thread, so a test can check how a call spent its budget
// without timing it.
using WaitObserver = void (*)(const WaitRecord&);
void set_wait_observer(WaitObserver observer);

// Copies the table's fields into `view`; false when the block does not exist.
bool read_table(TableView& view);
// Removes the named block (tests only).
void unlink_table();

// Opens the block (creating or rebuilding it when needed) and counts the
// attach; once per process while any reservation user lives. Installs the
// signal handlers where the process keeps the default action. No lock of the
// process is held while it waits, and a forked child starts detached.
void attach_device_table();
void attach_device_table(WaitBudget& budget);
// Gives `devices` back, counts the detach and closes the block when the last
// user of the process goes.
void release_device_table(const std::vector<int>& devices) noexcept;

// The table lock, held while alive: a file lock against other processes and
// a flag against the other threads of this one; the kernel drops the file
// lock of a holder that dies. Throws a runtime error when the lock stays busy
// past what is left of the budget.
class Lock {
public:
    Lock();
    explicit Lock(WaitBudget& budget);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    void acquire(WaitBudget& budget);
    int m_fd = -1;
    unsigned m_generation = 0;
};

// Under a Lock: fills the table on its first use, or when its fields are out
// of range, with `device_count` devices ("can't find gpu." for none) less
// those whose slot lock a process holds; else frees the slots whose holder
// has died.
void initialise_and_reclaim(int device_count);
// Under a Lock: devices the table shows free, below `device_count`, ascending;
// a slot whose lock another process still holds is left out.
std::vector<int> free_devices(int device_count);
// Under a Lock: whether another process holds any slot's lock.
bool others_hold_devices();
// Under a Lock: takes device d for this process (slot -1, count minus one).
void take(int device);
// Gives the devices back (takes the lock itself, and only when this process
// holds one of them); never throws. When the lock cannot be had, the devices
// are abandoned instead.
void give_back(const std::vector<int>& devices) noexcept;
void give_back(const std::vector<int>& devices, WaitBudget& budget) noexcept;
// Drops this process's hold on the devices without the lock: their slot locks
// go, and the next reservation frees their slots.
void abandon(const std::vector<int>& devices) noexcept;
// The same under a Lock the caller holds.
void give_back_locked(const std::vector<int>& devices) noexcept;

// Devices this process holds, from the fixed array the signal handlers read.
std::vector<int> held_devices();

namespace detail {
// Called, when set, by a reservation once it has read the slots under the
// table lock and before it acts on them; tests use it to let a holder go at
// that moment. Null outside tests.
inline void (*slots_read_observer)() = nullptr;
}  // namespace detail

}  // namespace gpu_table
