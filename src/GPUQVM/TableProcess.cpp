// The GPU reservation table in one process: the attach its threads share,
// the table's name, the signal handlers that give a dying process's slots
// back, and what a fork leaves to the child.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "CancellationOff.h"
#include "Core/QuantumMachine/ProcessLocks.h"
#include "GPUQVM/ReservationTable.h"
#include "TableInternal.h"

namespace gpu_table {
namespace detail {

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

}  // namespace detail

namespace {

using namespace detail;

std::mutex g_process_mutex;
std::string g_name = "GPU_USED";
int g_users = 0;
// Every descriptor open on the table's files (g_fd among them), under the
// process mutex; reserved once, so the fork handler never allocates.
std::vector<int> g_open_fds;

const int kSignals[] = {SIGFPE, SIGILL, SIGINT, SIGABRT, SIGSEGV, SIGTERM};
struct sigaction g_previous[NSIG];
bool g_installed[NSIG] = {};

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

// Whether install_signal_handlers has run; under the process mutex.
bool g_signals_handled = false;

// Once per process, and only for signals whose action is still the default
// (ending the process): the slots are then given back just before the end. A
// signal the process ignores or handles itself (the interpreter's SIGINT, an
// application's SIGTERM) keeps its action, and the process keeps its devices
// for as long as it lives. Under the process mutex rather than a once-flag:
// a fork waits for the installing thread, where a child would wait for ever
// on a once-flag copied mid-call.
void install_signal_handlers() {
    std::lock_guard<std::mutex> guard(g_process_mutex);
    if (g_signals_handled) return;
    g_signals_handled = true;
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
}

// Fork: the process mutex is a process-wide lock (ProcessLocks.h), held
// across the fork (nothing holds it across a wait, so this is brief), so the
// child never inherits it held by a thread it does not have. The child holds
// none of its parent's devices, nor its table lock, nor any descriptor that
// another thread was attaching, releasing or creating with: it closes them
// all (the parent's locks stay with the parent's descriptions), and opens
// the table anew.
void after_fork_in_child(void*) {
    for (int i = 0; i < kSlots; ++i) g_held[i] = 0;
    for (int fd : g_open_fds) close(fd);
    g_open_fds.clear();
    g_fd = -1;
    g_users = 0;
    g_lock_taken = false;
    ++g_generation;
    g_process_mutex.unlock();
}
[[maybe_unused]] const bool g_lock_registered = [] {
    Tavro3::process_locks::ProcessLock lock;
    lock.rank = Tavro3::process_locks::Rank::kGpuTable;
    lock.lock = [](void*) { g_process_mutex.lock(); };
    lock.unlock = [](void*) { g_process_mutex.unlock(); };
    lock.reset_in_child = &after_fork_in_child;
    Tavro3::process_locks::register_lock(lock);
    return true;
}();

}  // namespace

namespace detail {

int open_tracked(const std::function<int()>& open_call) {
    const CancellationOff no_cancel;
    std::lock_guard<std::mutex> guard(g_process_mutex);
    if (g_open_fds.capacity() < 64) g_open_fds.reserve(64);
    const int fd = open_call();
    if (fd >= 0) {
        const int error = errno;
        try {
            g_open_fds.push_back(fd);
        } catch (...) {
            close(fd);
            throw;
        }
        errno = error;
    }
    return fd;
}

void close_tracked(int fd) noexcept {
    if (fd < 0) return;
    const CancellationOff no_cancel;
    std::lock_guard<std::mutex> guard(g_process_mutex);
    const auto it = std::find(g_open_fds.begin(), g_open_fds.end(), fd);
    if (it != g_open_fds.end()) g_open_fds.erase(it);
    close(fd);
}

}  // namespace detail

void set_table_name(const std::string& name) {
    std::lock_guard<std::mutex> guard(g_process_mutex);
    g_name = name;
}

std::string table_name() {
    std::lock_guard<std::mutex> guard(g_process_mutex);
    return g_name;
}

bool read_table(TableView& view) {
    const std::string path = "/" + table_name();
    const int fd = open_tracked([&] { return shm_open(path.c_str(), O_RDONLY | O_CLOEXEC, 0); });
    if (fd < 0) return false;
    RawTable raw;
    const bool ok = read_block(fd, raw);
    close_tracked(fd);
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
    // build lock, and a fork meanwhile must not find the mutex held. Its
    // descriptor is recorded as it opens, so such a fork's child closes it.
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
    close_tracked(fd);
}

void release_device_table(const std::vector<int>& devices) noexcept {
    const CancellationOff no_cancel;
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
    close_tracked(fd);
}

}  // namespace gpu_table
