#pragma once
// Index arithmetic and amplitude updates of the GPU gate kernels, written once
// for host and device: nvcc compiles them into the kernels, the host compiler
// into the test harness that runs the same per-thread bodies on host memory.
//
// A gate record is a trivially copyable description of one gate application
// (masks, dagger flag, target count, where the amplitudes, matrix and qubit
// indices lie); every kernel receives it by value.
#include <cstdint>
#include <type_traits>

#ifdef __CUDACC__
#define T3_HD __host__ __device__ __forceinline__
#else
#define T3_HD inline
#endif

// One complex double amplitude, laid out as std::complex<double>.
struct Amp {
    double re;
    double im;
};

namespace QCuda {

// One chunk of a state spread over several devices: kernels walk these records
// to reach global amplitude x. `next` points into the same table.
struct device_data_ptr {
    std::uint64_t length;
    std::uint64_t offset;
    Amp* data;
    device_data_ptr* next;
};

}  // namespace QCuda

// 1/sqrt(2) rounded to the nearest double (1.0 / sqrt(2.0) is one unit lower).
constexpr double kSqrt2Value = 0.7071067811865476;

// Largest number of targets of a dense gate (1024 matrix entries) and its block.
constexpr unsigned kMaxDenseTargets = 5;
constexpr std::uint64_t kMaxGateBlock = std::uint64_t(1) << kMaxDenseTargets;

struct GateRecord {
    std::uint64_t control_mask;        // every bit must be set for the gate to act
    std::uint64_t target_mask;         // 1 << (first) target
    std::uint64_t second_target_mask;  // 1 << second target (two-target gates)
    bool dagger;
    std::uint64_t qubit_count;  // number of targets k
    QCuda::device_data_ptr* chain;  // chunk records (state on several devices), else null
    Amp* state;                     // this device's amplitudes (state on one device), else null
    const Amp* matrix;              // row-major gate matrix
    const std::uint64_t* qubits;    // oracle targets: k in matrix-bit order, then k ascending
    double factor;                  // measurement renormalisation
    bool outcome;                   // measured outcome
};
static_assert(std::is_trivially_copyable<GateRecord>::value, "kernel argument");
static_assert(sizeof(QCuda::device_data_ptr) == 32, "chunk record layout");

// Kinds of gate functors; each has one update rule below.
enum class FunKind : int {
    Single, X, Y, Z, S, H, U1, P, RZ,
    Double, CNOT, CZ, CP, SWAP, ISWAP, ISWAPTheta, CU,
    Oracle, COracle,
    Measure, Normalize
};

// ---- amplitude access ------------------------------------------------------

struct DirectAccess {
    Amp* a;
    T3_HD Amp& operator()(std::uint64_t x) const { return a[x]; }
};

struct ChainAccess {
    QCuda::device_data_ptr* head;
    T3_HD Amp& operator()(std::uint64_t x) const {
        QCuda::device_data_ptr* r = head;
        while (r->length <= x) {
            x -= r->length;
            r = r->next;
        }
        return r->data[x];
    }
};

// ---- complex arithmetic ----------------------------------------------------

T3_HD Amp cmul(Amp a, Amp b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }
T3_HD Amp cadd(Amp a, Amp b) { return {a.re + b.re, a.im + b.im}; }
T3_HD Amp cmad(Amp a, Amp b, Amp c, Amp d) { return cadd(cmul(a, b), cmul(c, d)); }

// ---- inserting zero bits ---------------------------------------------------

// i with a zero bit inserted at the single set bit of `mask`.
T3_HD std::uint64_t insert_zero_bit(std::uint64_t i, std::uint64_t mask) {
    const std::uint64_t low = mask - 1;
    return ((i & ~low) << 1) | (i & low);
}

