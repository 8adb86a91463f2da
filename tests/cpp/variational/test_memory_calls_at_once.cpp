// Calls at once under an address-space limit weigh each byte once: what a
// call has mapped of its claim (its states, reserved or not, the threads it
// started) is part of the process's size, which every room is read from, and
// no longer part of the claim the other calls weigh. A call let through keeps
// the room of its states, and the calls checked after it are still refused
// where the room lacks theirs.
#include <gtest/gtest.h>
#include <omp.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Core/Noise/NoiseModel.h"
#include "Core/Noise/QuantumError.h"
#include "Core/QuantumCircuit/Cancellation.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumMachine/CallClaims.h"
#include "Core/QuantumMachine/LargeBlocks.h"
#include "Core/QuantumMachine/ThreadStart.h"
#include "Hamiltonian/PauliOperator.h"
#include "Variational/Expectation.h"
#include "Variational/ThreadStartMemory.h"
#include "Variational/VariationalGateFactories.h"
#include "Variational/VariationalQuantumCircuit.h"
#include "support/AddressSpaceLimit.h"
#include "support/InChild.h"
#include "support/RefusalFigure.h"
#include "support/RoomChecks.h"

namespace {

using namespace Tavro3;
using support::Signal;

constexpr double kMiB = 1024.0 * 1024;

// A 21-qubit request's check: two states of 32 MiB and 1 MiB besides.
constexpr double kState = 32.0 * kMiB;
constexpr double kNeed = 2.0 * kState + kMiB;

// Whether a check of such a request by the calling thread lets it through.
bool let_through(const char* request) {
    try {
        check_team_memory(
            request, 21, [](int) { return kNeed; }, [] { return std::string("two states"); }, 2,
            kState);
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

TEST(CallsAtOnce, ACallCheckedAfterAnotherMappedItsStatesWeighsThemOnce) {
    if (support::kAddressSanitizer) GTEST_SKIP() << "address-space limits under AddressSanitizer";
    support::in_child([] {
        Signal mapped, checked;
        bool first_ran = false;
        // The first call's thread starts (its stack, its allocator arena)
        // before the limit, so that the room holds the calls alone.
        Signal started, go;
        std::thread first([&] {
            void* volatile warm = std::malloc(64);
            std::free(warm);
            started.raise();
            go.wait();
            threading::CallClaim scope;
            if (!let_through("first")) return mapped.raise();
            first_ran = true;
            void* a = allocate_block(std::size_t(kState));
            void* b = allocate_block(std::size_t(kState));
            std::memset(a, 1, 4096);
            std::memset(b, 1, 4096);
            mapped.raise();
            checked.wait();
            free_block(a, std::size_t(kState));
            free_block(b, std::size_t(kState));
        });
        started.wait();
        // Room for two such calls and a half, not for a third: counted
        // twice, the first call's states left the second 0.6 of its need.
        ASSERT_TRUE(support::limit_room(std::uint64_t(2.6 * kNeed)));
        go.raise();
        mapped.wait();
        EXPECT_TRUE(first_ran);
        {
            threading::CallClaim scope;
            EXPECT_TRUE(let_through("second"));
            // A third call finds the room of neither.
            std::thread([] {
                threading::CallClaim third;
                EXPECT_FALSE(let_through("third"));
            }).join();
        }
        checked.raise();
        first.join();
    });
}

TEST(CallsAtOnce, ThreadsACallStartedAreWeighedOnce) {
    if (support::kAddressSanitizer) GTEST_SKIP() << "address-space limits under AddressSanitizer";
    support::in_child([] {
        const double thread = threading::new_thread_bytes();
        Signal noted, started, done;
        std::atomic<bool> release{false};
        // A call whose claim counts three new threads starts two of them.
        std::thread call([&] {
            void* volatile warm = std::malloc(64);
            std::free(warm);
            threading::CallClaim scope;
            threading::Claim* claim = threading::detail::claim_of_this_thread();
            {
                std::lock_guard<std::mutex> lock(threading::detail::claim_registry().mutex());
                claim->bytes = 3.0 * thread;
                threading::detail::claim_registry().note(*claim);
            }
            noted.raise();
            started.wait();
            threading::ThreadOptions options;
            options.in_callers_claim = true;
            threading::StartedThreads team = threading::start_threads(
                2,
                [&](int) {
                    while (!release.load()) std::this_thread::yield();
                },
                options);
            EXPECT_EQ(team.count(), 2);
            done.raise();
            team.join();
        });
        noted.wait();
        ASSERT_TRUE(support::limit_room(std::uint64_t(4.2 * thread)));
        EXPECT_EQ(threading::new_threads_that_fit(8), 1);
        started.raise();
        done.wait();
        // Their stacks and arenas are in the process's size now, and out of
        // the claim: one more thread still fits, as before they started.
        EXPECT_EQ(threading::new_threads_that_fit(8), 1);
        release = true;
        call.join();
    });
}

// The bytes of the process's pages in memory (the second field of
// /proc/self/statm).
std::uint64_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0, pages = 0;
    statm >> size >> pages;
    return pages * std::uint64_t(sysconf(_SC_PAGE_SIZE));
}

// A call held at a cancellation ask once the pages of one of its states at
// least are in memory; the ask waits until the test lets it go, then stops
// the call.
struct HeldOnceMapped {
    static inline std::uint64_t resident_before = 0;
    static inline double state = 0.0;
    static inline Signal* holding = nullptr;
    static inline Signal* go_on = nullptr;

    static bool check() {
        if (double(resident_bytes()) < double(resident_before) + state) return false;
        holding->raise();
        go_on->wait();
        return true;
    }
};

// An exact evaluation started beside a call that holds its states: in a room
// of both figures (each learnt from a refusal) it runs, and gives its value;
// in a room that lacks a fifth of its figure it is refused up front. The
// call beside it maps a state per shot, unreserved (an evaluation with errors
// after its gates, one with readout errors alone), or reserves its two
// states (a gradient). Counted in the noisy call's claim while they were
// mapped, its states left the exact call refused with room to spare; a
// gradient's states reserved as one block of their joint length were mapped
// beside that reservation, so that the exact call found one state less. The
// states hold 20 qubits (16 MiB), the room is under the spares' floor, and
// each call runs on one thread, so that no team takes room.
TEST(CallsAtOnce, AnExactCallBesideOneHoldingItsStatesRunsWhereBothFiguresFit) {
    if (support::kAddressSanitizer) GTEST_SKIP() << "address-space limits under AddressSanitizer";
    enum class Beside { kGateErrors, kReadoutErrors, kGradient };
    struct Case {
        const char* label;
        Beside beside;
        double share;  // of the exact call's figure, beside the other call's
        bool runs;
    };
    const Case cases[] = {
        {"errors after gates, room for both", Beside::kGateErrors, 1.15, true},
        {"readout errors, room for both", Beside::kReadoutErrors, 1.15, true},
        {"gradient, room for both", Beside::kGradient, 1.15, true},
        {"errors after gates, room short of the exact call's", Beside::kGateErrors, 0.8, false},
        {"readout errors, room short of the exact call's", Beside::kReadoutErrors, 0.8, false},
        {"gradient, room short of the exact call's", Beside::kGradient, 0.8, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        support::in_child([&] {
            omp_set_num_threads(1);
            QProg program;
            program.append(H(0));
            program.append(H(19));
            const PauliOperator op({{"Z0", 1.0}, {"X19", 0.5}});
            NoiseModel model;
            if (c.beside == Beside::kReadoutErrors)
                model.set_readout_error({{0.9, 0.1}, {0.2, 0.8}});
            else
                model.add_single_qubit_error(GateType::H, QuantumError(1, {{"X", 0.1}, {"I", 0.9}}));
            // A gradient of 400 variational gates, long enough to be held.
            VariationalQuantumCircuit vqc;
            vqc.set_Param(std::vector<std::size_t>{400});
            for (std::size_t k = 0; k < 400; ++k)
                vqc << RX(Qubit(k % 20), vqc.Param(std::vector<std::size_t>{k}));
            const std::vector<double> angles(400, 0.1);
            const auto other = [&] {
                if (c.beside == Beside::kGradient)
                    vqc.get_gradients(angles.data(), op);
                else
                    expectation_with_backend(program, op, 1000000, model, 1, "CPU");
            };
            const auto exact = [&] { return expectation_with_backend(program, op, 1, NoiseModel(), 1, "CPU"); };
            const double value = exact();
            Signal figured, go, holding, go_on;
            double other_figure = 0.0;
            bool stopped = false;
            std::thread beside([&] {
                omp_set_num_threads(1);
                other_figure = support::figure_of(other);
                figured.raise();
                go.wait();
                HeldOnceMapped::holding = &holding;
                HeldOnceMapped::go_on = &go_on;
                HeldOnceMapped::state = 16.0 * kMiB;
                HeldOnceMapped::resident_before = resident_bytes();
                try {
                    CancellationScope scope(&HeldOnceMapped::check);
                    other();
                    ADD_FAILURE() << "the call beside ran to its end unheld";
                } catch (const Cancelled&) {
                    stopped = true;
                } catch (const std::exception& e) {
                    ADD_FAILURE() << "the call beside: " << e.what();
                }
                holding.raise();
            });
            figured.wait();
            const double exact_figure = support::figure_of(exact);
            EXPECT_GT(other_figure, 32.0 * kMiB);
            EXPECT_GT(exact_figure, 16.0 * kMiB);
            EXPECT_TRUE(support::limit_room(std::uint64_t(other_figure + c.share * exact_figure)));
            go.raise();
            holding.wait();
            try {
                EXPECT_NEAR(exact(), value, 1e-12);
                EXPECT_TRUE(c.runs) << "let through in a room short of its figure";
            } catch (const std::runtime_error& e) {
                EXPECT_FALSE(c.runs) << e.what();
                EXPECT_NE(std::string(e.what()).find("expectation : needs"), std::string::npos)
                    << e.what();
            }
            go_on.raise();
            beside.join();
            EXPECT_TRUE(stopped);
        });
    }
}

// A later check of the same call weighs what the call will still map: what it
// took of its claim before (a block it mapped and holds) is in the process's
// size, and the claim the later check notes is whole again. The first call
// maps a block of 48 MiB that its check let through and holds it, then is
// checked again for a second one; a second call that fits beside the first
// block, not beside both, is refused, and the first call's second block maps.
TEST(CallsAtOnce, ALaterCheckOfACallWeighsWhatItWillStillMap) {
    if (support::kAddressSanitizer) GTEST_SKIP() << "address-space limits under AddressSanitizer";
    support::in_child([] {
        const double block = 48.0 * kMiB;
        const auto check = [](const char* request, double bytes) {
            check_team_memory(request, 0, [bytes](int) { return bytes; },
                              [] { return std::string("a block"); });
        };
        Signal started, go, checked, second_done;
        std::thread first([&] {
            void* volatile warm = std::malloc(64);
            std::free(warm);
            started.raise();
            go.wait();
            threading::CallClaim scope;
            void* a = nullptr;
            void* b = nullptr;
            try {
                check("first", block);
                a = allocate_block(std::size_t(block));
                check("first, again", block);
            } catch (const std::exception& e) {
                ADD_FAILURE() << "the first call: " << e.what();
            }
            checked.raise();
            second_done.wait();
            try {
                if (a) b = allocate_block(std::size_t(block));
            } catch (const std::bad_alloc&) {
                ADD_FAILURE() << "the first call's second block failed after its check";
            }
            free_block(a, std::size_t(block));
            free_block(b, std::size_t(block));
        });
        started.wait();
        EXPECT_TRUE(support::limit_room(std::uint64_t(2.0 * block + 20.0 * kMiB)));
        go.raise();
        checked.wait();
        void* held = nullptr;
        {
            threading::CallClaim scope;
            try {
                check("second", 30.0 * kMiB);
                ADD_FAILURE() << "the second call was let through";
                held = allocate_block(std::size_t(30.0 * kMiB));
            } catch (const std::runtime_error&) {
            } catch (const std::bad_alloc&) {
            }
        }
        second_done.raise();
        first.join();
        free_block(held, std::size_t(30.0 * kMiB));
    });
}

}  // namespace
