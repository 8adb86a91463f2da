// Flattening a program stops on a cancellation request, also when the
// program holds no circuit (whose expansion checks on its own): plain gate,
// measurement and nested program nodes, a conditional and a loop.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Core/QuantumCircuit/Cancellation.h"
#include "Core/QuantumCircuit/QProg.h"

using namespace Tavro3;

namespace {

int g_asked = 0;
bool stop_and_count() {
    ++g_asked;
    return true;
}

QProg gates_only(std::size_t count) {
    QProg p;
    for (std::size_t i = 0; i < count; ++i) p.append(QGate(GateType::H, {i % 3}, {}, {}));
    p.append(QMeasure(0, ClassicalBitRef(0)));
    return p;
}

}  // namespace

TEST(FlattenCancellation, PendingRequestStopsFlatteningWithoutCircuits) {
    QProg plain = gates_only(50);
    plain.append(gates_only(20));  // a nested plain program, inlined
    QProg conditional = QProg::make_conditional({{{0}, false}, {{}, true}}, {gates_only(10), gates_only(5)});
    QProg loop = QProg::make_loop({0}, gates_only(10));
    QProg mixed = gates_only(5);
    mixed.append(conditional);
    mixed.append(loop);
    const std::vector<std::pair<std::string, std::function<void()>>> cases = {
        {"plain flatten", [&] { plain.flatten(); }},
        {"plain flattened nodes", [&] { plain.flattened_nodes(); }},
        {"conditional flatten", [&] { conditional.flatten(); }},
        {"loop flatten", [&] { loop.flatten(); }},
        {"mixed flattened nodes", [&] { mixed.flattened_nodes(); }},
    };
    for (const auto& [name, work] : cases) {
        g_asked = 0;
        {
            CancellationScope scope(&stop_and_count);
            EXPECT_THROW(work(), Cancelled) << name;
        }
        EXPECT_EQ(g_asked, 1) << name;  // asked at once, and stopped there
        work();                         // without a scope it runs to the end
    }
    EXPECT_EQ(plain.flatten().nodes().size(), 72u);
}
