// The reservation table under faults: blocks left half-built, zeroed, garbled
// or of another size; lock holders killed or stuck; other users; an
// application's own SIGTERM handler; Ctrl-C while waiting. Each case runs its
// processes as forked children with a bound on every wait, so a wedged table
// fails the test instead of hanging it. Only SIGKILL, SIGINT and SIGTERM are
// sent; the sanitizers leave all three alone.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <regex>

#include "Core/QuantumCircuit/Cancellation.h"
#include "GpuTestSupport.h"
#include "TableProcesses.h"
#include "support/ExpectThrow.h"

using namespace gputest;
using namespace std::chrono_literals;

namespace {

std::vector<unsigned char> random_bytes(std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<unsigned char> b(gpu_table::kTableBytes);
    for (auto& x : b) x = static_cast<unsigned char>(rng());
    return b;
}

using TableFaults = LongLimitTableFixture;

TEST_F(TableFaults, BadBlocksAreRebuiltAndOutliveAKilledLockHolder) {
    struct Case {
        std::string what;
        std::vector<unsigned char> bytes;
    };
    std::vector<Case> cases = {{"empty (an older build's creator killed before sizing)", {}},
                               {"zeroed", std::vector<unsigned char>(224, 0)}};
    for (std::uint64_t seed = 1; seed <= 6; ++seed) cases.push_back({"garbage " + std::to_string(seed), random_bytes(seed)});
    std::vector<unsigned char> marked = random_bytes(7);
    marked[5] = 'G';
    marked[6] = 'T';
    marked[7] = 2;
    cases.push_back({"marked, fields out of range", marked});
    std::vector<unsigned char> older = random_bytes(8);
    older[5] = 'G';
    older[6] = 'T';
    older[7] = 1;
    cases.push_back({"the older layout's mark", older});

    // A lock its dead holder kept would make the next process wait out the
    // limit, which is longer than the test waits for its report.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_block(c.bytes);
        // A process dies while it holds the table lock.
        Child killed([](Child&) {
            gpu_table::attach_device_table();
            gpu_table::Lock lock;
            kill(getpid(), SIGKILL);
            return 0;
        });
        const int status = killed.wait_exit(kHangMs);
        ASSERT_NE(status, -1) << "the lock holder never got the lock";
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        // The next one reserves without waiting for the dead holder's lock.
        Child next([](Child& self) { return hold_one_device(self, 2); });
        ASSERT_EQ(next.next_report(kHangMs), 'r') << "no reservation before the lock's limit";
        gpu_table::TableView v{};
        ASSERT_TRUE(gpu_table::read_table(v));
        EXPECT_EQ(v.free_count, 1);
        next.go();
        EXPECT_TRUE(exited_with(next.wait_exit(kHangMs), 0));
    }
    // A block of another size is nobody's table to rebuild: refused.
    write_block(std::vector<unsigned char>(4096, 0));
    FakeDeviceRuntime rt = devices(2);
    DeviceQPU d(rt);
    d.set_memory_reserve(0);
    EXPECT_EQ(runtime_error_text([&] { d.init_state(5, {}); }),
              "shared memory error:the block /" + gpu_table::table_name() +
                  " has 4096 bytes, not the 224 of a GPU table");
}

// A whole table with one fault each: it is built anew (or, for a slot out of
// range, filled again), so both devices can be reserved, the mark is back and
// the attach count counts this process. A table marked by a newer layout is left as
// it is, with an error naming both versions.
TEST_F(TableFaults, TablesThatLookWholeButAreNotAreRebuiltAndNewerOnesRefused) {
    reserve_once(2);  // a whole table to begin with
    const std::vector<unsigned char> whole = read_block();
    ASSERT_EQ(whole.size(), gpu_table::kTableBytes);
    ASSERT_EQ(whole[4], 1);  // initialised
    struct Case {
        std::string what;
        std::function<void(std::vector<unsigned char>&)> damage;
    };
    const std::vector<Case> cases = {
        {"no mark, every field in range", [](auto& b) { b[5] = 0; }},
        {"slot 1 holds 7", [](auto& b) {
             const std::int32_t seven = 7;
             std::memcpy(&b[96 + 4], &seven, 4);
         }},
        {"an attach count below zero", [](auto& b) {
             const std::int64_t minus_five = -5;
             std::memcpy(&b[8], &minus_five, 8);
         }}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<unsigned char> bytes = whole;
        c.damage(bytes);
        write_block(bytes);
        FakeDeviceRuntime rt = devices(2);
        DeviceQPU d(rt);
        d.set_memory_reserve(0);
        d.init_state(6, {});  // 64 amplitudes: both devices
        EXPECT_EQ(d.devices(), (std::vector<int>{0, 1}));
        gpu_table::TableView v{};
        ASSERT_TRUE(gpu_table::read_table(v));
        EXPECT_EQ(v.attach_count, 1);  // this process's attach, on a count of 0 or a new block's
        const std::vector<unsigned char> now = read_block();
        ASSERT_EQ(now.size(), gpu_table::kTableBytes);
        EXPECT_EQ(std::vector<unsigned char>(now.begin() + 5, now.begin() + 8),
                  (std::vector<unsigned char>{'G', 'T', 2}));
    }

    std::vector<unsigned char> newer = whole;
    newer[7] = 3;
    write_block(newer);
    FakeDeviceRuntime rt = devices(2);
    DeviceQPU d(rt);
    d.set_memory_reserve(0);
    EXPECT_EQ(runtime_error_text([&] { d.init_state(5, {}); }),
              "shared memory error:the GPU table /" + gpu_table::table_name() +
                  " has layout version 3, newer than this build's version 2");
    EXPECT_EQ(read_block(), newer);
}

