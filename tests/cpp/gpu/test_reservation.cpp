// The device state's reservation through the shared table: slots and counts
// across processes, reclaim after a killed holder, failures that give back
// what they took, and the device state's own errors.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>

#include "FakeDeviceRuntime.h"
#include "GpuTestSupport.h"
#include "support/ExpectThrow.h"

#define EXPECT_RUNTIME_ERROR(expr, text) expect_throw_text<std::runtime_error>([&] { expr; }, text)

using namespace gputest;

namespace {

// AddressSanitizer installs a SIGSEGV handler of its own; the table's handler
// then stays out of the way (it only replaces default actions).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizerHandlesSegv = true;
#else
constexpr bool kSanitizerHandlesSegv = false;
#endif

FakeDeviceRuntime two_devices() {
    return FakeDeviceRuntime({{1u << 20, 1u << 20}, {1u << 20, 1u << 20}});
}

gpu_table::TableView table() {
    gpu_table::TableView v{};
    EXPECT_TRUE(gpu_table::read_table(v));
    return v;
}

// Forks a child that reserves one device (one chunk state), reports on `ready`,
// then waits for a byte on `go` before it ends by `how`: 0 a normal exit, else
// that signal. Every wait for the child is bounded by the test's hang limit,
// after which the child is killed and the wait fails.
struct Holder {
    pid_t pid = -1;
    bool reaped = false;
    int ready[2] = {-1, -1}, go[2] = {-1, -1};
    ~Holder() {
        if (pid > 0 && !reaped) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        for (int fd : {ready[0], ready[1], go[0], go[1]})
            if (fd >= 0) close(fd);
    }
    void start(int how, std::uint64_t chunk_bytes = 1u << 20, std::size_t qubits = 4) {
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(go), 0);
        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // A crash ends the child as it ends an ordinary program, whatever
            // SIGSEGV handler this test process carries (a sanitizer's turns
            // it into an abort).
            signal(SIGSEGV, SIG_DFL);
            int status = 0;
            try {
                FakeDeviceRuntime rt({{chunk_bytes, 1u << 20}, {chunk_bytes, 1u << 20}});
                DeviceQPU d(rt);
                d.set_memory_reserve(0);
                d.init_state(qubits, {});
                const char c = char('0' + d.devices().front());
                if (write(ready[1], &c, 1) != 1) _exit(3);
                char b;
                if (read(go[0], &b, 1) != 1) _exit(4);
                if (how == SIGSEGV) raise(SIGSEGV);
                if (how != 0) kill(getpid(), how);
            } catch (...) {
                status = 2;
            }
            _exit(status);
        }
    }
    // Whether the child has reported within `ms` milliseconds.
    bool reported_within(int ms) {
        struct pollfd p = {ready[0], POLLIN, 0};
        return poll(&p, 1, within_hang_limit(ms)) == 1;
    }
    // The device the child reserved, or -1 when it did not report in time.
    int wait_ready() {
        char c = 0;
        EXPECT_TRUE(reported_within(kHangMs)) << "no reservation";
        if (!reported_within(0) || read(ready[0], &c, 1) != 1) return -1;
        return c - '0';
    }
    // Lets the child end; its wait status, or -1 when it did not end in time
    // (it is killed then).
    int finish() {
        const char b = 1;
        EXPECT_EQ(write(go[1], &b, 1), 1);
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(within_hang_limit(kHangMs));
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the holder did not end";
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        reaped = true;
        return status;
    }
};

using Reservation = TableFixture;

