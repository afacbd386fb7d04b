// The record of what a conversion made: removed newest first, from a mark
// on, or kept.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bryndal/created_files.h"

namespace bryndal {
namespace {

namespace fs = std::filesystem;

class CreatedFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("bryndal-created-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Records, then makes, as the extraction does.
  void make_file(CreatedFiles& created, const std::string& name) {
    created.add((dir_ / name).string(), false);
    std::ofstream(dir_ / name) << name;
  }
  void make_dir(CreatedFiles& created, const std::string& name) {
    created.add((dir_ / name).string(), true);
    fs::create_directory(dir_ / name);
  }

  fs::path dir_;
};

TEST_F(CreatedFilesTest, RemovesNewestFirstSoDirectoriesEmptyFirst) {
  CreatedFiles created;
  make_dir(created, "a");
  make_file(created, "a/f");
  make_dir(created, "a/b");
  make_file(created, "a/b/g");
  std::ofstream(dir_ / "mine") << "kept";  // not recorded
  created.remove_all();
  EXPECT_FALSE(fs::exists(dir_ / "a"));
  EXPECT_TRUE(fs::exists(dir_ / "mine"));
}

TEST_F(CreatedFilesTest, RemovesOnlyWhatCameAfterAMark) {
  CreatedFiles created;
  make_file(created, "early");
  const CreatedFiles::Mark mark = created.mark();
  make_dir(created, "late");
  make_file(created, "late/f");
  created.remove_since(mark);
  EXPECT_TRUE(fs::exists(dir_ / "early"));
  EXPECT_FALSE(fs::exists(dir_ / "late"));
  created.remove_all();
  EXPECT_FALSE(fs::exists(dir_ / "early"));
}

TEST_F(CreatedFilesTest, ADirectoryThatIsNotEmptyStaysWithWhatWasNotMade) {
  CreatedFiles created;
  make_dir(created, "d");
  std::ofstream(dir_ / "d/theirs") << "theirs";
  created.remove_all();
  EXPECT_TRUE(fs::exists(dir_ / "d/theirs"));
}

TEST_F(CreatedFilesTest, ADroppedOrKeptEntryIsNeverRemoved) {
  CreatedFiles created;
  created.add((dir_ / "taken").string(), false);
  std::ofstream(dir_ / "taken") << "someone else's";  // the make failed: it was there
  created.drop_newest((dir_ / "other").string());      // not the newest: no effect
  created.drop_newest((dir_ / "taken").string());
  make_file(created, "kept");
  created.keep_all();
  created.remove_all();
  EXPECT_TRUE(fs::exists(dir_ / "taken"));
  EXPECT_TRUE(fs::exists(dir_ / "kept"));
}

TEST_F(CreatedFilesTest, TheSignalHandlerWalkRemovesEverything) {
  CreatedFiles created;
  make_dir(created, "a");
  make_file(created, "a/f");
  created.remove_all_from_signal_handler();
  EXPECT_FALSE(fs::exists(dir_ / "a"));
}

// Removal goes through the folder's handle: a folder renamed after the
// record still loses what was made in it, in either walk.
TEST_F(CreatedFilesTest, RemovesWhatWasMadeInAFolderRenamedMeanwhile) {
  for (const bool from_handler : {false, true}) {
    SCOPED_TRACE(from_handler ? "signal handler" : "remove_all");
    fs::create_directory(dir_ / "out");
    std::ofstream(dir_ / "out/theirs") << "theirs";
    CreatedFiles created;
    make_file(created, "out/made");
    make_dir(created, "out/d");
    make_file(created, "out/d/f");
    fs::rename(dir_ / "out", dir_ / "moved");
    if (from_handler)
      created.remove_all_from_signal_handler();
    else
      created.remove_all();
    EXPECT_FALSE(fs::exists(dir_ / "moved/made"));
    EXPECT_FALSE(fs::exists(dir_ / "moved/d"));
    EXPECT_TRUE(fs::exists(dir_ / "moved/theirs"));
    created.keep_all();
    fs::remove_all(dir_ / "moved");
  }
}

// A handler in one thread while another makes a file: it waits for the file
// to be made and recorded, removes it, and nothing is made after that. The
// handler's stop cannot be taken back, so it runs in a child process.
TEST_F(CreatedFilesTest, AHandlerWaitsForAFileBeingMadeAndNothingIsMadeAfterIt) {
  const fs::path made = dir_ / "made";
  const fs::path late = dir_ / "late";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    CreatedFiles created;
    std::atomic<bool> inside{false};
    std::thread maker([&] {
      const MakingFiles held;
      created.add(made.string(), false);
      inside = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      std::ofstream(made) << "made";
    });
    while (!inside) std::this_thread::yield();
    stop_making_files();
    const bool made_before_removal = fs::exists(made);
    created.remove_all_from_signal_handler();
    std::thread([&] {
      const MakingFiles held;
      created.add(late.string(), false);
      std::ofstream(late) << "late";
    }).detach();
    maker.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::_exit(!made_before_removal ? 2 : fs::exists(made) ? 3 : fs::exists(late) ? 4 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // 2: the handler did not wait; 3: the file stayed; 4: a file was made after the removal.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace bryndal
