// The GPU reservation table in POSIX shared memory, its robust lock, the
// per-slot open-file-description locks and the signal handlers that give a
// dying process's slots back.
#include "GPUQVM/ReservationTable.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "Core/QuantumCircuit/Cancellation.h"

namespace gpu_table {
namespace {

struct RawTable {
    std::int32_t free_count;
    std::uint8_t initialised;
    std::uint8_t mark[3];
    std::int64_t attach_count;
    alignas(8) unsigned char lock_area[80];
    std::int32_t slots[kSlots];
};
static_assert(sizeof(RawTable) == kTableBytes, "table layout");
static_assert(offsetof(RawTable, attach_count) == 8, "table layout");
static_assert(offsetof(RawTable, lock_area) == 16, "table layout");
static_assert(offsetof(RawTable, slots) == 96, "table layout");
static_assert(sizeof(pthread_mutex_t) <= 80, "the lock must fit its area");

// The mark of a block built by this layout: written last, checked on attach.
// Its third byte is the layout version.
constexpr std::uint8_t kMark[3] = {'G', 'T', 1};
// Every local user may read and write the table (set explicitly, so the umask
// does not narrow it).
constexpr mode_t kTableMode = 0666;
// Where shm_open keeps its objects: a new block is built there as a file
// without a name and linked into its name once whole.
constexpr const char* kShmDirectory = "/dev/shm";

// Byte range of the build lock (over the mark) and of slot i.
constexpr off_t kInitLockStart = 5;
constexpr off_t kInitLockLength = 3;
off_t slot_offset(int i) { return off_t(offsetof(RawTable, slots) + 4 * std::size_t(i)); }

// ---- per-process state ------------------------------------------------------
std::mutex g_process_mutex;
std::string g_name = "GPU_USED";
RawTable* g_table = nullptr;
int g_users = 0;
std::atomic<std::int64_t> g_wait_limit_ms{10000};
// Read by the signal handlers: the descriptor holding the slot locks and the
// slots this process holds.
volatile sig_atomic_t g_fd = -1;
volatile sig_atomic_t g_held[kSlots] = {};

const int kSignals[] = {SIGFPE, SIGILL, SIGINT, SIGABRT, SIGSEGV, SIGTERM};
struct sigaction g_previous[NSIG];
bool g_installed[NSIG] = {};

std::runtime_error shm_error(const char* what) {
    return std::runtime_error(std::string("shared memory error:") + what + ": " +
                              std::strerror(errno));
}

std::string shm_path() { return "/" + g_name; }

pthread_mutex_t* table_mutex() { return reinterpret_cast<pthread_mutex_t*>(g_table->lock_area); }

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

// Releases this process's slot locks with async-signal-safe calls only, then
// restores the previous action and raises the signal again, so the process
// ends (or continues) as it would have without this handler.
extern "C" void gpu_signal_handler(int signo) {
    const int fd = g_fd;
    for (int i = 0; i < kSlots; ++i) {
        if (!g_held[i]) continue;
        g_held[i] = 0;
        if (fd >= 0) {
            struct flock fl;
            std::memset(&fl, 0, sizeof fl);
            fl.l_type = F_UNLCK;
            fl.l_whence = SEEK_SET;
            fl.l_start = slot_offset(i);
            fl.l_len = 4;
            fcntl(fd, F_OFD_SETLK, &fl);
        }
    }
    sigaction(signo, &g_previous[signo], nullptr);
    raise(signo);
}

// Once per process, and only for signals whose action is still the default
// (ending the process): the slots are then given back just before the end. A
// signal the process ignores or handles itself (the interpreter's SIGINT, an
// application's SIGTERM) keeps its action, and the process keeps its devices
// for as long as it lives.
void install_signal_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (int signo : kSignals) {
            struct sigaction old;
            if (sigaction(signo, nullptr, &old) != 0) continue;
            if ((old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL) continue;
            struct sigaction act;
            std::memset(&act, 0, sizeof act);
            act.sa_handler = gpu_signal_handler;
            sigemptyset(&act.sa_mask);
            g_previous[signo] = old;
            if (sigaction(signo, &act, nullptr) == 0) g_installed[signo] = true;
        }
    });
}

