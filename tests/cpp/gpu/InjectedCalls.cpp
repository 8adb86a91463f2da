// The program's own definitions of the calls InjectedCalls.h lets tests arm:
// they take the place of the C library's and pass on to the system calls.
#include "InjectedCalls.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace injected {

// Every switch starts unarmed, so each call passes straight through to the system until a test
// sets one.
std::atomic<Step> kill_at{Step::none};
std::atomic<int> kill_skip{0};
std::function<void()> before_link;
std::atomic<int> fallocate_error{0};
std::atomic<bool> no_proc{false};

namespace {
void kill_if_armed(Step step) {
    // fetch_sub returns the count before decrementing, so with kill_skip 2 the first two entries
    // of the armed step pass (2, then 1) and the third (0) kills; SIGKILL cannot be caught, so no
    // cleanup runs.
    if (kill_at.load() == step && kill_skip.fetch_sub(1) <= 0) kill(getpid(), SIGKILL);
}
}  // namespace

}  // namespace injected

extern "C" int fchmod(int fd, mode_t mode) noexcept {
    injected::kill_if_armed(injected::Step::fchmod);
    // Going to the system call directly, not through the C library, keeps this definition from
    // calling itself.
    return int(syscall(SYS_fchmod, fd, mode));
}

extern "C" int ftruncate(int fd, off_t length) noexcept {
    injected::kill_if_armed(injected::Step::ftruncate);
    return int(syscall(SYS_ftruncate, fd, length));
}

extern "C" int posix_fallocate(int fd, off_t offset, off_t length) noexcept {
    injected::kill_if_armed(injected::Step::fallocate);
    // A nonzero armed error is returned as is, since posix_fallocate reports failure through its
    // return value, not errno.
    if (const int e = injected::fallocate_error.load()) return e;
    return syscall(SYS_fallocate, fd, 0, offset, length) == 0 ? 0 : errno;
}

extern "C" int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) noexcept {
    if (injected::before_link) {
        // The hook is moved out and cleared before it runs, so it runs once and any link it makes
        // runs no hook.
        const std::function<void()> hook = std::move(injected::before_link);
        injected::before_link = nullptr;
        hook();
    }
    injected::kill_if_armed(injected::Step::linkat);
    // Only links from paths under /proc/ fail, so the table's other links still work with no_proc
    // set.
    if (injected::no_proc.load() && from && std::strncmp(from, "/proc/", 6) == 0) {
        errno = ENOENT;
        return -1;
    }
    return int(syscall(SYS_linkat, from_dir, from, to_dir, to, flags));
}
