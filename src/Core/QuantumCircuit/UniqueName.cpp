#include "Core/QuantumCircuit/UniqueName.h"

#include <map>
#include <mutex>

namespace Tavro3 {

namespace {

// Function-local statics: built on first use, so no static-initialisation order
// matters, and destroyed at exit.
std::map<std::string, int>& unique_name_counters() {
    static std::map<std::string, int> counters;
    return counters;
}

std::mutex& unique_name_mutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

std::string make_unique_name(const std::string& base_name) {
    std::lock_guard<std::mutex> lock(unique_name_mutex());
    int& counter = unique_name_counters()[base_name];
    const int n = counter;
    std::string name = base_name + "_" + std::to_string(n);
    counter = n + 1;
    return name;
}

}  // namespace Tavro3
