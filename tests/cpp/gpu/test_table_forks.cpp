// Forks and the reservation table: a child forked while another thread of its
// parent attaches or releases holds none of the parent's descriptors (so none
// of its locks), and a table Lock taken before a fork is not the child's to
// let go.
// Every process runs as a forked child with a bound on every wait.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "Core/QuantumCircuit/Cancellation.h"
#include "GpuTestSupport.h"
#include "TableProcesses.h"

using namespace gputest;
using namespace std::chrono_literals;

namespace {

using TableForks = LongLimitTableFixture;

// Whether another open file description holds a lock on `len` bytes at
// `start` of the table's block (false too when there is no block).
bool range_locked(off_t start, off_t len) {
    const int fd = shm_open(("/" + gpu_table::table_name()).c_str(), O_RDWR, 0);
    if (fd < 0) return false;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    const bool locked = fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    close(fd);
    return locked;
}

// Waits until no open file description holds a lock on `len` bytes at
// `start` of the table's block; false when one still does at the hang limit.
bool unlocked_soon(off_t start, off_t len) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(within_hang_limit(kHangMs));
    while (range_locked(start, len))
        if (Clock::now() > deadline) return false;
        else std::this_thread::sleep_for(1ms);
    return true;
}

// How many descriptors process `pid` holds on the table's file (-1 when its
// descriptors cannot be listed).
int descriptors_of_the_table(pid_t pid) {
    struct stat table {};
    if (stat(shm_file().c_str(), &table) != 0) return -1;
    const std::string dir_path = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(dir_path.c_str());
    if (!dir) return -1;
    int n = 0;
    while (const dirent* e = readdir(dir)) {
        struct stat st {};
        if (stat((dir_path + "/" + e->d_name).c_str(), &st) == 0 && st.st_dev == table.st_dev &&
            st.st_ino == table.st_ino)
            ++n;
    }
    closedir(dir);
    return n;
}

