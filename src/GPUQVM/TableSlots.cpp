// Reserving and giving back devices in the GPU reservation table: the table
// lock (a file lock against other processes, a flag against this process's
// other threads) and, under it, the slots: filled, reclaimed, taken and given
// back, each device's slot lock saying who holds it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "CancellationOff.h"
#include "GPUQVM/ReservationTable.h"
#include "TableInternal.h"

namespace gpu_table {
namespace {

using namespace detail;

// The fields the table lock guards, as this process holds them: read when it
// takes the lock, then changed here and written through while it holds it.
RawTable g_fields;

// ---- the fields under the table lock ----------------------------------------

// Fields out of range (or a short block) read as a table not yet
// initialised, which the reservation fills again from the slot locks.
void load_fields(int fd) {
    RawTable t;
    g_fields = read_block(fd, t) && fields_in_range(t) ? t : new_table(0);
}

// Writes the fields the table lock guards, the free count counted from the
// slots; a file another user cut short gets its space back first.
void write_fields() {
    const int fd = g_fd;
    const std::string path = shm_path();
    std::int32_t free = 0;
    for (int i = 0; i < kSlots; ++i) free += g_fields.slots[i] == i ? 1 : 0;
    g_fields.free_count = free;
    struct stat st;
    if (fstat(fd, &st) != 0) throw shm_error("fstat");
    if (st.st_size < off_t(kTableBytes)) reserve_space(fd, path);
    write_at(fd, g_fields.slots, sizeof g_fields.slots, offsetof(RawTable, slots), path);
    write_at(fd, &g_fields, offsetof(RawTable, mark), 0, path);  // the free count and the flag
}

bool holds_any(const std::vector<int>& devices) {
    return std::any_of(devices.begin(), devices.end(),
                       [](int d) { return d >= 0 && d < kSlots && g_held[d]; });
}

// Whether another open file description holds slot i's lock.
bool slot_locked_elsewhere(int i) {
    return ofd_lock(g_fd, F_WRLCK, slot_offset(i), 4, F_OFD_GETLK) == 1;
}

}  // namespace

Lock::Lock() {
    WaitBudget budget;
    acquire(budget);
}

Lock::Lock(WaitBudget& budget) { acquire(budget); }

void Lock::acquire(WaitBudget& budget) {
    const int fd = g_fd;
    if (fd < 0) throw std::runtime_error("shared memory error:the GPU table is not attached");
    const auto taken_here = [] {
        bool taken = false;
        return g_lock_taken.compare_exchange_strong(taken, true);
    };
    if (!wait_until(WaitFor::thread, taken_here, budget)) throw limit_error(budget, WaitFor::thread, shm_path());
    try {
        if (!wait_for_lock(WaitFor::table_lock, fd, kTableLockStart, kTableLockLength, budget))
            throw limit_error(budget, WaitFor::table_lock, shm_path());
    } catch (...) {  // a timeout, an error or a cancellation: the flag goes, and it passes on
        g_lock_taken = false;
        throw;
    }
    m_fd = fd;
    m_generation = g_generation.load();
    load_fields(fd);
}

Lock::~Lock() {
    if (m_generation != g_generation.load()) return;  // taken by the parent before a fork
    ofd_lock(m_fd, F_UNLCK, kTableLockStart, kTableLockLength, F_OFD_SETLK);
    g_lock_taken = false;
}

void initialise_and_reclaim(int device_count) {
    if (device_count < 1) throw std::runtime_error("can't find gpu.");
    const int devices = std::min(device_count, kSlots);
    if (!g_fields.initialised) {
        // A table just built, or rebuilt while others hold devices: a slot
        // whose lock a live process holds stays held.
        for (int i = 0; i < kSlots; ++i) {
            const bool usable = i < devices && !g_held[i] && !slot_locked_elsewhere(i);
            g_fields.slots[i] = usable ? i : -1;
        }
        g_fields.initialised = 1;
        write_fields();
        return;
    }
    bool changed = false;
    for (int i = 0; i < devices; ++i) {
        if (g_fields.slots[i] != -1 || g_held[i] || slot_locked_elsewhere(i)) continue;
        g_fields.slots[i] = i;  // its holder is gone
        changed = true;
    }
    if (changed) write_fields();
}

std::vector<int> free_devices(int device_count) {
    std::vector<int> out;
    const int devices = std::min(device_count, kSlots);
    // A slot the table shows free whose lock is still held (its holder is
    // dying and the kernel has not yet dropped the lock) is skipped this time.
    for (int i = 0; i < devices; ++i)
        if (g_fields.slots[i] == i && !g_held[i] && !slot_locked_elsewhere(i)) out.push_back(i);
    return out;
}

bool others_hold_devices() {
    for (int i = 0; i < kSlots; ++i)
        if (!g_held[i] && slot_locked_elsewhere(i)) return true;
    return false;
}

void take(int device) {
    if (device < 0 || device >= kSlots)
        throw std::runtime_error("GPU table: no slot for device " + std::to_string(device));
    if (ofd_lock(g_fd, F_WRLCK, slot_offset(device), 4, F_OFD_SETLK) != 0) throw shm_error("slot lock");
    g_held[device] = 1;
    g_fields.slots[device] = -1;
    try {
        write_fields();
    } catch (...) {
        g_fields.slots[device] = device;
        g_held[device] = 0;
        ofd_lock(g_fd, F_UNLCK, slot_offset(device), 4, F_OFD_SETLK);
        throw;
    }
}

void give_back_locked(const std::vector<int>& devices) noexcept {
    if (g_fd < 0) return;
    const CancellationOff no_cancel;
    // The slots given back, marked in place: nothing here may allocate.
    bool given[kSlots] = {};
    bool any = false;
    for (int d : devices) {
        if (d < 0 || d >= kSlots || !g_held[d]) continue;
        if (g_fields.initialised) g_fields.slots[d] = d;
        given[d] = any = true;
    }
    if (!any) return;
    try {
        write_fields();
    } catch (...) {
        // the slot locks below are what makes the devices free
    }
    for (int d = 0; d < kSlots; ++d) {
        if (!given[d]) continue;
        g_held[d] = 0;
        ofd_lock(g_fd, F_UNLCK, slot_offset(d), 4, F_OFD_SETLK);
    }
}

void give_back(const std::vector<int>& devices) noexcept {
    WaitBudget budget;
    give_back(devices, budget);
}

void give_back(const std::vector<int>& devices, WaitBudget& budget) noexcept {
    // Nothing to give back: no lock, and so no wait.
    if (g_fd < 0 || !holds_any(devices)) return;
    const CancellationOff no_cancel;
    try {
        Lock lock(budget);
        give_back_locked(devices);
    } catch (...) {
        abandon(devices);
    }
}

void abandon(const std::vector<int>& devices) noexcept {
    for (int d : devices) {
        if (d < 0 || d >= kSlots || !g_held[d]) continue;
        g_held[d] = 0;
        if (g_fd >= 0) ofd_lock(g_fd, F_UNLCK, slot_offset(d), 4, F_OFD_SETLK);
    }
}

std::vector<int> held_devices() {
    std::vector<int> out;
    for (int i = 0; i < kSlots; ++i)
        if (g_held[i]) out.push_back(i);
    return out;
}

}  // namespace gpu_table
