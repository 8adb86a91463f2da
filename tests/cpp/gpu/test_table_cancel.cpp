// Thread cancellation and the reservation table: a thread cancelled while it
// waits to give its devices back finishes giving them back and ends at its
// next cancellation point, without aborting the process. Every process runs
// as a forked child with a bound on every wait.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <thread>

#include "Core/QuantumCircuit/Cancellation.h"
#include "GpuTestSupport.h"
#include "TableProcesses.h"

using namespace gputest;
using namespace std::chrono_literals;

namespace {

using TableCancel = LongLimitTableFixture;

TEST_F(TableCancel, AThreadCancelledWhileItWaitsToGiveBackGivesBackWithoutAnAbort) {
    reserve_once(1);  // a whole table to begin with
    // 'r': a thread holds device 0; after the go it gives it back, and 'c'
    // reports the cancel sent while it waits for the table lock; 'j': the
    // thread has ended by its cancellation. Exit 5: it ended otherwise; 6: the
    // process still holds a device.
    Child user([](Child& self) {
        static std::atomic<bool> releasing{false}, waiting{false};
        std::atomic<bool> cancelled{true};
        std::thread holder([&self, &cancelled] {
            Tavro3::CancellationScope scope(+[] {
                if (releasing) waiting = true;
                return false;
            });
            {
                FakeDeviceRuntime rt = devices(1);
                DeviceQPU d(rt);
                d.set_memory_reserve(0);
                d.init_state(5, {});
                self.report('r');
                self.await_go();
                releasing = true;
            }
            pthread_testcancel();
            cancelled = false;
        });
        while (!waiting) std::this_thread::sleep_for(1ms);
        pthread_cancel(holder.native_handle());
        self.report('c');
        holder.join();
        if (!cancelled) return 5;
        if (!gpu_table::held_devices().empty()) return 6;
        self.report('j');
        self.await_go();
        return 0;
    });
    ASSERT_EQ(user.next_report(kHangMs), 'r');
    Child stuck([](Child& self) { return hold_table_lock(self); });
    ASSERT_EQ(stuck.next_report(kHangMs), 'h');
    user.go();
    ASSERT_EQ(user.next_report(kHangMs), 'c');
    stuck.go();
    EXPECT_TRUE(exited_with(stuck.wait_exit(kHangMs), 0));
    const int report = user.next_report(kHangMs);
    if (report != 'j') {
        const int status = user.wait_exit(kHangMs);
        FAIL() << (killed_by(status, SIGABRT) ? "aborted" : "the thread did not end by its cancellation");
    }
    // The device is free while the process lives on.
    Child next([](Child&) { return reserve_once(1); });
    EXPECT_TRUE(exited_with(next.wait_exit(kHangMs), 0));
    user.go();
    EXPECT_TRUE(exited_with(user.wait_exit(kHangMs), 0));
}

}  // namespace