// A slot the table shows free whose lock is still held (a killed holder the
// kernel has not yet let go of) is skipped, and counts as held by another
// process: a process that finds no other device waits for it.
TEST_F(TableFaults, ASlotLockThatLingersSkipsItsDevice) {
    reserve_once(2);  // a whole table to begin with
    const std::string name = "/" + gpu_table::table_name();
    Child lingering([name](Child& self) {
        if (!lock_table_bytes(name, 96, 4)) return 90;  // slot 0
        self.report('l');
        self.await_go();
        return 0;
    });
    ASSERT_EQ(lingering.next_report(kHangMs), 'l');
    {
        FakeDeviceRuntime rt = devices(2);
        DeviceQPU d(rt);
        d.set_memory_reserve(0);
        d.init_state(5, {});
        EXPECT_EQ(d.devices(), std::vector<int>{1});
    }
    Child waiter([](Child& self) { return hold_one_device(self, 1); });
    EXPECT_EQ(waiter.next_report(300), -1);  // waiting for device 0
    lingering.go();
    EXPECT_TRUE(exited_with(lingering.wait_exit(kHangMs), 0));
    EXPECT_EQ(waiter.next_report(kHangMs), 'r');
    waiter.go();
    EXPECT_TRUE(exited_with(waiter.wait_exit(kHangMs), 0));
}

// A holder let go of while a reservation reads the slots is no reason for
// "can't find gpu.": the reservation waits a round and takes the device,
// whether the table still showed it held (a killed holder) or free (a lock
// that lingered).
TEST_F(TableFaults, AHolderLetGoOfWhileTheSlotsAreReadIsWaitedFor) {
    const std::string name = "/" + gpu_table::table_name();
    struct Case {
        std::string what;
        std::function<int(Child&)> hold;
        int signal;  // how the parent lets the holder go
    };
    const std::vector<Case> cases = {
        {"a holder killed with its device", [](Child& self) { return hold_one_device(self, 1); }, SIGKILL},
        {"a slot lock that lingered",
         [name](Child& self) {
             if (!lock_table_bytes(name, 96, 4)) return 90;  // slot 0
             self.report('r');
             self.await_go();
             return 0;
         },
         0}};
    static Child* s_holder = nullptr;
    static int s_signal = 0;
    static int s_status = -1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reserve_once(1);  // a whole table, slot 0 free
        Child holder(c.hold);
        ASSERT_EQ(holder.next_report(kHangMs), 'r');
        s_holder = &holder;
        s_signal = c.signal;
        s_status = -1;
        gpu_table::detail::slots_read_observer = [] {
            if (s_holder == nullptr) return;
            if (s_signal != 0)
                s_holder->signal(s_signal);
            else
                s_holder->go();
            s_status = s_holder->wait_exit(kHangMs);
            s_holder = nullptr;
        };
        std::string error;
        std::vector<int> taken;
        try {
            FakeDeviceRuntime rt = devices(1);
            DeviceQPU d(rt);
            d.set_memory_reserve(0);
            d.init_state(5, {});
            taken = d.devices();
        } catch (const std::exception& e) {
            error = e.what();
        }
        gpu_table::detail::slots_read_observer = nullptr;
        EXPECT_EQ(error, "");
        EXPECT_EQ(taken, std::vector<int>{0});
        EXPECT_EQ(s_holder, nullptr);  // the holder was let go during the reservation
        EXPECT_TRUE(c.signal == 0 ? exited_with(s_status, 0) : killed_by(s_status, c.signal));
        s_holder = nullptr;
    }
}

