#pragma once
// Random engines of the simulator and the transpiler, and the draws made from
// them.
//
// Every engine is private to the thread that uses it and seeded once, on that
// thread's first use. The simulator's engines are 64-bit Mersenne Twisters whose
// seed mixes the system clock (100-nanosecond ticks since 1970-01-01 UTC), a
// process-wide counter and the identities of the process and the thread, so
// engines built within one clock tick still draw different streams. The
// transpiler's engine is a 32-bit Mersenne Twister seeded from the standard
// library's non-deterministic random device. A child forked from a thread
// holds copies of that thread's engines: each is seeded afresh, once, on its
// first use in the child, so that the children of one parent draw streams of
// their own; the parent's streams go on unchanged. No seed can be set by a
// user.
#include <cstdint>
#include <random>
#include <vector>

namespace Tavro3 {

using RandomEngine = std::mt19937_64;

// Seeds the engine from the clock, the process-wide counter, the process and
// the thread.
void init_random_engine(RandomEngine& engine);

// The calling thread's engines, each built and seeded on its first use.
// thread engine: qubit measurement, Kraus operator choice, shot sampling.
RandomEngine& thread_random_engine();
// error engine: sampling of Pauli-label errors.
RandomEngine& error_random_engine();
// readout engines: the readout draw of a measurement, one per simulator kind.
RandomEngine& readout_random_engine_cpu();
RandomEngine& readout_random_engine_gpu();

// transpiler engine: the random combinations of the simultaneous diagonalisation
// and the shuffled start layout of a routing sweep. Seeded once per thread, so a
// call costs no random-device read.
using TranspilerRandomEngine = std::mt19937;
TranspilerRandomEngine& transpiler_random_engine();

// A uniform double in [0, 1) from the top 53 bits of one engine output.
double uniform_01(RandomEngine& engine);

// a + (b - a) * u with u = uniform_01(thread_random_engine()).
double random_uniform(double a, double b);

// An index drawn with probability proportional to its weight (non-negative).
// An empty list counts as the single weight 1 and yields 0.
std::size_t sample_discrete(RandomEngine& engine, const std::vector<double>& weights);

namespace internal {
// Deterministic seeding for C++ tests only: reseeds every engine of the calling
// thread (the transpiler's too) from `seed`. Nothing outside the C++ tests
// calls this.
void seed_thread_random_engines_for_testing(std::uint64_t seed);
}  // namespace internal

}  // namespace Tavro3
