// Per-thread Mersenne Twister engines and the draws made from them.
#include "Core/QuantumMachine/RandomEngine.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "Core/QuantumMachine/ProcessLocks.h"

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

// Counts the forks this process descends from: a forked child holds copies
// of the forking thread's engines, and every child of one parent would draw
// the same stream from them. Counted by a note among the fork handlers'
// steps (ProcessLocks.h), registered as the library loads.
std::atomic<unsigned> g_fork_generation{0};

[[maybe_unused]] const bool g_fork_note_registered = [] {
    process_locks::ProcessLock note;
    note.rank = process_locks::Rank::kChildNotes;
    note.reset_in_child = [](void*) { g_fork_generation.fetch_add(1, std::memory_order_relaxed); };
    process_locks::register_lock(note);
    return true;
}();

unsigned fork_generation() { return g_fork_generation.load(std::memory_order_relaxed); }

// An engine seeded on the owning thread's first use, and again on its first
// use in each forked child: a child draws a stream of its own, and the parent
// keeps drawing its stream as if it had not forked.
template <class Engine, void (*Seed)(Engine&)>
class SeededEngine {
public:
    SeededEngine() : generation_(fork_generation()) { Seed(engine_); }
    Engine& get() {
        const unsigned now = fork_generation();
        if (now != generation_) {
            generation_ = now;
            Seed(engine_);
        }
        return engine_;
    }

private:
    Engine engine_;
    unsigned generation_;
};

using ThreadEngine = SeededEngine<RandomEngine, &init_random_engine>;

void seed_from_random_device(TranspilerRandomEngine& engine) { engine.seed(std::random_device{}()); }

RandomEngine& engine_slot(int which) {
    // One set per thread; each engine is built on its first use.
    switch (which) {
        case 0: { static thread_local ThreadEngine e; return e.get(); }
        case 1: { static thread_local ThreadEngine e; return e.get(); }
        case 2: { static thread_local ThreadEngine e; return e.get(); }
        default: { static thread_local ThreadEngine e; return e.get(); }
    }
}

}  // namespace

void init_random_engine(RandomEngine& engine) {
    const std::uint64_t ticks = clock_ticks_100ns();
    const std::uint64_t serial = g_seed_counter.fetch_add(1, std::memory_order_relaxed);
    // Children forked from one thread share its identity and the counter's
    // value: the process id tells their engines apart within a clock tick.
    const std::uint64_t thread = std::hash<std::thread::id>{}(std::this_thread::get_id()) ^
                                 (static_cast<std::uint64_t>(getpid()) << 32);
    engine.seed(mix64(ticks ^ mix64(serial ^ mix64(thread))));
}

RandomEngine& thread_random_engine() { return engine_slot(0); }
RandomEngine& error_random_engine() { return engine_slot(1); }
RandomEngine& readout_random_engine_cpu() { return engine_slot(2); }
RandomEngine& readout_random_engine_gpu() { return engine_slot(3); }

TranspilerRandomEngine& transpiler_random_engine() {
    // Reading the random device costs far more than a whole diagonalisation,
    // so it happens once per thread (and once more in a forked child).
    static thread_local SeededEngine<TranspilerRandomEngine, &seed_from_random_device> engine;
    return engine.get();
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