// i with zero bits at both masks, in either order.
T3_HD std::uint64_t insert_two_zero_bits(std::uint64_t i, std::uint64_t m1, std::uint64_t m2) {
    const std::uint64_t lo = m1 < m2 ? m1 : m2;
    const std::uint64_t hi = m1 < m2 ? m2 : m1;
    return insert_zero_bit(insert_zero_bit(i, lo), hi);
}

// i with zero bits at the k ascending positions.
T3_HD std::uint64_t insert_zero_bits(std::uint64_t i, const std::uint64_t* ascending,
                                     std::uint64_t k) {
    for (std::uint64_t j = 0; j < k; ++j) i = insert_zero_bit(i, std::uint64_t(1) << ascending[j]);
    return i;
}

// ---- update rules ----------------------------------------------------------
// Each rule: insert(record, loop index) -> base index with zero target bits;
// update(record, access, base) changes the amplitudes of that group.

struct OneTarget {
    T3_HD static std::uint64_t insert(const GateRecord& r, std::uint64_t i) {
        return insert_zero_bit(i, r.target_mask);
    }
};
struct TwoTargets {
    T3_HD static std::uint64_t insert(const GateRecord& r, std::uint64_t i) {
        return insert_two_zero_bits(i, r.target_mask, r.second_target_mask);
    }
};

struct XUpdate : OneTarget {
    template <class A>
    T3_HD static void update(const GateRecord& r, A a, std::uint64_t b) {
        Amp& a0 = a(b);
        Amp& a1 = a(b | r.target_mask);
        const Amp t = a0;
        a0 = a1;
        a1 = t;
    }
};
struct YUpdate : OneTarget {
    template <class A>
    T3_HD static void update(const GateRecord& r, A a, std::uint64_t b) {
        Amp& a0 = a(b);
        Amp& a1 = a(b | r.target_mask);
        const Amp v0 = a0, v1 = a1;
        a0 = {v1.im, -v1.re};  // -i * v1
        a1 = {-v0.im, v0.re};  // i * v0
    }
};
struct ZUpdate : OneTarget {
    template <class A>
    T3_HD static void update(const GateRecord& r, A a, std::uint64_t b) {
        Amp& a1 = a(b | r.target_mask);
        a1 = {-a1.re, -a1.im};
    }
};
struct SUpdate : OneTarget {
    template <class A>
    T3_HD static void update(const GateRecord& r, A a, std::uint64_t b) {
        Amp& a1 = a(b | r.target_mask);
        const Amp v = a1;
        a1 = r.dagger ? Amp{v.im, -v.re} : Amp{-v.im, v.re};
    }
};
struct HUpdate : OneTarget {
    template <class A>
    T3_HD static void update(const GateRecord& r, A a, std::uint64_t b) {
        Amp& a0 = a(b);
        Amp& a1 = a(b | r.target_mask);
        const Amp v0 = a0, v1 = a1;
        a0 = {kSqrt2Value * (v0.re + v1.re), kSqrt2Value * (v0.im + v1.im)};
        a1 = {kSqrt2Value * (v0.re - v1.re), kSqrt2Value * (v0.im - v1.im)};
    }
};
struct PhaseUpdate : OneTarget {  // U1, P, T
    template <class A>
    T3_HD static void update(const GateRecord& r, A a, std::uint64_t b) {
        Amp& a1 = a(b | r.target_mask);
        a1 = cmul(r.matrix[3], a1);
    }
};
struct RZUpdate : OneTarget {
    template <class A>
    T3_HD static void update(const GateRecord& r, A a, std::uint64_t b) {
        Amp& a0 = a(b);
        Amp& a1 = a(b | r.target_mask);
        a0 = cmul(r.matrix[0], a0);
        a1 = cmul(r.matrix[3], a1);
    }
};
struct SingleUpdate : OneTarget {
    template <class A>
    T3_HD static void update(const GateRecord& r, A a, std::uint64_t b) {
        const Amp* m = r.matrix;
        Amp& a0 = a(b);
        Amp& a1 = a(b | r.target_mask);
        const Amp v0 = a0, v1 = a1;
        a0 = cmad(m[0], v0, m[1], v1);
        a1 = cmad(m[2], v0, m[3], v1);
    }
};

