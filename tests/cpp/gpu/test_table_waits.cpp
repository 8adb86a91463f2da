// Waits on the reservation table: a stuck table lock costs one wait limit,
// not one per step of the reservation and teardown, nor one per lock waited
// for; a fork while another
// thread waits to attach leaves the child free to use the table code. Every
// process runs as a forked child with a bound on every wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <thread>

#include "Core/QuantumCircuit/Cancellation.h"
#include "GpuTestSupport.h"
#include "TableProcesses.h"
#include "support/ExpectThrow.h"

using namespace gputest;
using namespace std::chrono_literals;

namespace {

class TableWaits : public TableFixture {
protected:
    void TearDown() override {
        gpu_table::set_wait_limit(10s);
        TableFixture::TearDown();
    }
};

TEST_F(TableWaits, AStuckTableLockCostsOneWaitLimit) {
    reserve_once(2);  // a whole table to begin with
    gpu_table::set_wait_limit(800ms);
    const std::regex error(R"(^GPU table lock: held by another process past the wait limit of 0\.8 s )"
                           R"(\(waited \d+\.\d\d s for the table lock; table /)" +
                           gpu_table::table_name() + R"(\)$)");
    for (const bool holds : {false, true}) {
        SCOPED_TRACE(holds ? "a state holding a device prepares a larger one" : "a new state");
        // The reservation fails after the limit; its state's destruction
        // finds nothing left to wait for.
        Child user([&](Child& self) {
            FakeDeviceRuntime rt = devices(2);
            auto d = std::make_unique<DeviceQPU>(rt);
            d->set_memory_reserve(0);
            if (holds) d->init_state(5, {});
            self.report('a');
            self.await_go();
            record_waits();
            const std::string text = runtime_error_text([&] { d->init_state(6, {}); });
            const std::string shared = one_budget_fault(recorded_waits(), 800ms);
            d.reset();
            const int run_out = waits_run_out(recorded_waits());
            if (std::regex_search(text, error) && shared.empty() && run_out == 1) return 0;
            std::fprintf(stderr, "child: \"%s\"; %s; %d waits ran out\n", text.c_str(), shared.c_str(), run_out);
            return 6;
        });
        ASSERT_EQ(user.next_report(kHangMs), 'a');
        Child stuck([](Child& self) { return hold_table_lock(self); });
        ASSERT_EQ(stuck.next_report(kHangMs), 'h');
        user.go();
        EXPECT_TRUE(exited_with(user.wait_exit(kHangMs), 0));
        stuck.go();
        EXPECT_TRUE(exited_with(stuck.wait_exit(kHangMs), 0));
    }
    // Nothing was lost: both devices can be had again.
    FakeDeviceRuntime rt = devices(2);
    DeviceQPU d(rt);
    d.set_memory_reserve(0);
    d.init_state(6, {});
    EXPECT_EQ(d.devices(), (std::vector<int>{0, 1}));
}

TEST_F(TableWaits, AForkWhileAnotherThreadWaitsToAttachLeavesTheChildFree) {
    reserve_once(1);  // a whole table, whose build lock another process then holds
    gpu_table::set_wait_limit(5s);
    const std::string name = "/" + gpu_table::table_name();
    Child builder([name](Child& self) { return hold_build_lock(self, name); });
    ASSERT_EQ(builder.next_report(kHangMs), 'b');
    // 'y': the fork's child used the table code and ended; 'n': it hung.
    Child forker([](Child& self) {
        std::atomic<bool> started{false};
        std::thread waiter([&started] {
            started = true;
            try {
                gpu_table::attach_device_table();
                gpu_table::release_device_table({});
            } catch (...) {
            }
        });
        while (!started) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(200ms);  // the waiter waits for the build lock now
        const pid_t pid = fork();
        if (pid == 0) {
            gpu_table::set_table_name(gpu_table::table_name() + "_child");
            _exit(gpu_table::held_devices().empty() ? 0 : 1);
        }
        // A child that inherited a held lock never ends; one that did not
        // ends at once, however loaded the machine.
        int status = -1;
        const auto deadline = Clock::now() + std::chrono::milliseconds(kHangMs);
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                status = -1;
                break;
            }
            std::this_thread::sleep_for(1ms);
        }
        self.report(exited_with(status, 0) ? 'y' : 'n');
        waiter.join();
        return 0;
    });
    EXPECT_EQ(forker.next_report(2 * kHangMs), 'y');
    builder.go();
    EXPECT_TRUE(exited_with(builder.wait_exit(kHangMs), 0));
    EXPECT_TRUE(exited_with(forker.wait_exit(kHangMs), 0));
}

