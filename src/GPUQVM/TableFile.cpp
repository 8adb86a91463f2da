// The GPU reservation table's file: a new block built whole and linked into
// the table's name (and the leftovers of creators killed while they built
// removed), an existing one checked under the build lock (rebuilt in place
// or refused), the attach count, and the permission error.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "CancellationOff.h"
#include "TableInternal.h"

namespace gpu_table {
namespace detail {
namespace {

// Gives a new file nobody else can open yet the table's mode, its space and a
// whole table that counts its creator's attach.
void build_new(int fd, const std::string& path) {
    if (fchmod(fd, kTableMode) != 0) throw shm_error("fchmod");
    reserve_space(fd, path);
    const RawTable t = new_table(1);
    write_at(fd, &t, sizeof t, 0, path);
}

// The byte its creator locks in a private file while it builds, past the
// table's bytes, where no other lock of the table falls: a cleaner that can
// lock it knows no creator is at work on the file.
constexpr off_t kPrivateLockStart = off_t(kTableBytes);

// A name in /dev/shm that no other file has, for a block built where /proc
// is missing ("NAME.new-PID-SALT-N"). Created exclusively and never
// followed, so a file or link another user put there first only costs
// another name. The creator holds its file's private lock while it builds.
int open_private(const std::string& name, std::string& file) {
    static std::atomic<unsigned> counter{0};
    const auto salt = std::uint64_t(Clock::now().time_since_epoch().count());
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[64];
        std::snprintf(suffix, sizeof suffix, ".new-%ld-%llx-%u", long(getpid()),
                      static_cast<unsigned long long>(salt), counter++);
        file = file_of(name) + suffix;
        const int fd = open_tracked(
            [&] { return open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); });
        if (fd >= 0) {
            if (ofd_lock(fd, F_WRLCK, kPrivateLockStart, 1, F_OFD_SETLK) != 0) {
                const int error = errno;
                unlink(file.c_str());
                close_tracked(fd);
                throw shm_error("lock", error);
            }
            return fd;
        }
        if (errno != EEXIST) throw shm_error("open");
    }
    throw std::runtime_error(std::string("shared memory error:no free private name for a new GPU table in ") +
                             kShmDirectory);
}

// The process id in a private file's name "NAME.new-PID-SALT-N" (SALT in
// hex, N in decimal, nothing after), or 0 when the name has another form.
pid_t creator_of(const char* entry, const std::string& name) {
    const std::string prefix = name + ".new-";
    if (std::strncmp(entry, prefix.c_str(), prefix.size()) != 0) return 0;
    const char* p = entry + prefix.size();
    const auto run = [&p](int (*is)(int)) {
        const char* start = p;
        while (*p && is(static_cast<unsigned char>(*p))) ++p;
        return p - start;
    };
    const char* digits = p;
    const auto length = run(isdigit);
    if (length < 1 || length > 9 || *p++ != '-' || run(isxdigit) < 1 || *p++ != '-' || run(isdigit) < 1 || *p)
        return 0;
    return pid_t(std::atol(digits));
}

// Removes the private files in /dev/shm that creators of this table killed
// while they built left behind: only regular files of this user with the
// exact name of one, whose creator no longer runs (kill says there is no such
// process) and whose private lock nobody holds (which also spares a live
// creator that another PID namespace numbers the same). Links are never
// followed; anything in doubt is left.
void remove_leftovers(const std::string& name) {
    DIR* dir = opendir(kShmDirectory);
    if (!dir) return;
    const int dir_fd = dirfd(dir);
    while (const dirent* entry = readdir(dir)) {
        const pid_t pid = creator_of(entry->d_name, name);
        if (pid <= 0 || kill(pid, 0) == 0 || errno != ESRCH) continue;
        struct stat st;
        if (fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != geteuid())
            continue;
        const int fd = open_tracked([&] {
            return openat(dir_fd, entry->d_name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        });
        if (fd < 0) continue;
        struct stat opened;
        if (fstat(fd, &opened) == 0 && opened.st_ino == st.st_ino && opened.st_dev == st.st_dev &&
            ofd_lock(fd, F_WRLCK, kPrivateLockStart, 1, F_OFD_GETLK) == 0)
            unlinkat(dir_fd, entry->d_name, 0);
        close_tracked(fd);
    }
    closedir(dir);
}

enum class Linked { yes, taken, no_proc };

// Links the file without a name behind `fd` into `to` through /proc.
Linked link_unnamed(int fd, const std::string& to) {
    const std::string from = "/proc/self/fd/" + std::to_string(fd);
    if (linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0) return Linked::yes;
    if (errno == EEXIST) return Linked::taken;
    if (errno == ENOENT) return Linked::no_proc;
    throw shm_error("link");
}

// Builds a whole table in a file without a name and links it into the
// table's name, so a creator that dies on the way leaves nothing behind.
// Without /proc, or where files without a name are not supported, the file
// is built under a private name, linked, and the private name removed (a
// creator killed before that leaves its private file, which the next
// creation removes). Returns the new block's descriptor, or -1 when another
// process linked its block first.
int create_block(const std::string& name, const std::string& path) {
    const std::string to = file_of(name);
    remove_leftovers(name);
    int fd = open_tracked([] { return open(kShmDirectory, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); });
    if (fd >= 0) {
        Linked linked;
        try {
            build_new(fd, path);
            linked = link_unnamed(fd, to);
        } catch (...) {
            close_tracked(fd);
            throw;
        }
        if (linked == Linked::yes) return fd;
        close_tracked(fd);
        if (linked == Linked::taken) return -1;
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        throw shm_error("open");
    }
    std::string file;
    fd = open_private(name, file);
    int rc, link_error;
    try {
        build_new(fd, path);
        rc = linkat(AT_FDCWD, file.c_str(), AT_FDCWD, to.c_str(), 0);
        link_error = errno;
    } catch (...) {
        unlink(file.c_str());
        close_tracked(fd);
        throw;
    }
    unlink(file.c_str());
    ofd_lock(fd, F_UNLCK, kPrivateLockStart, 1, F_OFD_SETLK);
    if (rc == 0) return fd;
    close_tracked(fd);
    if (link_error == EEXIST) return -1;
    throw shm_error("link", link_error);
}

// A table this user may not open: who owns it, its mode and what to do.
std::runtime_error permission_error(const std::string& name, int error) {
    std::string text = std::string("shared memory error:shm_open: ") + std::strerror(error);
    const std::string file = file_of(name);
    struct stat st;
    if (lstat(file.c_str(), &st) == 0) {
        char mode[16];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        text += ": the GPU table " + file + " belongs to uid " + std::to_string(st.st_uid) +
                " and has mode " + mode + "; its owner or root can remove it while no GPU run is active";
    }
    return std::runtime_error(text);
}

// Checks an existing block under the build lock and counts the attach. A
// block that is short, has no mark or an older layout's, or a count below 0
// is built anew in place; a longer one, one of a newer layout or a file of
// another kind is refused. The slots need no check here: the table lock's
// holder checks them whenever it reads them.
void attach_existing(int fd, const std::string& path, WaitBudget& budget) {
    struct stat st;
    if (fstat(fd, &st) != 0) throw shm_error("fstat");
    if (!S_ISREG(st.st_mode))
        throw std::runtime_error("shared memory error:" + path + " is not a regular file, so not a GPU table");
    lock_for_build(fd, path, budget);
    if (fstat(fd, &st) != 0) throw shm_error("fstat");
    // A longer file is not a table of this layout, and cutting it could hurt
    // its owner.
    if (st.st_size > off_t(kTableBytes))
        throw std::runtime_error("shared memory error:the block " + path + " has " +
                                 std::to_string(st.st_size) + " bytes, not the " +
                                 std::to_string(kTableBytes) + " of a GPU table");
    RawTable t;
    const bool marked = read_block(fd, t) && t.mark[0] == kMark[0] && t.mark[1] == kMark[1];
    if (marked && t.mark[2] > kMark[2])
        throw std::runtime_error("shared memory error:the GPU table " + path + " has layout version " +
                                 std::to_string(t.mark[2]) + ", newer than this build's version " +
                                 std::to_string(kMark[2]));
    if (!marked || t.mark[2] != kMark[2] || t.attach_count < 0) {
        reserve_space(fd, path);
        t = new_table(0);
        write_at(fd, &t, sizeof t, 0, path);
        // A block an older build left to the umask: its owner sets the mode
        // now (others cannot, and need not).
        fchmod(fd, kTableMode);
    }
    if (t.attach_count < INT64_MAX) {
        const std::int64_t count = t.attach_count + 1;
        write_at(fd, &count, sizeof count, offsetof(RawTable, attach_count), path);
    }
    unlock_build(fd);
}

}  // namespace

// Opens the table's block, creating it when absent, and counts the attach.
// Opening without O_CREAT lets a user open a block another user made, which
// O_CREAT may refuse in a sticky directory.
int open_block(const std::string& name, WaitBudget& budget) {
    const std::string path = "/" + name;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int fd = open_tracked([&] { return shm_open(path.c_str(), O_RDWR | O_CLOEXEC, 0); });
        if (fd < 0) {
            const int error = errno;
            if (error == EACCES || error == EPERM) throw permission_error(name, error);
            if (error == ELOOP)
                throw std::runtime_error("shared memory error:" + file_of(name) +
                                         " is a symbolic link, not a GPU table (shm_open: " +
                                         std::strerror(error) + ")");
            if (error != ENOENT) throw shm_error("shm_open " + file_of(name), error);
            const int made = create_block(name, path);
            if (made >= 0) return made;
            continue;  // another process linked its block first: open that one
        }
        try {
            attach_existing(fd, path, budget);
            return fd;
        } catch (...) {
            close_tracked(fd);  // drops the build lock too
            throw;
        }
    }
    throw std::runtime_error("shared memory error:shm_open: the block " + path +
                             " keeps appearing and disappearing");
}

// One attach less under the build lock, never below zero: a block rebuilt
// while this process was attached started counting again from zero. The
// count is only a record: the build lock is waited for only as long as a
// build or another count holds it (kCountWait, within what is left of the
// budget), and when it cannot be had by then the count stays.
void count_detach(int fd, WaitBudget& budget) noexcept {
    constexpr auto kCountWait = std::chrono::milliseconds(100);
    const CancellationOff no_cancel;
    try {
        if (!wait_for_lock(WaitFor::build_lock, fd, kBuildLockStart, kBuildLockLength, budget, kCountWait))
            return;
        std::int64_t n = 0;
        const off_t at = offsetof(RawTable, attach_count);
        if (pread(fd, &n, sizeof n, at) == ssize_t(sizeof n) && n > 0) {
            --n;
            if (pwrite(fd, &n, sizeof n, at) != ssize_t(sizeof n)) {
                // not counted; the block is another attacher's to rebuild
            }
        }
        unlock_build(fd);
    } catch (...) {
        // Ctrl-C's check or a refused lock (thread cancellation is held off
        // here): the descriptor's close drops the lock
    }
}

}  // namespace detail
}  // namespace gpu_table
