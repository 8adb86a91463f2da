#pragma once
// The CPUs a team can use when the OpenMP runtime binds every thread of a
// team to the place of the thread that opens it: OMP_PROC_BIND=master (also
// spelled primary), or a list whose level that applies is master (the inner
// level of spread,master, for a region opened inside a user's parallel
// region). The runtime then puts a team of any size on that one place, and a
// team larger than the place's CPUs shares them: every barrier waits for a
// thread without a core, and an 18-qubit gradient took 14 to 65 times its
// one-thread time with a team of 8 on one CPU.
//
// The place is found from the calling thread's affinity mask, without asking
// the runtime: asking (omp_get_place_num) binds a thread that is not bound
// yet, and callers that then ran alone would all share the one CPU it chose.
// A thread whose mask is the CPUs of one place is bound there. Any other
// thread is bound by the runtime, when it opens its first team, to a place of
// the runtime's choosing, so it counts the smallest place (and no more CPUs
// than its own mask).
//
// Header-only, like the policy that uses it.
#include <sched.h>

#include <omp.h>

#include <algorithm>
#include <vector>

#include "Core/QuantumMachine/FirstReading.h"

namespace Tavro3::threading {

namespace detail {

// The CPU sets of the OpenMP runtime's places, read once (the runtime fixes
// them when it starts); empty when it has none, and then binds no thread.
inline const std::vector<cpu_set_t>& place_cpu_sets() {
    static FirstReading<std::vector<cpu_set_t>> sets;
    return sets.get([] {
        std::vector<cpu_set_t> out;
        const int places = omp_get_num_places();
        for (int place = 0; place < places; ++place) {
            const int count = omp_get_place_num_procs(place);
            if (count < 1) continue;
            std::vector<int> ids(static_cast<std::size_t>(count));
            omp_get_place_proc_ids(place, ids.data());
            cpu_set_t set;
            CPU_ZERO(&set);
            for (int cpu : ids)
                if (cpu >= 0 && cpu < CPU_SETSIZE) CPU_SET(cpu, &set);
            if (CPU_COUNT(&set) > 0) out.push_back(set);
        }
        return out;
    });
}

// The CPUs of the place that a team opened by a thread with affinity `mask`
// is bound to, among the places `places`: the place whose CPUs are the mask,
// or else the smallest place and at most the mask's CPUs. At least 1; 0 when
// there are no places (nothing is bound).
inline int bound_place_cpus(const cpu_set_t& mask, const std::vector<cpu_set_t>& places) {
    if (places.empty()) return 0;
    int smallest = CPU_SETSIZE;
    for (const cpu_set_t& place : places) {
        if (CPU_EQUAL(&place, &mask)) return CPU_COUNT(&place);
        smallest = std::min(smallest, CPU_COUNT(&place));
    }
    const int own = CPU_COUNT(&mask);
    return std::max(1, own > 0 ? std::min(own, smallest) : smallest);
}

}  // namespace detail

// The most threads a team opened by the calling thread now may have without
// two of them sharing a CPU, as the runtime binds them: under a binding that
// puts the team on the calling thread's place, that place's CPUs
// (bound_place_cpus); 0 under any other binding or none, where the runtime
// puts the team's threads on places of their own or leaves them free.
inline int place_team_cap() {
    if (omp_get_proc_bind() != omp_proc_bind_master) return 0;
    cpu_set_t mask;
    if (sched_getaffinity(0, sizeof mask, &mask) != 0) CPU_ZERO(&mask);
    return detail::bound_place_cpus(mask, detail::place_cpu_sets());
}

}  // namespace Tavro3::threading
