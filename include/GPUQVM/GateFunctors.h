#pragma once
// Gate functors: the host side of one gate kind on one device. Each keeps the
// gate record its kernel receives and fills it for every gate: masks and
// target count from the qubit list, the dagger flag, and uploads of the
// (daggered) matrix and the qubit indices to the device's buffers.
//
// Qubit lists hold the controls first and the k targets last.
#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "Core/QuantumCircuit/GateType.h"
#include "GPUQVM/DeviceRuntime.h"
#include "GPUQVM/GateKernels.h"

class BaseGateFun {
public:
    using Matrix = std::vector<std::complex<double>>;
    using Qubits = std::vector<std::size_t>;
    using Stream = DeviceRuntime::Stream;

    explicit BaseGateFun(DeviceRuntime& runtime) : m_runtime(&runtime) {}
    virtual ~BaseGateFun() = default;

    virtual FunKind kind() const = 0;
    // Stores the dagger flag and uploads the matrix, daggered by the rule of
    // the kind; the caller's matrix is left unchanged.
    virtual void set_matrix(const Matrix& matrix, bool dagger, Stream stream);
    // Controlled oracles take their qubits here; other kinds ignore it.
    virtual void set_controls(const Qubits& targets, const Qubits& controls, Stream stream);
    virtual void set_qubits(const Qubits& qubits, std::size_t k, Stream stream) = 0;

    // The state on one device: kernels address its chunk directly.
    void bind_device_buffers(Amp* state, std::uint64_t* qubit_buffer, Amp* matrix_buffer);
    // The state on several devices: kernels walk the chunk records.
    void bind_device_chunks(QCuda::device_data_ptr* chain, std::uint64_t* qubit_buffer,
                            Amp* matrix_buffer);

    const GateRecord& record() const { return m_record; }
    // Whether the kernel of this kind reads a matrix at all.
    virtual bool reads_matrix() const { return true; }

protected:
    // The matrix as uploaded for `dagger` (unchanged without it).
    virtual Matrix dagger_of(const Matrix& matrix) const = 0;
    void upload_qubits(const std::vector<std::uint64_t>& qubits, Stream stream);

    DeviceRuntime* m_runtime;
    GateRecord m_record{};
    std::uint64_t* m_qubit_buffer = nullptr;
    Amp* m_matrix_buffer = nullptr;
};

// ---- one target -------------------------------------------------------------

class SingleGateFun : public BaseGateFun {
public:
    using BaseGateFun::BaseGateFun;
    FunKind kind() const override { return FunKind::Single; }
    void set_qubits(const Qubits& qubits, std::size_t k, Stream stream) override;

protected:
    Matrix dagger_of(const Matrix& matrix) const override;
};

#define T3_FIXED_ONE_TARGET_FUN(Name, Kind)                                 \
    class Name : public SingleGateFun {                                     \
    public:                                                                 \
        using SingleGateFun::SingleGateFun;                                 \
        FunKind kind() const override { return FunKind::Kind; }             \
        bool reads_matrix() const override { return false; }                \
                                                                            \
    protected:                                                              \
        Matrix dagger_of(const Matrix& m) const override { return m; }      \
    };
T3_FIXED_ONE_TARGET_FUN(XFun, X)
T3_FIXED_ONE_TARGET_FUN(YFun, Y)
T3_FIXED_ONE_TARGET_FUN(ZFun, Z)
T3_FIXED_ONE_TARGET_FUN(SFun, S)  // daggered on the device
T3_FIXED_ONE_TARGET_FUN(HFun, H)
#undef T3_FIXED_ONE_TARGET_FUN

