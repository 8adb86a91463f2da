#pragma once
// The device runtime of the CUDA backend. Its device and memory services are
// plain runtime calls (CudaRuntime.cpp); its kernels live in the device-code
// modules GPUGatesWrapper (gates) and FunGates (measurement and expectations).
#include <cuda_runtime_api.h>

#include <stdexcept>

#include "GPUQVM/DeviceRuntime.h"

namespace cuda_backend {

// Throws std::runtime_error with the runtime's error text on failure.
inline void check(cudaError_t status) {
    if (status != cudaSuccess) throw std::runtime_error(cudaGetErrorString(status));
}

class CudaRuntime final : public DeviceRuntime {
public:
    int device_count() override;
    void set_device(int device) override;
    void mem_info(std::uint64_t& free_bytes, std::uint64_t& total_bytes) override;
    bool can_access_peer(int device, int peer) override;
    void enable_peer_access(int peer) override;
    void disable_peer_access(int peer) override;

    void* allocate(std::size_t bytes) override;
    void release(void* pointer) noexcept override;
    Stream create_stream() override;
    void destroy_stream(Stream stream) override;
    void synchronize(Stream stream) override;
    void upload(void* device, const void* host, std::size_t bytes, Stream stream) override;
    void copy_to_device(void* device, const void* host, std::size_t bytes) override;
    void copy_to_host(void* host, const void* device, std::size_t bytes) override;
    void fill_zero(void* device, std::size_t bytes) override;

    // GPUGatesWrapper.cu
    void launch_gate(FunKind kind, const GateRecord& record, LaunchGeometry geometry,
                     std::uint64_t items, std::uint64_t first, std::uint64_t count, bool spread,
                     Stream stream) override;
    // FunGates.cu
    double sum_measure(const GateRecord& record, std::uint64_t items, bool spread,
                       Stream stream) override;
    double sum_expectation(const GateRecord& record, std::uint64_t items, bool spread,
                           Stream stream) override;
    void normalize(const GateRecord& record, std::uint64_t items, bool spread,
                   Stream stream) override;
};

}  // namespace cuda_backend
