#pragma once
// Runs a call with the allocator refusing from its n-th allocation on, for
// n = 0, 1, 2, ... until a run is not refused, and checks the object after
// each run against its text (ValueText.h) before the call.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <new>
#include <string>

#include "circuit/no_memory/CountingAllocator.h"
#include "circuit/no_memory/ValueText.h"

namespace no_memory {

// One run of `operation` on `object` with every allocation from the
// `granted`-th on refused: whether it threw std::bad_alloc and whether any
// allocation was refused.
struct RefusedRun {
    bool threw = false;
    bool refused = false;
};

template <class T>
RefusedRun run_refused_from(std::int64_t granted, T& object, const std::function<void(T&)>& operation) {
    RefusedRun run;
    FailFromAllocation fail(granted);
    try {
        operation(object);
    } catch (const std::bad_alloc&) {
        run.threw = true;
    }
    run.refused = fail.refused();
    return run;
}

// Each refused run must throw std::bad_alloc and leave `object` as it was;
// the run that is not refused must succeed. Returns the number of refused
// runs. The same object goes through every run, so a failed run that changed
// it fails the check at once.
template <class T>
int fail_at_every_allocation(T& object, const std::function<void(T&)>& operation) {
    const std::string before = describe(object);
    for (std::int64_t granted = 0;; ++granted) {
        const auto [threw, refused] = run_refused_from(granted, object, operation);
        if (!refused) {
            EXPECT_FALSE(threw) << "bad_alloc without a refused allocation";
            return int(granted);
        }
        EXPECT_TRUE(threw) << "allocation " << granted << " was refused, yet the call returned";
        EXPECT_EQ(describe(object), before) << "changed by a call failing at allocation " << granted;
        if (::testing::Test::HasFailure()) return int(granted);
    }
}

// For a call that changes an object in place: each run works on a new object
// from `build`; a run that throws std::bad_alloc must leave it exactly as it
// was, and a run that returns (a refused allocation the call could do
// without) must leave it exactly as a run without refusals does. `text`
// gives the object's text (describe by default). Returns the number of
// refused runs.
template <class T>
int whole_or_nothing_at_every_allocation(const std::function<T()>& build,
                                         const std::function<void(T&)>& operation,
                                         const std::function<std::string(const T&)>& text =
                                             [](const T& value) { return describe(value); }) {
    std::string done;
    std::string before;
    {
        T object = build();
        before = text(object);
        operation(object);
        done = text(object);
    }
    EXPECT_NE(done, before) << "the call changes nothing to compare against";
    for (std::int64_t granted = 0;; ++granted) {
        T object = build();
        EXPECT_EQ(text(object), before) << "the object is not built the same way each time";
        const auto [threw, refused] = run_refused_from(granted, object, operation);
        if (!refused) {
            EXPECT_FALSE(threw) << "bad_alloc without a refused allocation";
            EXPECT_EQ(text(object), done);
            return int(granted);
        }
        EXPECT_EQ(text(object), threw ? before : done)
            << (threw ? "changed by a call failing at allocation " : "not done by a call refused at allocation ")
            << granted;
        if (::testing::Test::HasFailure()) return int(granted);
    }
}

}  // namespace no_memory
