// Expectation values with backend choice, exact or sampled under noise.
#include "Variational/Expectation.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <exception>
#include <iostream>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "Core/QuantumCircuit/Cancellation.h"
#include "Core/QuantumCircuit/ControlFlowParts.h"
#include "Core/QuantumCircuit/ErrorReport.h"
#include "Core/QuantumCircuit/QMeasure.h"
#include "Core/QuantumCircuit/GateQubits.h"
#include "Core/QuantumMachine/CPUQVM/CPUQVM.h"
#include "Core/QuantumMachine/CallClaims.h"
#include "Core/QuantumMachine/ThreadPolicy.h"
#include "GPUQVM/GPUQVM.h"
#include "Variational/ExpectationMemory.h"
#include "Variational/PauliApply.h"
#include "Variational/PauliTermScan.h"

namespace Tavro3 {

namespace {

constexpr double kHalfPi = 1.5707963267948966;

// Where the parity of each measured qubit is read: the outcome index of
// QResult::get_prob_list holds the k-th lowest classical bit written at bit k,
// so a qubit is read at the position of the classical bit it is measured into
// (its last measurement when there are several). `next_cbit` is the first
// classical bit above all of them.
struct OutcomeBits {
    std::map<std::uint64_t, std::uint64_t> position_of_qubit;
    std::uint64_t written = 0;  // distinct classical bits written
    std::uint64_t next_cbit = 0;
};

OutcomeBits outcome_bits(const ProgNodes& measures) {
    std::vector<std::uint64_t> cbits;
    std::map<std::uint64_t, std::uint64_t> cbit_of_qubit;
    for (const auto& node : measures) {
        const auto& m = std::get<QMeasure>(node);
        cbits.push_back(m.cbit().index);
        cbit_of_qubit[m.qubit()] = m.cbit().index;
    }
    std::sort(cbits.begin(), cbits.end());
    cbits.erase(std::unique(cbits.begin(), cbits.end()), cbits.end());
    OutcomeBits bits;
    for (const auto& [qubit, cbit] : cbit_of_qubit)
        bits.position_of_qubit[qubit] = static_cast<std::uint64_t>(
            std::lower_bound(cbits.begin(), cbits.end(), cbit) - cbits.begin());
    bits.written = cbits.size();
    bits.next_cbit = cbits.empty() ? 0 : cbits.back() + 1;
    return bits;
}

std::uint64_t parity_bit(std::uint64_t position) {
    if (position >= 64)
        throw std::runtime_error(
            "expectation with noise model : more than 64 classical bits are measured.");
    return std::uint64_t(1) << position;
}

template <class QVM>
double sampled_expectation(QVM& qvm, QProg& working, const PauliOperator& op, std::size_t shots,
                           const NoiseModel& model) {
    if (shots == 0)
        throw std::runtime_error(
            "expectation with noise model : shots should be greater than 0.");
    // Every term is read before anything runs, and a letter on a qubit from
    // 64 on (an identity too) is refused as the exact pass refuses it. Texts
    // that name one term are run once, with their summed coefficient.
    std::vector<PauliKernels::WeightedTerm> terms;
    terms.reserve(op.size());
    for (const auto& entry : op.terms())
        terms.push_back({PauliKernels::scan(entry.second), {entry.second.coef().real(), 0.0}});
    PauliKernels::merge_same_terms(terms);
    ProgNodes measures = working.measures();
    if (measures.empty()) {
        std::cerr << "Warning: There is no measure nodes for excuting expectation with noise "
                     "model. Here, append all measure operations for all qubits\n";
        for (Qubit q : working.qubits()) working.append(QMeasure(q, ClassicalBitRef(q)));
        measures = working.measures();
    }
    const OutcomeBits outcome = outcome_bits(measures);
    const QubitVector used = working.qubits();
    const std::set<Qubit> touched(used.begin(), used.end());

    // The terms' parts are added divided by 2^shift (0 unless the coefficients
    // add up to near the largest double), so that the sum overflows only
    // when the result itself does.
    double magnitudes = 0.0;
    for (const auto& term : terms)
        magnitudes += std::abs(term.weight.real()) * PauliKernels::kMagnitudeScale;
    const int shift = PauliKernels::weight_shift(magnitudes);
    double sum = 0.0;
    for (const auto& term : terms) {
        check_cancelled();
        const double coef = term.weight.real();
        if (term.layout.is_identity()) {
            sum += std::ldexp(coef, -shift);
            continue;
        }
        QProg program(working.to_circuit());
        std::uint64_t parity_mask = 0;
        std::vector<QMeasure> extra;  // touched qubits that the measurements leave out
        bool vanishes = false;
        // The term's letters from its masks: X alone, Y in both, Z alone.
        for (std::uint64_t rest = term.layout.x_mask | term.layout.z_mask; rest != 0;
             rest &= rest - 1) {
            const Qubit qubit = static_cast<Qubit>(__builtin_ctzll(rest));
            const std::uint64_t bit = std::uint64_t{1} << qubit;
            const bool flips = (term.layout.x_mask & bit) != 0;
            const bool y = flips && (term.layout.z_mask & bit) != 0;
            // A qubit that nothing touches stays |0>: X and Y have expectation 0
            // there and Z has 1, so it needs neither a basis change nor a run.
            if (touched.count(qubit) == 0) {
                if (flips) {
                    vanishes = true;
                    break;
                }
                continue;
            }
            const auto found = outcome.position_of_qubit.find(qubit);
            if (found != outcome.position_of_qubit.end()) {
                parity_mask |= parity_bit(found->second);
            } else {
                // Measured into a classical bit above all others, whose position
                // among the written bits is therefore the next one.
                parity_mask |= parity_bit(outcome.written + extra.size());
                extra.emplace_back(qubit, ClassicalBitRef(outcome.next_cbit + extra.size()));
            }
            if (y)
                program.append(RX(qubit, kHalfPi));
            else if (flips)
                program.append(H(qubit));
        }
        if (vanishes) continue;
        for (const auto& node : measures) program.append(node);
        for (const auto& m : extra) program.append(m);
        // Taken over by the run: the term's program is not needed again.
        qvm.run(std::move(program), shots, model);
        const LargeVector<double> probabilities = qvm.get_result().large_prob_list({});
        double s = 0.0;
        for (std::size_t i = 0; i < probabilities.size(); ++i) {
            if (__builtin_parityll(static_cast<std::uint64_t>(i) & parity_mask))
                s -= probabilities[i];
            else
                s += probabilities[i];
        }
        sum += std::ldexp(s * coef, -shift);
    }
    return std::ldexp(sum, shift);
}

template <class QVM>
double exact_expectation(QVM& qvm, const QProg& program, const PauliOperator& op,
                         std::size_t threads) {
    qvm.run(QProg(program.to_circuit()), 1, NoiseModel());
    // The simulator lives for this call only, so its final state is taken over.
    const LargeVector<std::complex<double>> state = std::move(qvm.get_result().final_state);
    check_cancelled();
    return pauli_operator_expectation(state.data(), state.size(), op, threads);
}

template <class QVM>
double evaluate(QVM& qvm, const QProg& program, const PauliOperator& op, std::size_t shots,
                const NoiseModel& model, std::size_t used_threads) {
    // The evaluation's claim on the address space lasts until it returns.
    threading::CallClaim claim;
    check_expectation_memory(program, op, shots, model, 0, 0);
    if (model.is_enabled()) {
        // The sampled method adds measurements to its own copy; the exact one
        // only reads the program.
        QProg working(program);
        return sampled_expectation(qvm, working, op, shots, model);
    }
    // Never more than the library's team size (see pauli_term_expectation).
    const auto team = static_cast<std::size_t>(threading::team_size());
    return exact_expectation(qvm, program, op, std::min(used_threads, team));
}

// Both methods take every gate of the program once: the exact one runs the
// program's gates as one circuit, the sampled one adds its measurements to
// that circuit. A branch or loop body would count whether its condition holds
// or not, so such a program is refused, after the gate check (whose refusals
// come first on every entry) and before anything is weighed or made.
void check_expectation_program(const QProg& program, const char* function) {
    check_gate_qubits(program);
    if (holds_control_flow(program))
        TAVRO3_REPORT(__LINE__, function,
                      "Expectation of a program with conditional or loop parts is not supported: "
                      "whether a branch or loop body runs depends on the classical bits of each "
                      "shot.");
}

double cpu_expectation(const QProg& program, const PauliOperator& pauli_operator,
                       std::size_t shots, const NoiseModel& model, std::size_t used_threads) {
    CPUQVM<double> qvm;
    return evaluate(qvm, program, pauli_operator, shots, model, used_threads);
}

double gpu_expectation(const QProg& program, const PauliOperator& pauli_operator,
                       std::size_t shots, const NoiseModel& model, std::size_t used_threads) {
    GPUQVM qvm;
    return evaluate(qvm, program, pauli_operator, shots, model, used_threads);
}

}  // namespace

double expectation_on_cpu(const QProg& program, const PauliOperator& pauli_operator,
                          std::size_t shots, NoiseModel model, std::size_t used_threads) {
    check_expectation_program(program, "Tavro3::expectation_on_cpu");
    return cpu_expectation(program, pauli_operator, shots, model, used_threads);
}

double expectation_on_gpu(const QProg& program, const PauliOperator& pauli_operator,
                          std::size_t shots, NoiseModel model, std::size_t used_threads) {
    check_expectation_program(program, "Tavro3::expectation_on_gpu");
    return gpu_expectation(program, pauli_operator, shots, model, used_threads);
}

double expectation_with_backend(const QProg& program, const PauliOperator& pauli_operator,
                                std::size_t shots, NoiseModel model, std::size_t used_threads,
                                std::string backend) {
    // Before the backend is chosen: a refused program is not a reason to fall
    // back from one backend to the other.
    check_expectation_program(program, "Tavro3::expectation_with_backend");
    if (backend == "CPU")
        return cpu_expectation(program, pauli_operator, shots, model, used_threads);
    if (backend == "GPU") {
        try {
            return gpu_expectation(program, pauli_operator, shots, model, used_threads);
        } catch (const std::exception&) {
            std::cerr << "GPU not supported by software package or machine; falling back to CPU."
                      << std::endl;
        }
        return cpu_expectation(program, pauli_operator, shots, model, used_threads);
    }
    std::cerr << "The backend is invalid. It should be 'CPU' or 'GPU',falling back to CPU."
              << std::endl;
    return cpu_expectation(program, pauli_operator, shots, model, used_threads);
}

double expectation_with_backend(const QProg& program, const Hamiltonian& hamiltonian,
                                std::size_t shots, NoiseModel model, std::size_t used_threads,
                                std::string backend) {
    return expectation_with_backend(program, hamiltonian.pauli_operator(), shots,
                                    std::move(model), used_threads, std::move(backend));
}

}  // namespace Tavro3
