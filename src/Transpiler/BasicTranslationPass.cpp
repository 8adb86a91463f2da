// Translation of gates into basic gate types, in place on a DAG or into the
// result program, serially or in chunks on threads of their own (on the
// calling thread where none fits).
#include "Transpiler/BasicTranslationPass.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <stdexcept>

#include "Core/QuantumCircuit/Cancellation.h"
#include "Transpiler/PassTasks.h"
#include "Transpiler/MatrixHelpers.h"

namespace Tavro3 {

namespace {

// At or below this many gates the DAG is translated on the calling thread; above it the DAG is
// split into up to kDagTasks chunks.
constexpr std::size_t kDagSerialLimit = 2000;
constexpr std::size_t kDagTasks = 10;
constexpr std::size_t kProgSerialLimit = 20000;
// A program goes to tasks when its gate count exceeds 20000 or its wide-gate count exceeds 2000,
// and it is then split into up to 20 chunks.
constexpr std::size_t kProgWideSerialLimit = 2000;
constexpr std::size_t kProgTasks = 20;

}  // namespace

BasicTranslationPass::BasicTranslationPass(const std::string& name, int enabled)
    : TranspilationPass(name, enabled), library(&EquivalenceLibrary::get_instance()) {}

// Every call throws. DAG translation goes through run.
DAGQCircuit BasicTranslationPass::operate(const QCircuit&, const TranspilationParameter&) {
    throw std::runtime_error("DAGQCircuit BasicTranslationPass::operate() has been deprecated");
}

// Gates without controls are left alone. A controlled X, Z, P or U4 is rebuilt as CNOT, CZ, CP or
// CU on both qubits with no control list, keeping the dagger flag. The other listed kinds only
// have their gate type replaced and keep their qubits and controls.
void BasicTranslationPass::lower_controlled_gate(QGate& gate) {
    if (gate.control_qubits().empty()) return;
    const QubitVector qs = gate.qubits();
    if (qs.size() > 2)
        throw std::runtime_error(
            "BasicTranslationPass: controlled gate has unsupported arity. supported arity is 1 or 2.");
    // The rebuilt gate takes both qubits as targets, in the order qubits() gives them.
    const Qubit q0 = qs[0], q1 = qs[1];
    auto rebuild = [&](GateType type, const std::vector<double>& params) {
        QGate lowered = gate_implementation().implement(type, {q0, q1}, {}, params);
        lowered.set_dagger(gate.is_dagger());
        gate = lowered;
    };
    const std::vector<double> params = gate.parameters();
    switch (static_cast<int>(gate.gate_type())) {
        case GateType::X: rebuild(GateType::CNOT, {}); return;
        case GateType::Z: rebuild(GateType::CZ, {}); return;
        // params.at throws std::out_of_range when the gate has fewer parameters than the rebuilt
        // kind reads: one for CP, four for CU.
        case GateType::P: rebuild(GateType::CP, {params.at(0)}); return;
        case GateType::U4: rebuild(GateType::CU, {params.at(0), params.at(1), params.at(2), params.at(3)}); return;
        case GateType::Y: gate.set_gate_type(static_cast<GateType>(40)); return;
        case GateType::X1: gate.set_gate_type(static_cast<GateType>(41)); return;
        case GateType::Y1: gate.set_gate_type(static_cast<GateType>(42)); return;
        case GateType::Z1: gate.set_gate_type(static_cast<GateType>(43)); return;
        case GateType::H: gate.set_gate_type(static_cast<GateType>(44)); return;
        case GateType::T: gate.set_gate_type(static_cast<GateType>(45)); return;
        case GateType::S: gate.set_gate_type(static_cast<GateType>(46)); return;
        case 14: gate.set_gate_type(static_cast<GateType>(47)); return;
        case GateType::RX: gate.set_gate_type(static_cast<GateType>(48)); return;
        case GateType::RY: gate.set_gate_type(static_cast<GateType>(49)); return;
        case GateType::RZ: gate.set_gate_type(static_cast<GateType>(50)); return;
        case GateType::RPHI: gate.set_gate_type(static_cast<GateType>(51)); return;
        case GateType::U1: gate.set_gate_type(static_cast<GateType>(52)); return;
        case GateType::U2: gate.set_gate_type(static_cast<GateType>(53)); return;
        case GateType::U3: gate.set_gate_type(static_cast<GateType>(54)); return;
        default: return;
    }
}

// A type missing from the plan, or mapped to no stages, comes back unchanged as a one-element
// list. Otherwise each stage takes the whole output of the previous one. For a dagger gate whose
// stages yield [A, B, C], the result is [C†, B†, A†], because the adjoint of a product reverses
// its order.
std::vector<QGate> BasicTranslationPass::translate(const QGate& gate, const TranslationPlan& plan) {
    const auto entry = plan.find(static_cast<int>(gate.gate_type()));
    if (entry == plan.end() || entry->second.empty()) return {gate};
    std::vector<QGate> out = {gate};
    for (const TranslationStage& stage : entry->second) out = stage(out);
    if (gate.is_dagger()) {
        for (QGate& g : out) g.dagger_in_place();
        std::reverse(out.begin(), out.end());
    }
    return out;
}

// Splits [0, n) into `tasks` consecutive ranges of ceil(n/tasks) items, with the last range taking
// the rest; tasks must be positive. For n = 2005 and tasks = 10 the chunk is 201, and the last
// range is [1809, 2005). When n is small, trailing ranges clamp to n and are empty.
std::vector<std::pair<std::size_t, std::size_t>> BasicTranslationPass::chunks(std::size_t n, std::size_t tasks) {
    const std::size_t chunk = (n + tasks - 1) / tasks;
    std::vector<std::pair<std::size_t, std::size_t>> out;
    for (std::size_t i = 0; i < tasks; ++i) {
        const std::size_t start = std::min(i * chunk, n);
        const std::size_t end = i + 1 == tasks ? n : std::min((i + 1) * chunk, n);
        out.emplace_back(start, end);
    }
    return out;
}

// An empty basic_gate_types list leaves the DAG untouched. Measure and BARRIER are added to the
// targets alongside the requested types.
void BasicTranslationPass::run(DAGQCircuit& dag, const TranspilationParameter& param) {
    std::vector<int> targets = param.basic_gate_types;
    if (targets.empty()) return;
    targets.push_back(GateType::Measure);
    targets.push_back(GateType::BARRIER);
    std::vector<QGate> gates = dag.gates();
    GateTypeSet types;
    // Controlled gates are lowered before their types are collected, so the plan is built for the
    // lowered kinds that translation will see.
    for (QGate& g : gates) {
        lower_controlled_gate(g);
        types.insert(static_cast<int>(g.gate_type()));
    }
    const TranslationPlan plan = library->convert(types, targets);
    const std::size_t n = gates.size();
    // tasks lies between 1 and 10, so slots[0] exists for the serial path even on an empty DAG.
    const std::size_t tasks = std::max<std::size_t>(1, std::min(n, kDagTasks));
    std::vector<std::vector<QGate>> slots(tasks);
    CancellationRelay relay;
    // Each call writes only its own slot, so chunks share no output. Before each gate it checks
    // the relay and calls check_cancelled.
    auto body = [&](std::size_t start, std::size_t end, std::vector<QGate>& out) {
        out.reserve(2 * (end - start));
        for (std::size_t i = start; i < end; ++i) {
            if (relay.stop_requested()) return;
            check_cancelled();
            for (QGate& g : translate(gates[i], plan)) out.push_back(std::move(g));
        }
    };
    // With at most 2000 gates, everything goes into slot 0 and the other slots stay empty.
    if (n <= kDagSerialLimit) {
        body(0, n, slots[0]);
    } else {
        const auto bounds = chunks(n, tasks);
        run_pass_tasks(tasks, relay, [&](std::size_t i) { body(bounds[i].first, bounds[i].second, slots[i]); });
    }
    // Nothing is changed before every translation has succeeded.
    dag.clear();
    // Slots are appended in index order, which is chunk order, so the gates keep their original
    // sequence.
    dag.vertex_index.reserve(2 * n);
    for (auto& slot : slots) {
        for (const QGate& g : slot) dag.append_gate(g);
        // Each slot's gates are dropped as soon as they are copied into the DAG.
        slot.clear();
    }
}

// This is the state shared by the chunks of translate_to_prog. The gates and the plan are only
// read. The slots, the per-qubit 2x2 products and the pending flags each have one entry per chunk,
// so no two tasks write the same vectors.
struct BasicTranslationPass::ProgContext {
    const std::vector<QGate>* gates = nullptr;
    const TranslationPlan* plan = nullptr;
    QProg* prog = nullptr;
    bool fuse = false;
    std::size_t max_qubit = 0;
    std::vector<std::vector<QGate>> slots;
    std::vector<std::vector<Eigen::Matrix2cd>> products;
    std::vector<std::vector<char>> pending;
    const CancellationRelay* relay = nullptr;  // set for chunks on tasks
};

namespace {

void emit_to_prog(QProg& prog, const QGate& gate) {
    if (gate.gate_type() == GateType::Measure) {
        const auto cbit = static_cast<std::uint64_t>(gate.parameters().at(0));
        prog.append(QMeasure(gate.target_qubits().at(0), ClassicalBitRef(cbit)));
    } else {
        prog.append(gate);
    }
}

}  // namespace

// to_slot chooses between buffering in ctx.slots[slot], used by task chunks, and appending
// straight to ctx.prog, used by the serial path.
void BasicTranslationPass::translate_range(ProgContext& ctx, std::size_t start, std::size_t end, bool to_slot,
                                           std::size_t slot) {
    std::vector<QGate>& out = ctx.slots[slot];
    out.reserve(2 * (end - start));
    std::vector<Eigen::Matrix2cd>& product = ctx.products[slot];
    std::vector<char>& pending = ctx.pending[slot];
    const Eigen::Matrix2cd identity = Eigen::Matrix2cd::Identity();
    auto emit = [&](const QGate& g) {
        if (to_slot)
            out.push_back(g);
        else
            emit_to_prog(*ctx.prog, g);
    };
    // Left-multiplying by g.matrix(true) keeps the products in acting order: A then B on one qubit
    // leaves the product B·A.
    auto absorb = [&](const QGate& g) {
        const Qubit q = g.qubits().at(0);
        product[q] = Eigen::Matrix2cd(g.matrix(true)) * product[q];
        pending[q] = 1;
    };
    // Emits the pending product of q as a translated U4 gate unless it is the
    // identity up to phase; `reset_always` also drops an identity product.
    auto flush = [&](Qubit q, bool reset_always) {
        bool emitted = false;
        // With tolerance 1e-12, a product equal to the identity up to global phase emits nothing;
        // two H gates in a row are an example.
        if (pending[q] && !equal_up_to_phase(product[q], identity, 1e-12)) {
            // The fused product becomes one U4 gate, and the plan can translate it because U4 is
            // added to the sources whenever fusion is on.
            for (const QGate& g : translate(U4(q, product[q]), *ctx.plan)) emit(g);
            emitted = true;
        }
        if (emitted || reset_always) {
            product[q] = identity;
            pending[q] = 0;
        }
    };
    for (std::size_t i = start; i < end; ++i) {
        if (ctx.relay != nullptr && ctx.relay->stop_requested()) return;
        check_cancelled();
        const QGate& g = (*ctx.gates)[i];
        const int type = static_cast<int>(g.gate_type());
        // Types at or above BARRIER are emitted untranslated. When fusing, only their targets'
        // non-identity products are flushed before them, and identity products stay pending.
        if (type >= GateType::BARRIER) {
            if (ctx.fuse)
                for (Qubit q : g.target_qubits()) flush(q, false);
            emit(g);
        } else if (ctx.fuse && g.qubits().size() == 1 && !is_projector_gate(g)) {
            absorb(g);
        } else {
            for (const QGate& v : translate(g, *ctx.plan)) {
                if (ctx.fuse && v.qubits().size() == 1 && !is_projector_gate(v)) {
                    absorb(v);
                } else {
                    // Every qubit the gate touches is flushed first, so the fused products come
                    // before it in the output.
                    if (ctx.fuse)
                        for (Qubit q : v.qubits()) flush(q, true);
                    emit(v);
                }
            }
        }
    }
    // At the end of a range every qubit from 0 to max_qubit is flushed. No product therefore
    // crosses a chunk boundary, and each chunk starts from identity products.
    if (ctx.fuse)
        for (Qubit q = 0; q <= ctx.max_qubit; ++q) flush(q, true);
}

// Measure, BARRIER, ECHO and IDLE are added to the target kinds. Any nonzero optimization_level
// turns on fusion, which adds U4 to the sources because flushed products are translated from U4.
void BasicTranslationPass::translate_to_prog(const std::vector<QGate>& gates, QProg& prog,
                                             const GateTypeSet& source_types, std::size_t max_qubit,
                                             std::size_t wide_gate_count, const int& optimization_level,
                                             const std::vector<int>& basic_types) const {
    std::vector<int> targets = basic_types;
    for (int kept : {int(GateType::Measure), int(GateType::BARRIER), int(GateType::ECHO), int(GateType::IDLE)})
        targets.push_back(kept);
    ProgContext ctx;
    ctx.fuse = optimization_level != 0;
    GateTypeSet sources = source_types;
    if (ctx.fuse) sources.insert(GateType::U4);
    const TranslationPlan plan = library->convert(sources, targets);
    const std::size_t n = gates.size();
    const std::size_t tasks = std::max<std::size_t>(1, std::min(n, kProgTasks));
    ctx.gates = &gates;
    ctx.plan = &plan;
    ctx.prog = &prog;
    ctx.max_qubit = max_qubit;
    ctx.slots.assign(tasks, {});
    // Each slot gets one identity product and one cleared flag per qubit from 0 to max_qubit.
    // Products are indexed by qubit, so max_qubit must cover every qubit the gates use.
    ctx.products.assign(tasks, std::vector<Eigen::Matrix2cd>(max_qubit + 1, Eigen::Matrix2cd::Identity()));
    ctx.pending.assign(tasks, std::vector<char>(max_qubit + 1, 0));
    // Programs within both limits are written straight into prog on the calling thread, using slot
    // 0.
    if (wide_gate_count <= kProgWideSerialLimit && n <= kProgSerialLimit) {
        translate_range(ctx, 0, n, false, 0);
        return;
    }
    const auto bounds = chunks(n, tasks);
    CancellationRelay relay;
    // The relay is set only on the task path, and translate_range checks it only when ctx.relay is
    // non-null.
    ctx.relay = &relay;
    // The lambda captures ctx by reference. Task i writes only slots[i], products[i] and
    // pending[i].
    run_pass_tasks(tasks, relay, [&ctx, &bounds](std::size_t i) {
        translate_range(ctx, bounds[i].first, bounds[i].second, true, i);
    });
    // After run_pass_tasks returns, the slots are emitted in chunk order so prog receives gates in
    // their original sequence. Cancellation is still checked for every gate.
    for (auto& slot : ctx.slots) {
        for (const QGate& g : slot) {
            check_cancelled();
            emit_to_prog(prog, g);
        }
        slot.clear();
    }
}

}  // namespace Tavro3
