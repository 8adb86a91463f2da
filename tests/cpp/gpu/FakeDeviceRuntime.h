#pragma once
// A device runtime on host memory: devices with set free memory and peer
// links, buffers from the heap, copies as memcpy, and the kernels run as loops
// over every thread of their launch with the same per-thread bodies the device
// code uses. It counts how often each loop index of the last gate was visited.
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "GPUQVM/DeviceRuntime.h"

class FakeDeviceRuntime : public DeviceRuntime {
public:
    struct Device {
        std::uint64_t free_bytes;
        std::uint64_t total_bytes;
    };

    FakeDeviceRuntime() = default;
    explicit FakeDeviceRuntime(std::vector<Device> d) : devices(std::move(d)) {}
    ~FakeDeviceRuntime() override {
        for (auto& [p, bytes] : live) std::free(p);
    }

    std::vector<Device> devices;
    std::function<bool(int, int)> peer = [](int, int) { return true; };
    // Whether enabling access from one device to another fails (as when a
    // device already maps as many peers as it can).
    std::function<bool(int, int)> enable_fails = [](int, int) { return false; };
    bool driver = true;          // false: device_count fails as without a driver
    int fail_allocation_at = -1; // the allocation of this number (from 0) throws
    int current = 0;
    int allocations = 0;
    std::set<std::pair<int, int>> enabled;  // peer access (from, to)
    std::map<void*, std::size_t> live;
    std::vector<int> visits;  // loop indices of the last gate launch(es)
    int expectation_sums = 0;
    int copies_to_host = 0;

    int device_count() override {
        if (!driver) throw std::runtime_error("CUDA driver version is insufficient for CUDA runtime version");
        return int(devices.size());
    }
    void set_device(int device) override {
        if (device < 0 || device >= int(devices.size())) throw std::runtime_error("invalid device ordinal");
        current = device;
    }
    void mem_info(std::uint64_t& f, std::uint64_t& t) override {
        f = devices.at(std::size_t(current)).free_bytes;
        t = devices.at(std::size_t(current)).total_bytes;
    }
    bool can_access_peer(int device, int other) override { return peer(device, other); }
    void enable_peer_access(int other) override {
        if (enable_fails(current, other)) throw std::runtime_error("peer mapping resources exhausted");
        enabled.insert({current, other});
    }
    void disable_peer_access(int other) override { enabled.erase({current, other}); }

    void* allocate(std::size_t bytes) override {
        if (allocations++ == fail_allocation_at) throw std::runtime_error("out of memory");
        void* p = std::calloc(bytes ? bytes : 1, 1);
        live[p] = bytes;
        return p;
    }
    void release(void* p) noexcept override {
        if (!p) return;
        live.erase(p);
        std::free(p);
    }
    Stream create_stream() override { return reinterpret_cast<Stream>(++streams); }
    void destroy_stream(Stream) override {}
    void synchronize(Stream) override {}
    void upload(void* d, const void* h, std::size_t bytes, Stream) override { copy(d, h, bytes); }
    void copy_to_device(void* d, const void* h, std::size_t bytes) override { copy(d, h, bytes); }
    void copy_to_host(void* h, const void* d, std::size_t bytes) override {
        ++copies_to_host;
        copy(h, d, bytes);
    }
    void fill_zero(void* d, std::size_t bytes) override { std::memset(d, 0, bytes); }

    void launch_gate(FunKind kind, const GateRecord& r, LaunchGeometry g, std::uint64_t items,
                     std::uint64_t first, std::uint64_t count, bool spread, Stream) override {
        if (visits.size() != items) visits.assign(items, 0);
        const std::uint64_t threads = g.grid * g.block;
        const bool known = visit_update(kind, [&](auto tag) {
            using U = typename decltype(tag)::type;
            for (std::uint64_t t = 0; t < threads; ++t) {
                if (thread_has_index(items, first, count, t)) ++visits[t + first];
                if (spread)
                    gate_thread<U>(r, ChainAccess{r.chain}, items, first, count, t);
                else
                    gate_thread<U>(r, DirectAccess{r.state}, items, first, count, t);
            }
        });
        if (!known) throw std::runtime_error("gate type");
    }
    double sum_measure(const GateRecord& r, std::uint64_t items, bool spread, Stream) override {
        double s = 0.0;
        for (std::uint64_t i = 0; i < items; ++i)
            s += spread ? measure_term(r, ChainAccess{r.chain}, i) : measure_term(r, DirectAccess{r.state}, i);
        return s;
    }
    double sum_expectation(const GateRecord& r, std::uint64_t items, bool spread, Stream) override {
        ++expectation_sums;
        double s = 0.0;
        for (std::uint64_t i = 0; i < items; ++i)
            s += spread ? expectation_term(r, ChainAccess{r.chain}, i)
                        : expectation_term(r, DirectAccess{r.state}, i);
        return s;
    }
    void normalize(const GateRecord& r, std::uint64_t items, bool spread, Stream) override {
        for (std::uint64_t i = 0; i < items; ++i) {
            if (spread)
                normalize_term(r, ChainAccess{r.chain}, i);
            else
                normalize_term(r, DirectAccess{r.state}, i);
        }
    }

private:
    static void copy(void* to, const void* from, std::size_t bytes) {
        if (bytes) std::memmove(to, from, bytes);
    }
    std::uintptr_t streams = 0;
};
