// The GPU reservation table in POSIX shared memory: its block, read and
// written with pread and pwrite only; its build, table and slot locks, all
// open-file-description locks on the block's file; and the signal handlers
// that give a dying process's slots back.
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
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "Core/QuantumCircuit/Cancellation.h"

namespace gpu_table {
namespace {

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
off_t slot_offset(int i) { return off_t(offsetof(RawTable, slots) + 4 * std::size_t(i)); }

// ---- per-process state ------------------------------------------------------
std::mutex g_process_mutex;
std::string g_name = "GPU_USED";
int g_users = 0;
std::atomic<std::int64_t> g_wait_limit_ms{10000};
std::atomic<WaitObserver> g_wait_observer{nullptr};
// Read by the signal handlers: the descriptor holding the slot locks and the
// slots this process holds.
volatile sig_atomic_t g_fd = -1;
volatile sig_atomic_t g_held[kSlots] = {};
// The table lock among the threads of this process, which share the
// descriptor whose file lock keeps other processes out.
std::atomic<bool> g_lock_taken{false};
// Forks so far in this process's line: a Lock taken before a fork is not the
// child's to let go.
std::atomic<unsigned> g_generation{0};
// The fields the table lock guards, as this process holds them: read when it
// takes the lock, then changed here and written through while it holds it.
RawTable g_fields;

const int kSignals[] = {SIGFPE, SIGILL, SIGINT, SIGABRT, SIGSEGV, SIGTERM};
struct sigaction g_previous[NSIG];
bool g_installed[NSIG] = {};

std::runtime_error shm_error(const std::string& what, int error = errno) {
    return std::runtime_error("shared memory error:" + what + ": " + std::strerror(error));
}

bool no_space(int error) { return error == ENOSPC || error == EDQUOT; }

std::runtime_error space_error(const std::string& path, int error) {
    return std::runtime_error(std::string("shared memory error:no space left in ") + kShmDirectory +
                              " for the GPU table " + path + " (" + std::strerror(error) + ")");
}

std::string file_of(const std::string& name) { return std::string(kShmDirectory) + "/" + name; }

std::string shm_path() { return "/" + table_name(); }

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
// devices, nor its table lock, and opens the table anew.
void before_fork() { g_process_mutex.lock(); }
void after_fork_in_parent() { g_process_mutex.unlock(); }
void after_fork_in_child() {
    for (int i = 0; i < kSlots; ++i) g_held[i] = 0;
    if (g_fd >= 0) close(g_fd);  // the parent's locks stay with its own descriptor
    g_fd = -1;
    g_users = 0;
    g_lock_taken = false;
    ++g_generation;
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

// Tries `attempt` every millisecond until it succeeds (true) or the budget is
// spent (false); the time waited comes off the budget, and the observer, if
// any, is told. The cancellation check may end the wait with its exception.
template <class Attempt>
bool wait_until(WaitFor lock, Attempt attempt, WaitBudget& budget) {
    const auto start = Clock::now();
    const auto left = budget.left();
    for (;;) {
        const bool got = attempt();
        const auto waited = Clock::now() - start;
        if (got || waited >= left) {
            budget.spend(waited);
            if (const WaitObserver observer = g_wait_observer.load()) observer({lock, left, waited, got});
            return got;
        }
        Tavro3::check_cancelled();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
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

// ---- the block's bytes ------------------------------------------------------

// The whole block; false when the file is shorter (or cannot be read).
bool read_block(int fd, RawTable& t) {
    ssize_t n;
    do n = pread(fd, &t, sizeof t, 0);
    while (n < 0 && errno == EINTR);
    return n == ssize_t(sizeof t);
}

void write_at(int fd, const void* bytes, std::size_t length, off_t offset, const std::string& path) {
    const char* p = static_cast<const char*>(bytes);
    while (length > 0) {
        const ssize_t n = pwrite(fd, p, length, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int error = n < 0 ? errno : ENOSPC;
            if (no_space(error)) throw space_error(path, error);
            throw shm_error("write", error);
        }
        p += n;
        length -= std::size_t(n);
        offset += n;
    }
}

// Gives the file the block's space before anything is written to it (and
// extends a short one), so that a /dev/shm without space is an error here.
void reserve_space(int fd, const std::string& path) {
    int rc;
    do rc = posix_fallocate(fd, 0, off_t(kTableBytes));
    while (rc == EINTR);
    if (rc == 0) return;
    if (no_space(rc)) throw space_error(path, rc);
    if (rc != EOPNOTSUPP && rc != EINVAL) throw shm_error("posix_fallocate", rc);
    // A file system that cannot allocate ahead: the file is sized, and the
    // writes that follow allocate its page and report a lack of space
    // themselves (nothing here maps the file, so none of it raises a signal).
    struct stat st;
    if (fstat(fd, &st) != 0) throw shm_error("fstat");
    if (st.st_size < off_t(kTableBytes) && ftruncate(fd, off_t(kTableBytes)) != 0) {
        if (no_space(errno)) throw space_error(path, errno);
        throw shm_error("ftruncate");
    }
}

// A whole table not yet initialised, counting `attaches`.
RawTable new_table(std::int64_t attaches) {
    RawTable t;
    std::memset(&t, 0, sizeof t);
    std::fill(std::begin(t.slots), std::end(t.slots), -1);
    t.attach_count = attaches;
    std::memcpy(t.mark, kMark, sizeof kMark);
    return t;
}

// Whether the fields the table lock guards are in range. Slots mean nothing
// before the table is initialised (its first reservation writes all of them).
bool fields_in_range(const RawTable& t) {
    if (t.initialised > 1 || t.free_count < 0 || t.free_count > kSlots) return false;
    if (t.initialised)
        for (int i = 0; i < kSlots; ++i)
            if (t.slots[i] != i && t.slots[i] != -1) return false;
    return true;
}

// ---- creating and opening the block -----------------------------------------

// Gives a new file nobody else can open yet the table's mode, its space and a
// whole table that counts its creator's attach.
void build_new(int fd, const std::string& path) {
    if (fchmod(fd, kTableMode) != 0) throw shm_error("fchmod");
    reserve_space(fd, path);
    const RawTable t = new_table(1);
    write_at(fd, &t, sizeof t, 0, path);
}

// A name in /dev/shm that no other file has, for a block built where /proc
// is missing. Created exclusively and never followed, so a file or link
// another user put there first only costs another name.
int open_private(const std::string& name, std::string& file) {
    static std::atomic<unsigned> counter{0};
    const auto salt = std::uint64_t(Clock::now().time_since_epoch().count());
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[64];
        std::snprintf(suffix, sizeof suffix, ".new-%ld-%llx-%u", long(getpid()),
                      static_cast<unsigned long long>(salt), counter++);
        file = file_of(name) + suffix;
        const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) return fd;
        if (errno != EEXIST) throw shm_error("open");
    }
    throw std::runtime_error(std::string("shared memory error:no free private name for a new GPU table in ") +
                             kShmDirectory);
}

enum class Linked { yes, taken, no_proc };

// Links the file without a name behind `fd` into `to` through /proc.
Linked link_unnamed(int fd, const std::string& to) {
    const std::string from = "/proc/self/fd/" + std::to_string(fd);
    if (linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0) return Linked::yes;
    if (errno == EEXIST) return Linked::taken;
    if (errno == ENOENT) return Linked::no_proc;
    throw shm_error("link");
}

// Builds a whole table in a file without a name and links it into the
// table's name, so a creator that dies on the way leaves nothing behind.
// Without /proc, or where files without a name are not supported, the file
// is built under a private name, linked, and the private name removed (a
// creator killed before that leaves its private file). Returns the new
// block's descriptor, or -1 when another process linked its block first.
int create_block(const std::string& name, const std::string& path) {
    const std::string to = file_of(name);
    int fd = open(kShmDirectory, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
        Linked linked;
        try {
            build_new(fd, path);
            linked = link_unnamed(fd, to);
        } catch (...) {
            close(fd);
            throw;
        }
        if (linked == Linked::yes) return fd;
        close(fd);
        if (linked == Linked::taken) return -1;
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        throw shm_error("open");
    }
    std::string file;
    fd = open_private(name, file);
    int rc, link_error;
    try {
        build_new(fd, path);
        rc = linkat(AT_FDCWD, file.c_str(), AT_FDCWD, to.c_str(), 0);
        link_error = errno;
    } catch (...) {
        unlink(file.c_str());
        close(fd);
        throw;
    }
    unlink(file.c_str());
    if (rc == 0) return fd;
    close(fd);
    if (link_error == EEXIST) return -1;
    throw shm_error("link", link_error);
}

// A table this user may not open: who owns it, its mode and what to do.
std::runtime_error permission_error(const std::string& name, int error) {
    std::string text = std::string("shared memory error:shm_open: ") + std::strerror(error);
    const std::string file = file_of(name);
    struct stat st;
    if (lstat(file.c_str(), &st) == 0) {
        char mode[16];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        text += ": the GPU table " + file + " belongs to uid " + std::to_string(st.st_uid) +
                " and has mode " + mode + "; its owner or root can remove it while no GPU run is active";
    }
    return std::runtime_error(text);
}

// Checks an existing block under the build lock and counts the attach. A
// block that is short, has no mark or an older layout's, or a count below 0
// is built anew in place; a longer one, one of a newer layout or a file of
// another kind is refused. The slots need no check here: the table lock's
// holder checks them whenever it reads them.
void attach_existing(int fd, const std::string& path, WaitBudget& budget) {
    struct stat st;
    if (fstat(fd, &st) != 0) throw shm_error("fstat");
    if (!S_ISREG(st.st_mode))
        throw std::runtime_error("shared memory error:" + path + " is not a regular file, so not a GPU table");
    lock_for_build(fd, path, budget);
    if (fstat(fd, &st) != 0) throw shm_error("fstat");
    // A longer file is not a table of this layout, and cutting it could hurt
    // its owner.
    if (st.st_size > off_t(kTableBytes))
        throw std::runtime_error("shared memory error:the block " + path + " has " +
                                 std::to_string(st.st_size) + " bytes, not the " +
                                 std::to_string(kTableBytes) + " of a GPU table");
    RawTable t;
    const bool marked = read_block(fd, t) && t.mark[0] == kMark[0] && t.mark[1] == kMark[1];
    if (marked && t.mark[2] > kMark[2])
        throw std::runtime_error("shared memory error:the GPU table " + path + " has layout version " +
                                 std::to_string(t.mark[2]) + ", newer than this build's version " +
                                 std::to_string(kMark[2]));
    if (!marked || t.mark[2] != kMark[2] || t.attach_count < 0) {
        reserve_space(fd, path);
        t = new_table(0);
        write_at(fd, &t, sizeof t, 0, path);
        // A block an older build left to the umask: its owner sets the mode
        // now (others cannot, and need not).
        fchmod(fd, kTableMode);
    }
    if (t.attach_count < INT64_MAX) {
        const std::int64_t count = t.attach_count + 1;
        write_at(fd, &count, sizeof count, offsetof(RawTable, attach_count), path);
    }
    unlock_build(fd);
}

// Opens the table's block, creating it when absent, and counts the attach.
// Opening without O_CREAT lets a user open a block another user made, which
// O_CREAT may refuse in a sticky directory.
int open_block(const std::string& name, WaitBudget& budget) {
    const std::string path = "/" + name;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int fd = shm_open(path.c_str(), O_RDWR | O_CLOEXEC, 0);
        if (fd < 0) {
            if (errno == EACCES || errno == EPERM) throw permission_error(name, errno);
            if (errno != ENOENT) throw shm_error("shm_open");
            const int made = create_block(name, path);
            if (made >= 0) return made;
            continue;  // another process linked its block first: open that one
        }
        try {
            attach_existing(fd, path, budget);
            return fd;
        } catch (...) {
            close(fd);  // drops the build lock too
            throw;
        }
    }
    throw std::runtime_error("shared memory error:shm_open: the block " + path +
                             " keeps appearing and disappearing");
}

// One attach less under the build lock, never below zero: a block rebuilt
// while this process was attached started counting again from zero. The
// count is only a record: when the lock cannot be had in time it stays.
void count_detach(int fd, WaitBudget& budget) noexcept {
    try {
        if (!wait_for_lock(WaitFor::build_lock, fd, kBuildLockStart, kBuildLockLength, budget)) return;
        std::int64_t n = 0;
        const off_t at = offsetof(RawTable, attach_count);
        if (pread(fd, &n, sizeof n, at) == ssize_t(sizeof n) && n > 0) {
            --n;
            if (pwrite(fd, &n, sizeof n, at) != ssize_t(sizeof n)) {
                // not counted; the block is another attacher's to rebuild
            }
        }
        unlock_build(fd);
    } catch (...) {
        // cancelled or refused: the descriptor's close drops the lock
    }
}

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

WaitBudget::WaitBudget() : m_limit(wait_limit()), m_left(m_limit) {}

void WaitBudget::spend(std::chrono::steady_clock::duration waited) {
    m_left = waited >= m_left ? std::chrono::steady_clock::duration::zero() : m_left - waited;
}

void set_wait_limit(std::chrono::milliseconds limit) {
    g_wait_limit_ms.store(limit.count(), std::memory_order_relaxed);
}

void set_wait_observer(WaitObserver observer) { g_wait_observer.store(observer); }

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
    const bool ok = read_block(fd, raw);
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
    WaitBudget budget;
    attach_device_table(budget);
}

void attach_device_table(WaitBudget& budget) {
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
    const int fd = open_block(name, budget);
    {
        std::lock_guard<std::mutex> guard(g_process_mutex);
        if (g_users == 0) {
            g_fd = fd;
            g_users = 1;
            return;
        }
        ++g_users;  // another thread attached meanwhile: its descriptor serves both
    }
    count_detach(fd, budget);
    close(fd);
}

void release_device_table(const std::vector<int>& devices) noexcept {
    WaitBudget budget;
    give_back(devices, budget);
    int fd = -1;
    {
        std::lock_guard<std::mutex> guard(g_process_mutex);
        if (g_users == 0 || --g_users > 0) return;
        fd = g_fd;
        g_fd = -1;
    }
    count_detach(fd, budget);
    close(fd);
}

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
    if (!wait_until(WaitFor::thread, taken_here, budget))
        throw std::runtime_error("GPU table lock: held by another thread of this process for more than " +
                                 seconds_text(budget.limit()) + " (table " + shm_path() + ")");
    try {
        if (!wait_for_lock(WaitFor::table_lock, fd, kTableLockStart, kTableLockLength, budget))
            throw std::runtime_error("GPU table lock: held by another process for more than " +
                                     seconds_text(budget.limit()) + " (table " + shm_path() + ")");
    } catch (...) {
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
    std::vector<int> given;
    for (int d : devices) {
        if (d < 0 || d >= kSlots || !g_held[d]) continue;
        if (g_fields.initialised) g_fields.slots[d] = d;
        given.push_back(d);
    }
    if (given.empty()) return;
    try {
        write_fields();
    } catch (...) {
        // the slot locks below are what makes the devices free
    }
    for (int d : given) {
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