struct CNOTUpdate : TwoTargets {  // first target is the control
    template <class A>
    T3_HD static void update(const GateRecord& r, A a, std::uint64_t b) {
        Amp& x = a(b | r.target_mask);
        Amp& y = a(b | r.target_mask | r.second_target_mask);
        const Amp t = x;
        x = y;
        y = t;
    }
};
struct CZUpdate : TwoTargets {
    template <class A>
    T3_HD static void update(const GateRecord& r, A a, std::uint64_t b) {
        Amp& v = a(b | r.target_mask | r.second_target_mask);
        v = {-v.re, -v.im};
    }
};
struct CPUpdate : TwoTargets {
    template <class A>
    T3_HD static void update(const GateRecord& r, A a, std::uint64_t b) {
        Amp& v = a(b | r.target_mask | r.second_target_mask);
        v = cmul(r.matrix[15], v);
    }
};
struct SWAPUpdate : TwoTargets {
    template <class A>
    T3_HD static void update(const GateRecord& r, A a, std::uint64_t b) {
        Amp& x = a(b | r.target_mask);
        Amp& y = a(b | r.second_target_mask);
        const Amp t = x;
        x = y;
        y = t;
    }
};
// ISWAP, ISWAPTheta and CU read the first target as bit 1 of the matrix index.
struct ISWAPUpdate : TwoTargets {
    template <class A>
    T3_HD static void update(const GateRecord& r, A a, std::uint64_t b) {
        Amp& x = a(b | r.second_target_mask);
        Amp& y = a(b | r.target_mask);
        const Amp va = x, vb = y;
        x = cmul(r.matrix[6], vb);
        y = cmul(r.matrix[9], va);
    }
};
struct ISWAPThetaUpdate : TwoTargets {
    template <class A>
    T3_HD static void update(const GateRecord& r, A a, std::uint64_t b) {
        const Amp* m = r.matrix;
        Amp& x = a(b | r.second_target_mask);
        Amp& y = a(b | r.target_mask);
        const Amp va = x, vb = y;
        x = cmad(m[5], va, m[6], vb);
        y = cmad(m[9], va, m[10], vb);
    }
};
struct CUUpdate : TwoTargets {
    template <class A>
    T3_HD static void update(const GateRecord& r, A a, std::uint64_t b) {
        const Amp* m = r.matrix;
        Amp& x = a(b | r.target_mask);
        Amp& y = a(b | r.target_mask | r.second_target_mask);
        const Amp va = x, vb = y;
        x = cmad(m[10], va, m[11], vb);
        y = cmad(m[14], va, m[15], vb);
    }
};
// The dense 4x4 update reads the first target as bit 0 of the matrix index.
struct DoubleUpdate : TwoTargets {
    template <class A>
    T3_HD static void update(const GateRecord& r, A a, std::uint64_t b) {
        const Amp* m = r.matrix;
        const std::uint64_t idx[4] = {b, b | r.target_mask, b | r.second_target_mask,
                                      b | r.target_mask | r.second_target_mask};
        Amp v[4];
        for (int c = 0; c < 4; ++c) v[c] = a(idx[c]);
        for (int row = 0; row < 4; ++row) {
            Amp s = {0.0, 0.0};
            for (int c = 0; c < 4; ++c) s = cadd(s, cmul(m[4 * row + c], v[c]));
            a(idx[row]) = s;
        }
    }
};
// Dense update of k <= 5 targets: bit c of the local index stands for the c-th
// uploaded target; the insertion uses the ascending copy that follows them.
struct OracleUpdate {
    T3_HD static std::uint64_t insert(const GateRecord& r, std::uint64_t i) {
        return insert_zero_bits(i, r.qubits + r.qubit_count, r.qubit_count);
    }
    template <class A>
    T3_HD static void update(const GateRecord& r, A a, std::uint64_t b) {
        const std::uint64_t k = r.qubit_count;
        if (k == 0 || k > kMaxDenseTargets) return;
        const std::uint64_t dim = std::uint64_t(1) << k;
        std::uint64_t idx[kMaxGateBlock];
        Amp v[kMaxGateBlock];
        for (std::uint64_t j = 0; j < dim; ++j) {
            std::uint64_t x = b;
            for (std::uint64_t c = 0; c < k; ++c)
                if ((j >> c) & 1u) x |= std::uint64_t(1) << r.qubits[c];
            idx[j] = x;
            v[j] = a(x);
        }
        for (std::uint64_t row = 0; row < dim; ++row) {
            Amp s = {0.0, 0.0};
            for (std::uint64_t c = 0; c < dim; ++c) s = cadd(s, cmul(r.matrix[row * dim + c], v[c]));
            a(idx[row]) = s;
        }
    }
};

