#pragma once
// The cross-process table of free GPU devices, a 224-byte named shared-memory
// block ("GPU_USED" unless a test renames it):
//
//   offset  size  field
//        0     4  free-device count (signed 32-bit)
//        4     1  table-initialised flag
//        5     3  unused
//        8     8  attach count (signed 64-bit, changed atomically)
//       16    80  lock area: a process-shared robust mutex
//       96   128  32 device slots (signed 32-bit): i while device i is free, -1 while held
//
// The block is created and its mutex built once, under a file lock, so a racing
// opener never sees a 0-byte object. A process holding device i also holds an
// open-file-description lock on slot i; the kernel drops it when the process
// dies, and the next reservation gives such a slot back. Device numbers from 32
// on are ignored.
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

// Copies the table's fields into `view`; false when the block does not exist.
bool read_table(TableView& view);
// Removes the named block (tests only).
void unlink_table();

// Maps the block (creating it when absent) and counts the attach; once per
// process while any reservation user lives. Installs the signal handlers.
void attach();
// Counts the detach and unmaps when the last user of the process goes.
void detach() noexcept;

// The table lock, held while alive; a lock left by a dead holder is recovered.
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
// Under a Lock: devices the table shows free, below `device_count`, ascending.
std::vector<int> free_devices(int device_count);
// Under a Lock: whether any slot is held by another process.
bool others_hold_devices();
// Under a Lock: takes device d for this process (slot -1, count minus one).
void take(int device);
// Gives the devices back (takes the lock itself); never throws.
void give_back(const std::vector<int>& devices) noexcept;
// The same under a Lock the caller holds.
void give_back_locked(const std::vector<int>& devices) noexcept;

// Devices this process holds, from the fixed array the signal handlers read.
std::vector<int> held_devices();

}  // namespace gpu_table