// A release while another process holds the build lock gives up counting its
// detach (the count is a record) rather than wait: it ends while the build
// lock is still held, with a wait limit longer than the test waits, and the
// count stays.
TEST_F(TableWaits, AReleaseWhileAnotherProcessHoldsTheBuildLockDoesNotWaitForIt) {
    reserve_once(1);  // a whole table to begin with
    gpu_table::set_wait_limit(kLongLimit);
    const std::string name = "/" + gpu_table::table_name();
    Child user([](Child& self) {
        gpu_table::attach_device_table();
        self.report('a');
        self.await_go();
        gpu_table::release_device_table({});
        self.report('d');
        self.await_go();
        return 0;
    });
    ASSERT_EQ(user.next_report(kHangMs), 'a');
    Child builder([name](Child& self) { return hold_build_lock(self, name); });
    ASSERT_EQ(builder.next_report(kHangMs), 'b');
    user.go();
    EXPECT_EQ(user.next_report(kHangMs), 'd');
    gpu_table::TableView v{};
    ASSERT_TRUE(gpu_table::read_table(v));
    EXPECT_EQ(v.attach_count, 1);  // not counted
    builder.go();
    user.go();
    EXPECT_TRUE(exited_with(builder.wait_exit(kHangMs), 0));
    EXPECT_TRUE(exited_with(user.wait_exit(kHangMs), 0));
}

// A reservation that first waits for the build lock and then for the table
// lock spends one limit over both: the second wait begins with what the first
// left, and only the last runs out. The error names the lock waited for
// longest, with the time on each. The build lock is held by another open file
// of the reserving process itself and let go at a cancellation check of its
// wait (the first, or the first after 70% of the limit), so the first wait
// ends in a lock, not in a race with the clock; the table lock is held by
// another process throughout.
TEST_F(TableWaits, WaitsForTheBuildLockAndTheTableLockShareOneLimit) {
    reserve_once(2);  // a whole table to begin with
    gpu_table::set_wait_limit(1s);
    const std::string name = "/" + gpu_table::table_name();
    Child stuck([](Child& self) { return hold_table_lock(self); });
    ASSERT_EQ(stuck.next_report(kHangMs), 'h');
    struct Case {
        std::string what;
        Clock::duration hold;  // how long the build lock is held, at least
        std::string error;     // a pattern
    };
    const std::string head = "past the wait limit of 1 s \\(waited ";
    const std::string table = "; table " + name + "\\)$";
    const std::string time = "\\d+\\.\\d\\d s";
    const std::vector<Case> cases = {
        {"the table lock longest", 0ms,
         "^GPU table lock: held by another process " + head + time + " for the table lock(, " + time +
             " for the build lock)?" + table},
        {"the build lock longest", 700ms,
         "^GPU table build lock: held by another process " + head + time + " for the build lock, " + time +
             " for the table lock" + table}};
    static Clock::time_point g_start;
    static Clock::duration g_hold;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_hold = c.hold;
        Child user([&](Child&) {
            static int build_lock_fd = -1;
            build_lock_fd = shm_open(name.c_str(), O_RDWR, 0);
            struct flock fl {};
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            fl.l_start = 5;
            fl.l_len = 3;
            if (build_lock_fd < 0 || fcntl(build_lock_fd, F_OFD_SETLK, &fl) != 0) return 90;
            g_start = Clock::now();
            Tavro3::CancellationScope scope(+[] {
                if (build_lock_fd >= 0 && Clock::now() - g_start >= g_hold) {
                    close(build_lock_fd);
                    build_lock_fd = -1;
                }
                return false;
            });
            record_waits();
            FakeDeviceRuntime rt = devices(2);
            DeviceQPU d(rt);
            d.set_memory_reserve(0);
            const std::string text = runtime_error_text([&] { d.init_state(5, {}); });
            const std::vector<gpu_table::WaitRecord> waits = recorded_waits();
            const std::string shared = one_budget_fault(waits, 1s);
            const bool shape = waits.size() == 3 && waits[0].lock == gpu_table::WaitFor::build_lock &&
                               waits[0].got && waits[0].waited > 0ns &&
                               waits[2].lock == gpu_table::WaitFor::table_lock && waits_run_out(waits) == 1 &&
                               !waits[2].got;
            if (std::regex_search(text, std::regex(c.error)) && shared.empty() && shape) return 0;
            std::fprintf(stderr, "child: \"%s\"; %s; %zu waits, %d ran out\n", text.c_str(), shared.c_str(),
                         waits.size(), waits_run_out(waits));
            return 6;
        });
        EXPECT_TRUE(exited_with(user.wait_exit(kHangMs), 0));
    }
    stuck.go();
    EXPECT_TRUE(exited_with(stuck.wait_exit(kHangMs), 0));
}

}  // namespace
