// Stress runs of the GPU reservation table on the host device runtime, under
// a table name of its own (removed at the end):
//
//   kills: a creator (user 65533 when run as root, else this user; umask 077)
//     makes the table and is killed at a random moment of its first
//     reservation (every other round: just after the block's name appears);
//     then a later user (65534 as root) reserves a device. Counts
//     the later users locked out ("Permission denied") and any other failure.
//   races: 8 processes create the table at once and each reserves one of 8
//     devices. A round is bad when a process fails or the table, while all 8
//     hold their device, does not show 8 attaches and 0 free devices (a block
//     built twice loses the earlier attaches), or afterwards not 0 and 8.
//   hostile: 4 processes reserve one of 3 devices and give it back, over and
//     over, while another user (65534 as root) rewrites the block (random
//     bytes, zeros, or wild addresses in its lock area) or truncates it, at
//     random moments 0 to 2 ms apart. Counts the reservations, the processes
//     ended by a signal or still running after 120 s, the failed
//     reservations, devices held by two processes at once, and reservations
//     slower than the wait limit (2 s) plus 1 s.
//
//   forks: one thread attaches to the table and detaches again, over and
//     over, while another forks; each child checks whether it holds a
//     descriptor of the table's file (which would keep the parent's locks).
//     Counts the children that do.
//   release: a process attached to the table releases it while another
//     process holds the build lock (the wait limit is 10 s here). Times each
//     release.
//   leftovers: creators on the private-name route (no /proc) are killed
//     while they build, then one more creator makes the table. Counts the
//     private files in /dev/shm after the kills and after that creation.
//
//   bench_gpu_table_stress [--kills 2000] [--races 700] [--hostile 2000]
//                          [--forks 2000] [--releases 3] [--leftovers 420]
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "FakeDeviceRuntime.h"
#include "GPUQVM/DeviceQPU.h"
#include "GPUQVM/ReservationTable.h"
#include "InjectedCalls.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

FakeDeviceRuntime devices(int count) {
    return FakeDeviceRuntime(std::vector<FakeDeviceRuntime::Device>(std::size_t(count), {32 * 16, 1u << 20}));
}

bool g_root = false;

// In a child: umask 077, and as root user `uid` (group nogroup).
void become(uid_t uid) {
    umask(077);
    if (g_root && uid != 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(uid) != 0))
        _exit(91);
}

// Waits for `pid` at most `ms`; kills it after that. The wait status, or -1.
int reap(pid_t pid, int ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(200us);
    }
    return status;
}

// A child that reserves one device of `count`, writes its error text (empty
// on success) to `out`, then waits for a byte on `hold` (when not -1).
pid_t reserver(uid_t uid, int count, int out, int hold, int start = -1) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    become(uid);
    char b;
    if (start >= 0 && read(start, &b, 1) != 1) _exit(2);
    std::string text;
    try {
        FakeDeviceRuntime rt = devices(count);
        DeviceQPU d(rt);
        d.set_memory_reserve(0);
        d.init_state(5, {});
        if (out >= 0 && write(out, "\n", 1) != 1) text = "report";
        if (hold >= 0 && read(hold, &b, 1) != 1) text = "hold";
    } catch (const std::exception& e) {
        text = std::string(e.what()) + "\n";
        if (out >= 0 && write(out, text.data(), text.size()) != ssize_t(text.size())) _exit(3);
    }
    _exit(text.empty() ? 0 : 1);
}

// One line from `fd` within `ms`, or "<timeout>".
std::string read_line(int fd, int ms) {
    std::string line;
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < deadline) {
        char c;
        const ssize_t n = read(fd, &c, 1);
        if (n == 1) {
            if (c == '\n') return line;
            line += c;
        } else if (n == 0) {
            return line.empty() ? "<no report>" : line;
        } else {
            std::this_thread::sleep_for(100us);
        }
    }
    return "<timeout>";
}

int nonblocking_pipe(int fds[2]) {
    if (pipe(fds) != 0) return -1;
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    return 0;
}

