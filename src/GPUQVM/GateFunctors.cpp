// Masks, dagger rules and uploads of the gate functors, and the table from gate
// type to functor.
#include "GPUQVM/GateFunctors.h"

#include <algorithm>

using Matrix = BaseGateFun::Matrix;
using Qubits = BaseGateFun::Qubits;

namespace {

// Shifts past bit 63 are undefined for std::uint64_t, so q must be below 64.
std::uint64_t bit(std::size_t q) { return std::uint64_t(1) << q; }

// OR of the bits of the first `count` entries.
std::uint64_t mask_of(const Qubits& qubits, std::size_t count) {
    std::uint64_t m = 0;
    // Example: qubits {0, 3, 5} with count 2 gives bits 0 and 3, so 9; the remaining entries are
    // left out of the mask.
    for (std::size_t i = 0; i < count; ++i) m |= bit(qubits[i]);
    return m;
}

}  // namespace

// Reads the matrix as row-major dim by dim and writes conj(m[r][c]) into position (c, r), so for
// dim 2 entry 1 moves to entry 2 conjugated.
Matrix conjugate_transpose(const Matrix& matrix, std::size_t dim) {
    Matrix out(matrix.size());
    for (std::size_t r = 0; r < dim; ++r)
        for (std::size_t c = 0; c < dim; ++c) out[c * dim + r] = std::conj(matrix[r * dim + c]);
    return out;
}

// ---- base -------------------------------------------------------------------

void BaseGateFun::set_matrix(const Matrix& matrix, bool dagger, Stream stream) {
    // The flag is stored before the early return, so functors whose reads_matrix() is false still
    // carry dagger in their record without any upload.
    m_record.dagger = dagger;
    if (!reads_matrix()) return;
    // The adjoint is formed on the host with each functor's own dagger_of, so the device buffer
    // already holds the matrix to apply.
    const Matrix uploaded = dagger ? dagger_of(matrix) : matrix;
    m_runtime->upload(m_matrix_buffer, uploaded.data(), uploaded.size() * sizeof(Amp), stream);
}

// The base takes no action; CORACLEFun replaces it to upload its targets and set a control mask
// from the separate control list.
void BaseGateFun::set_controls(const Qubits&, const Qubits&, Stream) {}

void BaseGateFun::bind_device_buffers(Amp* state, std::uint64_t* qubit_buffer, Amp* matrix_buffer) {
    // Setting state and clearing chain keeps the record naming one state layout;
    // bind_device_chunks does the reverse.
    m_record.state = state;
    m_record.chain = nullptr;
    m_qubit_buffer = qubit_buffer;
    m_matrix_buffer = matrix_buffer;
    // The record points at the same buffers that upload_qubits and set_matrix fill, so later
    // uploads change what the record reads.
    m_record.qubits = qubit_buffer;
    m_record.matrix = matrix_buffer;
}

void BaseGateFun::bind_device_chunks(QCuda::device_data_ptr* chain, std::uint64_t* qubit_buffer,
                                     Amp* matrix_buffer) {
    m_record.state = nullptr;
    m_record.chain = chain;
    m_qubit_buffer = qubit_buffer;
    m_matrix_buffer = matrix_buffer;
    m_record.qubits = qubit_buffer;
    m_record.matrix = matrix_buffer;
}

void BaseGateFun::upload_qubits(const std::vector<std::uint64_t>& qubits, Stream stream) {
    m_runtime->upload(m_qubit_buffer, qubits.data(), qubits.size() * sizeof(std::uint64_t), stream);
}

// ---- one target -------------------------------------------------------------

void SingleGateFun::set_qubits(const Qubits& qubits, std::size_t k, Stream stream) {
    // Controls come first and the target last; for {2, 4, 1} the target mask is 2 and the control
    // mask is bits 2 and 4, so 20.
    m_record.qubit_count = k;
    m_record.target_mask = bit(qubits.back());
    m_record.second_target_mask = 0;
    m_record.control_mask = mask_of(qubits, qubits.size() - 1);
    // Only the target index goes to the device buffer; controls travel as the mask alone.
    upload_qubits({qubits.back()}, stream);
}

Matrix SingleGateFun::dagger_of(const Matrix& m) const { return conjugate_transpose(m, 2); }

Matrix U1Fun::dagger_of(const Matrix& m) const {
    Matrix out = m;
    // For a diagonal matrix whose entry 0 is 1, as U1 and T are, conjugating entry 3 alone gives
    // the adjoint.
    out[3] = std::conj(out[3]);
    return out;
}

Matrix RZFun::dagger_of(const Matrix& m) const {
    Matrix out = m;
    // Both diagonal entries are conjugated and the off-diagonal entries are kept.
    out[0] = std::conj(out[0]);
    out[3] = std::conj(out[3]);
    return out;
}

// ---- two targets ------------------------------------------------------------

void DoubleGateFun::set_qubits(const Qubits& qubits, std::size_t k, Stream stream) {
    const std::size_t n = qubits.size();
    m_record.qubit_count = k;
    // The last two entries are the targets; for {0, 3, 5} the masks are 8 and 32, the control mask
    // is 1, and {3, 5} is uploaded.
    m_record.target_mask = bit(qubits[n - 2]);
    m_record.second_target_mask = bit(qubits[n - 1]);
    m_record.control_mask = mask_of(qubits, n - 2);
    upload_qubits({qubits[n - 2], qubits[n - 1]}, stream);
}

