// The adjoint differentiator.
//
// Forward: psi = U|0>, lambda = H psi (real parts of the coefficients, so that
// <psi|lambda> is the expectation that is returned). Backward, for each segment
// from the last: with A holding the state right after the segment's variational
// gate V and B holding lambda carried back to the same point, the derivative of
// <H> along that gate's angle is 2 Re sum_k c_k <lambda|P_k A>, where
// dV/dt = sum_k c_k P_k V is the gate's derivative in Pauli form. This is the
// overlap of lambda with every derivative term of the segment simulated from
// the state before it, taken without simulating the terms: the inner products
// are read off the two state vectors by index arithmetic, so a request holds
// at most two state vectors at once and copies none.
//
// The state-vector passes of the sweep are in AdjointSweepKernels.
#include "Variational/AdjointDifferentiator.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <utility>
#include <vector>

#include "Core/Noise/NoiseModel.h"
#include "Core/QuantumCircuit/Cancellation.h"
#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumMachine/CPUQVM/CPUQVM.h"
#include "Variational/AdjointSweepKernels.h"
#include "Variational/DerivativeTerm.h"
#include "Variational/MemoryFootprint.h"
#include "Variational/PauliApply.h"
#include "Variational/PauliTermScan.h"

namespace Tavro3 {

using OMCParamSystem::ParamExpression;
using adjoint_kernels::Amplitudes;
using adjoint_kernels::apply_both;
using adjoint_kernels::both_undo_of;
using adjoint_kernels::BothUndo;
using adjoint_kernels::derivative_overlap;
using adjoint_kernels::Matrix2;
using adjoint_kernels::real_inner;
using adjoint_kernels::undo_rotation_with_overlap;

namespace {

// A CPU simulator that takes a state vector over without copying it, and
// applies circuits gate by gate: both states of the sweep must see the very
// same gates, never two separately transpiled copies of one circuit.
class SweepQVM : public CPUQVM<double> {
public:
    void apply(const QCircuit& circuit) { process_circuit(circuit); }
    void apply(const QGate& gate) { process_gate(gate); }
    // |0...0> on n qubits, prepared as run prepares it.
    void start_at_zero(std::size_t n) {
        state.set_qubit_num(n);
        state.init_state();
    }
    void adopt_state(StateVector&& amplitudes) {
        std::size_t n = 0;
        while ((std::size_t(1) << n) < amplitudes.size()) ++n;
        state.set_qubit_num(n);
        state.get_state() = std::move(amplitudes);
    }
    StateVector& amplitudes() { return state.get_state(); }
};

// Undoes gates [first, last) of a template on A and on lambda: gates with a
// pass of their own take one region for both states; runs of other gates go
// through the simulators, A then lambda.
void undo_on_both(std::vector<VariationalQuantumGate>& gates, std::size_t first, std::size_t last,
                  SweepQVM& a, SweepQVM& b) {
    QCircuit pending;
    bool any_pending = false;
    auto flush = [&] {
        if (!any_pending) return;
        a.apply(pending);
        b.apply(pending);
        pending = QCircuit();
        any_pending = false;
    };
    const bool same_length = a.amplitudes().size() == b.amplitudes().size();
    for (std::size_t k = last; k > first; --k) {
        check_cancelled();
        QGate fed = gates[k - 1].feed();
        fed.dagger_in_place();
        BothUndo pass;
        if (same_length && both_undo_of(fed, a.amplitudes().size(), pass)) {
            flush();
            apply_both(pass, a.amplitudes(), b.amplitudes());
        } else {
            pending.append(std::move(fed));
            any_pending = true;
        }
    }
    flush();
}

// The inverse of gates [first, last) of a template: fed, reversed, daggered.
QCircuit inverse_of(std::vector<VariationalQuantumGate>& gates, std::size_t first,
                    std::size_t last) {
    QCircuit circuit;
    for (std::size_t k = last; k > first; --k) {
        QGate fed = gates[k - 1].feed();
        fed.dagger_in_place();
        circuit.append(std::move(fed));
    }
    return circuit;
}

// Runs the chain rule of every segment with its overlap sum times 2^-extra,
// adding into the Parameter's gradient slots.
void chain_rule(std::vector<AdjointSegment>& segments, const std::vector<double>& sums,
                int extra) {
    for (std::size_t i = 0; i < segments.size(); ++i) {
        check_cancelled();
        segments[i].expression.calculate_gradient_val(std::ldexp(sums[i], -extra));
    }
}

// The gradients from the segments' overlap sums, taken at 2^-shift of their
// size: d<H>/d(element) = 2^(shift + 1) times the sum over the segments of
// sum * d(angle)/d(element). The chain rule adds the scaled-down sums, and
// each slot is scaled up once, so that terms that cancel are added before
// any of them can pass the largest double. Where the chain rule's factors
// still overflow a slot (an infinite or NaN sum), that slot is formed again
// from the sums divided by a power of two that brings the largest under 1;
// a slot that stays finite on the first run had no overflow on the way and
// keeps its value. The slots are zero on entry (bind leaves them so).
void gradients_from_sums(std::vector<AdjointSegment>& segments, const std::vector<double>& sums,
                         int shift, Parameter& parameter) {
    std::vector<double>& slots = parameter.gradients();
    chain_rule(segments, sums, 0);
    bool overflowed = false;
    for (double& slot : slots) {
        if (std::isfinite(slot))
            slot = std::ldexp(slot, shift + 1);
        else
            overflowed = true;
    }
    if (!overflowed) return;

    double largest = 0.0;
    for (double s : sums) largest = std::max(largest, std::abs(s));
    int extra = 0;
    std::frexp(largest, &extra);  // largest < 2^extra
    const std::vector<double> first(slots);
    std::fill(slots.begin(), slots.end(), 0.0);
    chain_rule(segments, sums, extra);
    for (std::size_t k = 0; k < slots.size(); ++k)
        slots[k] = std::isfinite(first[k]) ? first[k] : std::ldexp(slots[k], shift + 1 + extra);
}

// The operator with every coefficient replaced by its real part.
PauliOperator real_part(const PauliOperator& op) {
    PauliOperator result;
    for (const auto& [key, term] : op.terms())
        result.add_term(PauliTerm(term.letters(), {term.coef().real(), 0.0}));
    return result;
}

}  // namespace

AdjointDifferentiator::AdjointDifferentiator(std::shared_ptr<OrmelTemplate> circuit,
                                             std::shared_ptr<Parameter> parameter)
    : m_circuit(std::move(circuit)), m_parameter(std::move(parameter)) {}

void AdjointDifferentiator::split_circuit() {
    const std::vector<VariationalQuantumGate>& gates = m_circuit->gates();
    std::size_t count = 0;
    for (const auto& gate : gates) count += gate.is_variational() ? 1 : 0;
    // The list is sized once, to the segments it will hold: grown one by one
    // it would hold up to three times their size while it moves them.
    m_segments.clear();
    if (m_segments.capacity() < count || m_segments.capacity() / 2 > count) {
        std::vector<AdjointSegment>().swap(m_segments);
        m_segments.reserve(count);
    }
    std::size_t first = 0;
    for (std::size_t k = 0; k < gates.size(); ++k) {
        check_cancelled();
        if (!gates[k].is_variational()) continue;
        m_segments.push_back({std::get<ParamExpression>(gates[k].param_list().front()), first, k + 1});
        first = k + 1;
    }
    // The last segment also holds the fixed gates after its variational gate.
    if (!m_segments.empty()) m_segments.back().last = gates.size();
}

AdjointWork adjoint_work(const OrmelTemplate& circuit) {
    AdjointWork work;
    const std::vector<VariationalQuantumGate>& gates = circuit.gates();
    double gate_heap = 0.0;
    double expressions = 0.0;
    std::size_t qubits = 0;
    std::size_t run = 0;  // gates since the last variational gate
    for (const auto& gate : gates) {
        check_cancelled();
        const QGate& shape = gate.gate();
        gate_heap += gate_heap_bytes(shape);
        for (Qubit q : shape.qubits()) qubits = std::max<std::size_t>(qubits, q + 1);
        ++run;
        if (gate.is_variational()) {
            ++work.segments;
            // A segment's copy of the gate's angle writes a cache of its own,
            // and so does the gate's angle when it is first fed (a first
            // angle that is a number is refused when the circuit is split,
            // after the request has bound its values).
            const auto* angle = gate.param_list().empty()
                                    ? nullptr
                                    : std::get_if<ParamExpression>(&gate.param_list().front());
            if (angle != nullptr)
                expressions += 2.0 * (heap_block_bytes(double(sizeof(std::vector<double>)) + 16.0) +
                                      vector_bytes(angle->node_count(), sizeof(double)));
        }
        work.longest_segment = std::max(work.longest_segment, run);
        if (gate.is_variational()) run = 0;
    }
    work.gates = gates.size();
    const double count = double(gates.size());
    const double per_gate = count > 0.0 ? gate_heap / count : 0.0;
    // The segment list with the overlap sum of each, and the gates of the
    // longest segment as a circuit to undo, with the list of its gates that
    // the simulator walks.
    work.bytes = double(work.segments) * double(sizeof(AdjointSegment)) +
                 vector_bytes(work.segments, sizeof(double)) + expressions +
                 double(work.longest_segment) *
                     (kGrowingArraySlots * double(sizeof(CircuitNode)) +
                      double(sizeof(QGate)) + 2.0 * per_gate);
    work.expanded = qubits >= kForwardFusionQubits;
    if (work.expanded) {
        // The expanded circuit, grown gate by gate, which the run takes over
        // and reads through the list of its gates, and the transpiler's
        // working copies.
        work.bytes += count * (kGrowingArraySlots * double(sizeof(CircuitNode)) +
                               double(sizeof(QGate))) +
                      2.0 * gate_heap + fused_run_bytes(count, gate_heap);
    }
    return work;
}

void AdjointDifferentiator::compute_gradients(const PauliOperator& op, bool with_expectation) {
    SweepQVM a;  // the state, undone segment by segment
    SweepQVM b;  // lambda = H psi, carried back with it

    Amplitudes psi;
    {
        // The state's qubits: the highest qubit a gate uses, plus 1.
        std::size_t n = 0;
        for (const auto& gate : m_circuit->gates())
            for (Qubit q : gate.qubits()) n = std::max<std::size_t>(n, q + 1);
        if (n >= kForwardFusionQubits) {
            QCircuit forward;
            m_circuit->generate_circuit(forward, false);
            // The run's final state is psi, also for a template without gates;
            // the run takes the expanded circuit over without copying it.
            a.run(QProg(std::move(forward)), 1, NoiseModel());
            psi = std::move(a.get_result().final_state);
            a.get_result().final_state = Amplitudes();
        } else {
            // The same state of n qubits as the run's, each gate fed and
            // applied in turn: no expanded copy of the circuit is held.
            check_state_size(n);
            a.start_at_zero(n);
            for (auto& gate : m_circuit->gates()) {
                check_cancelled();
                a.apply(gate.feed());
            }
            psi = std::move(a.amplitudes());
        }
    }

    // lambda = 2^-shift H psi. The shift is 0 unless the coefficients add up
    // to near the largest double; then lambda is carried back scaled down, so
    // that an amplitude of H psi past the largest double stays finite, and the
    // expectation and every gradient are scaled up once at the end.
    Amplitudes lambda;
    const int shift = PauliKernels::apply_pauli_operator_scaled_down(psi, real_part(op), lambda);
    if (with_expectation)
        m_parameter->add_expectation(std::ldexp(real_inner(psi, lambda), shift));
    if (m_segments.empty()) return;

    a.adopt_state(std::move(psi));
    b.adopt_state(std::move(lambda));
    // Each segment's overlap sum, kept at the scale of lambda until the chain
    // rule has added them per element.
    std::vector<double> sums(m_segments.size(), 0.0);
    std::vector<VariationalQuantumGate>& gates = m_circuit->gates();

    for (std::size_t i = m_segments.size(); i-- > 0;) {
        check_cancelled();
        AdjointSegment& segment = m_segments[i];
        std::size_t v = segment.last;
        while (v > segment.first && !gates[v - 1].is_variational()) --v;
        // gates[v - 1] is the segment's variational gate.
        const std::vector<PauliDerivativeTerm> terms = pauli_derivative_terms(gates[v - 1]);

        // Fixed gates after the last variational gate: undo them on both
        // states, so that both stand right after the variational gate.
        if (v < segment.last) undo_on_both(gates, v, segment.last, a, b);

        // The gate's own copies of the expression were evaluated when the
        // circuits were fed; the segment's copy is evaluated with this
        // request's values before it carries the derivative back.
        segment.expression.calculate_expression_val();
        double sum = 0.0;
        std::size_t undone = v;  // gates [first, undone) are still to be undone
        QGate rotation = gates[v - 1].feed();
        if (terms.size() == 1 && terms[0].paulis.size() == 1 &&
            rotation.qubits().size() == 1 &&
            terms[0].paulis[0].first == rotation.qubits().front() &&
            (std::size_t(2) << terms[0].paulis[0].first) <= a.amplitudes().size() &&
            b.amplitudes().size() == a.amplitudes().size()) {
            // A rotation about a Pauli axis: derivative and undo in one pass.
            const PauliDerivativeTerm& term = terms[0];
            const std::complex<double> c = term.coefficient;
            const Matrix2 undo = Matrix2::from(rotation.dagger_in_place().matrix(true));
            const std::complex<double> overlap = undo_rotation_with_overlap(
                a.amplitudes(), b.amplitudes(), static_cast<unsigned>(term.paulis[0].first),
                term.paulis[0].second, undo, i > 0);
            // Coefficients below 1e-10 in both parts are skipped; NaN counts.
            if (!(std::abs(c.real()) < 1e-10 && std::abs(c.imag()) < 1e-10))
                sum = c.real() * overlap.real() - c.imag() * overlap.imag();
            undone = v - 1;
        } else {
            sum = derivative_overlap(terms, b.amplitudes(), a.amplitudes());
        }

        if (undone > segment.first) {
            if (i > 0) {
                undo_on_both(gates, segment.first, undone, a, b);
            } else {
                a.apply(inverse_of(gates, segment.first, undone));
            }
        }
        sums[i] = sum;
    }
    gradients_from_sums(m_segments, sums, shift, *m_parameter);
}

}  // namespace Tavro3