class U1Fun : public SingleGateFun {
public:
    using SingleGateFun::SingleGateFun;
    FunKind kind() const override { return FunKind::U1; }

protected:
    Matrix dagger_of(const Matrix& matrix) const override;
};
class PFun : public U1Fun {
public:
    using U1Fun::U1Fun;
    FunKind kind() const override { return FunKind::P; }
};
class RZFun : public SingleGateFun {
public:
    using SingleGateFun::SingleGateFun;
    FunKind kind() const override { return FunKind::RZ; }

protected:
    Matrix dagger_of(const Matrix& matrix) const override;
};
class MeasureFun : public SingleGateFun {
public:
    using SingleGateFun::SingleGateFun;
    FunKind kind() const override { return FunKind::Measure; }
    // Which branch of the target the next sum weighs.
    void select_outcome(bool outcome) { m_record.outcome = outcome; }
};
class NormlizeFun : public SingleGateFun {
public:
    using SingleGateFun::SingleGateFun;
    FunKind kind() const override { return FunKind::Normalize; }
    void set_outcome(double factor, bool outcome) {
        m_record.factor = factor;
        m_record.outcome = outcome;
    }
};

// ---- two targets ------------------------------------------------------------

class DoubleGateFun : public BaseGateFun {
public:
    using BaseGateFun::BaseGateFun;
    FunKind kind() const override { return FunKind::Double; }
    void set_qubits(const Qubits& qubits, std::size_t k, Stream stream) override;

protected:
    Matrix dagger_of(const Matrix& matrix) const override;
};

#define T3_FIXED_TWO_TARGET_FUN(Name, Kind)                                 \
    class Name : public DoubleGateFun {                                     \
    public:                                                                 \
        using DoubleGateFun::DoubleGateFun;                                 \
        FunKind kind() const override { return FunKind::Kind; }             \
        bool reads_matrix() const override { return false; }                \
                                                                            \
    protected:                                                              \
        Matrix dagger_of(const Matrix& m) const override { return m; }      \
    };
T3_FIXED_TWO_TARGET_FUN(CNOTFun, CNOT)
T3_FIXED_TWO_TARGET_FUN(CZFun, CZ)
T3_FIXED_TWO_TARGET_FUN(SWAPFun, SWAP)
#undef T3_FIXED_TWO_TARGET_FUN

class CPFun : public DoubleGateFun {
public:
    using DoubleGateFun::DoubleGateFun;
    FunKind kind() const override { return FunKind::CP; }

protected:
    Matrix dagger_of(const Matrix& matrix) const override;
};
class CUFun : public DoubleGateFun {
public:
    using DoubleGateFun::DoubleGateFun;
    FunKind kind() const override { return FunKind::CU; }

protected:
    Matrix dagger_of(const Matrix& matrix) const override;
};
class ISWAPThetaFun : public DoubleGateFun {
public:
    using DoubleGateFun::DoubleGateFun;
    FunKind kind() const override { return FunKind::ISWAPTheta; }

protected:
    Matrix dagger_of(const Matrix& matrix) const override;
};
class ISWAPFun : public ISWAPThetaFun {
public:
    using ISWAPThetaFun::ISWAPThetaFun;
    FunKind kind() const override { return FunKind::ISWAP; }
};

// ---- dense oracles ----------------------------------------------------------

class ORACLEFun : public DoubleGateFun {
public:
    using DoubleGateFun::DoubleGateFun;
    FunKind kind() const override { return FunKind::Oracle; }
    void set_qubits(const Qubits& qubits, std::size_t k, Stream stream) override;

protected:
    Matrix dagger_of(const Matrix& matrix) const override;
    void set_targets(const Qubits& targets, Stream stream);
};
class CORACLEFun : public ORACLEFun {
public:
    using ORACLEFun::ORACLEFun;
    FunKind kind() const override { return FunKind::COracle; }
    void set_qubits(const Qubits&, std::size_t, Stream) override {}
    void set_controls(const Qubits& targets, const Qubits& controls, Stream stream) override;
};

// The functor of a gate type, or null for a type without one.
std::shared_ptr<BaseGateFun> make_gate_functor(Tavro3::GateType type, DeviceRuntime& runtime);

// Conjugate transpose of a flat row-major dim x dim matrix.
BaseGateFun::Matrix conjugate_transpose(const BaseGateFun::Matrix& matrix, std::size_t dim);
