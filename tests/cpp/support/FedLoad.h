#pragma once
// Makes up the machine's load for one scope: the thread policy then decides
// from readings the test chose, not from what other processes happen to run
// on the machine meanwhile.
#include <atomic>

#include "Core/QuantumMachine/FreeCpus.h"

namespace test_support {

// While it lasts, the policy reads a machine whose other processes keep
// `busy` CPUs busy all the time (one runnable thread each) and where this
// process runs nothing but the reader: `busy` fewer CPUs free than the
// process has, and at least 1.
class FedLoad {
public:
    explicit FedLoad(int busy = 0) {
        busy_cpus().store(busy);
        Tavro3::threading::detail::free_cpus().use_readings(&read, &no_busy_threads);
    }
    ~FedLoad() { Tavro3::threading::detail::free_cpus().use_readings(); }
    FedLoad(const FedLoad&) = delete;
    FedLoad& operator=(const FedLoad&) = delete;

private:
    static std::atomic<int>& busy_cpus() {
        static std::atomic<int> busy{0};
        return busy;
    }

    static bool read(long long now_ms, Tavro3::threading::LoadReading& reading) {
        const int busy = busy_cpus().load();
        reading = Tavro3::threading::LoadReading{};
        reading.ms = now_ms;
        reading.busy = 1e-3 * static_cast<double>(now_ms) * busy;
        reading.runnable = 1 + busy;
        reading.process_busy = 0;
        reading.process_running = 1;
        return true;
    }

    static int no_busy_threads() { return 0; }
};

}  // namespace test_support
