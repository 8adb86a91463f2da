#pragma once
// Host-side planning of the GPU backend: the launch geometry of one gate, the
// loop-index slice of each chunk, and the split of a state over devices.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "GPUQVM/GateKernels.h"

struct LaunchGeometry {
    std::uint64_t block;  // threads per block
    std::uint64_t grid;   // blocks
};

// 1024 threads per block above 1024 items; below, about 32 blocks of
// ceil(items / 32) threads (the product taken in single precision).
inline LaunchGeometry launch_geometry(std::uint64_t items) {
    std::uint64_t block = 1024;
    if (items <= 1024) block = std::uint64_t(std::ceil(float(double(items) * 0.03125)));
    if (block == 0) block = 1;
    return {block, (items + block - 1) / block};
}

// The loop indices of one chunk of a gate on k targets: from ceil(offset / 2^k),
// ceil(length / 2^k) of them.
struct ChunkSlice {
    std::uint64_t first;
    std::uint64_t count;
};

inline ChunkSlice chunk_slice(std::uint64_t offset, std::uint64_t length, unsigned k) {
    const std::uint64_t block = std::uint64_t(1) << k;
    return {(offset + block - 1) >> k, (length + block - 1) >> k};
}

// A device the reservation found free, with its memory.
struct DeviceCandidate {
    int device;
    std::uint64_t free_bytes;
    std::uint64_t total_bytes;
};

// One chunk of a split: amplitudes [offset, offset + length) on `device`.
struct PlannedChunk {
    int device;
    std::uint64_t offset;
    std::uint64_t length;
};

// Bytes of one amplitude.
constexpr std::uint64_t kAmplitudeBytes = 16;

// Splits `amplitudes` over the candidates in their order, each filled as far as
// its free memory minus `reserve` allows before the next is used. Every chunk
// but the last is a multiple of the largest gate block, so that no gate block
// straddles two slices of loop indices. `max_chunk` (0: none) caps a chunk's
// length, so one device may hold several chunks. A split over several devices
// uses only devices that can all reach each other (`peer(a, b)` both ways); the
// first start, in candidate order, whose greedy pick covers the whole state
// wins. Empty when nothing covers it.
inline std::vector<PlannedChunk> plan_chunks(const std::vector<DeviceCandidate>& candidates,
                                             std::uint64_t amplitudes, std::uint64_t reserve,
                                             std::uint64_t max_chunk,
                                             const std::function<bool(int, int)>& peer) {
    if (amplitudes == 0) return {};
    const auto capacity = [&](const DeviceCandidate& c) -> std::uint64_t {
        return c.free_bytes > reserve ? (c.free_bytes - reserve) / kAmplitudeBytes : 0;
    };
    std::uint64_t cap_limit = 0;
    if (max_chunk != 0) cap_limit = std::max(kMaxGateBlock, max_chunk / kMaxGateBlock * kMaxGateBlock);

    for (std::size_t start = 0; start < candidates.size(); ++start) {
        std::vector<PlannedChunk> plan;
        std::vector<int> used;
        std::uint64_t offset = 0;
        for (std::size_t i = start; i < candidates.size() && offset < amplitudes; ++i) {
            const DeviceCandidate& c = candidates[i];
            std::uint64_t room = capacity(c);
            if (room == 0) continue;
            bool reachable = true;
            for (int d : used) reachable = reachable && peer(d, c.device) && peer(c.device, d);
            if (!reachable) continue;
            bool took = false;
            while (offset < amplitudes) {
                std::uint64_t length = amplitudes - offset;
                if (cap_limit != 0 && length > cap_limit) length = cap_limit;
                if (length > room) length = room / kMaxGateBlock * kMaxGateBlock;
                if (length == 0) break;
                plan.push_back({c.device, offset, length});
                offset += length;
                room -= length;
                took = true;
            }
            if (took) used.push_back(c.device);
        }
        if (offset == amplitudes) return plan;
    }
    return {};
}
