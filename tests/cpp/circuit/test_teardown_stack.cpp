// Tearing deeply nested circuits and programs down needs no deeper call
// stack: built on the main thread, they are copied and destroyed on a thread
// with a 64 KiB stack, where a destructor that recursed once per level would
// overflow within a few thousand levels.
#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/QuantumCircuit/QProg.h"
#include "support/InChild.h"
#include "support/SmallStack.h"

using namespace Tavro3;

namespace {

// AddressSanitizer's runtime and larger frames want more room; 10,000 levels
// torn down recursively overflow either stack.
constexpr std::size_t kTinyStack = (support::kAddressSanitizer ? 256 : 64) * 1024;
constexpr int kLevels = 10000;

// Each level holds a gate, then the level below.
QCircuit nested_circuit(int levels) {
    QCircuit circuit;
    for (int level = 0; level < levels; ++level) {
        QCircuit outer;
        outer.append(QGate(GateType::H, {Qubit(level % 3)}, {}));
        outer.append(std::move(circuit));
        circuit = std::move(outer);
    }
    return circuit;
}

QProg nested_program(int levels) {
    QProg prog;
    prog.append(QGate(GateType::X, {0}, {}));
    for (int level = 0; level < levels; ++level) {
        QProg outer;
        outer.append(QGate(GateType::H, {Qubit(level % 3)}, {}));
        outer.append(std::move(prog));
        prog = std::move(outer);
    }
    return prog;
}

}  // namespace

TEST(TeardownStack, NestedCircuitsAreDestroyedOnATinyStack) {
    std::optional<QCircuit> circuit(nested_circuit(kLevels));
    ASSERT_EQ(circuit->nesting_depth(), std::uint32_t(kLevels) + 1);
    support::on_small_stack(kTinyStack, [&] {
        {
            QCircuit copy(*circuit);  // its destructor runs here
        }
        QCircuit target = nested_circuit(1);
        target = std::move(*circuit);  // the old nodes released by assignment
        target = QCircuit();           // and the moved-in nest by the next one
        circuit.reset();
    });
}

TEST(TeardownStack, NestedProgramsAreDestroyedOnATinyStack) {
    std::optional<QProg> prog(nested_program(kLevels));
    // A program holding the nested circuit as well.
    prog->append(nested_circuit(kLevels));
    support::on_small_stack(kTinyStack, [&] {
        {
            QProg copy(*prog);
        }
        QProg target = nested_program(1);
        target = std::move(*prog);
        target = QProg();
        prog.reset();
    });
}
