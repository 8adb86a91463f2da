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
#include "Variational/AdjointDifferentiator.h"

#include <cmath>
#include <complex>
#include <cstdint>
#include <utility>

#include <omp.h>

#include "Core/Noise/NoiseModel.h"
#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumMachine/CPUQVM/CPUQVM.h"
#include "Variational/DerivativeTerm.h"
#include "Variational/PauliApply.h"

namespace Tavro3 {

using OMCParamSystem::ParamExpression;
using Amplitudes = std::vector<std::complex<double>>;

namespace {

// A CPU simulator that takes a state vector over without copying it.
class SweepQVM : public CPUQVM<double> {
public:
    void adopt_state(Amplitudes&& amplitudes) {
        std::size_t n = 0;
        while ((std::size_t(1) << n) < amplitudes.size()) ++n;
        state.set_qubit_num(n);
        state.get_state() = std::move(amplitudes);
    }
    Amplitudes& amplitudes() { return state.get_state(); }
};

// Threads of the sweep's own loops: one for 512 amplitudes or fewer, else the
// OpenMP maximum, the count the gate kernels use. Alternating between the
// kernels' team and a smaller one makes the runtime resize its thread team
// for every loop; with the default wait policy that made whole gradient
// requests two to five times slower than with one team size throughout.
int sweep_threads(std::size_t length) {
    return length <= 512 ? 1 : omp_get_max_threads();
}

// Re <a|b>.
double real_inner(const Amplitudes& a, const Amplitudes& b) {
    const std::int64_t n = static_cast<std::int64_t>(b.size());
    const int threads = sweep_threads(b.size());
    double sum = 0.0;
#pragma omp parallel for num_threads(threads) schedule(static) reduction(+ : sum)
    for (std::int64_t j = 0; j < n; ++j)
        sum += a[j].real() * b[j].real() + a[j].imag() * b[j].imag();
    return sum;
}

// <lambda| P |phi> for a Pauli product P given by its masks and Y count:
// sum_j conj(lambda_j) s(j) phi_(j XOR x_mask), s(j) the parity sign of j AND
// z_mask, times (-i)^(Y count). Two interleaved sums keep the additions of
// neighbouring indices independent.
std::complex<double> pauli_inner(const Amplitudes& lambda, const Amplitudes& phi,
                                 std::uint64_t x_mask, std::uint64_t z_mask, unsigned y_count) {
    const std::int64_t half = static_cast<std::int64_t>(phi.size() / 2);
    const int threads = sweep_threads(phi.size());
    const double* l = reinterpret_cast<const double*>(lambda.data());
    const double* p = reinterpret_cast<const double*>(phi.data());
    double re0 = 0.0, im0 = 0.0, re1 = 0.0, im1 = 0.0;
#pragma omp parallel for num_threads(threads) schedule(static) reduction(+ : re0, im0, re1, im1)
    for (std::int64_t k = 0; k < half; ++k) {
        const std::uint64_t j0 = static_cast<std::uint64_t>(k) << 1, j1 = j0 | 1;
        const std::uint64_t d0 = 2 * (j0 ^ x_mask), d1 = 2 * (j1 ^ x_mask);
        const double s0 = 1.0 - 2.0 * static_cast<double>(__builtin_parityll(j0 & z_mask));
        const double s1 = 1.0 - 2.0 * static_cast<double>(__builtin_parityll(j1 & z_mask));
        re0 += s0 * (l[2 * j0] * p[d0] + l[2 * j0 + 1] * p[d0 + 1]);
        im0 += s0 * (l[2 * j0] * p[d0 + 1] - l[2 * j0 + 1] * p[d0]);
        re1 += s1 * (l[2 * j1] * p[d1] + l[2 * j1 + 1] * p[d1 + 1]);
        im1 += s1 * (l[2 * j1] * p[d1 + 1] - l[2 * j1 + 1] * p[d1]);
    }
    if (phi.size() % 2) {  // a single amplitude
        const std::uint64_t j = phi.size() - 1, d = 2 * (j ^ x_mask);
        const double s = 1.0 - 2.0 * static_cast<double>(__builtin_parityll(j & z_mask));
        re0 += s * (l[2 * j] * p[d] + l[2 * j + 1] * p[d + 1]);
        im0 += s * (l[2 * j] * p[d + 1] - l[2 * j + 1] * p[d]);
    }
    std::complex<double> result(re0 + re1, im0 + im1);
    apply_y_phase(y_count, result);
    return result;
}

// sum_k Re(c_k <lambda|P_k phi>) over the significant terms.
double derivative_overlap(const std::vector<PauliDerivativeTerm>& terms,
                          const Amplitudes& lambda, const Amplitudes& phi) {
    double sum = 0.0;
    for (const auto& term : terms) {
        const std::complex<double> c = term.coefficient;
        // Coefficients below 1e-10 in both parts are skipped; NaN counts.
        if (std::abs(c.real()) < 1e-10 && std::abs(c.imag()) < 1e-10) continue;
        std::uint64_t x_mask = 0, z_mask = 0;
        unsigned y_count = 0;
        for (const auto& [qubit, letter] : term.paulis) {
            const std::uint64_t bit = std::uint64_t(1) << qubit;
            if (letter == GateType::X || letter == GateType::Y) x_mask |= bit;
            if (letter != GateType::X) z_mask |= bit;
            if (letter == GateType::Y) ++y_count;
        }
        const std::complex<double> overlap = pauli_inner(lambda, phi, x_mask, z_mask, y_count);
        sum += c.real() * overlap.real() - c.imag() * overlap.imag();
    }
    return sum;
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
    m_segments.clear();
    OrmelTemplate pending;
    for (const auto& gate : m_circuit->gates()) {
        pending.append(gate);
        if (gate.is_variational()) {
            m_segments.push_back(
                {std::get<ParamExpression>(gate.param_list().front()), std::move(pending)});
            // A new template rather than OrmelTemplate::reset, which keeps the
            // placeholders of every earlier segment in each later one.
            pending = OrmelTemplate();
        }
    }
    if (!m_segments.empty()) m_segments.back().circuit.append_all(pending);
}

void AdjointDifferentiator::compute_gradients(const PauliOperator& op, bool with_expectation) {
    SweepQVM a;  // the state, undone segment by segment
    SweepQVM b;  // lambda = H psi, carried back with it

    {
        QCircuit forward;
        m_circuit->generate_circuit(forward, false);
        a.run(QProg(forward), 1, NoiseModel());
    }
    // The run's final state is psi, also for a template without gates.
    Amplitudes psi = std::move(a.get_result().final_state);
    a.get_result().final_state = Amplitudes();

    Amplitudes lambda;
    apply_pauli_operator(psi, real_part(op), lambda);
    if (with_expectation) m_parameter->add_expectation(real_inner(psi, lambda));
    if (m_segments.empty()) return;

    a.adopt_state(std::move(psi));
    b.adopt_state(std::move(lambda));

    for (std::size_t i = m_segments.size(); i-- > 0;) {
        AdjointSegment& segment = m_segments[i];
        std::vector<VariationalQuantumGate>& gates = segment.circuit.gates();
        std::size_t v = gates.size();
        while (v > 0 && !gates[v - 1].is_variational()) --v;
        // gates[v - 1] is the segment's variational gate.
        const std::vector<PauliDerivativeTerm> terms = pauli_derivative_terms(gates[v - 1]);

        // Fixed gates after the last variational gate: undo them on both
        // states, so that both stand right after the variational gate.
        if (v < gates.size()) {
            const QCircuit trailing = inverse_of(gates, v, gates.size());
            a.run_circuit(trailing);
            b.run_circuit(trailing);
        }

        // The gate's own copies of the expression were evaluated when the
        // circuits were fed; the segment's copy is evaluated with this
        // request's values before it carries the derivative back.
        segment.expression.calculate_expression_val();
        const double sum = derivative_overlap(terms, b.amplitudes(), a.amplitudes());

        const QCircuit head = inverse_of(gates, 0, v);
        a.run_circuit(head);
        if (i > 0) b.run_circuit(head);
        segment.expression.calculate_gradient_val(2.0 * sum);
    }
}

}  // namespace Tavro3