void run_kills(int rounds) {
    // When the block appears after an unkilled creator starts: the kills fall
    // around that moment (half of it either way), where its build runs.
    const std::string file = "/dev/shm/" + gpu_table::table_name();
    std::vector<double> appear_us;
    for (int i = 0; i < 21; ++i) {
        gpu_table::unlink_table();
        const auto t0 = Clock::now();
        const pid_t pid = reserver(65533, 1, -1, -1);
        struct stat st {};
        while (stat(file.c_str(), &st) != 0 && Clock::now() - t0 < 5s) {
        }
        appear_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        reap(pid, 5000);
    }
    std::sort(appear_us.begin(), appear_us.end());
    const double median = appear_us[appear_us.size() / 2];
    std::mt19937_64 rng(12345);
    std::uniform_real_distribution<double> delay(0.5 * median, 1.5 * median), soon(0.0, 20.0);
    int locked_out = 0, other_failures = 0, left_block = 0;
    std::map<std::string, int> texts;
    for (int r = 0; r < rounds; ++r) {
        gpu_table::unlink_table();
        // Odd rounds: at a random moment around the build; even rounds: as
        // soon as the block's name appears, plus up to 20 us.
        const auto t0 = Clock::now();
        const pid_t creator = reserver(65533, 1, -1, -1);
        struct stat st {};
        if (r % 2 == 0)
            while (stat(file.c_str(), &st) != 0 && Clock::now() - t0 < 20ms) {
            }
        const double extra_us = r % 2 == 0 ? soon(rng) : delay(rng);
        const auto until = (r % 2 == 0 ? Clock::now() : t0) + std::chrono::duration<double, std::micro>(extra_us);
        while (Clock::now() < until) {
        }
        kill(creator, SIGKILL);
        reap(creator, 5000);
        if (stat(file.c_str(), &st) == 0) ++left_block;
        int p[2];
        nonblocking_pipe(p);
        const pid_t later = reserver(65534, 1, p[1], -1);
        const std::string text = read_line(p[0], 5000);
        reap(later, 5000);
        close(p[0]);
        close(p[1]);
        if (text.empty()) continue;
        ++texts[text];
        if (text.find("Permission denied") != std::string::npos)
            ++locked_out;
        else
            ++other_failures;
    }
    std::printf("kills: %d rounds (creator %s; killed %.0f to %.0f us after its start, or within 20 us of the block appearing), %d left a block; "
                "later users locked out: %d, other failures: %d\n",
                rounds, g_root ? "uid 65533, later user uid 65534" : "this user", 0.5 * median, 1.5 * median,
                left_block, locked_out, other_failures);
    for (const auto& [text, n] : texts) std::printf("  %5d x %s\n", n, text.c_str());
}

void run_races(int rounds) {
    constexpr int kProcesses = 8;
    int bad = 0, failed_processes = 0;
    std::map<std::string, int> texts;
    for (int r = 0; r < rounds; ++r) {
        gpu_table::unlink_table();
        int start[2], hold[2], out[kProcesses][2];
        if (pipe(start) != 0 || pipe(hold) != 0) return;
        std::vector<pid_t> pids;
        for (int i = 0; i < kProcesses; ++i) {
            nonblocking_pipe(out[i]);
            pids.push_back(reserver(0, kProcesses, out[i][1], hold[0], start[0]));
        }
        const char go[kProcesses] = {};
        if (write(start[1], go, kProcesses) != kProcesses) return;
        bool round_bad = false;
        for (int i = 0; i < kProcesses; ++i) {
            const std::string text = read_line(out[i][0], 10000);
            if (!text.empty()) {
                ++failed_processes;
                ++texts[text];
                round_bad = true;
            }
        }
        gpu_table::TableView v{};
        if (!gpu_table::read_table(v) || v.attach_count != kProcesses ||
            v.free_count != 0)
            round_bad = true;
        if (write(hold[1], go, kProcesses) != kProcesses) return;
        for (pid_t pid : pids) reap(pid, 10000);
        if (!gpu_table::read_table(v) || v.attach_count != 0 || v.free_count != kProcesses) round_bad = true;
        for (int i = 0; i < kProcesses; ++i) {
            close(out[i][0]);
            close(out[i][1]);
        }
        close(start[0]);
        close(start[1]);
        close(hold[0]);
        close(hold[1]);
        bad += round_bad ? 1 : 0;
    }
    std::printf("races: %d rounds of %d creating processes: %d bad rounds, %d failed processes\n", rounds,
                kProcesses, bad, failed_processes);
    for (const auto& [text, n] : texts) std::printf("  %5d x %s\n", n, text.c_str());
}

// Counters the hostile run's processes share (an anonymous shared mapping).
struct Shared {
    int held[gpu_table::kSlots];
    int reservations, failures, twice, slow;
    char last_failure[256];
};

// A process of the hostile run: `count` reservations of one device each.
void hostile_holder(Shared& shared, int count) {
    for (int i = 0; i < count; ++i) {
        const auto t0 = Clock::now();
        try {
            FakeDeviceRuntime rt = devices(3);
            DeviceQPU d(rt);
            d.set_memory_reserve(0);
            d.init_state(5, {});
            if (Clock::now() - t0 > 3s) __atomic_add_fetch(&shared.slow, 1, __ATOMIC_SEQ_CST);
            const int device = d.devices().front();
            if (__atomic_add_fetch(&shared.held[device], 1, __ATOMIC_SEQ_CST) != 1)
                __atomic_add_fetch(&shared.twice, 1, __ATOMIC_SEQ_CST);
            std::this_thread::sleep_for(50us);
            __atomic_sub_fetch(&shared.held[device], 1, __ATOMIC_SEQ_CST);
            __atomic_add_fetch(&shared.reservations, 1, __ATOMIC_SEQ_CST);
        } catch (const std::exception& e) {
            __atomic_add_fetch(&shared.failures, 1, __ATOMIC_SEQ_CST);
            std::snprintf(shared.last_failure, sizeof shared.last_failure, "%s", e.what());
        }
    }
}

