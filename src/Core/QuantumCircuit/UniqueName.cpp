#include "Core/QuantumCircuit/UniqueName.h"

#include <cstdint>
#include <map>
#include <mutex>

#include "Core/QuantumCircuit/UniqueNameCounter.h"
#include "Core/QuantumMachine/ProcessLocks.h"

namespace Tavro3 {

namespace {

// Function-local statics: built on first use, so no static-initialisation order
// matters, and destroyed at exit. A counter is 64-bit unsigned: it cannot
// wrap however many names a process makes, so names never repeat.
std::map<std::string, std::uint64_t>& unique_name_counters() {
    static std::map<std::string, std::uint64_t> counters;
    return counters;
}

std::mutex& unique_name_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Every circuit and program constructor takes the mutex, on any thread: it
// is held across a fork (ProcessLocks.h), and the child gets it free. The
// counters are made as the library loads: a child forked while a thread was
// making them would wait for ever for the making to end.
[[maybe_unused]] const bool g_lock_registered = [] {
    unique_name_counters();
    process_locks::register_mutex(process_locks::Rank::kUniqueNames, unique_name_mutex());
    return true;
}();

}  // namespace

std::string make_unique_name(const std::string& base_name) {
    std::lock_guard<std::mutex> lock(unique_name_mutex());
    std::uint64_t& counter = unique_name_counters()[base_name];
    const std::uint64_t n = counter;
    std::string name = base_name + "_" + std::to_string(n);
    counter = n + 1;
    return name;
}

void detail::set_next_unique_name_number(const std::string& base_name, std::uint64_t next) {
    std::lock_guard<std::mutex> lock(unique_name_mutex());
    unique_name_counters()[base_name] = next;
}

}  // namespace Tavro3
