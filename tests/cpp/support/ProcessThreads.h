#pragma once
// The threads the process runs now: whether a call started any.
#include <dirent.h>

namespace support {

// The entries of /proc/self/task; -1 where it cannot be read.
inline int process_threads() {
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return -1;
    int count = 0;
    while (const dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
    return count;
}

}  // namespace support
