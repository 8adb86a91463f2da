// Default names and register numbers as a fresh process hands them out. This
// executable holds this one test so that nothing has drawn a name before it.
#include <gtest/gtest.h>

#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumCircuit/QuantumRegister.h"
#include "Core/QuantumCircuit/UniqueName.h"

using namespace Tavro3;

TEST(FreshProcess, CountersStartAtZeroPerBaseName) {
    EXPECT_EQ(make_unique_name("QProg"), "QProg_0");
    EXPECT_EQ(make_unique_name("QProg"), "QProg_1");
    EXPECT_EQ(make_unique_name("QCircuit"), "QCircuit_0");

    const QuantumRegister first(3, "", {});
    EXPECT_EQ(first.name(), "QuantumRegister0");
    EXPECT_EQ(first.qubits(), (QubitVector{0, 1, 2}));
    EXPECT_FALSE(first.is_up_to_date());
    EXPECT_EQ(first.scanned_nodes(), 0u);
    const QuantumRegister named(2, "r", {5, 7});  // draws no number
    EXPECT_EQ(QuantumRegister(0, "", {}).name(), "QuantumRegister1");

    // Circuits and programs draw from the same counters.
    const QCircuit circuit;
    EXPECT_EQ(circuit.name(), "QCircuit_1");
    EXPECT_EQ(circuit.qubit_cache().name(), "QuantumRegister2");
    const QProg prog;
    EXPECT_EQ(prog.name(), "QProg_2");
    EXPECT_EQ(prog.qubit_cache().name(), "QuantumRegister3");
    const QCircuit sized(2);  // two register numbers: the empty cache, then the sized one
    EXPECT_EQ(sized.qubit_cache().name(), "QuantumRegister5");
}
