#pragma once
// Helpers of the GPU tests: gates of every functor kind with their matrices,
// the same gate applied to a device state (as the GPU state forwards it) and
// to the CPU state (as the walker dispatches it), random states and unitaries,
// and the table tests' fixture with the bounds on their waits.
#include <gtest/gtest.h>
#include <unistd.h>

#include <Eigen/Dense>
#include <algorithm>
#include <chrono>
#include <complex>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Core/QuantumCircuit/Cancellation.h"
#include "Core/QuantumCircuit/QuantumGate/QGate.h"
#include "Core/QuantumMachine/CPUQVM/QStateCPU.h"
#include "GPUQVM/DeviceQPU.h"
#include "GPUQVM/ReservationTable.h"

namespace gputest {

using Tavro3::GateType;
using Matrix = std::vector<std::complex<double>>;
using Qubits = std::vector<std::size_t>;

inline Matrix row_major(const Eigen::MatrixXcd& m) {
    Matrix flat(std::size_t(m.rows() * m.cols()));
    for (Eigen::Index r = 0; r < m.rows(); ++r)
        for (Eigen::Index c = 0; c < m.cols(); ++c) flat[std::size_t(r * m.cols() + c)] = m(r, c);
    return flat;
}

inline Eigen::MatrixXcd random_unitary(std::size_t dim, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> g;
    Eigen::MatrixXcd a(dim, dim);
    for (Eigen::Index i = 0; i < a.size(); ++i) a(i) = {g(rng), g(rng)};
    return Eigen::HouseholderQR<Eigen::MatrixXcd>(a).householderQ();
}

inline Matrix random_state(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> g;
    Matrix v(std::size_t(1) << n);
    double norm = 0.0;
    for (auto& a : v) {
        a = {g(rng), g(rng)};
        norm += std::norm(a);
    }
    for (auto& a : v) a /= std::sqrt(norm);
    return v;
}

// One gate kind of the functor table: its type and target count.
struct Kind {
    GateType type;
    std::size_t targets;
};

inline const std::vector<Kind>& functor_kinds() {
    static const std::vector<Kind> kinds = {
        {GateType::P0, 1},   {GateType::P1, 1},  {GateType::I, 1},    {GateType::X, 1},
        {GateType::Y, 1},    {GateType::Z, 1},   {GateType::X1, 1},   {GateType::Y1, 1},
        {GateType::Z1, 1},   {GateType::H, 1},   {GateType::T, 1},    {GateType::S, 1},
        {GateType::P, 1},    {GateType::RX, 1},  {GateType::RY, 1},   {GateType::RZ, 1},
        {GateType::RPHI, 1}, {GateType::U1, 1},  {GateType::U2, 1},   {GateType::U3, 1},
        {GateType::U4, 1},   {GateType::P00, 2}, {GateType::P11, 2},  {GateType::CNOT, 2},
        {GateType::CZ, 2},   {GateType::CU, 2},  {GateType::CP, 2},   {GateType::MS, 2},
        {GateType::RYY, 2},  {GateType::RXX, 2}, {GateType::RZZ, 2},  {GateType::RZX, 2},
        {GateType::ISWAP, 2}, {GateType::SQISWAP, 2}, {GateType::SWAP, 2}};
    return kinds;
}

// The gate's own matrix (targets in their order, no controls, no dagger), as
// the walker hands it on.
inline Matrix gate_matrix(GateType type, const Qubits& targets) {
    const std::vector<double> params = {0.37, -1.21, 2.05, 0.66};
    Tavro3::QGate g = Tavro3::gate_implementation().implement(
        type, Tavro3::QubitVector(targets.begin(), targets.end()), {}, params);
    return row_major(g.matrix(false));
}

// QStateGPU's forwarding onto the device state.
inline void apply_device(DeviceQPU& d, int type, Qubits targets, const Qubits& controls,
                         const Matrix& m, bool dagger) {
    if (type != GateType::ORACLE || targets.size() <= 2) {
        if (targets.size() <= 2) {
            Qubits all(controls);
            all.insert(all.end(), targets.begin(), targets.end());
            d.apply_gate(type, m, all, targets.size(), dagger);
            return;
        }
    }
    std::sort(targets.begin(), targets.end());
    if (controls.empty())
        d.apply_gate(GateType::ORACLE, m, targets, targets.size(), dagger);
    else
        d.apply_controlled_oracle(GateType::ORACLE, m, targets, controls, dagger);
}

// The walker's dispatch onto the CPU state.
inline void apply_cpu(Tavro3::QStateCPU<double>& s, GateType type, Qubits targets, Qubits controls,
                      Matrix m, bool dagger) {
    if (targets.size() == 1) {
        if (controls.empty())
            s.apply_single_gate(targets[0], m, dagger, type);
        else
            s.apply_controlled_single_gate(targets[0], controls, m, dagger, type);
    } else if (targets.size() == 2) {
        if (controls.empty())
            s.apply_double_gate(targets[0], targets[1], m, dagger, type);
        else
            s.apply_controlled_double_gate(targets[0], targets[1], controls, m, dagger, type);
    } else if (controls.empty()) {
        s.apply_multi_gate(targets, m, dagger);
    } else {
        s.apply_controlled_multi_gate(targets, controls, m, dagger);
    }
}

// Of two lists of amplitudes, or of a state's amplitudes and a list.
template <class A, class B>
double max_difference(const A& a, const B& b) {
    if (a.size() != b.size()) return 1e300;
    double d = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) d = std::max(d, std::abs(a[i] - b[i]));
    return d;
}