TEST_F(Reservation, TwoProcessesShareTwoDevicesWithExactSlotsAndCounts) {
    Holder a, b;
    a.start(0);
    const int da = a.wait_ready();
    ASSERT_GE(da, 0);
    gpu_table::TableView v = table();
    EXPECT_EQ(v.free_count, 1);
    EXPECT_EQ(v.attach_count, 1);
    EXPECT_TRUE(v.initialised);
    EXPECT_EQ(v.slots[da], -1);
    EXPECT_EQ(v.slots[1 - da], 1 - da);
    for (int i = 2; i < gpu_table::kSlots; ++i) EXPECT_EQ(v.slots[i], -1);

    b.start(0);
    const int db = b.wait_ready();
    EXPECT_EQ(db, 1 - da);
    v = table();
    EXPECT_EQ(v.free_count, 0);
    EXPECT_EQ(v.attach_count, 2);
    EXPECT_EQ(v.slots[0], -1);
    EXPECT_EQ(v.slots[1], -1);

    EXPECT_EQ(a.finish(), 0);
    EXPECT_EQ(b.finish(), 0);
    v = table();
    EXPECT_EQ(v.free_count, 2);
    EXPECT_EQ(v.attach_count, 0);
    EXPECT_EQ(v.slots[0], 0);
    EXPECT_EQ(v.slots[1], 1);
}

TEST_F(Reservation, AProcessWaitsWhileOthersHoldEveryDevice) {
    Holder a, b;
    a.start(0, 32 * 16, 6);  // 64 amplitudes: both devices
    a.wait_ready();
    EXPECT_EQ(table().free_count, 0);
    b.start(0, 32 * 16, 5);  // needs one device, none is free
    EXPECT_FALSE(b.reported_within(200));
    EXPECT_EQ(a.finish(), 0);
    EXPECT_TRUE(b.reported_within(kHangMs));
    b.wait_ready();
    EXPECT_EQ(b.finish(), 0);
    EXPECT_EQ(table().free_count, 2);
}

TEST_F(Reservation, KilledHoldersAreReclaimedAndCrashesDoNotExitZero) {
    for (int how : {SIGKILL, SIGSEGV, SIGTERM}) {
        Holder a, b;
        a.start(how);
        a.wait_ready();
        b.start(how);
        b.wait_ready();
        EXPECT_EQ(table().free_count, 0);
        for (Holder* h : {&a, &b}) {
            const int status = h->finish();
            if (how == SIGSEGV && kSanitizerHandlesSegv) {
                // The sanitizer's own SIGSEGV handler reports and aborts.
                EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
                continue;
            }
            EXPECT_TRUE(WIFSIGNALED(status)) << how;
            if (WIFSIGNALED(status)) EXPECT_EQ(WTERMSIG(status), how);
        }
        // This process now finds both devices free again.
        FakeDeviceRuntime rt({{32 * 16, 1u << 20}, {32 * 16, 1u << 20}});
        DeviceQPU d(rt);
        d.set_memory_reserve(0);
        d.init_state(6, {});  // 64 amplitudes: 32 on each device
        EXPECT_EQ(d.devices().size(), 2u) << how;
        EXPECT_EQ(table().free_count, 0);
    }
    EXPECT_EQ(table().free_count, 2);
}

TEST_F(Reservation, NoDeviceFailsBeforeAnyTableAndAFailedSplitGivesBack) {
    FakeDeviceRuntime none;
    DeviceQPU d(none);
    EXPECT_RUNTIME_ERROR(d.init_state(3, {}), "can't find gpu.");
    gpu_table::TableView v{};
    EXPECT_FALSE(gpu_table::read_table(v));  // no table was made

    FakeDeviceRuntime rt = two_devices();
    {
        DeviceQPU small(rt);  // 300 MiB reserve on 1 MiB devices
        EXPECT_RUNTIME_ERROR(small.init_state(3, {}), "memory out of range");
    }
    rt.fail_allocation_at = rt.allocations + 2;
    {
        DeviceQPU failing(rt);
        failing.set_memory_reserve(0);
        EXPECT_RUNTIME_ERROR(failing.init_state(3, {}), "out of memory");
        EXPECT_EQ(table().free_count, 2);  // lock free and nothing kept
        EXPECT_TRUE(rt.live.empty());
    }
    // The lock is free: another state reserves at once.
    DeviceQPU next(rt);
    next.set_memory_reserve(0);
    EXPECT_TRUE(next.init_state(3, {}));
    EXPECT_EQ(table().free_count, 1);
}

