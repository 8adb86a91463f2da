// Gate, Kraus, measurement and sampling handlers of the state template, and its
// two instantiations (CPU state vector, GPU state).
#include "Core/QuantumMachine/QuantumState.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <type_traits>

#include "Core/QuantumMachine/CPUQVM/QStateCPU.h"
#include "Core/QuantumMachine/RandomEngine.h"
#include "GPUQVM/QStateGPU.h"

namespace Tavro3 {

namespace {

// What differs between the two instantiations: the function names their
// reports carry and the engine of their readout draws.
template <class State>
struct StateTraits;

template <>
struct StateTraits<QStateCPU<double>> {
    static constexpr const char* kProcessGate =
        "Tavro3::QuantumState<class Tavro3::QStateCPU<double> >::process_gate";
    static constexpr const char* kProcessKarus =
        "Tavro3::QuantumState<class Tavro3::QStateCPU<double> >::process_karus";
    static constexpr const char* kProcessMeasure =
        "Tavro3::QuantumState<class Tavro3::QStateCPU<double> >::process_measure";
    static constexpr const char* kSampleShots =
        "Tavro3::QuantumState<class Tavro3::QStateCPU<double> >::sample_shots";
    static RandomEngine& readout_engine() { return readout_random_engine_cpu(); }
};

template <>
struct StateTraits<QStateGPU> {
    static constexpr const char* kProcessGate = "Tavro3::QuantumState<class QStateGPU>::process_gate";
    static constexpr const char* kProcessKarus = "Tavro3::QuantumState<class QStateGPU>::process_karus";
    static constexpr const char* kProcessMeasure =
        "Tavro3::QuantumState<class QStateGPU>::process_measure";
    static constexpr const char* kSampleShots = "Tavro3::QuantumState<class QStateGPU>::sample_shots";
    static RandomEngine& readout_engine() { return readout_random_engine_gpu(); }
};

// Row-major flat list of a column-major matrix: entry r * d + c is M(r, c).
std::vector<std::complex<double>> to_row_major(const Eigen::MatrixXcd& m) {
    std::vector<std::complex<double>> flat(std::size_t(m.rows() * m.cols()));
    for (Eigen::Index r = 0; r < m.rows(); ++r)
        for (Eigen::Index c = 0; c < m.cols(); ++c) flat[std::size_t(r * m.cols() + c)] = m(r, c);
    return flat;
}

// One- and two-qubit gates whose CPU kernels have their matrix built in: the
// walk builds no matrix for them.
template <class State>
bool kernel_reads_matrix(GateType type, std::size_t targets) {
    if (!std::is_same_v<State, QStateCPU<double>> || targets > 2) return true;
    switch (type) {
        case GateType::X: case GateType::Y: case GateType::Z: case GateType::H: case GateType::S:
        case GateType::I: case GateType::CNOT: case GateType::CZ: case GateType::SWAP:
            return false;
        default: return true;
    }
}

// A Kraus probability at or below this is treated as zero: the operator then
// annihilates the state up to rounding, and dividing by its root would blow
// rounding noise up into a state.
constexpr double kZeroProbability = 1e-14;

}  // namespace

template <class State>
void QuantumState<State>::process_gate(const QGate& gate) {
    using Traits = StateTraits<State>;
    const GateType type = gate.gate_type();
    if (type >= GateType::BARRIER) return;  // barrier, measure, echo, idle

    const bool dagger = m_walk.is_dagger != gate.is_dagger();
    std::vector<std::size_t> targets = gate.target_qubits();
    std::vector<std::size_t> controls = gate.control_qubits();
    controls.insert(controls.end(), m_walk.control_stack.begin(), m_walk.control_stack.end());
    std::sort(controls.begin(), controls.end());
    controls.erase(std::unique(controls.begin(), controls.end()), controls.end());

    for (std::size_t t : targets) {
        if (std::binary_search(controls.begin(), controls.end(), t))
            TAVRO3_REPORT(37, Traits::kProcessGate, "Repeated qubit positions found.");
    }
    std::vector<std::complex<double>> matrix;
    if (kernel_reads_matrix<State>(type, targets.size())) matrix = to_row_major(gate.matrix(false));
    if (targets.empty()) TAVRO3_REPORT(42, Traits::kProcessGate, "gate.qubits_num() == 0.");

    if (targets.size() == 1) {
        if (controls.empty())
            state.apply_single_gate(targets[0], matrix, dagger, type);
        else
            state.apply_controlled_single_gate(targets[0], controls, matrix, dagger, type);
    } else if (targets.size() == 2) {
        if (controls.empty())
            state.apply_double_gate(targets[0], targets[1], matrix, dagger, type);
        else
            state.apply_controlled_double_gate(targets[0], targets[1], controls, matrix, dagger,
                                               type);
    } else {
        if (controls.empty())
            state.apply_multi_gate(targets, matrix, dagger);
        else
            state.apply_controlled_multi_gate(targets, controls, matrix, dagger);
    }
}

template <class State>
void QuantumState<State>::process_karus(const KrausOp& kraus) {
    using Traits = StateTraits<State>;
    const std::vector<KrausMatrix>& operators = kraus.kraus_matrices();
    if (operators.empty())
        TAVRO3_REPORT(__LINE__, Traits::kProcessKarus, "Kraus operator list is empty.");

    const std::vector<std::size_t> qubits = kraus.qubits();
    std::vector<std::size_t> sorted = qubits;  // bit j of a matrix = j-th smallest qubit
    std::sort(sorted.begin(), sorted.end());

    const auto apply = [&](std::vector<std::complex<double>> matrix, double probability) {
        const double scale = 1.0 / std::sqrt(probability);
        for (auto& v : matrix) v *= scale;
        std::vector<std::size_t> targets = qubits;
        state.apply_multi_gate(targets, matrix, false);
    };

    const std::size_t last = operators.size() - 1;
    if (last == 0) {  // a single operator: the whole channel, probability 1
        apply(matrix_transpose(operators[0]), 1.0);
        return;
    }
    // Operator i is chosen with probability p_i / sum(p): relative weights, so
    // that a state whose norm is not 1 (after a projector or an unnormalised
    // start) is sampled like its normalised form.
    std::vector<std::vector<std::complex<double>>> matrices;
    std::vector<double> probabilities;
    double total = 0.0;
    matrices.reserve(operators.size());
    probabilities.reserve(operators.size());
    for (const KrausMatrix& op : operators) {
        matrices.push_back(matrix_transpose(op));
        const double p = state.get_expectation_value(sorted, matrices.back());
        probabilities.push_back(p);
        total += p;
    }
    const double u = random_uniform(0.0, 1.0) * total;
    double sum = 0.0;
    for (std::size_t i = 0; i <= last; ++i) {
        sum += probabilities[i];
        if (sum > u && probabilities[i] > kZeroProbability) {
            apply(std::move(matrices[i]), probabilities[i]);
            return;
        }
    }
    // Rounding left u at or past the total: the last operator with a positive
    // probability is taken.
    for (std::size_t i = last + 1; i-- > 0;) {
        if (probabilities[i] > kZeroProbability) {
            apply(std::move(matrices[i]), probabilities[i]);
            return;
        }
    }
    TAVRO3_REPORT(__LINE__, Traits::kProcessKarus, "every Kraus operator annihilates the state.");
}

template <class State>
void QuantumState<State>::process_measure(const QMeasure& measure) {
    using Traits = StateTraits<State>;
    if (m_walk.measure_at_end) {
        pre_process_measure(measure);
        return;
    }
    const ReadoutMatrix& readout = measure.readout_matrix();
    if (readout.size() < 2)
        TAVRO3_REPORT(__LINE__, Traits::kProcessMeasure,
                      "readout matrix needs a row for outcomes 0 and 1.");
    const bool outcome = state.qubit_measure(measure.qubit());
    const std::size_t reported = sample_discrete(Traits::readout_engine(), readout[outcome ? 1 : 0]);
    result.set_cbit_val(measure.cbit().index, reported != 0);
}

template <class State>
std::vector<bool> QuantumState<State>::get_cbit_vals(const std::vector<std::size_t>& cbits) {
    std::vector<bool> values;
    values.reserve(cbits.size());
    for (std::size_t cbit : cbits) {
        auto it = result.cbit_values.find(cbit);
        values.push_back(it != result.cbit_values.end() && it->second);
    }
    return values;
}

template <class State>
void QuantumState<State>::sample_shots(std::size_t shots) {
    using Traits = StateTraits<State>;
    const std::vector<std::size_t>& qubits = m_walk.measure_qubits;
    const std::vector<std::size_t>& cbits = m_walk.measure_cbits;
    if (qubits.empty()) return;
    if (qubits.size() > kMaxSampledMeasurements)
        TAVRO3_REPORT(__LINE__, Traits::kSampleShots,
                      "too many measurements to sample: " + std::to_string(qubits.size()) +
                          " (at most " + std::to_string(kMaxSampledMeasurements) + ").");

    // Probabilities over the distinct measured qubits (a qubit read into two
    // bits counts once), so the list never outgrows the state vector.
    std::vector<std::size_t> distinct;
    std::vector<std::size_t> position(qubits.size());
    for (std::size_t j = 0; j < qubits.size(); ++j) {
        auto it = std::find(distinct.begin(), distinct.end(), qubits[j]);
        position[j] = std::size_t(it - distinct.begin());
        if (it == distinct.end()) distinct.push_back(qubits[j]);
    }
    const LargeVector<double> probabilities = result.large_prob_list(distinct);
    std::size_t last_positive = probabilities.size();
    for (std::size_t i = probabilities.size(); i-- > 0;) {
        if (probabilities[i] > 0.0) {
            last_positive = i;
            break;
        }
    }
    if (shots > 0 && last_positive == probabilities.size())
        TAVRO3_REPORT(__LINE__, Traits::kSampleShots, "the final state has no probability to sample.");

    // Outcomes are drawn by relative weight: a state whose norm is not 1 (after
    // P0 or P1, or a given starting state) is sampled as its normalised form.
    double total = 0.0;
    for (double p : probabilities)
        if (p > 0.0) total += p;
    std::vector<double> draws(shots);
    RandomEngine& engine = thread_random_engine();
    for (double& d : draws) d = uniform_01(engine) * total;
    std::sort(draws.begin(), draws.end());

    // Sweep the cumulative distribution once over the sorted draws; draws that
    // rounding leaves above the final sum go to the last possible outcome.
    std::vector<std::size_t> outcomes;
    outcomes.reserve(shots);
    std::size_t next = 0;
    double sum = 0.0;
    for (std::size_t i = 0; i < probabilities.size() && next < shots; ++i) {
        if (!(probabilities[i] > 0.0)) continue;  // an impossible outcome takes no draw
        sum += probabilities[i];
        while (next < shots && draws[next] <= sum) {
            outcomes.push_back(i);
            ++next;
        }
    }
    outcomes.resize(shots, last_positive);

    for (std::size_t outcome : outcomes) {
        for (std::size_t j = 0; j < cbits.size(); ++j)
            result.set_cbit_val(cbits[j], (outcome >> position[j]) & 1u);
        result.record_shot();
    }
}

template class QuantumState<QStateCPU<double>>;
template class QuantumState<QStateGPU>;

}  // namespace Tavro3
