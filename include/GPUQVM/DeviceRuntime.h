#pragma once
// The device services the GPU backend uses: devices and their memory, peer
// access, streams, copies and the kernels. One implementation drives the CUDA
// runtime; tests use a host fake. Every failure throws std::runtime_error with
// the runtime's error text.
#include <cstddef>
#include <cstdint>

#include "GPUQVM/GateKernels.h"
#include "GPUQVM/LaunchPlan.h"

class DeviceRuntime {
public:
    using Stream = void*;

    virtual ~DeviceRuntime() = default;

    // ---- devices --------------------------------------------------------
    virtual int device_count() = 0;
    virtual void set_device(int device) = 0;
    // Free and total bytes of the current device.
    virtual void mem_info(std::uint64_t& free_bytes, std::uint64_t& total_bytes) = 0;
    virtual bool can_access_peer(int device, int peer) = 0;
    // From the current device to `peer`; access already enabled is no error.
    virtual void enable_peer_access(int peer) = 0;
    // From the current device to `peer`; access not enabled is no error.
    virtual void disable_peer_access(int peer) = 0;

    // ---- memory and streams (current device) ------------------------------
    virtual void* allocate(std::size_t bytes) = 0;  // zero-filled
    virtual void release(void* pointer) noexcept = 0;
    virtual Stream create_stream() = 0;  // non-blocking
    virtual void destroy_stream(Stream stream) = 0;
    virtual void synchronize(Stream stream) = 0;
    // Host to device, queued on `stream`; the host buffer may be reused at return.
    virtual void upload(void* device, const void* host, std::size_t bytes, Stream stream) = 0;
    // Host to device and device to host, complete at return.
    virtual void copy_to_device(void* device, const void* host, std::size_t bytes) = 0;
    virtual void copy_to_host(void* host, const void* device, std::size_t bytes) = 0;
    virtual void fill_zero(void* device, std::size_t bytes) = 0;

    // ---- kernels (current device, queued on `stream`) ---------------------
    // The gate kernel of `kind` over loop indices [first, first + count) of
    // `items`; `spread` selects the kernel that reaches amplitudes through the
    // chunk records. Reports a failed launch (or earlier upload).
    virtual void launch_gate(FunKind kind, const GateRecord& record, LaunchGeometry geometry,
                             std::uint64_t items, std::uint64_t first, std::uint64_t count,
                             bool spread, Stream stream) = 0;
    // Sum over i < items of measure_term(record, i); waits for the result.
    virtual double sum_measure(const GateRecord& record, std::uint64_t items, bool spread,
                               Stream stream) = 0;
    // Sum over i < items of expectation_term(record, i); waits for the result.
    virtual double sum_expectation(const GateRecord& record, std::uint64_t items, bool spread,
                                   Stream stream) = 0;
    // normalize_term(record, i) for every i < items.
    virtual void normalize(const GateRecord& record, std::uint64_t items, bool spread,
                           Stream stream) = 0;
};

// The CUDA runtime of a build with the CUDA backend (never touches a device
// before its first call).
DeviceRuntime& cuda_device_runtime();

// Tests may route new GPU states to another runtime; null restores the default.
void set_device_runtime_override(DeviceRuntime* runtime);
DeviceRuntime* device_runtime_override();
