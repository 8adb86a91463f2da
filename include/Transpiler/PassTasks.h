#pragma once
// Work of a transpiler pass split into tasks that write only their own
// slots, run on threads of their own where they fit (ThreadStart.h) and on
// the calling thread otherwise.
#include <atomic>
#include <cstddef>
#include <exception>
#include <vector>

#include "Core/QuantumCircuit/Cancellation.h"
#include "Core/QuantumMachine/ThreadStart.h"

namespace Tavro3 {

namespace detail {
// For tests, null otherwise: called on the calling thread right after it asks
// the started tasks to stop, so that a test can tell the work done before the
// request from the work done after it.
inline void (*pass_stop_observer)() = nullptr;
}  // namespace detail

// Runs task(i) for every i below `tasks`: each on a thread of its own where
// one fits, the others on the calling thread in order. Returns once every
// task has ended; the first failure in task order is raised then, so no task
// outlives the call. Ctrl-C on the calling thread stops the tasks through
// `relay` (each task checks relay.stop_requested() and check_cancelled()
// between its steps) and is raised after them.
template <class Task>
void run_pass_tasks(std::size_t tasks, CancellationRelay& relay, const Task& task) {
    std::vector<std::exception_ptr> errors(tasks);
    std::atomic<std::size_t> ended{0};
    threading::StartedThreads threads = threading::start_threads(int(tasks), [&](int i) {
        try {
            task(std::size_t(i));
        } catch (...) {
            errors[std::size_t(i)] = std::current_exception();
        }
        ended.fetch_add(1);
    });
    const std::size_t started = std::size_t(threads.count());
    try {
        for (std::size_t i = started; i < tasks; ++i) {
            try {
                task(i);
            } catch (const Cancelled&) {
                throw;
            } catch (...) {
                errors[i] = std::current_exception();
            }
        }
        relay.wait_until([&] { return ended.load() == started; });
    } catch (...) {
        relay.request_stop();
        if (detail::pass_stop_observer != nullptr) detail::pass_stop_observer();
        threads.join();
        throw;
    }
    threads.join();
    for (const std::exception_ptr& e : errors)
        if (e) std::rethrow_exception(e);
}

}  // namespace Tavro3
