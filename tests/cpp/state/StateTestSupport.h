#pragma once
// Conversions between the dense reference (Eigen) and the state vector's flat
// lists, and a prepared random state.
#include <complex>
#include <vector>

#include "Core/QuantumMachine/CPUQVM/QStateCPU.h"
#include "support/DenseReference.h"

namespace state_test {

using cd = std::complex<double>;
using Flat = std::vector<cd>;
using Qubits = std::vector<std::size_t>;
using State = Tavro3::QStateCPU<double>;

inline Flat to_flat(const ref::Vec& v) { return Flat(v.data(), v.data() + v.size()); }

// Of a flat list or of a state's amplitudes.
template <class Allocator>
ref::Vec to_vec(const std::vector<cd, Allocator>& f) {
    ref::Vec v(Eigen::Index(f.size()));
    for (std::size_t i = 0; i < f.size(); ++i) v[Eigen::Index(i)] = f[i];
    return v;
}

// Row-major flat list of a matrix: entry r * d + c is row r, column c.
inline Flat row_major(const ref::Mat& m) {
    Flat f;
    for (Eigen::Index r = 0; r < m.rows(); ++r)
        for (Eigen::Index c = 0; c < m.cols(); ++c) f.push_back(m(r, c));
    return f;
}

inline ref::Qubits ref_qubits(const Qubits& q) { return ref::Qubits(q.begin(), q.end()); }

template <class Allocator>
double max_diff(const std::vector<cd, Allocator>& a, const ref::Vec& b) {
    double d = a.size() == std::size_t(b.size()) ? 0.0 : 1e300;
    for (std::size_t i = 0; i < a.size() && i < std::size_t(b.size()); ++i)
        d = std::max(d, std::abs(a[i] - b[Eigen::Index(i)]));
    return d;
}

// A state's amplitudes as a flat list.
inline Flat flat(const State::StateVector& amplitudes) {
    return Flat(amplitudes.begin(), amplitudes.end());
}

inline State random_state(std::size_t n, std::uint64_t seed) {
    State s;
    s.init_state(n, to_flat(ref::random_state(n, seed)));
    return s;
}

}  // namespace state_test
