// Waits on the reservation table: a stuck table lock costs one wait limit,
// not one per step of the reservation and teardown, nor one per lock waited
// for; a fork while another
// thread waits to attach leaves the child free to use the table code. Every
// process runs as a forked child with a bound on every wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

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
    const std::string error = "GPU table lock: held by another process for more than 0.8 s (table /" +
                              gpu_table::table_name() + ")";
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
            const auto t0 = Clock::now();
            const std::string text = runtime_error_text([&] { d->init_state(6, {}); });
            d.reset();
            const double seconds = seconds_since(t0);
            if (text == error && seconds < 1.4) return 0;
            std::fprintf(stderr, "child: \"%s\" after %.2f s\n", text.c_str(), seconds);
            return 6;
        });
        ASSERT_EQ(user.next_report(5000), 'a');
        Child stuck([](Child& self) {
            gpu_table::attach_device_table();
            gpu_table::Lock lock;
            self.report('h');
            self.await_go();
            return 0;
        });
        ASSERT_EQ(stuck.next_report(5000), 'h');
        user.go();
        EXPECT_TRUE(exited_with(user.wait_exit(10000), 0));
        stuck.go();
        EXPECT_TRUE(exited_with(stuck.wait_exit(5000), 0));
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
    Child builder([name](Child& self) {
        if (!lock_table_bytes(name, 5, 3)) return 90;
        self.report('b');
        self.await_go();
        return 0;
    });
    ASSERT_EQ(builder.next_report(5000), 'b');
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
        int status = -1;
        const auto deadline = Clock::now() + 2s;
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
    EXPECT_EQ(forker.next_report(5000), 'y');
    builder.go();
    EXPECT_TRUE(exited_with(builder.wait_exit(5000), 0));
    EXPECT_TRUE(exited_with(forker.wait_exit(8000), 0));
}

// A reservation that first waits for the build lock and then for the table
// lock spends one limit over both: the build lock is let go late in the
// limit, and the table lock never.
TEST_F(TableWaits, WaitsForTheBuildLockAndTheTableLockShareOneLimit) {
    reserve_once(2);  // a whole table to begin with
    gpu_table::set_wait_limit(2s);
    const std::string name = "/" + gpu_table::table_name();
    Child stuck([](Child& self) {
        gpu_table::attach_device_table();
        gpu_table::Lock lock;
        self.report('h');
        self.await_go();
        return 0;
    });
    ASSERT_EQ(stuck.next_report(5000), 'h');
    Child builder([name](Child& self) {
        if (!lock_table_bytes(name, 5, 3)) return 90;
        self.report('b');
        self.await_go();
        return 0;
    });
    ASSERT_EQ(builder.next_report(5000), 'b');
    const std::vector<std::string> errors = {
        "GPU table lock: held by another process for more than 2 s (table " + name + ")",
        "shared memory error:the GPU table " + name + " is being built by another process for more than 2 s"};
    Child user([&errors](Child& self) {
        self.report('s');
        const auto t0 = Clock::now();
        {
            FakeDeviceRuntime rt = devices(2);
            DeviceQPU d(rt);
            d.set_memory_reserve(0);
            const std::string text = runtime_error_text([&] { d.init_state(5, {}); });
            if (std::find(errors.begin(), errors.end(), text) == errors.end()) {
                std::fprintf(stderr, "child: \"%s\"\n", text.c_str());
                return 6;
            }
        }
        // One limit and a half: room for a loaded machine, none for a second limit.
        const double seconds = seconds_since(t0);
        if (seconds < 3.0) return 0;
        std::fprintf(stderr, "child: %.2f s\n", seconds);
        return 7;
    });
    ASSERT_EQ(user.next_report(5000), 's');
    std::this_thread::sleep_for(1800ms);
    builder.go();
    EXPECT_TRUE(exited_with(builder.wait_exit(5000), 0));
    EXPECT_TRUE(exited_with(user.wait_exit(10000), 0));
    stuck.go();
    EXPECT_TRUE(exited_with(stuck.wait_exit(5000), 0));
}

}  // namespace
