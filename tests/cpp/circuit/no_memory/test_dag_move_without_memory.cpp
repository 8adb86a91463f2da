// The transpiler's working DAG moves without asking for memory: passes hand
// their results over by move assignment, which must not end the process when
// memory has run out.
#include <gtest/gtest.h>

#include <cstdint>
#include <type_traits>
#include <utility>

#include "Core/QuantumCircuit/QCircuit.h"
#include "Transpiler/DAGQCircuit.h"
#include "circuit/no_memory/CountingAllocator.h"
#include "support/InChild.h"

using namespace Tavro3;
using namespace no_memory;

static_assert(std::is_nothrow_move_assignable_v<DAGQCircuit>);

TEST(MovesWithoutMemory, ADagWithItsCircuitBuiltMovesWithoutAskingForMemory) {
    support::in_child([] {
        QCircuit source;
        source.append(QGate(GateType::H, {0}, {}))
            .append(QGate(GateType::CNOT, {0, 1}, {}))
            .append(QGate(GateType::RX, {2}, {0.25}));
        DAGQCircuit dag;
        dag.from_circuit(source, false);
        const std::size_t gates = dag.circuit().nodes().size();  // builds the cached circuit
        DAGQCircuit target;
        const std::int64_t refused = g_refused;
        {
            NoMemory none;
            target = std::move(dag);
        }
        EXPECT_EQ(g_refused - refused, 0) << "the move asked for memory";
        EXPECT_EQ(target.circuit().nodes().size(), gates);
        EXPECT_EQ(gates, 3u);
    });
}
