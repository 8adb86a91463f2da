// Device-code module of the measurement: the weight of one outcome summed on
// the device, and the collapse with renormalisation; and the expectation of a
// Hermitian matrix on one or two qubits (a Kraus operator's probability),
// summed on the device the same way.
#include <cuda_runtime.h>

#include <algorithm>
#include <vector>

#include "CudaRuntime.h"
#include "GPUQVM/GateKernels.h"

namespace {

constexpr unsigned kReduceThreads = 256;
constexpr std::uint64_t kMaxBlocks = 1024;

// Term::of(r, a, i) is the term of loop index i; each block writes its sum.
struct MeasureTerm {
    template <class A>
    __device__ static double of(const GateRecord& r, A a, std::uint64_t i) {
        return measure_term(r, a, i);
    }
};
struct ExpectationTerm {
    template <class A>
    __device__ static double of(const GateRecord& r, A a, std::uint64_t i) {
        return expectation_term(r, a, i);
    }
};

template <class Term, class A>
__global__ void sum_kernel(GateRecord r, A a, std::uint64_t items, double* partial) {
    __shared__ double cache[kReduceThreads];
    double s = 0.0;
    const std::uint64_t stride = std::uint64_t(gridDim.x) * blockDim.x;
    for (std::uint64_t i = std::uint64_t(blockIdx.x) * blockDim.x + threadIdx.x; i < items;
         i += stride)
        s += Term::of(r, a, i);
    cache[threadIdx.x] = s;
    __syncthreads();
    for (unsigned w = blockDim.x / 2; w > 0; w >>= 1) {
        if (threadIdx.x < w) cache[threadIdx.x] += cache[threadIdx.x + w];
        __syncthreads();
    }
    if (threadIdx.x == 0) partial[blockIdx.x] = cache[0];
}

template <class A>
__global__ void normalize_kernel(GateRecord r, A a, std::uint64_t items) {
    const std::uint64_t stride = std::uint64_t(gridDim.x) * blockDim.x;
    for (std::uint64_t i = std::uint64_t(blockIdx.x) * blockDim.x + threadIdx.x; i < items;
         i += stride)
        normalize_term(r, a, i);
}

unsigned blocks_for(std::uint64_t items) {
    return unsigned(std::min<std::uint64_t>(kMaxBlocks, (items + kReduceThreads - 1) / kReduceThreads));
}

// Sum of Term over i < items: one partial sum per block on the device, added
// on the host in block order.
template <class Term>
double sum_terms(const GateRecord& record, std::uint64_t items, bool spread,
                 DeviceRuntime::Stream stream) {
    using cuda_backend::check;
    cudaStream_t s = static_cast<cudaStream_t>(stream);
    const unsigned blocks = blocks_for(items);
    double* partial = nullptr;
    check(cudaMalloc(&partial, blocks * sizeof(double)));
    std::vector<double> host(blocks, 0.0);
    cudaError_t status;
    if (spread)
        sum_kernel<Term><<<blocks, kReduceThreads, 0, s>>>(record, ChainAccess{record.chain},
                                                           items, partial);
    else
        sum_kernel<Term><<<blocks, kReduceThreads, 0, s>>>(record, DirectAccess{record.state},
                                                           items, partial);
    status = cudaGetLastError();
    if (status == cudaSuccess)
        status = cudaMemcpyAsync(host.data(), partial, blocks * sizeof(double),
                                 cudaMemcpyDeviceToHost, s);
    if (status == cudaSuccess) status = cudaStreamSynchronize(s);
    cudaFree(partial);
    check(status);
    double sum = 0.0;
    for (double p : host) sum += p;
    return sum;
}

}  // namespace

namespace cuda_backend {

double CudaRuntime::sum_measure(const GateRecord& record, std::uint64_t items, bool spread,
                                Stream stream) {
    return sum_terms<MeasureTerm>(record, items, spread, stream);
}

double CudaRuntime::sum_expectation(const GateRecord& record, std::uint64_t items, bool spread,
                                    Stream stream) {
    return sum_terms<ExpectationTerm>(record, items, spread, stream);
}

void CudaRuntime::normalize(const GateRecord& record, std::uint64_t items, bool spread,
                            Stream stream) {
    cudaStream_t s = static_cast<cudaStream_t>(stream);
    const unsigned blocks = blocks_for(items);
    if (spread)
        normalize_kernel<<<blocks, kReduceThreads, 0, s>>>(record, ChainAccess{record.chain}, items);
    else
        normalize_kernel<<<blocks, kReduceThreads, 0, s>>>(record, DirectAccess{record.state}, items);
    check(cudaGetLastError());
}

}  // namespace cuda_backend
