// Device-code module of the gate kernels: one kernel for a state on one device
// and one for a state spread over several, for every gate update rule.
#include <cuda_runtime.h>

#include "CudaRuntime.h"
#include "GPUQVM/GateKernels.h"

// Asks the driver of a hybrid-graphics machine to run CUDA on the discrete GPU.
extern "C" {
__attribute__((visibility("default"))) int NvOptimusEnablementCuda = 1;
}

template <class U>
__global__ void exec_gate_kernel(GateRecord f, std::uint64_t items, std::uint64_t offset,
                                 std::uint64_t count) {
    const std::uint64_t t = std::uint64_t(blockIdx.x) * blockDim.x + threadIdx.x;
    gate_thread<U>(f, DirectAccess{f.state}, items, offset, count, t);
}

template <class U>
__global__ void exec_gate_kernel_multi(GateRecord f, std::uint64_t items, std::uint64_t offset,
                                       std::uint64_t count) {
    const std::uint64_t t = std::uint64_t(blockIdx.x) * blockDim.x + threadIdx.x;
    gate_thread<U>(f, ChainAccess{f.chain}, items, offset, count, t);
}

namespace cuda_backend {

void CudaRuntime::launch_gate(FunKind kind, const GateRecord& record, LaunchGeometry geometry,
                              std::uint64_t items, std::uint64_t first, std::uint64_t count,
                              bool spread, Stream stream) {
    const dim3 grid(unsigned(geometry.grid)), block(unsigned(geometry.block));
    cudaStream_t s = static_cast<cudaStream_t>(stream);
    const bool known = visit_update(kind, [&](auto tag) {
        using U = typename decltype(tag)::type;
        if (spread)
            exec_gate_kernel_multi<U><<<grid, block, 0, s>>>(record, items, first, count);
        else
            exec_gate_kernel<U><<<grid, block, 0, s>>>(record, items, first, count);
    });
    if (!known) throw std::runtime_error("gate type");
    check(cudaGetLastError());
}

}  // namespace cuda_backend
