// Per-thread Mersenne Twister engines and the draws made from them.
#include "Core/QuantumMachine/RandomEngine.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace Tavro3 {

namespace {

// Finaliser of the splitmix64 generator: spreads every input bit over the word.
std::uint64_t mix64(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

std::uint64_t clock_ticks_100ns() {
    using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

std::atomic<std::uint64_t> g_seed_counter{0};

// An engine seeded on construction, i.e. on the owning thread's first use.
struct SeededEngine {
    RandomEngine engine;
    SeededEngine() { init_random_engine(engine); }
};

RandomEngine& engine_slot(int which) {
    // One set per thread; each engine is built on its first use.
    switch (which) {
        case 0: { static thread_local SeededEngine e; return e.engine; }
        case 1: { static thread_local SeededEngine e; return e.engine; }
        case 2: { static thread_local SeededEngine e; return e.engine; }
        default: { static thread_local SeededEngine e; return e.engine; }
    }
}

}  // namespace

void init_random_engine(RandomEngine& engine) {
    const std::uint64_t ticks = clock_ticks_100ns();
    const std::uint64_t serial = g_seed_counter.fetch_add(1, std::memory_order_relaxed);
    const std::uint64_t thread = std::hash<std::thread::id>{}(std::this_thread::get_id());
    engine.seed(mix64(ticks ^ mix64(serial ^ mix64(thread))));
}

RandomEngine& thread_random_engine() { return engine_slot(0); }
RandomEngine& error_random_engine() { return engine_slot(1); }
RandomEngine& readout_random_engine_cpu() { return engine_slot(2); }
RandomEngine& readout_random_engine_gpu() { return engine_slot(3); }

TranspilerRandomEngine& transpiler_random_engine() {
    // Reading the random device costs far more than a whole diagonalisation,
    // so it happens once per thread.
    static thread_local TranspilerRandomEngine engine{std::random_device{}()};
    return engine;
}

double uniform_01(RandomEngine& engine) {
    // Top 53 bits: every value a multiple of 2^-53, strictly below 1.
    return static_cast<double>(engine() >> 11) * 0x1.0p-53;
}

double random_uniform(double a, double b) { return a + (b - a) * uniform_01(thread_random_engine()); }

std::size_t sample_discrete(RandomEngine& engine, const std::vector<double>& weights) {
    if (weights.empty()) {
        (void)uniform_01(engine);
        return 0;
    }
    const std::size_t n = weights.size();
    double total = 0.0;
    for (double w : weights) total += w;
    const double u = uniform_01(engine);
    if (!(total > 0.0)) return n - 1;  // no weight to scale by: the last index, as without a hit
    double cumulative = 0.0;
    for (std::size_t i = 0; i + 1 < n; ++i) {
        cumulative += weights[i] / total;
        if (cumulative >= u && weights[i] > 0.0) return i;
    }
    return n - 1;
}

namespace internal {

void seed_thread_random_engines_for_testing(std::uint64_t seed) {
    for (int which = 0; which < 4; ++which) engine_slot(which).seed(mix64(seed + which));
    transpiler_random_engine().seed(static_cast<std::uint32_t>(mix64(seed + 4)));
}

}  // namespace internal

}  // namespace Tavro3
