// The bytes of the GPU reservation table's block, read and written with
// pread and pwrite only (never mapped, so a file that another user truncates
// cannot raise a signal), its space reserved before it is written, and the
// errors about it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string>

#include "TableInternal.h"

namespace gpu_table {
namespace detail {

std::runtime_error shm_error(const std::string& what, int error) {
    return std::runtime_error("shared memory error:" + what + ": " + std::strerror(error));
}

bool no_space(int error) { return error == ENOSPC || error == EDQUOT; }

std::runtime_error space_error(const std::string& path, int error) {
    return std::runtime_error(std::string("shared memory error:no space left in ") + kShmDirectory +
                              " for the GPU table " + path + " (" + std::strerror(error) + ")");
}

std::string file_of(const std::string& name) { return std::string(kShmDirectory) + "/" + name; }

std::string shm_path() { return "/" + table_name(); }

// The whole block; false when the file is shorter (or cannot be read).
bool read_block(int fd, RawTable& t) {
    ssize_t n;
    do n = pread(fd, &t, sizeof t, 0);
    while (n < 0 && errno == EINTR);
    return n == ssize_t(sizeof t);
}

void write_at(int fd, const void* bytes, std::size_t length, off_t offset, const std::string& path) {
    const char* p = static_cast<const char*>(bytes);
    while (length > 0) {
        const ssize_t n = pwrite(fd, p, length, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int error = n < 0 ? errno : ENOSPC;
            if (no_space(error)) throw space_error(path, error);
            throw shm_error("write", error);
        }
        p += n;
        length -= std::size_t(n);
        offset += n;
    }
}

// Gives the file the block's space before anything is written to it (and
// extends a short one), so that a /dev/shm without space is an error here.
void reserve_space(int fd, const std::string& path) {
    int rc;
    do rc = posix_fallocate(fd, 0, off_t(kTableBytes));
    while (rc == EINTR);
    if (rc == 0) return;
    if (no_space(rc)) throw space_error(path, rc);
    if (rc != EOPNOTSUPP && rc != EINVAL) throw shm_error("posix_fallocate", rc);
    // A file system that cannot allocate ahead: the file is sized, and the
    // writes that follow allocate its page and report a lack of space
    // themselves (nothing here maps the file, so none of it raises a signal).
    struct stat st;
    if (fstat(fd, &st) != 0) throw shm_error("fstat");
    if (st.st_size < off_t(kTableBytes) && ftruncate(fd, off_t(kTableBytes)) != 0) {
        if (no_space(errno)) throw space_error(path, errno);
        throw shm_error("ftruncate");
    }
}

// A whole table not yet initialised, counting `attaches`.
RawTable new_table(std::int64_t attaches) {
    RawTable t;
    std::memset(&t, 0, sizeof t);
    std::fill(std::begin(t.slots), std::end(t.slots), -1);
    t.attach_count = attaches;
    std::memcpy(t.mark, kMark, sizeof kMark);
    return t;
}

// Whether the fields the table lock guards are in range. Slots mean nothing
// before the table is initialised (its first reservation writes all of them).
bool fields_in_range(const RawTable& t) {
    if (t.initialised > 1 || t.free_count < 0 || t.free_count > kSlots) return false;
    if (t.initialised)
        for (int i = 0; i < kSlots; ++i)
            if (t.slots[i] != i && t.slots[i] != -1) return false;
    return true;
}

}  // namespace detail
}  // namespace gpu_table
