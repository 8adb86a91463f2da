#pragma once
// The teams of the threads that call the library at the same time.
//
// Every thread that opens the library's parallel regions (a Python thread
// calling gradients, say) has a team of its own from the OpenMP runtime.
// Each caller notes here the size of its team and when it last asked for it;
// a caller that asked within the last kCallerHoldMs milliseconds still holds
// its team's cores (its threads spin between regions). The thread policy gives
// a caller only the cores the other callers leave (team_for), so that two
// callers never each open a full team.
//
// Header-only, like the policy that uses it.
#include <atomic>

namespace Tavro3::threading {

// How long a caller's team counts as in use after its last region.
constexpr long kCallerHoldMs = 20;

namespace detail {

// The threads and the number of the other callers whose teams are in use.
struct OtherCallers {
    int threads = 0;
    int callers = 0;
};

class CallerTeams {
public:
    // More concurrent callers than this are not noted (they still see the others).
    static constexpr int kSlots = 64;

    // The calling thread's slot, taken on first use and given back when the
    // thread ends; -1 when every slot is taken.
    int slot_of_this_thread() {
        Place& place = this_thread_place();
        if (place.slot < 0 && !place.refused) {
            for (int s = 0; s < kSlots; ++s) {
                bool expected = false;
                if (slots_[s].taken.compare_exchange_strong(expected, true)) {
                    slots_[s].last_ms.store(kNever, std::memory_order_relaxed);
                    place.slot = s;
                    place.owner = this;
                    int high = high_.load(std::memory_order_relaxed);
                    while (high < s + 1 && !high_.compare_exchange_weak(high, s + 1)) {
                    }
                    break;
                }
            }
            if (place.slot < 0) place.refused = true;
        }
        return place.slot;
    }

    // Notes that the caller in `slot` uses a team of `threads` threads at `now_ms`.
    void use(int slot, int threads, long long now_ms) {
        if (slot < 0) return;
        // Written only on a change: other callers read the slot at every region.
        Slot& mine = slots_[slot];
        if (mine.threads.load(std::memory_order_relaxed) != threads)
            mine.threads.store(threads, std::memory_order_relaxed);
        if (mine.last_ms.load(std::memory_order_relaxed) != now_ms)
            mine.last_ms.store(now_ms, std::memory_order_relaxed);
    }

    // The teams of every caller but the one in `slot` in use at `now_ms`.
    OtherCallers others(int slot, long long now_ms) const {
        OtherCallers o;
        const int high = high_.load(std::memory_order_relaxed);
        for (int s = 0; s < high; ++s) {
            if (s == slot) continue;
            const long long last = slots_[s].last_ms.load(std::memory_order_relaxed);
            if (last == kNever || now_ms - last > kCallerHoldMs) continue;
            o.threads += slots_[s].threads.load(std::memory_order_relaxed);
            ++o.callers;
        }
        return o;
    }

private:
    static constexpr long long kNever = -1;

    // One cache line each, so that callers noting their teams do not slow
    // each other down.
    struct alignas(64) Slot {
        std::atomic<bool> taken{false};
        std::atomic<int> threads{0};
        std::atomic<long long> last_ms{kNever};
    };

    struct Place {
        int slot = -1;
        bool refused = false;
        CallerTeams* owner = nullptr;
        ~Place() {
            if (owner) owner->release(slot);
        }
    };

    static Place& this_thread_place() {
        thread_local Place place;
        return place;
    }

    void release(int slot) {
        slots_[slot].last_ms.store(kNever, std::memory_order_relaxed);
        slots_[slot].taken.store(false, std::memory_order_release);
    }

    Slot slots_[kSlots];
    std::atomic<int> high_{0};
};

// Never destroyed: threads that end during the process's exit still leave it.
inline CallerTeams& caller_teams() {
    static CallerTeams* const instance = new CallerTeams;
    return *instance;
}

// Made as each shared object that holds a copy loads: a child forked while
// a thread was making it would wait for ever for the making to end.
[[maybe_unused]] inline CallerTeams& g_caller_teams_made_at_load = caller_teams();

}  // namespace detail
}  // namespace Tavro3::threading
