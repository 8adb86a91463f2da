#pragma once
// One state vector of 2^n amplitudes on the GPU devices: reserved through the
// shared table, split into one contiguous chunk per device (or several, when a
// chunk length cap is set), each with its stream, buffers, chunk records and
// gate functors; gates, measurement and copies run on those chunks.
#include <complex>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Core/QuantumCircuit/GateType.h"
#include "GPUQVM/DeviceRuntime.h"
#include "GPUQVM/GateFunctors.h"
#include "GPUQVM/LaunchPlan.h"

namespace gpu_table {
class WaitBudget;
}

struct DeviceChunk {
    int device = 0;
    std::uint64_t length = 0;
    std::uint64_t offset = 0;
    DeviceRuntime::Stream stream = nullptr;
    Amp* state = nullptr;
    Amp* matrix = nullptr;            // kMatrixCapacity entries
    std::uint64_t* qubits = nullptr;  // kQubitCapacity entries
    QCuda::device_data_ptr* chain = nullptr;  // one record per chunk
    std::shared_ptr<NormlizeFun> normalize;
    std::shared_ptr<MeasureFun> measure;
    std::shared_ptr<CORACLEFun> controlled_oracle;
    std::map<int, std::shared_ptr<BaseGateFun>> functors;
};

class DeviceQPU {
public:
    using Matrix = std::vector<std::complex<double>>;
    using Qubits = std::vector<std::size_t>;

    static constexpr std::size_t kMatrixCapacity = 1024;
    static constexpr std::size_t kQubitCapacity = 64;
    static constexpr std::uint64_t kDefaultReserve = 314572800;  // 300 MiB left free per device

    // Reads the device count; throws the runtime's error text without a driver.
    explicit DeviceQPU(DeviceRuntime& runtime);
    virtual ~DeviceQPU();
    DeviceQPU(const DeviceQPU&) = delete;
    DeviceQPU& operator=(const DeviceQPU&) = delete;

    // The zero state on n qubits (empty list) or the given 2^m amplitudes.
    // "memory out of range" when the free devices cannot hold it.
    bool init_state(std::size_t n, const Matrix& amplitudes);
    void reset_state();
    void release_devices();
    void get_state(Matrix& host);

    // Gate whose last k qubits are its targets, the others its controls.
    void apply_gate(int type, const Matrix& matrix, const Qubits& qubits, std::size_t k,
                    bool dagger);
    void apply_controlled_oracle(int type, const Matrix& matrix, const Qubits& targets,
                                 const Qubits& controls, bool dagger);
    // Projective measurement with collapse; the outcome bit.
    int qubit_measure(std::size_t qubit);
    // <psi| H |psi> of a Hermitian matrix H on one or two targets (bit j of
    // its row/column numbers = targets[j]), summed on the device; the state
    // is neither changed nor copied.
    double expectation(const Matrix& hermitian, const Qubits& targets);

    // Tests: the memory left free on each device, and a cap on chunk lengths.
    void set_memory_reserve(std::uint64_t bytes) { m_reserve = bytes; }
    void set_chunk_limit(std::uint64_t amplitudes) { m_chunk_limit = amplitudes; }

    std::size_t qubit_count() const { return m_qubit_num; }
    const std::vector<std::unique_ptr<DeviceChunk>>& chunks() const { return m_chunks; }
    const std::vector<int>& devices() const { return m_devices; }

private:
    bool allocate_devices(std::uint64_t amplitudes);
    // Under the table lock: gives back this state's earlier devices, takes
    // the devices of a split and creates its chunks; waits while others hold
    // every device; false when the free devices cannot hold the state. When
    // the lock cannot be had within what is left of the budget, the earlier
    // devices are abandoned.
    bool reserve_split(std::uint64_t amplitudes, gpu_table::WaitBudget& budget);
    bool reachable(int a, int b);
    // The chunk whose device sums over the whole state for a qubit.
    std::size_t summing_chunk(std::size_t qubit) const;
    void create_chunks(const std::vector<PlannedChunk>& plan);
    bool build_gate_functors();
    void launch_gate(BaseGateFun& functor, int type, const Matrix& matrix, const Qubits& qubits,
                     std::size_t k, bool dagger, std::uint64_t items, std::size_t chunk);
    void launch_controlled_oracle(CORACLEFun& functor, const Matrix& matrix,
                                  const Qubits& targets, const Qubits& controls, bool dagger,
                                  std::uint64_t items, std::size_t chunk);
    void check_gate(const Qubits& qubits, std::size_t k, std::size_t matrix_size,
                    bool dense) const;
    void synchronize_all();
    void enable_peer_access();
    void disable_peer_access() noexcept;
    void give_back_devices() noexcept;

    DeviceRuntime& m_runtime;
    std::size_t m_qubit_num = 0;
    bool m_functors_built = false;
    int m_device_count = 0;
    std::uint64_t m_reserve = kDefaultReserve;
    std::uint64_t m_chunk_limit = 0;
    std::vector<std::unique_ptr<DeviceChunk>> m_chunks;
    std::vector<int> m_devices;  // reserved by this state, in the order taken
    bool m_attached = false;
    // Device pairs whose peer access could not be enabled (smaller first), and
    // the runtime's text of the last such failure.
    std::set<std::pair<int, int>> m_unmappable;
    std::string m_peer_failure;
};
