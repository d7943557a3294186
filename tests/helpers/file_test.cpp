/*
 * Exercises the file helpers where ownership or failure matters: descriptors, temporary files and
 * folders, size-limited reads, locks and atomic replacement. The tests that touch the disk work in
 * a throwaway directory of their own and mostly judge a helper by what it leaves there: names,
 * modes, contents. Owners live in inner blocks, so their destructors have run before the final
 * checks. The Atomic tests share a fixture that fixes the umask, since they compare exact modes.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include "helpers/file.h"
#include "support/fs.h"
#include "support/fsizelimit.h"

namespace ks::helpers {
namespace {

namespace fs = std::filesystem;

TEST(Fd, MovedOwnershipClosesOnce) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    Fd a(raw);
    Fd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw);
    Fd c;
    c = std::move(b);
    EXPECT_EQ(c.get(), raw);
    // F_GETFD succeeds only on an open descriptor, so this shows that neither the move
    // construction nor the move assignment closed it.
    EXPECT_GE(::fcntl(raw, F_GETFD), 0);
  }
  EXPECT_LT(::fcntl(raw, F_GETFD), 0);  // closed by its last owner
}

TEST(TempFile, RemovedByItsOwnerUnlessKept) {
  testsupport::TempDir dir;
  std::string kept;
  {
    auto a = TempFile::Create(dir.path(), "pkg-", ".deb");
    ASSERT_TRUE(a) << errors::Text(a.error());
    EXPECT_EQ(testsupport::FileMode(a->path()), 0600u);
    std::string name = fs::path(a->path()).filename();
    EXPECT_TRUE(name.starts_with("pkg-") && name.ends_with(".deb")) << name;
    // The moved-from object is still in scope and is destroyed too, but the file now belongs to
    // the new owner alone.
    TempFile moved = std::move(*a);  // one owner at a time
    auto b = TempFile::Create(dir.path(), "pkg-", ".deb");
    ASSERT_TRUE(b);
    EXPECT_NE(b->path(), moved.path());
    kept = b->path();
    b->Keep();
    // Both files exist here: the one still owned and the one just kept. After the block only the
    // kept one may remain.
    EXPECT_EQ(testsupport::ListDir(dir.path()).size(), 2u);
  }
  EXPECT_EQ(testsupport::ListDir(dir.path()), std::vector<std::string>{fs::path(kept).filename()});
}

TEST(TempDir, RemovedWithItsContent) {
  testsupport::TempDir parent;
  std::string path;
  {
    auto d = TempDir::Create(parent.path(), "ks-installer-");
    ASSERT_TRUE(d);
    path = d->path();
    EXPECT_EQ(testsupport::FileMode(path), 0700u);
    testsupport::WriteFile(path + "/a", "x");
    auto f = TempFile::Create(path, "b-", "");
    ASSERT_TRUE(f);
    // With its own removal called off, this file can only disappear through the recursive removal
    // of the folder around it.
    f->Keep();
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(testsupport::ListDir(parent.path()).empty());
}

TEST(ReadAll, LimitNamesTheInput) {
  testsupport::TempDir dir;
  struct Case {
    size_t size, limit;
    // The limit is inclusive: 10 bytes under a limit of 10 pass and 11 fail. In the last case 5 <<
    // 20 is 5242880 bytes against 1048576, far past the limit rather than one byte over.
    bool ok;
  } cases[] = {{0, 0, true}, {10, 10, true}, {11, 10, false}, {200000, 200000, true}, {200001, 200000, false},
               {5 << 20, 1 << 20, false}};
  for (const auto& c : cases) {
    testsupport::WriteFile(dir / "f", std::string(c.size, 'a'));
    auto got = ReadFile(dir / "f", "the test input", c.limit);
    if (c.ok) {
      ASSERT_TRUE(got) << c.size;
      EXPECT_EQ(got->size(), c.size);
    } else {
      ASSERT_FALSE(got) << c.size;
      EXPECT_EQ(errors::Text(got.error()),
                "the test input is larger than the limit of " + std::to_string(c.limit) + " bytes");
    }
  }
  auto missing = ReadFile(dir / "none", "x", 10);
  ASSERT_FALSE(missing);
  ASSERT_TRUE(errors::As<errors::SystemError>(missing.error()));
  EXPECT_EQ(errors::As<errors::SystemError>(missing.error())->Errno(), ENOENT);
}

TEST(TryLock, MissingFolderIsMadeAsTheSystemWould) {
  testsupport::TempDir dir;
  auto lock = TryLock(dir / "run/lock");
  // The result has two layers: the outer one is false on an error, the inner one when no lock was
  // obtained.
  ASSERT_TRUE(lock && *lock);
  EXPECT_EQ(testsupport::FileMode(dir / "run"), 0755u);
  EXPECT_FALSE(TryLock(dir / "no/such/run/lock"));  // only the lock's own folder is made
}

TEST(TryLock, SecondHolderIsTurnedAway) {
  testsupport::TempDir dir;
  auto first = TryLock(dir / "lock");
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(testsupport::FileMode(dir / "lock"), 0600u);
  auto second = TryLock(dir / "lock");
  // A lock held elsewhere is not an error: the call succeeds and hands back an empty inner value.
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  first->reset();
  auto third = TryLock(dir / "lock");
  ASSERT_TRUE(third && *third);
  // never through a symbolic link
  fs::create_symlink(dir / "elsewhere", dir / "link");
  // The link dangles, so an open that followed it could create its target; the next check shows
  // that none appeared.
  EXPECT_FALSE(TryLock(dir / "link"));
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

// ---- WriteFileAtomic ----

struct Atomic : ::testing::Test {
  // Declared before the path, which is built from it during member initialisation.
  testsupport::TempDir dir;
  std::string path = dir / "proxy-override.conf";
  // umask() returns the previous mask while setting the new one, so the destructor can put it
  // back.
  mode_t oldMask = ::umask(022);
  ~Atomic() override { ::umask(oldMask); }
};

TEST_F(Atomic, NewAndReplacedFiles) {
  ASSERT_TRUE(WriteFileAtomic(path, "one\n", 0640));
  EXPECT_EQ(testsupport::ReadFile(path), "one\n");
  EXPECT_EQ(testsupport::FileMode(path), 0640u);
  ::chmod(path.c_str(), 0604);
  ASSERT_TRUE(WriteFileAtomic(path, "two\n", 0640));
  EXPECT_EQ(testsupport::ReadFile(path), "two\n");
  EXPECT_EQ(testsupport::FileMode(path), 0604u);  // an existing file keeps its mode
  // The last argument masks the mode the file already has: 0604 & 0640 gives 0600, and further
  // down 0666 & 0640 gives 0640.
  ASSERT_TRUE(WriteFileAtomic(path, "three\n", 0640, 0640));
  EXPECT_EQ(testsupport::FileMode(path), 0600u);  // ... masked where asked; narrower bits stay
  ::chmod(path.c_str(), 0666);
  ASSERT_TRUE(WriteFileAtomic(path, "four\n", 0640, 0640));
  EXPECT_EQ(testsupport::FileMode(path), 0640u);
  EXPECT_EQ(testsupport::ListDir(dir.path()), std::vector<std::string>{"proxy-override.conf"});
}

TEST_F(Atomic, FailedWriteLeavesTheOldFileExactlyAsItWas) {
  testsupport::WriteFile(path, "old content\n", 0640);
  struct stat before {};
  ::stat(path.c_str(), &before);
  // A file-size limit makes the write fail as a full disk would.
  auto ok = [&] {
    // Limited to this lambda, so the checks that follow run without it. The 10000 bytes exceed the
    // 4096 allowed.
    testsupport::FileSizeLimit full(4096);
    return WriteFileAtomic(path, std::string(10000, 'x'), 0640);
  }();

  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().step, AtomicWriteError::write);
  EXPECT_NE(errors::Text(ok.error().err).find("File too large"), std::string::npos) << errors::Text(ok.error().err);
  EXPECT_EQ(testsupport::ReadFile(path), "old content\n");
  struct stat after {};
  ::stat(path.c_str(), &after);
  // An unchanged inode shows that no new file was renamed over the old one.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(testsupport::ListDir(dir.path()), std::vector<std::string>{"proxy-override.conf"});
}

TEST_F(Atomic, NothingButAFileIsReplaced) {
  fs::create_directories(path);
  auto ok = WriteFileAtomic(path, "x", 0640);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().step, AtomicWriteError::create);
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_EQ(testsupport::ListDir(dir.path()), std::vector<std::string>{"proxy-override.conf"});
}

}  // namespace
}  // namespace ks::helpers