// The other user of the hostile run: rewrites or truncates the block until killed.
void hostile_writer() {
    std::mt19937_64 rng(38);
    std::uniform_int_distribution<int> pause_us(0, 2000), action(0, 3);
    const std::string path = "/" + gpu_table::table_name();
    for (;;) {
        std::this_thread::sleep_for(std::chrono::microseconds(pause_us(rng)));
        const int fd = shm_open(path.c_str(), O_RDWR, 0);
        if (fd < 0) continue;
        std::vector<unsigned char> b(gpu_table::kTableBytes);
        const ssize_t got = pread(fd, b.data(), b.size(), 0);
        switch (action(rng)) {
            case 0:
                for (auto& x : b) x = static_cast<unsigned char>(rng());
                break;
            case 1:
                std::fill(b.begin(), b.end(), 0);
                break;
            case 2:
                if (got == ssize_t(b.size())) std::fill(b.begin() + 40, b.begin() + 56, 0x41);
                break;
            default:
                if (ftruncate(fd, off_t(rng() % gpu_table::kTableBytes)) != 0) {
                }
                close(fd);
                continue;
        }
        if (pwrite(fd, b.data(), b.size(), 0) != ssize_t(b.size())) {
        }
        close(fd);
    }
}

void run_hostile(int per_process) {
    constexpr int kProcesses = 4;
    gpu_table::unlink_table();
    void* map = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return;
    Shared& shared = *new (map) Shared{};
    const pid_t writer = fork();
    if (writer == 0) {
        become(65534);
        hostile_writer();
        _exit(0);
    }
    std::vector<pid_t> pids;
    for (int i = 0; i < kProcesses; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            become(65533 - i);
            hostile_holder(shared, per_process);
            _exit(0);
        }
        pids.push_back(pid);
    }
    std::map<std::string, int> ends;
    const auto deadline = Clock::now() + 120s;
    for (pid_t pid : pids) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        const int status = reap(pid, int(std::max<std::int64_t>(left.count(), 1)));
        if (status == -1)
            ++ends["still running after 120 s"];
        else if (WIFSIGNALED(status))
            ++ends[std::string("ended by signal ") + strsignal(WTERMSIG(status))];
        else if (WEXITSTATUS(status) != 0)
            ++ends["exit " + std::to_string(WEXITSTATUS(status))];
    }
    kill(writer, SIGKILL);
    reap(writer, 5000);
    std::printf("hostile: %d processes x %d reservations under another user's writes and truncations: "
                "%d reserved, %d failed, %d devices held twice, %d slower than the limit\n",
                kProcesses, per_process, shared.reservations, shared.failures, shared.twice, shared.slow);
    for (const auto& [what, n] : ends) std::printf("  %5d x process %s\n", n, what.c_str());
    if (shared.failures) std::printf("  last failure: %s\n", shared.last_failure);
    munmap(map, sizeof(Shared));
}

// Whether this process holds a descriptor of the file `table`.
bool holds_descriptor_of(const struct stat& table) {
    for (int fd = 0; fd < 1024; ++fd) {
        struct stat st;
        if (fstat(fd, &st) == 0 && st.st_dev == table.st_dev && st.st_ino == table.st_ino) return true;
    }
    return false;
}

void run_forks(int children) {
    gpu_table::unlink_table();
    gpu_table::attach_device_table();  // makes the table
    gpu_table::release_device_table({});
    struct stat table {};
    if (stat(("/dev/shm/" + gpu_table::table_name()).c_str(), &table) != 0) return;
    std::atomic<bool> stop{false};
    std::thread churn([&stop] {
        while (!stop) {
            try {
                gpu_table::attach_device_table();
                gpu_table::release_device_table({});
            } catch (...) {
            }
        }
    });
    int inherited = 0, lost = 0;
    for (int i = 0; i < children; ++i) {
        const pid_t pid = fork();
        if (pid == 0) _exit(holds_descriptor_of(table) ? 1 : 0);
        const int status = reap(pid, 5000);
        if (status == -1 || !WIFEXITED(status))
            ++lost;
        else if (WEXITSTATUS(status) == 1)
            ++inherited;
    }
    stop = true;
    churn.join();
    std::printf("forks: %d children forked while another thread attaches and detaches: %d held a table "
                "descriptor, %d did not end\n",
                children, inherited, lost);
}

