// The heap footprint the memory checks count for a circuit, against what the
// C library's allocator reports a copy of the circuit to take.
#include <gtest/gtest.h>

#include <malloc.h>

#include <functional>
#include <string>
#include <vector>

#include "Core/QuantumCircuit/Cancellation.h"
#include "Core/QuantumCircuit/QCircuit.h"
#include "Variational/MemoryFootprint.h"

using namespace Tavro3;

namespace {

#if defined(__SANITIZE_ADDRESS__)
#define TAVRO3_ALLOCATOR_STATISTICS 0  // the sanitizer's allocator keeps its own
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVRO3_ALLOCATOR_STATISTICS 0
#endif
#endif
#if !defined(TAVRO3_ALLOCATOR_STATISTICS) && defined(__GLIBC__)
#define TAVRO3_ALLOCATOR_STATISTICS 1
#endif

#if TAVRO3_ALLOCATOR_STATISTICS
// Bytes of heap blocks in use, with their headers, as the allocator counts them.
double heap_in_use() {
    const struct mallinfo2 info = mallinfo2();
    return double(info.uordblks) + double(info.hblkhd);
}
#endif

QCircuit gates(int count) {
    QCircuit c;
    for (int k = 0; k < count; ++k) c.append(k % 2 ? RX(k % 3, 0.1 * k) : CNOT(k % 3, (k + 1) % 3));
    return c;
}

}  // namespace

TEST(MemoryFootprint, CountsWhatACopyOfTheCircuitHolds) {
#if !TAVRO3_ALLOCATOR_STATISTICS
    GTEST_SKIP() << "reads the C library allocator's statistics";
#else
    const std::vector<std::pair<std::string, std::function<QCircuit()>>> cases = {
        {"100 gates", [] { return gates(100); }},
        {"oracle on 6 qubits", [] {
             QCircuit c = gates(3);
             c.append(Oracle({0, 1, 2, 3, 4, 5}, MatrixXcd::Identity(64, 64)));
             return c;
         }},
        {"nested, controlled and daggered", [] {
             QCircuit inner = gates(40);
             inner.control({7, 8});
             QCircuit outer = gates(10);
             outer.append(inner.dagger());
             QCircuit top;
             top.append(outer);
             top.append(gates(20));
             top.append(H(5).control(9));
             return top;
         }},
    };
    for (const auto& [label, make] : cases) {
        const QCircuit original = make();
        const double counted = circuit_heap_bytes(original);
        // The statistics cover every thread of the process: a thread an
        // earlier test left behind may allocate or free between the two
        // readings. Such a reading only adds to or takes from one copy, so
        // a few copies are measured and the first inside the bounds kept.
        double held = 0;
        for (int attempt = 0; attempt < 5; ++attempt) {
            const double before = heap_in_use();
            const QCircuit copy(original);
            held = heap_in_use() - before;
            EXPECT_EQ(copy.nodes().size(), original.nodes().size());
            if (counted >= held && counted <= 1.5 * held) break;
        }
        // Never less than the copy holds; more only by the spare room of the
        // original's node lists.
        EXPECT_GE(counted, held) << label;
        EXPECT_LE(counted, 1.5 * held) << label;
    }
#endif
}

// The footprints walk every node of a circuit or program, which for millions
// of gates takes a while: a stop request ends the walk.
TEST(MemoryFootprint, WalksStopWhenAskedTo) {
    const QCircuit flat = gates(10);
    QCircuit outer;
    outer.append(flat);
    const QProg program(flat);
    const CancellationScope scope([] { return true; });
    EXPECT_THROW(circuit_heap_bytes(flat), Cancelled);
    EXPECT_THROW(circuit_heap_bytes(outer), Cancelled);
    EXPECT_THROW(program_heap_bytes(program), Cancelled);
}
