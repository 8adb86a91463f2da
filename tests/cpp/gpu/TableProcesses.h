#pragma once
// Forked processes for the reservation-table tests: a child running a body
// with single-byte reports up and a go down, every wait in the parent bounded
// (a wedged table fails the test instead of hanging it), and the bodies the
// tests share: holding a device, running as another user, writing a block.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "FakeDeviceRuntime.h"
#include "GPUQVM/DeviceQPU.h"
#include "GpuTestSupport.h"
#include "GPUQVM/ReservationTable.h"

namespace gputest {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A forked child running `body` (its result is the exit status; an exception
// exits 98 after printing its text). The child reports single bytes up; the
// parent may send it a go. A child still running when this goes is killed.
class Child {
public:
    explicit Child(const std::function<int(Child&)>& body) {
        if (pipe(up_) != 0 || pipe(down_) != 0) throw std::runtime_error("pipe");
        // The child would write out again what the test's buffers hold now
        // whenever it flushes them (a notice on std::cerr flushes std::cout).
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            close(up_[0]);
            close(down_[1]);
            int rc = 97;
            try {
                rc = body(*this);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "child: %s\n", e.what());
                rc = 98;
            } catch (...) {
                rc = 99;
            }
            _exit(rc);
        }
        close(up_[1]);
        close(down_[0]);
    }
    ~Child() {
        if (!reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(up_[0]);
        close(down_[1]);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // ---- in the child
    void report(char c) {
        if (write(up_[1], &c, 1) != 1) _exit(96);
    }
    void await_go() {
        char b;
        if (read(down_[0], &b, 1) != 1) _exit(95);
    }

    // ---- in the parent
    // The next byte reported within `ms` (and the test's hang limit), or -1.
    int next_report(int ms) {
        struct pollfd p = {up_[0], POLLIN, 0};
        if (poll(&p, 1, within_hang_limit(ms)) != 1) return -1;
        char c;
        return read(up_[0], &c, 1) == 1 ? c : -1;
    }
    void go() {
        // A child that has ended must fail the test, not end it by SIGPIPE.
        static const bool pipe_ignored = ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
        (void)pipe_ignored;
        const char b = 'g';
        if (write(down_[1], &b, 1) != 1) ADD_FAILURE() << "child gone";
    }
    void signal(int signo) { kill(pid_, signo); }
    // The wait status once the child has ended within `ms` (and the test's
    // hang limit), else -1 (and the destructor kills it).
    int wait_exit(int ms) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(within_hang_limit(ms));
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        reaped_ = true;
        return status;
    }

private:
    pid_t pid_ = -1;
    int up_[2] = {-1, -1}, down_[2] = {-1, -1};
    bool reaped_ = false;
};

inline bool exited_with(int status, int code) {
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

inline bool killed_by(int status, int signo) {
    return status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == signo;
}

// `count` devices of 32 amplitudes each.
inline FakeDeviceRuntime devices(int count) {
    return FakeDeviceRuntime(std::vector<FakeDeviceRuntime::Device>(std::size_t(count), {32 * 16, 1u << 20}));
}

// Takes a write lock on `len` bytes at `start` of the table block `name`
// through an open file description of its own, left open so that the lock
// lasts until the process ends; false when the block or the lock cannot be had.
inline bool lock_table_bytes(const std::string& name, off_t start, off_t len) {
    const int fd = shm_open(name.c_str(), O_RDWR, 0);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    return fd >= 0 && fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// Bodies of children that hold one of the table's locks until their go: the
// build lock (bytes 5-7 of the block `name`, reported 'b') or the table lock
// (reported 'h').
inline int hold_build_lock(Child& self, const std::string& name) {
    if (!lock_table_bytes(name, 5, 3)) return 90;
    self.report('b');
    self.await_go();
    return 0;
}

inline int hold_table_lock(Child& self) {
    gpu_table::attach_device_table();
    gpu_table::Lock lock;
    self.report('h');
    self.await_go();
    return 0;
}

// Reserves one device of `count` (a 5-qubit state) and gives it back: 0 when
// exactly one device was reserved, 5 otherwise.
inline int reserve_once(int count) {
    FakeDeviceRuntime rt = devices(count);
    DeviceQPU d(rt);
    d.set_memory_reserve(0);
    d.init_state(5, {});
    return d.devices().size() == 1 ? 0 : 5;
}

// Reserves one device of `count` (a 5-qubit state), reports 'r' and holds it
// until the parent's go.
inline int hold_one_device(Child& c, int count) {
    FakeDeviceRuntime rt = devices(count);
    DeviceQPU d(rt);
    d.set_memory_reserve(0);
    d.init_state(5, {});
    c.report('r');
    c.await_go();
    return 0;
}

// Runs `body` as user `uid` (group nogroup) with a umask that grants nobody else.
inline int as_user(uid_t uid, const std::function<int()>& body) {
    umask(077);
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(uid) != 0) return 91;
    return body();
}

// The waits of this process as the table reports them, from the last
// record_waits() on (tests call it in forked children, on one thread).
inline std::vector<gpu_table::WaitRecord>& recorded_waits() {
    static std::vector<gpu_table::WaitRecord> waits;
    return waits;
}

inline void record_waits() {
    recorded_waits().clear();
    gpu_table::set_wait_observer([](const gpu_table::WaitRecord& r) { recorded_waits().push_back(r); });
}

inline int waits_run_out(const std::vector<gpu_table::WaitRecord>& waits) {
    int n = 0;
    for (const auto& w : waits) n += w.got ? 0 : 1;
    return n;
}

// Empty when `waits` spent one budget of `limit`: the first began with all of
// it and each later one with what the one before left. Else what broke that.
inline std::string one_budget_fault(const std::vector<gpu_table::WaitRecord>& waits,
                                    std::chrono::milliseconds limit) {
    using D = Clock::duration;
    D left = limit;
    for (std::size_t i = 0; i < waits.size(); ++i) {
        if (waits[i].left_before != left)
            return "wait " + std::to_string(i) + " began with " + std::to_string(waits[i].left_before.count()) +
                   " ns of budget, not the " + std::to_string(left.count()) + " ns left";
        left = waits[i].waited >= left ? D::zero() : left - waits[i].waited;
    }
    return "";
}

// Gives this process (a forked child) a /dev/shm of its own of one page,
// already full, in a private mount namespace; false where that needs a root
// this process is not, or the system refuses it.
inline bool mount_full_dev_shm() {
    if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/dev/shm", "tmpfs", 0, "size=4k") != 0)
        return false;
    const int fd = open("/dev/shm/filler", O_RDWR | O_CREAT, 0600);
    const std::vector<char> page(4096, 'x');
    return fd >= 0 && pwrite(fd, page.data(), page.size(), 0) == ssize_t(page.size());
}

inline std::string shm_file() { return "/dev/shm/" + gpu_table::table_name(); }

// Replaces the table's block by `bytes`, as a crashed creator or another
// program might have left it.
inline void write_block(const std::vector<unsigned char>& bytes, mode_t mode = 0666) {
    gpu_table::unlink_table();
    const int fd = shm_open(("/" + gpu_table::table_name()).c_str(), O_RDWR | O_CREAT | O_EXCL, mode);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fchmod(fd, mode), 0);
    ASSERT_EQ(ftruncate(fd, off_t(bytes.size())), 0);
    if (!bytes.empty()) ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
    close(fd);
}

// The table's block as it stands (empty when there is none).
inline std::vector<unsigned char> read_block() {
    std::vector<unsigned char> bytes(gpu_table::kTableBytes);
    const int fd = shm_open(("/" + gpu_table::table_name()).c_str(), O_RDONLY, 0);
    if (fd < 0) return {};
    const bool ok = pread(fd, bytes.data(), bytes.size(), 0) == ssize_t(bytes.size());
    close(fd);
    return ok ? bytes : std::vector<unsigned char>{};
}

}  // namespace gputest
