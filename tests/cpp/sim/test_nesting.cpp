// Nested circuits and programs on a small thread stack: every operation at the
// deepest nesting allowed fits in 256 KiB, and deeper nesting is refused with
// an error instead of overflowing the stack.
#include <gtest/gtest.h>
#include <pthread.h>

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

#include "Core/Noise/NoiseModel.h"
#include "Core/QuantumCircuit/NestingDepth.h"
#include "Core/QuantumMachine/CPUQVM/CPUQVM.h"
#include "SimTestSupport.h"
#include "support/ExpectThrow.h"

using namespace Tavro3;
using namespace simtest;

namespace {

constexpr std::size_t kSmallStack = 256 * 1024;

// Runs `f` on a thread with a stack of `bytes`; rethrows what it throws.
void on_small_stack(std::size_t bytes, const std::function<void()>& f) {
    struct Job {
        const std::function<void()>* f;
        std::exception_ptr error;
    } job{&f, nullptr};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
    pthread_t thread;
    const auto body = [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        try {
            (*j->f)();
        } catch (...) {
            j->error = std::current_exception();
        }
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, body, &job), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    if (job.error) std::rethrow_exception(job.error);
}

const std::string kTooDeep = "circuits and programs nest at most 16 levels deep.";

// A circuit of nesting depth `depth`: each level holds one gate and the level
// below, and every other level is daggered.
QCircuit chain(std::uint32_t depth) {
    QCircuit c;
    c.append(gate(GateType::H, {0}));
    c.append(gate(GateType::RY, {1}, {0.3}));
    for (std::uint32_t level = 2; level <= depth; ++level) {
        QCircuit outer;
        outer.append(gate(level % 2 ? GateType::S : GateType::CNOT,
                          level % 2 ? QubitVector{2} : QubitVector{0, 2}));
        outer.append(c);
        if (level % 2) outer.dagger_in_place();
        c = std::move(outer);
    }
    return c;
}

}  // namespace

TEST(Nesting, DeepestAllowedNestingWorksOnASmallStack) {
    on_small_stack(kSmallStack, [] {
        const QCircuit deep = chain(kMaxNestingDepth - 1);
        ASSERT_EQ(deep.nesting_depth(), kMaxNestingDepth - 1);
        QCircuit copy(deep);
        copy = deep;
        QCircuit deepest;
        deepest.append(copy);  // the deepest allowed
        EXPECT_EQ(deepest.nesting_depth(), kMaxNestingDepth);
        const std::vector<QGate> flat = deepest.expanded_gates();
        EXPECT_EQ(flat.size(), std::size_t(kMaxNestingDepth));
        EXPECT_EQ(deepest.qubits().size(), 3u);

        // As a program (one level more), flattened, walked with and without noise.
        QProg prog(deep);
        QProg flat_prog;
        for (const QGate& g : flat) flat_prog.append(g);
        EXPECT_EQ(prog.nesting_depth(), kMaxNestingDepth);
        EXPECT_EQ(prog.flatten().expanded_gates().size(), flat.size());
        EXPECT_TRUE(prog.is_fusable());
        EXPECT_EQ(prog.to_circuit().expanded_gates().size(), flat.size());
        CPUQVM<double> a, b;
        a.run(prog, 1, NoiseModel());
        b.run(flat_prog, 1, NoiseModel());
        EXPECT_LT(ref::max_abs_diff(to_vec(a.get_result().final_state),
                                    to_vec(b.get_result().final_state)),
                  1e-12);
        NoiseModel noise;
        noise.set_readout_error({{0.9, 0.1}, {0.1, 0.9}});
        QProg measured(prog);
        measured.append(measure(0, 0));
        a.run(measured, 3, noise);
        EXPECT_EQ(a.get_result().shots, 3u);

        // Programs nested in programs, down to the same depth.
        QProg nested;
        nested.append(gate(GateType::X, {0}));
        for (std::uint32_t level = 2; level <= kMaxNestingDepth; ++level) {
            QProg outer;
            outer.append(gate(GateType::H, {1}));
            outer.append(nested);
            nested = std::move(outer);
        }
        EXPECT_EQ(nested.nesting_depth(), kMaxNestingDepth);
        EXPECT_EQ(nested.flatten().expanded_gates().size(), std::size_t(kMaxNestingDepth));
        a.run(nested, 1, NoiseModel());
    });
}

TEST(Nesting, DeeperNestingIsRefusedNotOverflowed) {
    // Nesting 2000 levels on a small stack stops with the error one level
    // beyond the limit, leaving the container unchanged.
    on_small_stack(kSmallStack, [] {
        QCircuit c;
        c.append(gate(GateType::H, {0}));
        std::uint32_t level = 1;
        try {
            for (; level < 2000; ++level) {
                QCircuit outer;
                outer.append(gate(GateType::X, {1}));
                outer.append(c);
                c = std::move(outer);
            }
            ADD_FAILURE() << "2000 levels accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), kTooDeep);
        }
        EXPECT_EQ(level, kMaxNestingDepth);
        EXPECT_EQ(c.nesting_depth(), kMaxNestingDepth);

        QCircuit holder;
        holder.append(gate(GateType::H, {0}));
        expect_throw_text<std::runtime_error>([&] { holder.append(c); }, kTooDeep);
        EXPECT_EQ(holder.nodes().size(), 1u);
        QProg prog;
        expect_throw_text<std::runtime_error>([&] { prog.append(c); }, kTooDeep);
        expect_throw_text<std::runtime_error>([&] { QProg{c}; }, kTooDeep);
        EXPECT_TRUE(prog.nodes().empty());

        const QProg deepest_prog(chain(kMaxNestingDepth - 1));
        expect_throw_text<std::runtime_error>([&] { QProg().append(deepest_prog); }, kTooDeep);
        expect_throw_text<std::runtime_error>([&] { QProg::make_loop({0}, deepest_prog); }, kTooDeep);
        expect_throw_text<std::runtime_error>(
            [&] { QProg::make_conditional({{{}, true}, {{}, true}}, {QProg(), deepest_prog}); }, kTooDeep);
        // Cleared, a circuit takes nesting again.
        c.clear();
        EXPECT_EQ(c.nesting_depth(), 1u);
        holder.append(c);
    });
}