TEST_F(TableFaults, ABlockRebuiltUnderALiveHolderKeepsItsDevice) {
    Child holder([](Child& self) { return hold_one_device(self, 2); });
    ASSERT_EQ(holder.next_report(kHangMs), 'r');
    // The block is wiped while device 0 is held (write_block would unlink it;
    // this overwrites the same object).
    const int fd = shm_open(("/" + gpu_table::table_name()).c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    const std::vector<unsigned char> zeros(gpu_table::kTableBytes, 0);
    ASSERT_EQ(pwrite(fd, zeros.data(), zeros.size(), 0), ssize_t(zeros.size()));
    close(fd);
    FakeDeviceRuntime rt = devices(2);
    DeviceQPU d(rt);
    d.set_memory_reserve(0);
    d.init_state(5, {});
    EXPECT_EQ(d.devices(), std::vector<int>{1});
    gpu_table::TableView v{};
    ASSERT_TRUE(gpu_table::read_table(v));
    EXPECT_EQ(v.free_count, 0);
    holder.go();
    EXPECT_TRUE(exited_with(holder.wait_exit(kHangMs), 0));
}

// A lock held past the limit fails the reservation with an error naming the
// lock and the time waited; once the holder lets go, the same process
// reserves again (nothing of the failed wait stays behind).
TEST_F(TableFaults, ALockHeldPastTheWaitLimitIsAClearErrorAndTheNextReservationWorks) {
    reserve_once(1);  // a whole table to begin with
    const std::string name = "/" + gpu_table::table_name();
    struct Case {
        std::string what;
        std::function<void()> hold;
        std::string error;  // a pattern
    };
    const std::string waited = R"(\(waited \d+\.\d\d s for )";
    const std::string table = "; table " + name + R"(\)$)";
    const std::vector<Case> cases = {
        {"table lock", [] { gpu_table::attach_device_table(); new gpu_table::Lock; /* held till exit */ },
         R"(^GPU table lock: held by another process past the wait limit of 0\.3 s )" + waited +
             "the table lock" + table},
        {"build lock",
         [name] {
             if (!lock_table_bytes(name, 5, 3)) _exit(90);
         },
         R"(^GPU table build lock: held by another process past the wait limit of 0\.3 s )" + waited +
             "the build lock" + table}};
    gpu_table::set_wait_limit(300ms);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Child stuck([&c](Child& self) {
            c.hold();
            self.report('h');
            self.await_go();
            return 0;
        });
        ASSERT_EQ(stuck.next_report(kHangMs), 'h');
        // One wait runs out, over the reservation and the state's end; 'e'
        // reports that, and after the go the process reserves again.
        Child next([&c](Child& self) {
            record_waits();
            {
                FakeDeviceRuntime rt = devices(1);
                DeviceQPU d(rt);
                d.set_memory_reserve(0);
                const std::string text = runtime_error_text([&] { d.init_state(5, {}); });
                if (!std::regex_search(text, std::regex(c.error))) {
                    std::fprintf(stderr, "child: %s\n", text.c_str());
                    return 6;
                }
            }
            const int run_out = waits_run_out(recorded_waits());
            if (run_out != 1) {
                std::fprintf(stderr, "child: %d waits ran out\n", run_out);
                return 7;
            }
            self.report('e');
            self.await_go();
            return reserve_once(1);
        });
        EXPECT_EQ(next.next_report(kHangMs), 'e');
        stuck.go();
        EXPECT_TRUE(exited_with(stuck.wait_exit(kHangMs), 0));
        next.go();
        EXPECT_TRUE(exited_with(next.wait_exit(kHangMs), 0));
    }
}

volatile sig_atomic_t g_signalled = 0;
extern "C" void note_signal(int) { g_signalled = 1; }
bool signalled() { return g_signalled != 0; }

void install_own_handler(int signo) {
    struct sigaction act {};
    act.sa_handler = note_signal;
    sigemptyset(&act.sa_mask);
    sigaction(signo, &act, nullptr);
}

