#pragma once
// The cross-process table of free GPU devices, a 224-byte named shared-memory
// block ("GPU_USED" unless a test renames it):
//
//   offset  size  field
//        0     4  free-device count (signed 32-bit)
//        4     1  table-initialised flag
//        5     3  mark: 'G', 'T' and the layout version, written last when built
//        8     8  attach count (signed 64-bit, changed atomically, never below 0)
//       16    80  lock area: a process-shared robust mutex
//       96   128  32 device slots (signed 32-bit): i while device i is free, -1 while held
//
// A new block is built whole (mode 0666 first, then the fields, the mutex and
// the mark) in a file without a name and then linked into the table's name,
// so no process ever sees it half-built and a creator that dies leaves
// nothing; when two processes create at once, the one whose link loses
// attaches to the winner's block. An attacher of an existing block takes a
// file lock on bytes 5 to 7 and checks the mark and the fields: a block
// without the mark or with fields out of range (garbage, or left by an older
// build) is built anew in place under that lock; a block of another size or
// with the mark of a newer layout is refused. The mode lets every local user
// read and write the block, so any user who may use the devices shares it.
//
// A process holding device i also holds an open-file-description lock on slot
// i; the kernel drops it when the process dies, and the next reservation gives
// such a slot back. Device numbers from 32 on are ignored.
//
// No wait here is unbounded: the file lock and the table lock give a clear
// error when held past the wait limit, and both waits ask the installed
// cancellation check at every step.
#include <chrono>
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

// How long the file lock and the table lock are waited for before a clear
// error (10 s unless a test changes it).
void set_wait_limit(std::chrono::milliseconds limit);

// Copies the table's fields into `view`; false when the block does not exist.
bool read_table(TableView& view);
// Removes the named block (tests only).
void unlink_table();

// Maps the block (creating or rebuilding it when needed) and counts the
// attach; once per process while any reservation user lives. Installs the
// signal handlers where the process keeps the default action. No lock of the
// process is held while it waits, and a forked child starts detached.
void attach_device_table();
// Gives `devices` back, counts the detach and unmaps when the last user of the
// process goes.
void release_device_table(const std::vector<int>& devices) noexcept;

// The table lock, held while alive; a lock left by a dead holder is recovered.
// Throws a runtime error when the lock stays busy past the wait limit.
class Lock {
public:
    Lock();
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
};

// Under a Lock: fills the table on its first use with `device_count` devices
// ("can't find gpu." for none), then frees the slots whose holder has died.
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
// Drops this process's hold on the devices without the lock: their slot locks
// go, and the next reservation frees their slots.
void abandon(const std::vector<int>& devices) noexcept;
// The same under a Lock the caller holds.
void give_back_locked(const std::vector<int>& devices) noexcept;

// Devices this process holds, from the fixed array the signal handlers read.
std::vector<int> held_devices();

}  // namespace gpu_table