void run_releases(int rounds) {
    gpu_table::set_wait_limit(10s);
    gpu_table::unlink_table();
    std::vector<double> ms;
    for (int r = 0; r < rounds; ++r) {
        gpu_table::attach_device_table();
        int up[2], down[2];
        if (pipe(up) != 0 || pipe(down) != 0) return;
        const pid_t builder = fork();
        if (builder == 0) {
            const int fd = shm_open(("/" + gpu_table::table_name()).c_str(), O_RDWR, 0);
            struct flock fl {};
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            fl.l_start = 5;
            fl.l_len = 3;
            if (fd < 0 || fcntl(fd, F_OFD_SETLK, &fl) != 0) _exit(2);
            char b = 'b';
            if (write(up[1], &b, 1) != 1 || read(down[0], &b, 1) != 1) _exit(3);
            _exit(0);
        }
        char b;
        if (read(up[0], &b, 1) != 1) return;
        const auto t0 = Clock::now();
        gpu_table::release_device_table({});
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (write(down[1], &b, 1) != 1) return;
        reap(builder, 5000);
        for (int fd : {up[0], up[1], down[0], down[1]}) close(fd);
    }
    std::sort(ms.begin(), ms.end());
    std::printf("releases: %d releases while another process holds the build lock (limit 10 s): "
                "median %.1f ms, max %.1f ms\n",
                rounds, ms[ms.size() / 2], ms.back());
    gpu_table::set_wait_limit(2s);
}

// The private files of creators in /dev/shm: "NAME.new-...".
std::vector<std::string> private_files() {
    std::vector<std::string> out;
    const std::string prefix = gpu_table::table_name() + ".new-";
    if (DIR* dir = opendir("/dev/shm")) {
        while (const dirent* e = readdir(dir))
            if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) out.push_back(e->d_name);
        closedir(dir);
    }
    return out;
}

void run_leftovers(int kills) {
    gpu_table::unlink_table();
    // The kill falls on the second fchmod: the first is the build of the
    // file without a name, whose link fails where /proc is missing.
    const auto creator = [](bool killed) {
        const pid_t pid = fork();
        if (pid != 0) return pid;
        injected::no_proc = true;
        if (killed) {
            injected::kill_skip = 1;
            injected::kill_at = injected::Step::fchmod;
        }
        try {
            FakeDeviceRuntime rt = devices(1);
            DeviceQPU d(rt);
            d.set_memory_reserve(0);
            d.init_state(5, {});
        } catch (...) {
            _exit(1);
        }
        _exit(0);
    };
    for (int k = 0; k < kills; ++k) reap(creator(true), 5000);
    const std::size_t after_kills = private_files().size();
    const int status = reap(creator(false), 5000);
    const std::vector<std::string> left = private_files();
    std::printf("leftovers: %d creators killed on the private-name route left %zu private files; the next "
                "creation (%s) left %zu\n",
                kills, after_kills, status == 0 ? "succeeded" : "failed", left.size());
    for (const std::string& name : left) unlink(("/dev/shm/" + name).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    int kills = 2000, races = 700, hostile = 2000, forks = 2000, releases = 3, leftovers = 420;
    bench::Options(
        "Stress runs of the GPU reservation table on the host device runtime: a\n"
        "creator killed during its first reservation, then a later user; and 8\n"
        "processes creating the table at once; and reservations while another\n"
        "user rewrites and truncates the table; forks during attaches, releases\n"
        "while the build lock is held, and creators killed without /proc. Counts\n"
        "the bad rounds.")
        .value("--kills", kills, "N", "rounds with a killed creator; 0 skips them")
        .value("--races", races, "N", "rounds of 8 racing processes; 0 skips them")
        .value("--hostile", hostile, "N", "reservations of each hostile-run process; 0 skips them")
        .value("--forks", forks, "N", "children forked during attaches; 0 skips them")
        .value("--releases", releases, "N", "releases while the build lock is held; 0 skips them")
        .value("--leftovers", leftovers, "N", "creators killed without /proc; 0 skips them")
        .parse(argc, argv);
    g_root = geteuid() == 0;
    gpu_table::set_table_name("t3stress_gpu_" + std::to_string(getpid()));
    gpu_table::set_wait_limit(2s);
    if (kills > 0) run_kills(kills);
    if (races > 0) run_races(races);
    if (hostile > 0) run_hostile(hostile);
    if (forks > 0) run_forks(forks);
    if (releases > 0) run_releases(releases);
    if (leftovers > 0) run_leftovers(leftovers);
    gpu_table::unlink_table();
    return 0;
}
