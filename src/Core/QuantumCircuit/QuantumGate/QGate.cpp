#include "Core/QuantumCircuit/QuantumGate/QGate.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "Core/QuantumCircuit/ErrorReport.h"
#include "Core/QuantumCircuit/GateUnitaryMatrix/ConstantGateMatrices.h"
#include "Core/QuantumCircuit/GateUnitaryMatrix/GateUnitaryMatrix.h"
#include "Core/QuantumCircuit/GateUnitaryMatrix/GateUnitaryMatrixUtils.h"

namespace Tavro3 {
namespace {

// True when `matrix` is exactly 2^n x 2^n for n = `qubit_count`.
bool oracle_size_fits(const MatrixXcd& matrix, std::size_t qubit_count) {
    if (qubit_count >= 63) return false;
    const auto side = static_cast<Eigen::Index>(std::uint64_t(1) << qubit_count);
    return matrix.rows() == side && matrix.cols() == side;
}

// Kinds 55 (BARRIER) and above take no control qubits.
bool takes_controls(GateType type) { return type < GateType::BARRIER; }

enum class MatrixSource { fixed, parametric, oracle, identity, none };

MatrixSource matrix_source(GateType type) {
    const int t = type;
    if ((t >= 2 && t <= 13) || (t >= 24 && t <= 27) || t == 30 || (t >= 35 && t <= 37) ||
        t == 39)
        return MatrixSource::fixed;
    if ((t >= 15 && t <= 23) || t == 28 || t == 29 || (t >= 31 && t <= 34))
        return MatrixSource::parametric;
    if (t == GateType::ORACLE) return MatrixSource::oracle;
    if (t == GateType::ECHO || t == GateType::IDLE) return MatrixSource::identity;
    return MatrixSource::none;
}

}  // namespace

QGate::QGate() = default;

QGate::QGate(GateType type, const QubitVector& targets, const std::vector<double>& parameters)
    : QGate(type, targets, QubitVector{}, parameters) {}

QGate::QGate(GateType type, const QubitVector& targets, const QubitVector& controls,
             const std::vector<double>& parameters)
    : m_gate_type(type), m_parameters(parameters) {
    m_name = gate_name_of(type);
    m_target_qubits = targets;
    m_control_qubits = controls;
}

QGate::QGate(const MatrixXcd& matrix, const QubitVector& qubits)
    : m_gate_type(GateType::ORACLE), m_matrix(matrix) {
    m_name = gate_name_of(GateType::ORACLE);
    m_target_qubits = qubits;
    // The matrix must be exactly 2^n x 2^n for the n qubits given.
    if (!oracle_size_fits(m_matrix, qubits.size()))
        TAVRO3_REPORT(44, "Tavro3::QGate::QGate", "Oracle gate arg error.");
}

QGate::QGate(const QubitVector& qubits, const MatrixXcd& matrix) : QGate(matrix, qubits) {}

QGate::QGate(const QGate& other) = default;

// Moving takes over everything the gate holds and allocates nothing, so it
// cannot fail: arrays of gates grow by moving them, and a move that failed
// half way would lose a gate. The source is left a valid gate with the same
// kind and dagger flag, and an empty name, qubit lists, parameter list and
// matrix.
QGate::QGate(QGate&& other) noexcept
    : Operation(std::move(other)),
      m_dagger(other.m_dagger),
      m_gate_type(other.m_gate_type),
      m_parameters(std::move(other.m_parameters)),
      m_matrix(std::move(other.m_matrix)) {
    other.release_contents();
}

// A copy is made whole first and then moved in, so a copy that fails half
// way leaves this gate as it was (never the kind of one gate with the name
// of the other).
QGate& QGate::operator=(const QGate& other) {
    if (this != &other) *this = QGate(other);
    return *this;
}

QGate& QGate::operator=(QGate&& other) noexcept {
    if (this == &other) return *this;
    Operation::operator=(std::move(other));
    m_dagger = other.m_dagger;
    m_gate_type = other.m_gate_type;
    m_parameters = std::move(other.m_parameters);
    m_matrix = std::move(other.m_matrix);
    other.release_contents();
    return *this;
}

void QGate::release_contents() noexcept {
    release_operation_contents();
    std::vector<double>().swap(m_parameters);
    MatrixXcd().swap(m_matrix);
}

QGate::~QGate() = default;

std::string QGate::name() const { return m_name; }
GateType QGate::gate_type() const { return m_gate_type; }
bool QGate::is_dagger() const { return m_dagger; }
std::vector<double> QGate::parameters() const { return m_parameters; }
QubitVector QGate::target_qubits() const { return m_target_qubits; }
QubitVector QGate::control_qubits() const { return m_control_qubits; }

QubitVector QGate::qubits() const {
    QubitVector all(m_control_qubits);
    all.insert(all.end(), m_target_qubits.begin(), m_target_qubits.end());
    return all;
}

std::size_t QGate::qubits_num() const { return m_target_qubits.size() + m_control_qubits.size(); }

const MatrixXcd& QGate::oracle_matrix() const { return m_matrix; }

QGate QGate::dagger() const {
    QGate copy(*this);
    copy.m_dagger = !m_dagger;
    return copy;
}

QGate& QGate::dagger_in_place() {
    m_dagger = !m_dagger;
    return *this;
}

QGate& QGate::set_gate_type(GateType type) {
    m_gate_type = type;
    return *this;
}

QGate& QGate::set_qubits(const QubitVector& targets, const QubitVector& controls) {
    QubitVector new_targets(targets);
    QubitVector new_controls(controls);
    m_target_qubits.swap(new_targets);
    m_control_qubits.swap(new_controls);
    return *this;
}

QGate& QGate::set_dagger(bool flag) {
    m_dagger = flag;
    return *this;
}

QGate QGate::control(const QubitVector& controls) const {
    if (!takes_controls(m_gate_type))
        throw std::runtime_error(
            fmt::format("Gate {} not support control.", gate_name_of(m_gate_type)));
    QGate copy(*this);
    copy.m_control_qubits = controls;
    return copy;
}

QGate QGate::control(Qubit control) const {
    // A gate without targets has no first target to collide with.
    if (!m_target_qubits.empty() && control == m_target_qubits.front())
        throw std::runtime_error("Control error!!!!");
    QGate copy(*this);
    copy.m_control_qubits = QubitVector{control};
    return copy;
}

QGate& QGate::set_controls(const QubitVector& controls) {
    if (!takes_controls(m_gate_type))
        throw std::runtime_error(
            fmt::format("Gate {} not support control.", gate_name_of(m_gate_type)));
    m_control_qubits = controls;
    return *this;
}

QGate& QGate::add_controls(const QubitVector& controls) {
    // Room first: the appends below then cannot fail half way.
    m_control_qubits.reserve(m_control_qubits.size() + controls.size());
    for (Qubit q : controls) {
        if (std::find(m_control_qubits.begin(), m_control_qubits.end(), q) ==
            m_control_qubits.end())
            m_control_qubits.push_back(q);
    }
    return *this;
}

MatrixXcd QGate::matrix(bool expand) const {
    if (!expand) return matrix_not_expanded();
    MatrixXcd m = GateUnitaryMatrixUtils::get_multi_controlled_unitary(
        matrix_expanded(), m_control_qubits, m_target_qubits);
    if (m_dagger) m.adjointInPlace();
    return m;
}

MatrixXcd QGate::matrix_expanded() const {
    switch (matrix_source(m_gate_type)) {
        case MatrixSource::fixed:
        case MatrixSource::parametric:
            return get_unitary_matrix_order(*this, m_parameters);
        case MatrixSource::oracle:
            if (m_target_qubits.size() == 2 && m_target_qubits[0] < m_target_qubits[1])
                return m_matrix;
            return get_unitary_matrix_order(*this, {});
        case MatrixSource::identity:
            return get_identity_gate_matrix();
        case MatrixSource::none:
            break;
    }
    TAVRO3_REPORT(280, "Tavro3::QGate::matrix_expanded", "QGate::matrix() error gate identifier.");
}

MatrixXcd QGate::matrix_not_expanded() const {
    switch (matrix_source(m_gate_type)) {
        case MatrixSource::fixed:
            return get_unitary_matrix(m_gate_type, {});
        case MatrixSource::parametric:
            return get_unitary_matrix(m_gate_type, m_parameters);
        case MatrixSource::oracle:
            return m_matrix;
        case MatrixSource::identity:
            return get_identity_gate_matrix();
        case MatrixSource::none:
            break;
    }
    TAVRO3_REPORT(204, "Tavro3::QGate::matrix_not_expanded",
                  fmt::format("QGate::matrix() error gate identifier : {}",
                              static_cast<int>(m_gate_type)));
}

}  // namespace Tavro3
