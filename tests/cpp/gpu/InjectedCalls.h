#pragma once
// Fault injection for the reservation-table tests. The test program defines
// fchmod, ftruncate, posix_fallocate and linkat itself (InjectedCalls.cpp), so
// the table's calls come there; each passes on to the system call unless a
// test armed it, which the tests do only in forked children.
#include <atomic>
#include <functional>

namespace injected {

enum class Step { none, fchmod, ftruncate, fallocate, linkat };

// The process kills itself with SIGKILL on entering this call, once
// `kill_skip` earlier entries have passed.
extern std::atomic<Step> kill_at;
extern std::atomic<int> kill_skip;
// Run once, just before the next link.
extern std::function<void()> before_link;
// posix_fallocate fails with this error number (0: the real call runs).
extern std::atomic<int> fallocate_error;
// A link from /proc/self/fd fails with ENOENT, as on a system without /proc.
extern std::atomic<bool> no_proc;

}  // namespace injected