TEST_F(Reservation, StatesOfOneProcessNeverShareADevice) {
    FakeDeviceRuntime rt = two_devices();
    auto state = [&rt] {
        auto d = std::make_unique<DeviceQPU>(rt);
        d->set_memory_reserve(0);
        return d;
    };
    auto a = state(), b = state(), c = state();
    a->init_state(3, {});
    b->init_state(3, {});
    ASSERT_EQ(a->devices().size(), 1u);
    ASSERT_EQ(b->devices().size(), 1u);
    EXPECT_NE(a->devices().front(), b->devices().front());
    EXPECT_EQ(table().free_count, 0);
    // Only this process holds the devices: no waiting for itself.
    EXPECT_RUNTIME_ERROR(c->init_state(3, {}), "can't find gpu.");
    a.reset();
    EXPECT_TRUE(c->init_state(3, {}));
}

TEST_F(Reservation, APeerAccessFailureGivesTheDevicesBackAndSplitsAnotherWay) {
    // Three devices of 32 amplitudes; 64 need two of them, and 0 cannot map 1.
    FakeDeviceRuntime rt({{32 * 16, 1u << 20}, {32 * 16, 1u << 20}, {32 * 16, 1u << 20}});
    rt.enable_fails = [](int from, int to) { return (from == 0 && to == 1) || (from == 1 && to == 0); };
    {
        DeviceQPU d(rt);
        d.set_memory_reserve(0);
        EXPECT_TRUE(d.init_state(6, random_state(6, 3)));
        EXPECT_EQ(d.devices(), (std::vector<int>{0, 2}));
        EXPECT_EQ(table().free_count, 1);
        Matrix s;
        d.get_state(s);
        EXPECT_LT(max_difference(s, random_state(6, 3)), 1e-15);
    }
    EXPECT_EQ(table().free_count, 3);
    EXPECT_TRUE(rt.enabled.empty());
    EXPECT_TRUE(rt.live.empty());
}

TEST_F(Reservation, MorePeersThanADeviceCanMapIsAClearErrorAndLeaksNothing) {
    // Nine devices of 32 amplitudes and one of 224, each able to map at most 8
    // peers: a state of 512 amplitudes needs all ten, so each would need 9.
    std::vector<FakeDeviceRuntime::Device> ten(9, {32 * 16, 1u << 20});
    ten.push_back({224 * 16, 1u << 20});
    FakeDeviceRuntime rt(ten);
    rt.enable_fails = [&rt](int from, int) {
        return std::count_if(rt.enabled.begin(), rt.enabled.end(),
                             [from](const auto& e) { return e.first == from; }) >= 8;
    };
    const Matrix start = random_state(8, 5);  // 256 amplitudes: eight devices, 7 peers each
    {
        DeviceQPU d(rt);
        d.set_memory_reserve(0);
        EXPECT_TRUE(d.init_state(8, start));
        EXPECT_EQ(d.devices().size(), 8u);
        Matrix big(512);
        big[0] = 1.0;
        EXPECT_RUNTIME_ERROR(d.init_state(9, big),
                             "GPUQVM: the free devices that could hold the state cannot all map "
                             "each other's memory (peer mapping resources exhausted).");
        EXPECT_EQ(table().free_count, 10);
        EXPECT_TRUE(rt.enabled.empty());
    }
    EXPECT_EQ(table().free_count, 10);
    EXPECT_TRUE(rt.live.empty());
}

TEST(DeviceRuntimeFailures, NoDriverFailsTheConstructorWithTheRuntimeText) {
    FakeDeviceRuntime rt;
    rt.driver = false;
    EXPECT_RUNTIME_ERROR(DeviceQPU d(rt); (void)d, "CUDA driver version is insufficient for CUDA runtime version");
}