Matrix DoubleGateFun::dagger_of(const Matrix& m) const { return conjugate_transpose(m, 4); }

Matrix CPFun::dagger_of(const Matrix& m) const {
    Matrix out = m;
    // Only entry 15 of a diagonal controlled-phase matrix needs conjugating.
    out[15] = std::conj(out[15]);
    return out;
}

// Conjugate transpose of the lower-right 2x2 block (entries 10, 11, 14, 15).
Matrix CUFun::dagger_of(const Matrix& m) const {
    Matrix out = m;
    out[10] = std::conj(m[10]);
    out[15] = std::conj(m[15]);
    // Reading the swapped entries from m rather than out keeps entry 11's source value from being
    // overwritten before entry 14 reads it.
    out[11] = std::conj(m[14]);
    out[14] = std::conj(m[11]);
    return out;
}

// Conjugate transpose of the middle 2x2 block (entries 5, 6, 9, 10); for the
// fixed ISWAP and SQISWAP matrices this conjugates entries 6 and 9.
Matrix ISWAPThetaFun::dagger_of(const Matrix& m) const {
    Matrix out = m;
    out[5] = std::conj(m[5]);
    out[10] = std::conj(m[10]);
    // As in CUFun, the crossed entries read m so the swap sees the source values.
    out[6] = std::conj(m[9]);
    out[9] = std::conj(m[6]);
    return out;
}

// ---- oracles ----------------------------------------------------------------

void ORACLEFun::set_targets(const Qubits& targets, Stream stream) {
    // Matrix-bit order first, then the ascending copy the index insertion uses.
    std::vector<std::uint64_t> upload(targets.begin(), targets.end());
    std::vector<std::uint64_t> ascending(targets.begin(), targets.end());
    std::sort(ascending.begin(), ascending.end());
    // For targets {5, 1, 3} the upload is {5, 1, 3, 1, 3, 5}, always twice the target count.
    upload.insert(upload.end(), ascending.begin(), ascending.end());
    // qubit_count is the target count that dagger_of uses for the dimension, so it must be set
    // before set_matrix is called with dagger.
    m_record.qubit_count = targets.size();
    m_record.target_mask = 0;
    m_record.second_target_mask = 0;
    upload_qubits(upload, stream);
}

void ORACLEFun::set_qubits(const Qubits& qubits, std::size_t k, Stream stream) {
    // The last k entries are targets and the rest controls; for five qubits and k = 3 the first
    // two are controls, and k above the size wraps the unsigned count.
    const std::size_t controls = qubits.size() - k;
    set_targets(Qubits(qubits.begin() + std::ptrdiff_t(controls), qubits.end()), stream);
    m_record.control_mask = mask_of(qubits, controls);
}

Matrix ORACLEFun::dagger_of(const Matrix& m) const {
    // Three targets give an 8 by 8 matrix.
    return conjugate_transpose(m, std::size_t(1) << m_record.qubit_count);
}

void CORACLEFun::set_controls(const Qubits& targets, const Qubits& controls, Stream stream) {
    set_targets(targets, stream);
    m_record.control_mask = mask_of(controls, controls.size());
}

// ---- functor table ----------------------------------------------------------

std::shared_ptr<BaseGateFun> make_gate_functor(Tavro3::GateType type, DeviceRuntime& runtime) {
    using namespace Tavro3::GateKinds;
    // Types without their own functor share SingleGateFun or DoubleGateFun and take the dense
    // conjugate-transpose dagger.
    switch (type) {
        case P0: case P1: case I: case X1: case Y1: case RX: case RY: case RPHI:
        case U2: case U3: case U4: case BARRIER:
            return std::make_shared<SingleGateFun>(runtime);
        case X: return std::make_shared<XFun>(runtime);
        case Y: return std::make_shared<YFun>(runtime);
        case Z: return std::make_shared<ZFun>(runtime);
        case Z1: case RZ: return std::make_shared<RZFun>(runtime);
        case H: return std::make_shared<HFun>(runtime);
        case T: case U1: return std::make_shared<U1Fun>(runtime);
        case S: return std::make_shared<SFun>(runtime);
        case P: return std::make_shared<PFun>(runtime);
        case P00: case P11: case MS: case RYY: case RXX: case RZZ: case RZX:
            return std::make_shared<DoubleGateFun>(runtime);
        case CNOT: return std::make_shared<CNOTFun>(runtime);
        case CZ: return std::make_shared<CZFun>(runtime);
        case CU: return std::make_shared<CUFun>(runtime);
        case CP: return std::make_shared<CPFun>(runtime);
        case ISWAP: return std::make_shared<ISWAPFun>(runtime);
        case SQISWAP: return std::make_shared<ISWAPThetaFun>(runtime);
        case SWAP: return std::make_shared<SWAPFun>(runtime);
        case ORACLE: return std::make_shared<ORACLEFun>(runtime);
        // Unlisted types yield nullptr, which callers must handle.
        default: return nullptr;
    }
}
