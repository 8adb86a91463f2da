// Counting the attaches of the reservation table: two threads of one process
// attaching at the same moment make one attached process that stays usable
// until its last user goes, and a count restarted by a rebuild never goes
// below zero. Every process runs as a forked child with a bound on every wait.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "GpuTestSupport.h"
#include "TableProcesses.h"

using namespace gputest;
using namespace std::chrono_literals;

namespace {

class TableAttach : public TableFixture {
protected:
    void TearDown() override {
        gpu_table::set_wait_limit(10s);
        TableFixture::TearDown();
    }
};

std::int64_t attach_count() {
    gpu_table::TableView v{};
    return gpu_table::read_table(v) ? v.attach_count : -100;
}

TEST_F(TableAttach, TwoThreadsAttachingAtOnceStayUsableUntilTheLastLetsGo) {
    reserve_once(1);  // a whole table, whose build lock another process then holds
    gpu_table::set_wait_limit(kLongLimit);
    const std::string name = "/" + gpu_table::table_name();
    Child builder([name](Child& self) { return hold_build_lock(self, name); });
    ASSERT_EQ(builder.next_report(kHangMs), 'b');
    // Both threads find the process detached and wait for the build lock;
    // once it is free both attach, and the later one finds the earlier's.
    Child user([](Child& self) {
        std::atomic<int> failures{0};
        const auto attach = [&failures] {
            try {
                gpu_table::attach_device_table();
            } catch (...) {
                ++failures;
            }
        };
        std::thread a(attach), b(attach);
        std::this_thread::sleep_for(300ms);
        self.report('w');
        a.join();
        b.join();
        if (failures) return 3;
        if (attach_count() != 1) return 4;  // one process attached
        gpu_table::release_device_table({});
        if (attach_count() != 1) return 5;  // the other user is still attached
        {
            // ... and can still use the table.
            gpu_table::Lock lock;
            gpu_table::initialise_and_reclaim(1);
            const std::vector<int> free = gpu_table::free_devices(1);
            if (free != std::vector<int>{0}) return 6;
            gpu_table::take(0);
            gpu_table::give_back_locked(free);
        }
        gpu_table::release_device_table({});
        return attach_count() == 0 ? 0 : 7;
    });
    ASSERT_EQ(user.next_report(kHangMs), 'w');
    builder.go();
    EXPECT_TRUE(exited_with(builder.wait_exit(kHangMs), 0));
    EXPECT_TRUE(exited_with(user.wait_exit(kHangMs), 0));
}

// A process attached to a block that another process then rebuilds (its mark
// gone) detaches from a count that restarted at zero: the count stays at zero.
TEST_F(TableAttach, ACountRestartedByARebuildNeverGoesBelowZero) {
    reserve_once(1);  // a whole table to begin with
    Child early([](Child& self) {
        gpu_table::attach_device_table();
        self.report('a');
        self.await_go();
        gpu_table::release_device_table({});
        return 0;
    });
    ASSERT_EQ(early.next_report(kHangMs), 'a');
    ASSERT_EQ(attach_count(), 1);
    // No mark (written in place): the next attacher builds the block anew.
    const int fd = shm_open(("/" + gpu_table::table_name()).c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    const unsigned char zero = 0;
    ASSERT_EQ(pwrite(fd, &zero, 1, 5), 1);
    close(fd);
    ASSERT_EQ(reserve_once(1), 0);
    EXPECT_EQ(attach_count(), 0);
    early.go();
    EXPECT_TRUE(exited_with(early.wait_exit(kHangMs), 0));
    EXPECT_EQ(attach_count(), 0);
}

}  // namespace
