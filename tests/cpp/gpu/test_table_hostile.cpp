// The reservation table against what other local users may do to its block
// (mode 0666 lets every one of them write and truncate it) and against a
// /dev/shm without space: no signal, no wait past one limit, and the next
// reservation works. Another user is a forked child (a real one when run as
// root); every wait is bounded, so a wedged table fails the test instead of
// hanging it.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "GpuTestSupport.h"
#include "InjectedCalls.h"
#include "TableProcesses.h"
#include "support/ExpectThrow.h"

using namespace gputest;
using namespace std::chrono_literals;

namespace {

class HostileTable : public TableFixture {
protected:
    void SetUp() override {
        TableFixture::SetUp();
        gpu_table::set_wait_limit(1s);
    }
    void TearDown() override {
        gpu_table::set_wait_limit(10s);
        TableFixture::TearDown();
    }
};

// Runs `body` as another user when this process may, else as this one.
int as_other_user(const std::function<int()>& body) {
    return geteuid() == 0 ? as_user(65534, body) : body();
}

// Writes `bytes` over the table's block from offset 0, through the name.
int overwrite_block(const std::vector<unsigned char>& bytes) {
    const int fd = shm_open(("/" + gpu_table::table_name()).c_str(), O_RDWR, 0);
    if (fd < 0) return 90;
    const bool ok = pwrite(fd, bytes.data(), bytes.size(), 0) == ssize_t(bytes.size());
    close(fd);
    return ok ? 0 : 91;
}

// The error text of a one-device reservation, empty when it succeeded.
std::string reservation_error(int count) {
    FakeDeviceRuntime rt = devices(count);
    DeviceQPU d(rt);
    d.set_memory_reserve(0);
    const std::string text = runtime_error_text([&] { d.init_state(5, {}); });
    return text == "<no error>" ? "" : text;
}

// Another user rewrites all 224 bytes while a holder of the table lock is
// between lock and unlock, then the holder reserves a device and lets go. A
// lock kept in the block would be the other user's to corrupt: bytes 40 to 55
// are where a lock of the C library keeps its list links, through which an
// unlock writes.
TEST_F(HostileTable, ABlockRewrittenUnderTheLockHolderCostsNoCrashAndNoWait) {
    struct Case {
        std::string what;
        std::function<void(std::vector<unsigned char>&)> rewrite;
    };
    const std::vector<Case> cases = {
        {"zeros", [](auto& b) { std::fill(b.begin(), b.end(), 0); }},
        {"random bytes", [](auto& b) {
             std::mt19937_64 rng(38);
             for (auto& x : b) x = static_cast<unsigned char>(rng());
         }},
        {"the same bytes, with wild addresses at 40 to 55",
         [](auto& b) { std::fill(b.begin() + 40, b.begin() + 56, 0x41); }},
        {"every field at its extreme", [](auto& b) {
             std::fill(b.begin(), b.end(), 0xff);
             b[3] = 0x7f;  // free count INT32_MAX
         }}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(reserve_once(2), 0);  // a whole table to begin with
        // Exit 7: a wait ran out (giving back, which never throws, would
        // hide it).
        Child holder([](Child& self) {
            gpu_table::attach_device_table();
            std::vector<int> taken;
            {
                gpu_table::Lock lock;
                self.report('l');
                self.await_go();
                record_waits();
                gpu_table::initialise_and_reclaim(2);
                const std::vector<int> free = gpu_table::free_devices(2);
                if (free.empty()) return 5;
                gpu_table::take(free.front());
                taken.push_back(free.front());
            }
            gpu_table::release_device_table(taken);
            return waits_run_out(recorded_waits()) == 0 ? 0 : 7;
        });
        ASSERT_EQ(holder.next_report(kHangMs), 'l');
        std::vector<unsigned char> bytes = read_block();
        ASSERT_EQ(bytes.size(), gpu_table::kTableBytes);
        c.rewrite(bytes);
        Child other([&bytes](Child&) { return as_other_user([&] { return overwrite_block(bytes); }); });
        ASSERT_TRUE(exited_with(other.wait_exit(kHangMs), 0));
        holder.go();
        const int status = holder.wait_exit(kHangMs);
        EXPECT_TRUE(exited_with(status, 0))
            << (status == -1 ? "hung"
                : WIFSIGNALED(status) ? "killed by a signal"
                : exited_with(status, 7) ? "waited out a limit"
                : "failed");
        Child next([](Child&) { return reserve_once(2); });
        EXPECT_TRUE(exited_with(next.wait_exit(kHangMs), 0));
        gpu_table::TableView v{};
        ASSERT_TRUE(gpu_table::read_table(v));
        EXPECT_EQ(v.free_count, 2);
        EXPECT_EQ(v.slots[0], 0);
        EXPECT_EQ(v.slots[1], 1);
    }
}

// Another user truncates the block while two processes hold a device each:
// the first gives its device back without a signal, a process reserving next
// leaves the device still held alone, and the table is whole again.
TEST_F(HostileTable, ABlockTruncatedUnderAttachedHoldersIsRebuilt) {
    for (const off_t size : {off_t(0), off_t(100)}) {
        SCOPED_TRACE(size);
        gpu_table::unlink_table();
        Child first([](Child& self) { return hold_one_device(self, 3); });
        ASSERT_EQ(first.next_report(kHangMs), 'r');
        Child second([](Child& self) { return hold_one_device(self, 3); });
        ASSERT_EQ(second.next_report(kHangMs), 'r');
        Child other([size](Child&) {
            return as_other_user([size] {
                const int fd = shm_open(("/" + gpu_table::table_name()).c_str(), O_RDWR, 0);
                return fd >= 0 && ftruncate(fd, size) == 0 ? 0 : 90;
            });
        });
        ASSERT_TRUE(exited_with(other.wait_exit(kHangMs), 0));
        first.go();
        int status = first.wait_exit(kHangMs);
        EXPECT_TRUE(exited_with(status, 0)) << (killed_by(status, SIGBUS) ? "killed by SIGBUS" : "failed or hung");
        Child next([](Child&) {
            FakeDeviceRuntime rt = devices(3);
            DeviceQPU d(rt);
            d.set_memory_reserve(0);
            d.init_state(5, {});
            return d.devices() == std::vector<int>{0} ? 0 : 5;
        });
        EXPECT_TRUE(exited_with(next.wait_exit(kHangMs), 0));
        second.go();
        status = second.wait_exit(kHangMs);
        EXPECT_TRUE(exited_with(status, 0)) << (killed_by(status, SIGBUS) ? "killed by SIGBUS" : "failed or hung");
        FakeDeviceRuntime rt = devices(3);
        DeviceQPU d(rt);
        d.set_memory_reserve(0);
        d.init_state(6, {});  // two devices
        EXPECT_EQ(d.devices(), (std::vector<int>{0, 1}));
        struct stat st {};
        ASSERT_EQ(stat(shm_file().c_str(), &st), 0);
        EXPECT_EQ(st.st_size, off_t(gpu_table::kTableBytes));
    }
}

// A symbolic link at the table's name (another user's, say) is not followed:
// the error names the link's path.
TEST_F(HostileTable, ASymbolicLinkAtTheTablesNameIsNamedInTheError) {
    gpu_table::unlink_table();
    ASSERT_EQ(symlink((shm_file() + ".elsewhere").c_str(), shm_file().c_str()), 0);
    EXPECT_EQ(reservation_error(1), "shared memory error:" + shm_file() +
                                        " is a symbolic link, not a GPU table (shm_open: Too many levels of "
                                        "symbolic links)");
    unlink(shm_file().c_str());
}

// /dev/shm without space, where the table is created or an empty block is
// built anew: a "shared memory error" naming /dev/shm (a runtime error, on
// which the backend "GPU" falls back to the CPU) and an ordinary exit. The
// file system's refusal is injected; as root the test also fills a small
// /dev/shm of its own, mounted in a private mount namespace.
TEST_F(HostileTable, NoSpaceInDevShmIsASharedMemoryErrorNotASignal) {
    struct Case {
        std::string what;
        std::function<void()> prepare;  // in the parent
        std::function<bool()> arm;      // in the child; false: the case cannot run here
    };
    const std::vector<Case> cases = {
        {"creating the table", [] { gpu_table::unlink_table(); },
         [] {
             injected::fallocate_error = ENOSPC;
             return true;
         }},
        {"building an empty block anew", [] { write_block({}); },
         [] {
             injected::fallocate_error = ENOSPC;
             return true;
         }},
        {"a /dev/shm of one page, already full", [] {}, mount_full_dev_shm}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.prepare();
        // Exit 0: the expected error; 8: the case cannot run here.
        Child user([&c](Child&) {
            if (!c.arm()) return 8;
            const std::string text = reservation_error(1);
            if (text.rfind("shared memory error:", 0) == 0 && text.find("/dev/shm") != std::string::npos) return 0;
            std::fprintf(stderr, "child: \"%s\"\n", text.c_str());
            return 6;
        });
        const int status = user.wait_exit(kHangMs);
        if (exited_with(status, 8)) continue;
        EXPECT_TRUE(exited_with(status, 0)) << (killed_by(status, SIGBUS) ? "killed by SIGBUS" : "");
    }
    // A file system without fallocate: the block is sized and written, and
    // space runs short on the write if at all.
    gpu_table::unlink_table();
    Child user([](Child&) {
        injected::fallocate_error = EOPNOTSUPP;
        const std::string text = reservation_error(1);
        if (text.empty()) return 0;
        std::fprintf(stderr, "child: \"%s\"\n", text.c_str());
        return 6;
    });
    EXPECT_TRUE(exited_with(user.wait_exit(kHangMs), 0));
}

}  // namespace