// The update rule of every gate kind (measurement kinds have none).
template <FunKind K> struct UpdateOf;
template <> struct UpdateOf<FunKind::Single> { using type = SingleUpdate; };
template <> struct UpdateOf<FunKind::X> { using type = XUpdate; };
template <> struct UpdateOf<FunKind::Y> { using type = YUpdate; };
template <> struct UpdateOf<FunKind::Z> { using type = ZUpdate; };
template <> struct UpdateOf<FunKind::S> { using type = SUpdate; };
template <> struct UpdateOf<FunKind::H> { using type = HUpdate; };
template <> struct UpdateOf<FunKind::U1> { using type = PhaseUpdate; };
template <> struct UpdateOf<FunKind::P> { using type = PhaseUpdate; };
template <> struct UpdateOf<FunKind::RZ> { using type = RZUpdate; };
template <> struct UpdateOf<FunKind::Double> { using type = DoubleUpdate; };
template <> struct UpdateOf<FunKind::CNOT> { using type = CNOTUpdate; };
template <> struct UpdateOf<FunKind::CZ> { using type = CZUpdate; };
template <> struct UpdateOf<FunKind::CP> { using type = CPUpdate; };
template <> struct UpdateOf<FunKind::SWAP> { using type = SWAPUpdate; };
template <> struct UpdateOf<FunKind::ISWAP> { using type = ISWAPUpdate; };
template <> struct UpdateOf<FunKind::ISWAPTheta> { using type = ISWAPThetaUpdate; };
template <> struct UpdateOf<FunKind::CU> { using type = CUUpdate; };
template <> struct UpdateOf<FunKind::Oracle> { using type = OracleUpdate; };
template <> struct UpdateOf<FunKind::COracle> { using type = OracleUpdate; };

template <class U>
struct UpdateTag {
    using type = U;
};

// Calls v(UpdateTag<rule>{}) with the rule of `kind`; returns false for the
// measurement kinds, which have no gate update.
template <class V>
inline bool visit_update(FunKind kind, V&& v) {
    switch (kind) {
        case FunKind::Single: v(UpdateTag<SingleUpdate>{}); return true;
        case FunKind::X: v(UpdateTag<XUpdate>{}); return true;
        case FunKind::Y: v(UpdateTag<YUpdate>{}); return true;
        case FunKind::Z: v(UpdateTag<ZUpdate>{}); return true;
        case FunKind::S: v(UpdateTag<SUpdate>{}); return true;
        case FunKind::H: v(UpdateTag<HUpdate>{}); return true;
        case FunKind::U1:
        case FunKind::P: v(UpdateTag<PhaseUpdate>{}); return true;
        case FunKind::RZ: v(UpdateTag<RZUpdate>{}); return true;
        case FunKind::Double: v(UpdateTag<DoubleUpdate>{}); return true;
        case FunKind::CNOT: v(UpdateTag<CNOTUpdate>{}); return true;
        case FunKind::CZ: v(UpdateTag<CZUpdate>{}); return true;
        case FunKind::CP: v(UpdateTag<CPUpdate>{}); return true;
        case FunKind::SWAP: v(UpdateTag<SWAPUpdate>{}); return true;
        case FunKind::ISWAP: v(UpdateTag<ISWAPUpdate>{}); return true;
        case FunKind::ISWAPTheta: v(UpdateTag<ISWAPThetaUpdate>{}); return true;
        case FunKind::CU: v(UpdateTag<CUUpdate>{}); return true;
        case FunKind::Oracle:
        case FunKind::COracle: v(UpdateTag<OracleUpdate>{}); return true;
        default: return false;
    }
}