// Fork: the forking thread holds the process mutex across the fork (nothing
// holds it across a wait, so this is brief), so the child never inherits it
// held by a thread it does not have. The child holds none of its parent's
// devices and maps the table anew.
void before_fork() { g_process_mutex.lock(); }
void after_fork_in_parent() { g_process_mutex.unlock(); }
void after_fork_in_child() {
    for (int i = 0; i < kSlots; ++i) g_held[i] = 0;
    if (g_table) munmap(g_table, kTableBytes);
    g_table = nullptr;
    if (g_fd >= 0) close(g_fd);  // the parent's slot locks stay with its own descriptor
    g_fd = -1;
    g_users = 0;
    g_process_mutex.unlock();
}
[[maybe_unused]] const bool g_fork_handlers =
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;

std::chrono::milliseconds wait_limit() {
    return std::chrono::milliseconds(g_wait_limit_ms.load(std::memory_order_relaxed));
}

std::string seconds_text(std::chrono::milliseconds ms) {
    const auto whole = ms.count() / 1000, tenths = ms.count() % 1000 / 100;
    return std::to_string(whole) + (tenths ? "." + std::to_string(tenths) : "") + " s";
}

// Takes the build lock on `fd`, waiting at most the wait limit.
void lock_for_build(int fd, const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + wait_limit();
    for (;;) {
        if (ofd_lock(fd, F_WRLCK, kInitLockStart, kInitLockLength, F_OFD_SETLK) == 0) return;
        if (errno != EAGAIN && errno != EACCES) throw shm_error("lock");
        if (std::chrono::steady_clock::now() >= deadline)
            throw std::runtime_error("shared memory error:the GPU table " + path +
                                     " is being built by another process for more than " +
                                     seconds_text(wait_limit()));
        Tavro3::check_cancelled();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

enum class BlockCheck { whole, damaged, newer };

// Whether the block carries this layout's mark and every field is in its
// range. The fields are read without the table lock, so only ranges that hold
// at every moment of an update are checked. Slots mean nothing before the
// table is initialised (its first reservation writes all of them).
BlockCheck check_block(const RawTable& t) {
    const std::uint8_t version = __atomic_load_n(&t.mark[2], __ATOMIC_SEQ_CST);
    if (t.mark[0] == kMark[0] && t.mark[1] == kMark[1] && version > kMark[2]) return BlockCheck::newer;
    if (std::memcmp(t.mark, kMark, sizeof kMark) != 0) return BlockCheck::damaged;
    const std::uint8_t initialised = __atomic_load_n(&t.initialised, __ATOMIC_ACQUIRE);
    if (initialised > 1 || t.free_count < 0 || t.free_count > kSlots) return BlockCheck::damaged;
    if (__atomic_load_n(&t.attach_count, __ATOMIC_SEQ_CST) < 0) return BlockCheck::damaged;
    if (initialised)
        for (int i = 0; i < kSlots; ++i)
            if (t.slots[i] != i && t.slots[i] != -1) return BlockCheck::damaged;
    return BlockCheck::whole;
}

// Writes a whole, uninitialised table: no attach, every slot -1, a fresh
// robust mutex, then the mark, so that a reader sees either no mark or all of
// it.
void build_block(RawTable& t) {
    __atomic_store_n(&t.mark[0], std::uint8_t(0), __ATOMIC_SEQ_CST);
    std::memset(&t, 0, sizeof t);
    std::fill(std::begin(t.slots), std::end(t.slots), -1);
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    const int rc = pthread_mutex_init(reinterpret_cast<pthread_mutex_t*>(t.lock_area), &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "GPU table lock");
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    t.mark[1] = kMark[1];
    t.mark[2] = kMark[2];
    __atomic_store_n(&t.mark[0], kMark[0], __ATOMIC_SEQ_CST);
}

struct Block {
    int fd;
    RawTable* table;
};

RawTable* map_block(int fd) {
    void* view = mmap(nullptr, kTableBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) throw shm_error("mmap");
    return static_cast<RawTable*>(view);
}

// Builds a whole table in a file nobody can see (its mode set before anything
// else), then links it into the table's name. A creator that dies on the way
// leaves nothing behind. Returns the new block, or {-1, nullptr} when another
// process put its block there first.
Block create_block(const std::string& name) {
    const int fd = open(kShmDirectory, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) throw shm_error("open");
    RawTable* table = nullptr;
    try {
        if (fchmod(fd, kTableMode) != 0) throw shm_error("fchmod");
        if (ftruncate(fd, off_t(kTableBytes)) != 0) throw shm_error("ftruncate");
        table = map_block(fd);
        build_block(*table);
        const std::string from = "/proc/self/fd/" + std::to_string(fd);
        const std::string to = std::string(kShmDirectory) + "/" + name;
        if (linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            if (errno != EEXIST) throw shm_error("link");
            munmap(table, kTableBytes);
            close(fd);
            return {-1, nullptr};
        }
    } catch (...) {
        if (table) munmap(table, kTableBytes);
        close(fd);
        throw;
    }
    return {fd, table};
}

// Maps an existing block under the build lock: a block of 0 bytes (a creator
// of an older build died before sizing it) or one that fails the check is
// built anew in place; a block of another size or of a newer layout is
// refused.
Block attach_existing(int fd, const std::string& path) {
    lock_for_build(fd, path);
    RawTable* table = nullptr;
    try {
        struct stat st;
        if (fstat(fd, &st) != 0) throw shm_error("fstat");
        // Any other size is not a table of this layout, and resizing it
        // could hurt its owner.
        if (st.st_size == 0 && ftruncate(fd, off_t(kTableBytes)) != 0) throw shm_error("ftruncate");
        if (st.st_size != 0 && std::size_t(st.st_size) != kTableBytes)
            throw std::runtime_error("shared memory error:the block " + path + " has " +
                                     std::to_string(st.st_size) + " bytes, not the " +
                                     std::to_string(kTableBytes) + " of a GPU table");
        table = map_block(fd);
        switch (check_block(*table)) {
            case BlockCheck::whole:
                break;
            case BlockCheck::newer:
                throw std::runtime_error("shared memory error:the GPU table " + path +
                                         " has layout version " + std::to_string(table->mark[2]) +
                                         ", newer than this build's version " +
                                         std::to_string(kMark[2]));
            case BlockCheck::damaged:
                build_block(*table);
                // A block an older build left to the umask: its owner sets the
                // mode now (others cannot, and need not).
                fchmod(fd, kTableMode);
                break;
        }
    } catch (...) {
        if (table) munmap(table, kTableBytes);
        throw;
    }
    ofd_lock(fd, F_UNLCK, kInitLockStart, kInitLockLength, F_OFD_SETLK);
    return {fd, table};
}

// Opens the table's block, creating it when absent. Opening without O_CREAT
// lets a user open a block another user made, which O_CREAT may refuse in a
// sticky directory. Waits only for the build lock, and at most the wait limit.
Block open_block(const std::string& name) {
    const std::string path = "/" + name;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int fd = shm_open(path.c_str(), O_RDWR | O_CLOEXEC, 0);
        if (fd < 0) {
            if (errno != ENOENT) throw shm_error("shm_open");
            const Block made = create_block(name);
            if (made.table) return made;
            continue;  // another process linked its block first: open that one
        }
        try {
            return attach_existing(fd, path);
        } catch (...) {
            close(fd);  // drops the build lock too
            throw;
        }
    }
    throw std::runtime_error("shared memory error:shm_open: the block " + path +
                             " keeps appearing and disappearing");
}

// One attach less, never below zero: a block rebuilt while this process was
// attached started counting again from zero.
void count_detach(RawTable& t) {
    std::int64_t n = __atomic_load_n(&t.attach_count, __ATOMIC_SEQ_CST);
    while (n > 0 && !__atomic_compare_exchange_n(&t.attach_count, &n, n - 1, false,
                                                 __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
    }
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

void set_wait_limit(std::chrono::milliseconds limit) {
    g_wait_limit_ms.store(limit.count(), std::memory_order_relaxed);
}

void set_table_name(const std::string& name) {
    std::lock_guard<std::mutex> guard(g_process_mutex);
    g_name = name;
}

std::string table_name() {
    std::lock_guard<std::mutex> guard(g_process_mutex);
    return g_name;
}

bool read_table(TableView& view) {
    const int fd = shm_open(("/" + table_name()).c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return false;
    RawTable raw;
    const bool ok = pread(fd, &raw, sizeof raw, 0) == ssize_t(sizeof raw);
    close(fd);
    if (!ok) return false;
    view.free_count = raw.free_count;
    view.initialised = raw.initialised != 0;
    view.attach_count = raw.attach_count;
    std::copy(std::begin(raw.slots), std::end(raw.slots), view.slots);
    return true;
}

void unlink_table() { shm_unlink(("/" + table_name()).c_str()); }

void attach_device_table() {
    std::string name;
    {
        std::lock_guard<std::mutex> guard(g_process_mutex);
        if (g_users > 0) {
            ++g_users;
            return;
        }
        name = g_name;
    }
    install_signal_handlers();
    // The block is opened without the process mutex: it may wait for the
    // build lock, and a fork meanwhile must not find the mutex held.
    const Block block = open_block(name);
    std::lock_guard<std::mutex> guard(g_process_mutex);
    if (g_users > 0) {  // another thread attached meanwhile
        munmap(block.table, kTableBytes);
        close(block.fd);
        ++g_users;
        return;
    }
    g_table = block.table;
    g_fd = block.fd;
    __atomic_add_fetch(&g_table->attach_count, 1, __ATOMIC_SEQ_CST);
    g_users = 1;
}

void release_device_table(const std::vector<int>& devices) noexcept {
    give_back(devices);
    std::lock_guard<std::mutex> guard(g_process_mutex);
    if (g_users == 0 || --g_users > 0) return;
    count_detach(*g_table);
    munmap(g_table, kTableBytes);
    g_table = nullptr;
    const int fd = g_fd;
    g_fd = -1;
    close(fd);
}

Lock::Lock() {
    if (!g_table) throw std::runtime_error("shared memory error:the GPU table is not attached");
    const auto deadline = std::chrono::steady_clock::now() + wait_limit();
    for (;;) {
        const int rc = pthread_mutex_trylock(table_mutex());
        if (rc == 0) return;
        if (rc == EOWNERDEAD) {  // its holder died; the table is still whole
            pthread_mutex_consistent(table_mutex());
            return;
        }
        if (rc != EBUSY) throw std::system_error(rc, std::generic_category(), "GPU table lock");
        if (std::chrono::steady_clock::now() >= deadline)
            throw std::runtime_error("GPU table lock: held by another process for more than " +
                                     seconds_text(wait_limit()) + " (table " + shm_path() + ")");
        Tavro3::check_cancelled();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

Lock::~Lock() { pthread_mutex_unlock(table_mutex()); }

void initialise_and_reclaim(int device_count) {
    if (device_count < 1) throw std::runtime_error("can't find gpu.");
    const int devices = std::min(device_count, kSlots);
    RawTable& t = *g_table;
    if (!t.initialised) {
        // A block rebuilt while others hold devices starts here too: a slot
        // whose lock a live process holds stays held.
        int free = 0;
        for (int i = 0; i < kSlots; ++i) {
            const bool usable = i < devices && !g_held[i] && !slot_locked_elsewhere(i);
            t.slots[i] = usable ? i : -1;
            free += usable ? 1 : 0;
        }
        t.free_count = free;
        __atomic_store_n(&t.initialised, std::uint8_t(1), __ATOMIC_RELEASE);
        return;
    }
    for (int i = 0; i < devices; ++i) {
        if (t.slots[i] != -1 || g_held[i]) continue;
        if (!slot_locked_elsewhere(i)) {
            t.slots[i] = i;  // its holder is gone
            ++t.free_count;
        }
    }
}

std::vector<int> free_devices(int device_count) {
    std::vector<int> out;
    const int devices = std::min(device_count, kSlots);
    // A slot the table shows free whose lock is still held (its holder is
    // dying and the kernel has not yet dropped the lock) is skipped this time.
    for (int i = 0; i < devices; ++i)
        if (g_table->slots[i] == i && !g_held[i] && !slot_locked_elsewhere(i)) out.push_back(i);
    return out;
}

bool others_hold_devices() {
    for (int i = 0; i < kSlots; ++i)
        if (!g_held[i] && slot_locked_elsewhere(i)) return true;
    return false;
}

void take(int device) {
    if (ofd_lock(g_fd, F_WRLCK, slot_offset(device), 4, F_OFD_SETLK) != 0)
        throw shm_error("slot lock");
    g_table->slots[device] = -1;
    --g_table->free_count;
    g_held[device] = 1;
}

void give_back_locked(const std::vector<int>& devices) noexcept {
    if (!g_table) return;
    for (int d : devices) {
        if (d < 0 || d >= kSlots || !g_held[d]) continue;
        g_table->slots[d] = d;
        ++g_table->free_count;
        g_held[d] = 0;
        ofd_lock(g_fd, F_UNLCK, slot_offset(d), 4, F_OFD_SETLK);
    }
}

void give_back(const std::vector<int>& devices) noexcept {
    // Nothing to give back: no lock, and so no wait.
    if (!g_table || !holds_any(devices)) return;
    try {
        Lock lock;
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