// How long a test waits for a step of another process before calling it hung.
// The steps take milliseconds, but a loaded machine running the sanitizers
// has been seen to stall a process for half a minute.
constexpr int kHangMs = 60000;
// A wait limit that no passing test reaches: longer than a test waits for any
// step, so a wait that runs out shows as a hang, whatever the machine's speed.
constexpr std::chrono::milliseconds kLongLimit{2 * kHangMs};
// How long one table test may wait in all: past it, every further wait of the
// test for another process ends at once and the test's own waits for the
// table end with Tavro3::Cancelled, so a wedged table (a lock range that
// overlaps another, say) fails the test within this bound instead of hanging
// it step after step. A passing test takes a few seconds at most.
constexpr int kTestHangMs = kHangMs;

// When the running table test's hang limit ends (never outside one).
inline std::chrono::steady_clock::time_point& hang_deadline() {
    static std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    return deadline;
}

// `ms`, cut to what is left of the running test's hang limit.
inline int within_hang_limit(int ms) {
    const auto left = hang_deadline() - std::chrono::steady_clock::now();
    const auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
    return int(std::max<long long>(0, std::min<long long>(ms, left_ms)));
}

// A table name of this process and test, removed again by the fixture.
inline std::string unique_table_name() {
    static int counter = 0;
    return "t3test_gpu_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
}

class TableFixture : public ::testing::Test {
protected:
    void SetUp() override {
        gpu_table::set_table_name(unique_table_name());
        hang_deadline() = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTestHangMs);
        m_hang_scope = std::make_unique<Tavro3::CancellationScope>(
            +[] { return std::chrono::steady_clock::now() > hang_deadline(); });
    }
    void TearDown() override {
        m_hang_scope.reset();
        hang_deadline() = std::chrono::steady_clock::time_point::max();
        gpu_table::unlink_table();
        gpu_table::set_table_name("GPU_USED");
    }

private:
    std::unique_ptr<Tavro3::CancellationScope> m_hang_scope;
};

// A table fixture whose waits may last longer than the test waits for another
// process, so that the test, not the limit, decides; the default limit is
// restored afterwards.
class LongLimitTableFixture : public TableFixture {
protected:
    void SetUp() override {
        TableFixture::SetUp();
        gpu_table::set_wait_limit(kLongLimit);
    }
    void TearDown() override {
        gpu_table::set_wait_limit(std::chrono::seconds(10));
        TableFixture::TearDown();
    }
};

}  // namespace gputest