// ---- per-thread bodies -----------------------------------------------------

// Whether thread t of a launch covering loop indices [offset, offset + count)
// of `items` has a loop index; that index is t + offset.
T3_HD bool thread_has_index(std::uint64_t items, std::uint64_t offset, std::uint64_t count,
                            std::uint64_t t) {
    return t < count && t + offset < items;
}

template <class U, class A>
T3_HD void gate_thread(const GateRecord& r, A a, std::uint64_t items, std::uint64_t offset,
                       std::uint64_t count, std::uint64_t t) {
    if (!thread_has_index(items, offset, count, t)) return;
    const std::uint64_t b = U::insert(r, t + offset);
    if ((b & r.control_mask) != r.control_mask) return;
    U::update(r, a, b);
}

// |amplitude|^2 of the member of group i of a one-target split whose target
// bit is the record's outcome.
template <class A>
T3_HD double measure_term(const GateRecord& r, A a, std::uint64_t i) {
    const std::uint64_t j = insert_zero_bit(i, r.target_mask);
    const Amp v = a(r.outcome ? j | r.target_mask : j);
    return v.re * v.re + v.im * v.im;
}

// Collapse of group i onto the record's outcome, scaled by its factor.
template <class A>
T3_HD void normalize_term(const GateRecord& r, A a, std::uint64_t i) {
    const std::uint64_t j = insert_zero_bit(i, r.target_mask);
    Amp& keep = r.outcome ? a(j | r.target_mask) : a(j);
    Amp& drop = r.outcome ? a(j) : a(j | r.target_mask);
    keep = {keep.re * r.factor, keep.im * r.factor};
    drop = {0.0, 0.0};
}

// <v| H |v> of group i of a dense record's k <= 2 targets: v the 2^k
// amplitudes of the group (bit c of the member number = c-th uploaded
// target), H the record's Hermitian matrix (row-major). The state is read only.
template <class A>
T3_HD double expectation_term(const GateRecord& r, A a, std::uint64_t i) {
    const std::uint64_t k = r.qubit_count;
    if (k == 0 || k > 2) return 0.0;
    const std::uint64_t dim = std::uint64_t(1) << k;
    const std::uint64_t b = insert_zero_bits(i, r.qubits + k, k);
    Amp v[4];
    for (std::uint64_t j = 0; j < dim; ++j) {
        std::uint64_t x = b;
        for (std::uint64_t c = 0; c < k; ++c)
            if ((j >> c) & 1u) x |= std::uint64_t(1) << r.qubits[c];
        v[j] = a(x);
    }
    double s = 0.0;
    for (std::uint64_t row = 0; row < dim; ++row) {
        s += r.matrix[row * dim + row].re * (v[row].re * v[row].re + v[row].im * v[row].im);
        for (std::uint64_t c = row + 1; c < dim; ++c) {
            const Amp hv = cmul(r.matrix[row * dim + c], v[c]);
            s += 2.0 * (v[row].re * hv.re + v[row].im * hv.im);  // Re(conj(v_row) * hv)
        }
    }
    return s;
}