TEST(SignalHandlers, ThePreviousSigintHandlerIsKept) {
    // A process with its own SIGINT handler (as the interpreter has) keeps it.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        struct sigaction act {};
        act.sa_handler = [](int) {};
        sigaction(SIGINT, &act, nullptr);
        gpu_table::set_table_name(unique_table_name());
        int rc = 0;
        {
            FakeDeviceRuntime rt = two_devices();
            DeviceQPU d(rt);
            d.set_memory_reserve(0);
            d.init_state(2, {});
            struct sigaction now {};
            sigaction(SIGINT, nullptr, &now);
            if (now.sa_handler != act.sa_handler) rc = 1;
            struct sigaction term {};
            sigaction(SIGTERM, nullptr, &term);
            if (term.sa_handler == SIG_DFL) rc = 2;  // ours is installed there
        }
        gpu_table::unlink_table();
        _exit(rc);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

class DeviceStateErrors : public TableFixture {
protected:
    void SetUp() override {
        TableFixture::SetUp();
        device = std::make_unique<DeviceQPU>(rt);
        device->set_memory_reserve(0);
        device->init_state(3, {});
    }
    void TearDown() override {
        device.reset();
        TableFixture::TearDown();
    }
    FakeDeviceRuntime rt{{{1u << 20, 1u << 20}}};
    std::unique_ptr<DeviceQPU> device;
};

TEST_F(DeviceStateErrors, RefusedGatesAndMeasurements) {
    const Matrix m2 = gate_matrix(GateType::H, {0});
    EXPECT_RUNTIME_ERROR(device->apply_gate(GateType::TOFFOLI, m2, {0}, 1, false), "gate type");
    EXPECT_RUNTIME_ERROR(device->apply_gate(GateType::GATE_UNDEFINED, m2, {0}, 1, false), "gate type");
    EXPECT_RUNTIME_ERROR(device->apply_gate(GateType::ORACLE, Matrix(4096), {0, 1, 2, 3, 4, 5}, 6, false),
                         "gate matrix is too large for GPUQVM");
    EXPECT_RUNTIME_ERROR(device->apply_gate(GateType::H, m2, {3}, 1, false),
                         "GPUQVM: qubit 3 is outside the 3-qubit state.");
    EXPECT_RUNTIME_ERROR(device->apply_gate(GateType::SWAP, Matrix(16), {1, 1}, 2, false),
                         "GPUQVM: qubit 1 appears twice in one gate.");
    EXPECT_RUNTIME_ERROR(device->apply_controlled_oracle(GateType::ORACLE, Matrix(16), {0, 1}, {1}, false),
                         "GPUQVM: qubit 1 appears twice in one gate.");
    EXPECT_RUNTIME_ERROR(device->apply_gate(GateType::RX, Matrix(3), {0}, 1, false),
                         "GPUQVM: the gate matrix does not match its 1 target qubits.");
    EXPECT_RUNTIME_ERROR(device->qubit_measure(3), "qubit measure error.");
    // Nothing above touched the state.
    Matrix s;
    device->get_state(s);
    EXPECT_EQ(s[0], std::complex<double>(1.0, 0.0));
}

TEST_F(DeviceStateErrors, PreparingTheSameSizeAgainResetsWithoutAllocating) {
    device->apply_gate(GateType::X, gate_matrix(GateType::X, {1}), {1}, 1, false);
    const int before = rt.allocations;
    EXPECT_TRUE(device->init_state(3, {}));
    EXPECT_EQ(rt.allocations, before);
    Matrix s;
    device->get_state(s);
    ASSERT_EQ(s.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(s[i], std::complex<double>(i == 0 ? 1.0 : 0.0, 0.0));
    EXPECT_RUNTIME_ERROR(device->init_state(0, {}), "GPUQVM: a state needs at least one qubit.");
}

}  // namespace
