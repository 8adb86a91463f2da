// Creating the reservation table: a creator killed at any step of its build
// leaves no block that another user cannot use, a table just built is whole to
// the next process, and creators racing for the name share one block. The
// creation steps are reached through the injected calls (InjectedCalls.h);
// every process runs as a forked child with a bound on every wait.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <set>

#include "GpuTestSupport.h"
#include "InjectedCalls.h"
#include "TableProcesses.h"

using namespace gputest;

namespace {

using namespace std::chrono_literals;
using injected::Step;

class TableCreation : public TableFixture {
protected:
    void SetUp() override {
        TableFixture::SetUp();
        gpu_table::set_wait_limit(kLongLimit);
    }
};

gpu_table::TableView table() {
    gpu_table::TableView v{};
    EXPECT_TRUE(gpu_table::read_table(v));
    return v;
}

// With root the creator and the next process are two other users; without,
// the same user under a umask that grants nobody else, and the block's mode
// shows what another user would meet.
TEST_F(TableCreation, ACreatorKilledAtAnyStepLeavesNoBlockOthersCannotUse) {
    const bool root = geteuid() == 0;
    const auto as = [root](uid_t uid, const std::function<int()>& body) {
        if (root) return as_user(uid, body);
        umask(077);
        return body();
    };
    for (const auto& [step, what] : {std::pair{Step::fchmod, "fchmod"}, std::pair{Step::fallocate, "fallocate"},
                                     std::pair{Step::linkat, "link"}}) {
        SCOPED_TRACE(what);
        gpu_table::unlink_table();
        Child creator([&, step = step](Child&) {
            return as(65533, [step] {
                injected::kill_at = step;
                return reserve_once(1);
            });
        });
        EXPECT_TRUE(killed_by(creator.wait_exit(kHangMs), SIGKILL));
        struct stat st {};
        if (stat(shm_file().c_str(), &st) == 0) {
            EXPECT_EQ(st.st_mode & 0777, 0666u);
            EXPECT_EQ(st.st_size, off_t(gpu_table::kTableBytes));
        }
        Child next([&](Child&) { return as(65534, [] { return reserve_once(1); }); });
        EXPECT_TRUE(exited_with(next.wait_exit(kHangMs), 0));
    }
}

TEST_F(TableCreation, ATableJustBuiltIsWholeToTheNextProcess) {
    // The creator holds the table lock before its first reservation.
    Child creator([](Child& self) {
        gpu_table::attach_device_table();
        {
            gpu_table::Lock lock;
            self.report('l');
            self.await_go();
        }
        gpu_table::release_device_table({});
        self.report('d');
        self.await_go();
        return 0;
    });
    ASSERT_EQ(creator.next_report(kHangMs), 'l');
    Child next([](Child& self) { return hold_one_device(self, 2); });
    // It attaches to the creator's table and waits for the creator's lock.
    gpu_table::TableView v = table();
    for (const auto t0 = Clock::now(); v.attach_count < 2 && seconds_since(t0) < kHangMs / 1000.0; v = table())
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(v.attach_count, 2);
    EXPECT_EQ(next.next_report(300), -1);
    v = table();
    EXPECT_EQ(v.attach_count, 2);
    EXPECT_FALSE(v.initialised);
    creator.go();
    ASSERT_EQ(creator.next_report(kHangMs), 'd');
    EXPECT_EQ(next.next_report(kHangMs), 'r');
    v = table();
    EXPECT_EQ(v.attach_count, 1);
    EXPECT_EQ(v.free_count, 1);
    creator.go();
    next.go();
    EXPECT_TRUE(exited_with(creator.wait_exit(kHangMs), 0));
    EXPECT_TRUE(exited_with(next.wait_exit(kHangMs), 0));
    v = table();
    EXPECT_EQ(v.attach_count, 0);
    EXPECT_EQ(v.free_count, 2);
}

TEST_F(TableCreation, ACreatorWhoseLinkLosesUsesTheWinnersBlock) {
    // The winner's block: whole, with device 0 held by this process, set
    // aside under another name until the loser is about to link its own.
    FakeDeviceRuntime rt = devices(2);
    DeviceQPU d(rt);
    d.set_memory_reserve(0);
    d.init_state(5, {});
    ASSERT_EQ(d.devices(), std::vector<int>{0});
    const std::string aside = shm_file() + ".aside";
    ASSERT_EQ(link(shm_file().c_str(), aside.c_str()), 0);
    gpu_table::unlink_table();
    Child loser([&aside](Child&) {
        injected::before_link = [&aside] { link(aside.c_str(), shm_file().c_str()); };
        FakeDeviceRuntime rt2 = devices(2);
        DeviceQPU e(rt2);
        e.set_memory_reserve(0);
        e.init_state(5, {});
        return e.devices() == std::vector<int>{1} ? 0 : 5;
    });
    EXPECT_TRUE(exited_with(loser.wait_exit(kHangMs), 0));
    unlink(aside.c_str());
    const gpu_table::TableView v = table();
    EXPECT_EQ(v.attach_count, 1);
    EXPECT_EQ(v.free_count, 1);
    EXPECT_EQ(v.slots[0], -1);
    EXPECT_EQ(v.slots[1], 1);
}

TEST_F(TableCreation, EightProcessesCreatingOneTableAtOnceShareIt) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        gpu_table::unlink_table();
        std::vector<std::unique_ptr<Child>> children;
        for (int i = 0; i < 8; ++i)
            children.push_back(std::make_unique<Child>([](Child& self) {
                self.await_go();
                return hold_one_device(self, 8);
            }));
        for (auto& c : children) c->go();
        for (auto& c : children) EXPECT_EQ(c->next_report(kHangMs), 'r');
        gpu_table::TableView v = table();
        EXPECT_EQ(v.attach_count, 8);
        EXPECT_EQ(v.free_count, 0);
        for (auto& c : children) c->go();
        for (auto& c : children) EXPECT_TRUE(exited_with(c->wait_exit(kHangMs), 0));
        v = table();
        EXPECT_EQ(v.attach_count, 0);
        EXPECT_EQ(v.free_count, 8);
    }
}