TEST_F(TableFaults, SigintEndsAWaitForTheTableBeforeItsLimit) {
    // A wait that Ctrl-C does not end runs out the limit, which is longer
    // than the test waits for the waiter to exit.
    struct Case {
        std::string what;
        std::function<int(Child&)> holder;
    };
    // Every device held by another process, or the table lock held by one.
    const std::vector<Case> cases = {
        {"every device held", [](Child& self) { return hold_one_device(self, 1); }},
        {"table lock held", [](Child& self) {
             gpu_table::attach_device_table();
             gpu_table::Lock lock;
             self.report('r');
             self.await_go();
             return 0;
         }}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Child holder(c.holder);
        ASSERT_EQ(holder.next_report(kHangMs), 'r');
        // Exit 7: the wait ended by the cancellation check, as in the module.
        Child waiter([](Child& self) {
            install_own_handler(SIGINT);
            Tavro3::CancellationScope scope(&signalled);
            FakeDeviceRuntime rt = devices(1);
            DeviceQPU d(rt);
            d.set_memory_reserve(0);
            self.report('w');
            try {
                d.init_state(5, {});
            } catch (const Tavro3::Cancelled&) {
                return 7;
            }
            return 1;
        });
        ASSERT_EQ(waiter.next_report(kHangMs), 'w');
        EXPECT_EQ(waiter.next_report(300), -1);  // waiting
        waiter.signal(SIGINT);
        EXPECT_TRUE(exited_with(waiter.wait_exit(kHangMs), 7));
        holder.go();
        EXPECT_TRUE(exited_with(holder.wait_exit(kHangMs), 0));
        gpu_table::TableView v{};
        ASSERT_TRUE(gpu_table::read_table(v));
        EXPECT_EQ(v.free_count, 1);  // the cancelled waiter took nothing
    }
}

TEST_F(TableFaults, AProcessWithItsOwnSigtermHandlerKeepsItsDevice) {
    Child owner([](Child& self) {
        install_own_handler(SIGTERM);
        FakeDeviceRuntime rt = devices(1);
        DeviceQPU d(rt);
        d.set_memory_reserve(0);
        d.init_state(5, {});
        self.report('r');
        while (!g_signalled) std::this_thread::sleep_for(1ms);
        self.report('t');
        self.await_go();
        return gpu_table::held_devices() == std::vector<int>{0} ? 0 : 5;
    });
    ASSERT_EQ(owner.next_report(kHangMs), 'r');
    owner.signal(SIGTERM);
    ASSERT_EQ(owner.next_report(kHangMs), 't');
    gpu_table::TableView v{};
    ASSERT_TRUE(gpu_table::read_table(v));
    EXPECT_EQ(v.slots[0], -1);
    // The device is still the owner's: another process waits for it.
    Child other([](Child& self) { return hold_one_device(self, 1); });
    EXPECT_EQ(other.next_report(300), -1);
    owner.go();
    EXPECT_TRUE(exited_with(owner.wait_exit(kHangMs), 0));
    EXPECT_EQ(other.next_report(kHangMs), 'r');
    other.go();
    EXPECT_TRUE(exited_with(other.wait_exit(kHangMs), 0));
}

TEST_F(TableFaults, UsersShareOneTableWhoeverMadeIt) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run children as other users";
    // Root (the way a first GPU user often is) makes the table, under a tight umask.
    const mode_t old_mask = umask(077);
    reserve_once(2);  // a whole table to begin with
    umask(old_mask);
    struct stat st {};
    ASSERT_EQ(stat(shm_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);

    // Two other users hold one device each at the same time.
    Child first([](Child& self) { return as_user(65534, [&] { return hold_one_device(self, 2); }); });
    ASSERT_EQ(first.next_report(kHangMs), 'r');
    Child second([](Child& self) { return as_user(65533, [&] { return hold_one_device(self, 2); }); });
    ASSERT_EQ(second.next_report(kHangMs), 'r');
    gpu_table::TableView v{};
    ASSERT_TRUE(gpu_table::read_table(v));
    EXPECT_EQ(v.free_count, 0);
    first.go();
    second.go();
    EXPECT_TRUE(exited_with(first.wait_exit(kHangMs), 0));
    EXPECT_TRUE(exited_with(second.wait_exit(kHangMs), 0));

    // A block another user may not open (as an older build left it): a clear
    // error naming the file, its owner and mode and who may remove it, on
    // which the GPU path falls back to the CPU.
    write_block(std::vector<unsigned char>(224, 0), 0600);
    const std::string error = "shared memory error:shm_open: Permission denied: the GPU table " + shm_file() +
                              " belongs to uid 0 and has mode 0600; its owner or root can remove it "
                              "while no GPU run is active";
    Child locked_out([&error](Child&) {
        return as_user(65534, [&error] {
            FakeDeviceRuntime rt = devices(1);
            DeviceQPU d(rt);
            d.set_memory_reserve(0);
            const std::string text = runtime_error_text([&] { d.init_state(5, {}); });
            if (text == error) return 0;
            std::fprintf(stderr, "child: \"%s\"\n", text.c_str());
            return 6;
        });
    });
    EXPECT_TRUE(exited_with(locked_out.wait_exit(kHangMs), 0));
}

}  // namespace
