// Appending a copy of a circuit or program to a program stops on a
// cancellation request while the copy is made, and leaves the program as it
// was: its nodes and its nesting depth.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Core/QuantumCircuit/Cancellation.h"
#include "Core/QuantumCircuit/QProg.h"

using namespace Tavro3;

namespace {

bool always_stop() { return true; }

}  // namespace

TEST(AppendCancellation, StoppedCopiesLeaveTheProgramAsItWas) {
    QCircuit inner;
    inner.append(QGate(GateType::H, {0}, {}, {}));
    QCircuit nested;  // depth 2: a circuit inside a circuit
    nested.append(inner);
    const QProg program(nested);
    const std::vector<std::pair<std::string, std::function<void(QProg&)>>> cases = {
        {"circuit", [&](QProg& p) { p.append(nested); }},
        {"program", [&](QProg& p) { p.append(program); }},
    };
    for (const auto& [name, append] : cases) {
        QProg target;
        target.append(QGate(GateType::X, {1}, {}, {}));
        const std::uint32_t depth = target.nesting_depth();
        {
            CancellationScope scope(&always_stop);
            EXPECT_THROW(append(target), Cancelled) << name;
        }
        EXPECT_EQ(target.nodes().size(), 1u) << name;
        EXPECT_EQ(target.nesting_depth(), depth) << name;
        append(target);
        EXPECT_EQ(target.nodes().size(), 2u) << name;
        EXPECT_GT(target.nesting_depth(), depth) << name;
    }
}
