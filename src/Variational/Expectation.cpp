// Expectation values with backend choice, exact or sampled under noise.
#include "Variational/Expectation.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <iostream>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "Core/QuantumCircuit/QMeasure.h"
#include "Core/QuantumMachine/CPUQVM/CPUQVM.h"
#include "Core/QuantumMachine/ThreadPolicy.h"
#include "GPUQVM/GPUQVM.h"
#include "Variational/PauliApply.h"

namespace Tavro3 {

namespace {

constexpr double kHalfPi = 1.5707963267948966;

// Position of each measured qubit's classical bit among the distinct classical
// bits written: the outcome index of QResult::get_prob_list holds the k-th
// lowest written bit at bit k. A qubit measured more than once is read from
// its last measurement.
std::map<std::uint64_t, std::uint64_t> outcome_bit_of_qubit(const std::vector<ProgNode>& measures) {
    std::vector<std::uint64_t> cbits;
    std::map<std::uint64_t, std::uint64_t> cbit_of_qubit;
    for (const auto& node : measures) {
        const auto& m = std::get<QMeasure>(node);
        cbits.push_back(m.cbit().index);
        cbit_of_qubit[m.qubit()] = m.cbit().index;
    }
    std::sort(cbits.begin(), cbits.end());
    cbits.erase(std::unique(cbits.begin(), cbits.end()), cbits.end());
    std::map<std::uint64_t, std::uint64_t> position;
    for (const auto& [qubit, cbit] : cbit_of_qubit)
        position[qubit] = static_cast<std::uint64_t>(
            std::lower_bound(cbits.begin(), cbits.end(), cbit) - cbits.begin());
    return position;
}

template <class QVM>
double sampled_expectation(QVM& qvm, QProg& working, const PauliOperator& op, std::size_t shots,
                           const NoiseModel& model) {
    if (shots == 0)
        throw std::runtime_error(
            "expectation with noise model : shots should be greater than 0.");
    std::vector<ProgNode> measures = working.measures();
    if (measures.empty()) {
        std::cerr << "Warning: There is no measure nodes for excuting expectation with noise "
                     "model. Here, append all measure operations for all qubits\n";
        for (Qubit q : working.qubits()) working.append(QMeasure(q, ClassicalBitRef(q)));
        measures = working.measures();
    }
    const std::map<std::uint64_t, std::uint64_t> outcome_bit = outcome_bit_of_qubit(measures);

    double sum = 0.0;
    for (const auto& [key, term] : op.terms()) {
        if (term.letters().empty()) {
            sum += term.coef().real();
            continue;
        }
        QProg program;
        program.append(working.to_circuit());
        std::uint64_t parity_mask = 0;
        for (const auto& [qubit, letter] : term.letters()) {
            if (is_pauli_i(letter)) continue;
            if (qubit >= 64)
                throw std::runtime_error(fmt::format(
                    "expectation with noise model : qubit {} of a Pauli term is out of range, "
                    "qubits from 64 on are not supported.",
                    qubit));
            const auto found = outcome_bit.find(qubit);
            // A qubit that is not measured contributes no outcome bit.
            if (found != outcome_bit.end()) {
                if (found->second >= 64)
                    throw std::runtime_error(
                        "expectation with noise model : more than 64 classical bits are "
                        "measured.");
                parity_mask |= std::uint64_t(1) << found->second;
            }
            if (is_pauli_x(letter))
                program.append(H(qubit));
            else if (is_pauli_y(letter))
                program.append(RX(qubit, kHalfPi));
        }
        for (const auto& node : measures) program.append(node);
        qvm.run(program, shots, model);
        const std::vector<double> probabilities = qvm.get_result().get_prob_list({});
        double s = 0.0;
        for (std::size_t i = 0; i < probabilities.size(); ++i) {
            if (__builtin_parityll(static_cast<std::uint64_t>(i) & parity_mask))
                s -= probabilities[i];
            else
                s += probabilities[i];
        }
        sum += s * term.coef().real();
    }
    return sum;
}

template <class QVM>
double exact_expectation(QVM& qvm, const QProg& working, const PauliOperator& op,
                         std::size_t threads) {
    qvm.run(QProg(working.to_circuit()), 1, NoiseModel());
    // The simulator lives for this call only, so its final state is taken over.
    const std::vector<std::complex<double>> state = std::move(qvm.get_result().final_state);
    double sum = 0.0;
    for (const auto& [key, term] : op.terms())
        sum += pauli_term_expectation(state, term, threads, {1.0, 0.0});
    return sum;
}

template <class QVM>
double evaluate(QVM& qvm, const QProg& program, const PauliOperator& op, std::size_t shots,
                const NoiseModel& model, std::size_t used_threads) {
    QProg working(program);
    if (model.is_enabled()) return sampled_expectation(qvm, working, op, shots, model);
    // Never more than the library's team size (see pauli_term_expectation).
    const auto team = static_cast<std::size_t>(threading::team_size());
    return exact_expectation(qvm, working, op, std::min(used_threads, team));
}

}  // namespace

double expectation_on_cpu(const QProg& program, const PauliOperator& pauli_operator,
                          std::size_t shots, NoiseModel model, std::size_t used_threads) {
    CPUQVM<double> qvm;
    return evaluate(qvm, program, pauli_operator, shots, model, used_threads);
}

double expectation_on_gpu(const QProg& program, const PauliOperator& pauli_operator,
                          std::size_t shots, NoiseModel model, std::size_t used_threads) {
    GPUQVM qvm;
    return evaluate(qvm, program, pauli_operator, shots, model, used_threads);
}

double expectation_with_backend(const QProg& program, const PauliOperator& pauli_operator,
                                std::size_t shots, NoiseModel model, std::size_t used_threads,
                                std::string backend) {
    if (backend == "CPU")
        return expectation_on_cpu(program, pauli_operator, shots, model, used_threads);
    if (backend == "GPU") {
        try {
            return expectation_on_gpu(program, pauli_operator, shots, model, used_threads);
        } catch (const std::exception&) {
            std::cerr << "GPU not supported by software package or machine; falling back to CPU."
                      << std::endl;
        }
        return expectation_on_cpu(program, pauli_operator, shots, model, used_threads);
    }
    std::cerr << "The backend is invalid. It should be 'CPU' or 'GPU',falling back to CPU."
              << std::endl;
    return expectation_on_cpu(program, pauli_operator, shots, model, used_threads);
}

double expectation_with_backend(const QProg& program, const Hamiltonian& hamiltonian,
                                std::size_t shots, NoiseModel model, std::size_t used_threads,
                                std::string backend) {
    return expectation_with_backend(program, hamiltonian.pauli_operator(), shots,
                                    std::move(model), used_threads, std::move(backend));
}

}  // namespace Tavro3
