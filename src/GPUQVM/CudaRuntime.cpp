// Device, memory, stream and copy services of the CUDA runtime. Nothing here
// runs before the first GPU state is made, so loading the library needs no
// driver.
#include "CudaRuntime.h"

namespace cuda_backend {

namespace {

cudaStream_t as_stream(DeviceRuntime::Stream s) { return static_cast<cudaStream_t>(s); }

// Work on the legacy default stream is not ordered with the non-blocking chunk
// streams, so fills and copies there finish before they return.
void finish_legacy_stream(cudaError_t status) {
    check(status);
    check(cudaStreamSynchronize(cudaStreamLegacy));
}

}  // namespace

int CudaRuntime::device_count() {
    int count = 0;
    const cudaError_t status = cudaGetDeviceCount(&count);
    if (status == cudaErrorNoDevice) {  // a driver without devices
        cudaGetLastError();
        return 0;
    }
    check(status);
    return count;
}

void CudaRuntime::set_device(int device) { check(cudaSetDevice(device)); }

void CudaRuntime::mem_info(std::uint64_t& free_bytes, std::uint64_t& total_bytes) {
    std::size_t f = 0, t = 0;
    check(cudaMemGetInfo(&f, &t));
    free_bytes = f;
    total_bytes = t;
}

bool CudaRuntime::can_access_peer(int device, int peer) {
    int can = 0;
    check(cudaDeviceCanAccessPeer(&can, device, peer));
    return can != 0;
}

void CudaRuntime::enable_peer_access(int peer) {
    const cudaError_t status = cudaDeviceEnablePeerAccess(peer, 0);
    if (status == cudaErrorPeerAccessAlreadyEnabled) {
        cudaGetLastError();  // clear the sticky report
        return;
    }
    check(status);
}

void CudaRuntime::disable_peer_access(int peer) {
    const cudaError_t status = cudaDeviceDisablePeerAccess(peer);
    if (status == cudaErrorPeerAccessNotEnabled) {
        cudaGetLastError();
        return;
    }
    check(status);
}

void* CudaRuntime::allocate(std::size_t bytes) {
    void* p = nullptr;
    check(cudaMalloc(&p, bytes));
    cudaError_t status = cudaMemset(p, 0, bytes);
    if (status == cudaSuccess) status = cudaStreamSynchronize(cudaStreamLegacy);
    if (status != cudaSuccess) {
        cudaFree(p);
        check(status);
    }
    return p;
}

void CudaRuntime::release(void* pointer) noexcept {
    if (pointer) cudaFree(pointer);
}

DeviceRuntime::Stream CudaRuntime::create_stream() {
    cudaStream_t s = nullptr;
    check(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking));
    return s;
}

void CudaRuntime::destroy_stream(Stream stream) { check(cudaStreamDestroy(as_stream(stream))); }

void CudaRuntime::synchronize(Stream stream) { check(cudaStreamSynchronize(as_stream(stream))); }

void CudaRuntime::upload(void* device, const void* host, std::size_t bytes, Stream stream) {
    check(cudaMemcpyAsync(device, host, bytes, cudaMemcpyHostToDevice, as_stream(stream)));
}

void CudaRuntime::copy_to_device(void* device, const void* host, std::size_t bytes) {
    finish_legacy_stream(cudaMemcpy(device, host, bytes, cudaMemcpyHostToDevice));
}

void CudaRuntime::copy_to_host(void* host, const void* device, std::size_t bytes) {
    finish_legacy_stream(cudaMemcpy(host, device, bytes, cudaMemcpyDeviceToHost));
}

void CudaRuntime::fill_zero(void* device, std::size_t bytes) {
    finish_legacy_stream(cudaMemset(device, 0, bytes));
}

}  // namespace cuda_backend

DeviceRuntime& cuda_device_runtime() {
    static cuda_backend::CudaRuntime runtime;
    return runtime;
}

namespace {

// Made as the library loads (ProcessLocks.h): a child forked while another
// thread made it on first use would wait for ever for the making to end. It
// holds no state: making it asks nothing of the device.
[[maybe_unused]] DeviceRuntime& g_cuda_runtime_made = cuda_device_runtime();

}  // namespace