// A process forks while another of its threads waits for the build lock to
// attach; the thread then reserves device 0 and the process is killed. The
// fork's child, still running, must not keep the device (nor the table lock)
// through a description it shares with its dead parent: it holds no
// descriptor of the table's file, the locks go, and the next process
// reserves the device.
TEST_F(TableForks, AChildForkedDuringAnAttachKeepsNothingOfItsKilledParent) {
    reserve_once(1);  // a whole table, whose build lock another process then holds
    const std::string name = "/" + gpu_table::table_name();
    Child builder([name](Child& self) { return hold_build_lock(self, name); });
    ASSERT_EQ(builder.next_report(kHangMs), 'b');
    // The fork's child: it outlives its parent and ends with the test.
    auto* orphan = static_cast<pid_t*>(
        mmap(nullptr, sizeof(pid_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(orphan, MAP_FAILED);
    *orphan = 0;
    struct EndOrphan {
        pid_t* pid;
        ~EndOrphan() {
            if (*pid > 0) kill(*pid, SIGKILL);
            munmap(pid, sizeof(pid_t));
        }
    } end_orphan{orphan};
    // 'f': forked while the attaching thread waited; 'r': that thread holds
    // device 0.
    Child parent([orphan](Child& self) {
        static std::atomic<bool> waiting{false};
        std::thread attacher([&self] {
            // The wait's first cancellation check comes after its first try
            // for the lock, with the block open.
            Tavro3::CancellationScope scope(+[] {
                waiting = true;
                return false;
            });
            hold_one_device(self, 1);
        });
        while (!waiting) std::this_thread::sleep_for(1ms);
        int forked[2];
        if (pipe(forked) != 0) return 90;
        const pid_t pid = fork();
        if (pid == 0) {
            // The fork's handlers have run in this child once fork returns.
            if (write(forked[1], "f", 1) != 1) _exit(91);
            for (;;) pause();
        }
        *orphan = pid;
        char b;
        if (read(forked[0], &b, 1) != 1) return 92;
        self.report('f');
        attacher.join();
        return 0;
    });
    ASSERT_EQ(parent.next_report(kHangMs), 'f');
    builder.go();
    EXPECT_TRUE(exited_with(builder.wait_exit(kHangMs), 0));
    ASSERT_EQ(parent.next_report(kHangMs), 'r');
    parent.signal(SIGKILL);
    EXPECT_TRUE(killed_by(parent.wait_exit(kHangMs), SIGKILL));
    ASSERT_GT(*orphan, 0);
    ASSERT_EQ(descriptors_of_the_table(*orphan), 0);
    // The kernel drops a dead process's locks soon after it is reaped.
    EXPECT_TRUE(unlocked_soon(16, 80)) << "the table lock is still held";
    EXPECT_TRUE(unlocked_soon(96, 4)) << "device 0 is still held";
    Child next([](Child&) { return reserve_once(1); });
    EXPECT_TRUE(exited_with(next.wait_exit(kHangMs), 0));
}

// A process forks while another of its threads is inside an attach or a
// release, waiting for the build lock that another process holds: the fork's
// child holds no descriptor of the table. The waiting thread stays in its
// wait (its cancellation check holds it) until the fork is done, and is then
// cancelled by the same check.
TEST_F(TableForks, AChildForkedDuringAnAttachOrAReleaseHoldsNoDescriptorOfTheTable) {
    reserve_once(1);  // a whole table, whose build lock another process then holds
    const std::string name = "/" + gpu_table::table_name();
    struct Case {
        std::string what;
        bool attached_before;  // the process is attached when the thread begins
        void (*call)();
    };
    const std::vector<Case> cases = {
        {"attach", false, [] { gpu_table::attach_device_table(); }},
        {"release", true, [] { gpu_table::release_device_table({}); }}};
    static std::atomic<bool> waiting{false}, forked{false};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // 'a': ready (attached when the case needs it); exit 0: the fork's
        // child held no descriptor of the table; 3: it did.
        Child user([&c](Child& self) {
            if (c.attached_before) gpu_table::attach_device_table();
            self.report('a');
            self.await_go();
            std::thread caller([&c] {
                // Once the fork is done, the check ends the call.
                Tavro3::CancellationScope scope(+[] {
                    waiting = true;
                    while (!forked) std::this_thread::sleep_for(1ms);
                    return true;
                });
                try {
                    c.call();
                } catch (...) {
                }
            });
            while (!waiting) std::this_thread::sleep_for(1ms);
            const pid_t pid = fork();
            if (pid == 0) _exit(descriptors_of_the_table(getpid()) == 0 ? 0 : 3);
            forked = true;
            int status = 0;
            waitpid(pid, &status, 0);
            caller.join();
            return WIFEXITED(status) ? WEXITSTATUS(status) : 4;
        });
        ASSERT_EQ(user.next_report(kHangMs), 'a');
        Child builder([name](Child& self) { return hold_build_lock(self, name); });
        ASSERT_EQ(builder.next_report(kHangMs), 'b');
        user.go();
        EXPECT_TRUE(exited_with(user.wait_exit(kHangMs), 0));
        builder.go();
        EXPECT_TRUE(exited_with(builder.wait_exit(kHangMs), 0));
    }
}

// A process forks while it holds a Lock; the child attaches anew (its
// descriptor may well take the number of the one it closed), takes the table
// lock itself, and only then does the Lock object it inherited end. That must
// leave the child's own lock alone: another open file still finds the table
// lock held, and another Lock of the child still waits for it.
TEST_F(TableForks, ALockTakenBeforeAForkIsNotTheChildsToLetGo) {
    reserve_once(1);  // a whole table to begin with
    // Exit 0: as expected; 3: the table lock was let go; 4: another Lock of
    // the child got it at once.
    Child user([](Child&) {
        gpu_table::attach_device_table();
        auto* inherited = new gpu_table::Lock;
        int go[2];
        if (pipe(go) != 0) return 90;
        const pid_t pid = fork();
        if (pid == 0) {
            char b;
            if (read(go[0], &b, 1) != 1) _exit(91);  // the parent has let its lock go
            gpu_table::attach_device_table();
            gpu_table::Lock own;
            delete inherited;
            if (!range_locked(16, 80)) _exit(3);
            gpu_table::set_wait_limit(200ms);
            try {
                gpu_table::Lock again;
                _exit(4);
            } catch (const std::runtime_error&) {
            }
            _exit(0);
        }
        delete inherited;
        if (write(go[1], "g", 1) != 1) return 92;
        int status = 0;
        const auto deadline = Clock::now() + std::chrono::milliseconds(kHangMs);
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                kill(pid, SIGKILL);
                return 93;
            }
            std::this_thread::sleep_for(1ms);
        }
        if (!WIFEXITED(status)) return 94;
        if (WEXITSTATUS(status) != 0) std::fprintf(stderr, "child: the fork's child exited %d\n", WEXITSTATUS(status));
        return WEXITSTATUS(status);
    });
    EXPECT_TRUE(exited_with(user.wait_exit(kHangMs), 0));
}

}  // namespace
