// The destination lock: exclusive between holders, removed with its last holder, and given
// back by the host when the holding process dies.
#include "platform/file_lock.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>

#include "platform/file_io.h"
#include "tests/platform/test_support.h"

namespace vostrel::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

TEST(FileLock, OneHolderAtATime) {
    TempDir tmp;
    const fs::path path = tmp.path() / ".dest.vostrel-lock";
    FileLock first(path);
    FileLock second(path);
    ASSERT_TRUE(first.try_lock());
    EXPECT_TRUE(first.try_lock());  // held already
    EXPECT_TRUE(fs::exists(path));
    EXPECT_FALSE(second.try_lock());
    EXPECT_FALSE(second.lock_until(Clock::now()));
    EXPECT_FALSE(second.lock_until(Clock::time_point::max(), [] { return true; }));
    EXPECT_FALSE(second.locked());

    first.unlock();
    EXPECT_FALSE(first.locked());
    EXPECT_FALSE(fs::exists(path)) << "the last holder leaves no lock file";
    EXPECT_TRUE(second.lock_until(Clock::now() + std::chrono::seconds(5)));
    EXPECT_FALSE(first.try_lock());
    {
        FileLock third(path);
        EXPECT_FALSE(third.try_lock());
    }
    EXPECT_TRUE(second.locked());  // a holder that gave up changes nothing
}

TEST(FileLock, FolderThatTakesNoFileIsAnError) {
    TempDir tmp;
    FileLock lock(tmp.path() / "missing" / ".vostrel-lock");
    EXPECT_THROW(lock.try_lock(), FileError);
    EXPECT_FALSE(lock.locked());
}

#ifndef _WIN32
// A holder killed without a word gives the lock back; its lock file stays and is reused.
TEST(FileLock, HostReleasesTheLockOfADeadProcess) {
    TempDir tmp;
    const fs::path path = tmp.path() / ".dest.vostrel-lock";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(ready[0]);
        FileLock held(path);
        const char ok = held.try_lock() ? 'y' : 'n';
        (void)!::write(ready[1], &ok, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(ok, 'y');

    FileLock mine(path);
    EXPECT_FALSE(mine.try_lock()) << "another process holds it";
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    EXPECT_TRUE(fs::exists(path));
    EXPECT_TRUE(mine.try_lock());
}
#endif

}  // namespace
}  // namespace vostrel::platform