// Without /proc a new block cannot be linked from its descriptor: it is built
// under a private name of its own instead, linked to the table's name, and
// the private name is removed.
TEST_F(TableCreation, ACreatorWithoutProcLinksAPrivateName) {
    gpu_table::unlink_table();
    Child creator([](Child&) {
        injected::no_proc = true;
        umask(077);
        return reserve_once(1);
    });
    EXPECT_TRUE(exited_with(creator.wait_exit(kHangMs), 0));
    struct stat st {};
    ASSERT_EQ(stat(shm_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    EXPECT_EQ(st.st_size, off_t(gpu_table::kTableBytes));
    EXPECT_EQ(st.st_nlink, 1u);  // the private name is gone
    const gpu_table::TableView v = table();
    EXPECT_EQ(v.attach_count, 0);
    EXPECT_EQ(v.free_count, 1);
}

// The private files of creators in /dev/shm ("NAME.new-..."), by name.
std::set<std::string> private_files() {
    std::set<std::string> out;
    const std::string prefix = gpu_table::table_name() + ".new-";
    if (DIR* dir = opendir("/dev/shm")) {
        while (const dirent* e = readdir(dir))
            if (std::string(e->d_name).rfind(prefix, 0) == 0) out.insert(e->d_name);
        closedir(dir);
    }
    return out;
}

// A process id that no process has now (one just reaped).
pid_t ended_pid() {
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

// Creators on the private-name route killed as they build leave their
// private files; the next creation removes them (so ten kills leave nothing
// but the table), and only them: a file whose
// creator still runs, a link, a name of another form and (as root) another
// user's file stay.
TEST_F(TableCreation, TheNextCreationRemovesWhatKilledCreatorsLeft) {
    gpu_table::unlink_table();
    struct RemoveAtEnd {
        ~RemoveAtEnd() {
            for (const std::string& name : private_files()) unlink(("/dev/shm/" + name).c_str());
        }
    } remove_at_end;
    for (int i = 0; i < 10; ++i) {
        // The second fchmod: the first builds the file without a name, whose
        // link fails without /proc.
        Child creator([](Child&) {
            injected::no_proc = true;
            injected::kill_skip = 1;
            injected::kill_at = Step::fchmod;
            return reserve_once(1);
        });
        ASSERT_TRUE(killed_by(creator.wait_exit(kHangMs), SIGKILL));
    }
    // Each creator removes the files of those killed before it: the last
    // one's file is left.
    ASSERT_GE(private_files().size(), 1u);
    ASSERT_EQ(access(shm_file().c_str(), F_OK), -1);
    const std::string base = shm_file() + ".new-";
    const std::string dead = std::to_string(ended_pid());
    struct Kept {
        std::string what, file;
        std::function<int(const std::string&)> make;
    };
    const auto regular = [](const std::string& file) {
        const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        return fd >= 0 ? close(fd) : -1;
    };
    std::vector<Kept> kept = {
        {"a creator that still runs", base + std::to_string(getpid()) + "-1f-0", regular},
        {"a link", base + dead + "-1f-1",
         [](const std::string& file) { return symlink("/dev/null", file.c_str()); }},
        {"a name of another form", base + dead + "-1f", regular}};
    if (geteuid() == 0)
        kept.push_back({"another user's file", base + dead + "-1f-2", [&regular](const std::string& file) {
                            return regular(file) == 0 ? chown(file.c_str(), 65534, 65534) : -1;
                        }});
    for (const Kept& k : kept) ASSERT_EQ(k.make(k.file), 0) << k.what;
    Child next([](Child&) {
        injected::no_proc = true;
        return reserve_once(1);
    });
    EXPECT_TRUE(exited_with(next.wait_exit(kHangMs), 0));
    EXPECT_EQ(access(shm_file().c_str(), F_OK), 0);
    std::set<std::string> want;
    for (const Kept& k : kept) want.insert(k.file.substr(std::strlen("/dev/shm/")));
    EXPECT_EQ(private_files(), want);
}

}  // namespace
