// Putting the outputs in place on a file system that fails or refuses: the
// old model file is never lost, a replaced file keeps its owner and mode,
// two names of one place are one output, a directory made at the target is
// never taken out, and a target that cannot be renamed over is written into.

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/host_run.h"

namespace bryndal::host_test {
namespace output_commit {

const std::string kModel = data_path("simple_add_model.tflite");
const std::string kOldModel = "the old model file";
const std::string kOldPicture = "the old picture";

class OutputCommit : public HostTest {
 protected:
  // The host with `faults` (see faults/file_system_faults.cpp) preloaded,
  // run in the scratch folder, with `environment` (NAME=VALUE ...) set.
  HostRun run_with_faults(const std::string& faults, const std::string& arguments,
                          const std::string& environment = "") const {
    const std::string command =
        "cd " + quoted(dir_.string()) + " && " + environment + " BRYNDAL_FS_FAULTS=" +
        quoted(faults) +
        " LD_PRELOAD=" + quoted(BRYNDAL_FS_FAULTS) + " " + BRYNDAL_HOST + " " + quoted(kModel) +
        " " + arguments + " >stdout.txt 2>stderr.txt";
    return run_command(command);
  }

  // The model converted with nothing in the way, to compare with.
  std::string converted() const {
    const HostRun result = run(quoted(kModel) + " -o " + quoted(path("plain.vynx").string()));
    EXPECT_EQ(result.status, 0) << result.err;
    const std::string bytes = read_text(path("plain.vynx"));
    fs::remove(path("plain.vynx"));
    return bytes;
  }
};

// Binds `source` onto `target` while it lives; `ok()` is false where the
// process may not mount.
class BindMount {
 public:
  BindMount(const fs::path& source, const fs::path& target) : target_(target) {
    ok_ = ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
  }
  ~BindMount() {
    if (ok_) ::umount2(target_.c_str(), MNT_DETACH);
  }
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;
  bool ok() const { return ok_; }

 private:
  fs::path target_;
  bool ok_ = false;
};

// Sets or clears an inode flag (append-only, immutable); false where the
// file system or the process's rights do not allow it.
bool set_flag(const fs::path& file, int flag, bool on) {
  const int fd = ::open(file.c_str(), O_RDONLY);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | flag : flags & ~flag;
  done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return done;
}

// A picture that cannot be put in place, after the model file was: the old
// model file comes back, byte for byte, whether the file system swaps
// names or only renames, or the swap is refused; where it cannot come back
// the line says where it is.
TEST_F(OutputCommit, AFailedPictureNeverLosesTheOldModelFile) {
  struct Case {
    const char* name;
    const char* faults;
    bool old_picture;
    bool model_returns;  // else the old model waits at the name the line gives
  };
  const Case cases[] = {
      {"renames only, new picture", "renameat2:*:EINVAL,renameat:map.png:EIO", false, true},
      {"renames only, old picture", "renameat2:*:ENOSYS,renameat:map.png:EIO", true, true},
      {"swap refused by a filter", "renameat2:*:EPERM,renameat:map.png:EIO", true, true},
      {"swaps, picture fails", "renameat2:map.png:EIO", true, true},
      {"swaps, and the swap back fails", "renameat2:map.png:EIO,renameat2:x.vynx:EIO:2", true,
       false},
      {"renames only, and the rename back fails",
       "renameat2:*:EINVAL,renameat:map.png:EIO,renameat:x.vynx:EIO:2", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path("out"));
    fs::create_directories(path("out"));
    std::ofstream(path("out/x.vynx")) << kOldModel;
    if (c.old_picture) std::ofstream(path("out/map.png")) << kOldPicture;
    const std::vector<std::string> before = entries(path("out"));

    const HostRun result = run_with_faults(c.faults, "-o out/x.vynx --save-map out/map.png");
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(lines(result.err), 1u) << result.err;
    EXPECT_NE(result.err.find("Input/output error"), std::string::npos) << result.err;
    if (c.old_picture) {
      EXPECT_EQ(read_text(path("out/map.png")), kOldPicture);
    }
    if (c.model_returns) {
      EXPECT_EQ(read_text(path("out/x.vynx")), kOldModel);
      EXPECT_EQ(entries(path("out")), before);
      continue;
    }
    const std::string kept_at = "the old out/x.vynx is kept as out/";
    const std::size_t at = result.err.find(kept_at);
    ASSERT_NE(at, std::string::npos) << result.err;
    const std::string kept =
        result.err.substr(at + kept_at.size(), result.err.find('\n', at) - at - kept_at.size());
    EXPECT_TRUE(kept.starts_with("x.vynx.partial-")) << kept;
    EXPECT_EQ(read_text(path("out") / kept), kOldModel);
  }
}

// An access ACL as the kernel stores it: 0640 with user 65534 given rw-, so
// that the mode shows the mask (rw-) in its group bits: 0660.
std::string access_acl() {
  return kAclHeader + acl_entry(0x01, 6) + acl_entry(0x02, 6, 65534) + acl_entry(0x04, 4) +
         acl_entry(0x10, 6) + acl_entry(0x20, 0);
}

// A replaced file keeps its extended attributes and its ACL, as an editor
// that replaces a file keeps them. One that cannot be kept is a warning,
// and the mode's group bits, which stood for the ACL's mask, then give the
// owning group no more than the ACL did.
TEST_F(OutputCommit, AReplacedFileKeepsItsAttributesAndItsAcl) {
  const std::string acl = access_acl();
  struct Case {
    const char* name;
    const char* faults;
    bool acl_kept;
  };
  const Case cases[] = {
      {"all kept", "", true},
      {"the ACL refused", "fsetxattr:posix_acl:ENOTSUP", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path("out"));
    fs::create_directories(path("out"));
    std::ofstream(path("out/x.vynx")) << kOldModel;
    ASSERT_EQ(::chmod(path("out/x.vynx").c_str(), 0640), 0);
    if (::setxattr(path("out/x.vynx").c_str(), "user.note", "kept", 4, 0) != 0 ||
        ::setxattr(path("out/x.vynx").c_str(), "system.posix_acl_access", acl.data(), acl.size(),
                   0) != 0)
      GTEST_SKIP() << "no extended attributes or ACLs here: " << std::strerror(errno);
    const HostRun result = run_with_faults(c.faults, "-o out/x.vynx");
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(read_text(path("out/x.vynx")), kOldModel);
    EXPECT_EQ(attribute(path("out/x.vynx"), "user.note"), "kept");
    struct stat info {};
    ASSERT_EQ(::stat(path("out/x.vynx").c_str(), &info), 0);
    EXPECT_EQ(entries(path("out")), std::vector<std::string>{"x.vynx"});
    if (c.acl_kept) {
      EXPECT_TRUE(attribute(path("out/x.vynx"), "system.posix_acl_access") == acl);
      EXPECT_EQ(info.st_mode & 07777, 0660u);
      EXPECT_EQ(result.out.find("WARNING"), std::string::npos) << result.out;
      continue;
    }
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_NE(result.out.find("WARNING: out/x.vynx loses its extended attribute "
                              "system.posix_acl_access: Operation not supported\n"),
              std::string::npos)
        << result.out;
  }
}

// A replaced file keeps its owner, group and mode, the set-group bit
// included; a new one gets the mode of a newly created file.
TEST_F(OutputCommit, AReplacedFileKeepsItsOwnerAndMode) {
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
    gid_t group;
  };
  const Case cases[] = {
      {"private, another owner", 0600, 1234, 5678},
      {"set-group, shared", 02664, 0, 5678},
      {"read-only", 0444, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(path("x.vynx")) << kOldModel;
    if (root) {
      ASSERT_EQ(::chown(path("x.vynx").c_str(), c.owner, c.group), 0);
    }
    ASSERT_EQ(::chmod(path("x.vynx").c_str(), c.mode), 0);
    const HostRun result = run(quoted(kModel) + " -o " + quoted(path("x.vynx").string()));
    ASSERT_EQ(result.status, 0) << result.err;
    struct stat info {};
    ASSERT_EQ(::stat(path("x.vynx").c_str(), &info), 0);
    EXPECT_NE(read_text(path("x.vynx")), kOldModel);
    EXPECT_EQ(info.st_mode & 07777, c.mode);
    if (root) {
      EXPECT_EQ(info.st_uid, c.owner);
      EXPECT_EQ(info.st_gid, c.group);
    }
    fs::remove(path("x.vynx"));
  }
}

// Where the owner cannot be kept (the converter runs as another user), a
// warning says so, and the set-group bit, which would then be the
// converter's group's, is not kept either.
TEST_F(OutputCommit, AnOwnerThatCannotBeKeptIsAWarning) {
  std::string why;
  const std::string as_other_user = this->as_other_user(kModel, 0777, why);
  if (as_other_user.empty()) GTEST_SKIP() << why;
  // The line says which of the two was not kept.
  struct Case {
    uid_t owner;
    gid_t group;
    const char* warning;
    mode_t mode;
  };
  const Case cases[] = {
      {1234, 5678, "keeps neither its owner nor its group (1234:5678)", 0664},
      {65534, 5678, "keeps its owner but not its group (65534:5678)", 0664},
      {1234, 65534, "keeps its group but not its owner (1234:65534)", 02664},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warning);
    std::ofstream(path("shared/x.vynx")) << kOldModel;
    ASSERT_EQ(::chown(path("shared/x.vynx").c_str(), c.owner, c.group), 0);
    ASSERT_EQ(::chmod(path("shared/x.vynx").c_str(), 02664), 0);
    const std::string command = as_other_user + BRYNDAL_HOST +
                                " shared/m.tflite -o shared/x.vynx >stdout.txt 2>stderr.txt";
    const int raw = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << read_text(path("stderr.txt"));
    EXPECT_NE(read_text(path("stdout.txt"))
                  .find("WARNING: shared/x.vynx " + std::string(c.warning) +
                        ": Operation not permitted\n"),
              std::string::npos)
        << read_text(path("stdout.txt"));
    struct stat info {};
    ASSERT_EQ(::stat(path("shared/x.vynx").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, c.mode);
    EXPECT_EQ(info.st_uid, 65534u);
    EXPECT_EQ(entries(path("shared")), (std::vector<std::string>{"m.tflite", "x.vynx"}));
    fs::remove(path("shared/x.vynx"));
  }
}

// The two outputs through two mounts of one directory are one file, there
// or not yet.
TEST_F(OutputCommit, OutputsThroughTwoMountsOfOneDirectoryAreOneFile) {
  fs::create_directories(path("dd"));
  fs::create_directories(path("bb"));
  const BindMount mount(path("dd"), path("bb"));
  if (!mount.ok()) GTEST_SKIP() << "no bind mount here: " << std::strerror(errno);
  for (const bool there : {false, true}) {
    SCOPED_TRACE(there ? "there" : "not there yet");
    if (there) std::ofstream(path("dd/x.vynx")) << kOldModel;
    const HostRun result = run_with_faults("", "-o dd/x.vynx --save-map bb/x.vynx");
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_NE(result.err.find("--save-map bb/x.vynx and -o dd/x.vynx are the same file; nothing "
                              "is written"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(entries(path("dd")),
              there ? std::vector<std::string>{"x.vynx"} : std::vector<std::string>{});
    if (there) {
      EXPECT_EQ(read_text(path("dd/x.vynx")), kOldModel);
    }
  }
}

// A directory made at the target's name while the conversion runs, just
// before the file goes into place, stays there with what is in it.
TEST_F(OutputCommit, ADirectoryMadeAtTheTargetIsNeverTakenOut) {
  for (const bool old_file : {true, false}) {
    SCOPED_TRACE(old_file ? "over an old file" : "new file");
    fs::remove_all(path("out"));
    fs::create_directories(path("out"));
    if (old_file) std::ofstream(path("out/x.vynx")) << kOldModel;
    const HostRun result = run_with_faults("renameat2:x.vynx:MKDIR", "-o out/x.vynx");
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(result.err, "bryndal-convert: out/x.vynx: cannot be written: Is a directory\n");
    EXPECT_TRUE(fs::is_directory(path("out/x.vynx")));
    EXPECT_EQ(entries(path("out/x.vynx")), std::vector<std::string>{"inside"});
    EXPECT_EQ(entries(path("out")), std::vector<std::string>{"x.vynx"});
  }
}

// A removal that fails after the commit is named; the model file is written.
// One that fails from the first, the removal of the first file made in the
// directory, is found out before anything else is made there: the file goes
// in place by a rename, and nothing stays.
TEST_F(OutputCommit, AnOldFileThatCannotBeRemovedIsNamed) {
  const std::string wanted = converted();
  for (const bool from_the_first : {false, true}) {
    SCOPED_TRACE(from_the_first ? "from the first removal" : "after the commit");
    fs::remove_all(path("out"));
    fs::create_directories(path("out"));
    std::ofstream(path("out/x.vynx")) << kOldModel;
    const HostRun result = run_with_faults(
        from_the_first ? "unlinkat:partial:EIO" : "unlinkat:partial:EIO:2", "-o out/x.vynx");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_text(path("out/x.vynx")), wanted);
    if (from_the_first) {
      EXPECT_EQ(result.out.find("WARNING"), std::string::npos) << result.out;
      EXPECT_EQ(entries(path("out")), std::vector<std::string>{"x.vynx"});
      continue;
    }
    const std::size_t at = result.out.find("the old out/x.vynx stays as out/x.vynx.partial-");
    ASSERT_NE(at, std::string::npos) << result.out;
    EXPECT_NE(result.out.find(", which could not be removed: Input/output error\n", at),
              std::string::npos)
        << result.out;
  }
}

// A directory that takes no removals (append-only, seen through a view that
// hides its flags): every file the run made that stays is named by what it
// holds, in the failure. It is found out by the first file made there,
// before anything else is: no second link, no copy of the old bytes, no
// second temporary file once the first cannot go in place, and a model put
// in place before the picture failed gets its old bytes back. One that
// stops taking removals after that first file (made append-only during the
// run) is found out by a refused swap, before anything goes into place.
TEST_F(OutputCommit, WhatTheRunMadeIsRemovedOrNamed) {
  struct Case {
    const char* name;
    const char* faults;
    int status;
    std::vector<std::string> named;  // how the lines name what stays
    std::string also = "";           // a further part of the line
  };
  const Case cases[] = {
      {"renames refused, nothing removable",
       "renameat2:*:EPERM,renameat:x.vynx:EPERM,unlinkat:partial:EPERM", 1,
       {"a copy of the new out/x.vynx stays as out/x.vynx.partial-"},
       "bryndal-convert: out/x.vynx: cannot be written: its directory out keeps every name made "
       "in it (append-only, though it does not show it), so nothing was put in place; "},
      {"the picture fails", "renameat2:map.png:EIO,unlinkat:partial:EPERM", 1,
       {"a copy of the new out/map.png stays as out/map.png.partial-"},
       "bryndal-convert: out/map.png: the memory map cannot be written: Input/output error; "},
      {"removals refused from the second, renames refused",
       "renameat2:*:EPERM,renameat:x.vynx:EPERM,unlinkat:partial:EPERM:2", 1,
       {"a copy of the new out/x.vynx stays as out/x.vynx.partial-",
        "a copy of the new out/map.png stays as out/map.png.partial-"},
       "bryndal-convert: out/x.vynx: cannot be written: its directory out keeps every name made "
       "in it (append-only, though it does not show it), so nothing was put in place; "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path("out"));
    fs::create_directories(path("out"));
    std::ofstream(path("out/x.vynx")) << kOldModel;
    const HostRun result = run_with_faults(c.faults, "-o out/x.vynx --save-map out/map.png");
    EXPECT_EQ(result.status, c.status) << result.err;
    const std::string& text = c.status == 0 ? result.out : result.err;
    if (c.status != 0) {
      EXPECT_EQ(lines(result.err), 1u) << result.err;
      EXPECT_EQ(read_text(path("out/x.vynx")), kOldModel);
    }
    std::size_t named = 0;
    for (const std::string& line : c.named) {
      EXPECT_NE(text.find(line), std::string::npos) << text;
      named += text.find(line) != std::string::npos;
    }
    // Each name the lines give is one that stays, and each that stays is named.
    std::size_t left = 0;
    for (const std::string& name : entries(path("out")))
      if (name.find(".partial-") != std::string::npos) {
        ++left;
        EXPECT_NE(text.find("out/" + name + ", which could not be removed: Operation not "
                            "permitted"),
                  std::string::npos)
            << name << "\n" << text;
      }
    EXPECT_EQ(left, c.named.size());
    EXPECT_EQ(text.find("the old"), std::string::npos) << text;
    EXPECT_TRUE(text.starts_with(c.also) || text.find("\n" + c.also) != std::string::npos)
        << text;
    for (const std::string& name : entries(path("out")))
      EXPECT_EQ(name.find(".old-"), std::string::npos) << name;
  }
}

// A directory that keeps every name made in it without showing it (an
// append-only folder seen through a view in user space that hides the flag,
// and answers a swap, a second link and a removal as it likes) is found out
// by the first file made there, removed at once, before anything else is
// made: the files then go in place by renames, which take their names
// along, and the old ones go nowhere else. A run that succeeds leaves
// nothing; one that fails leaves the old files as they were, and the one
// file that stays is named.
TEST_F(OutputCommit, AFolderThatKeepsEveryNameKeepsNothingOfTheRun) {
  // As such a view answers: no swap, no second link, no removal.
  const std::string view = "renameat2:*:EINVAL,linkat:*:EPERM,unlinkat:*:EPERM";
  const std::string keeps =
      "its directory out keeps every name made in it (append-only, though it does not show "
      "it), so nothing was put in place; ";
  struct Case {
    const char* name;
    std::string faults;
    std::string picture;  // --save-map's path, if any
    bool old_files;       // the model and the picture stand there before
    int status;
    // What stays, as the line names it: one file, but for two new files
    // in one directory, where the first, in place, could not be taken out.
    std::vector<std::string> left = {};
    std::string line = "";  // the failure line
    bool old_picture = false;  // the picture alone stands there before
  };
  const Case cases[] = {
      {"no swap, no link, no removal", view, "out/map.png", true, 0},
      {"no swap, no link, no removal, new files", view, "out/map.png", false, 0},
      {"no swap, no link, no removal, the model alone", view, "", true, 0},
      {"no removal (EACCES), renames only",
       "renameat2:*:ENOSYS,linkat:*:EPERM,unlinkat:*:EACCES", "out/map.png", true, 0},
      {"no removal (ENOSYS)", "renameat2:*:EINVAL,linkat:*:EPERM,unlinkat:*:ENOSYS",
       "out/map.png", true, 0},
      {"swaps, but no removal", "unlinkat:*:EPERM", "out/map.png", true, 0},
      {"the model's folder keeps names, the picture's does not",
       "unlinkat:x.vynx.partial:EPERM", "other/map.png", true, 0},
      {"the picture's folder keeps names, the model's does not",
       "unlinkat:map.png.partial:EPERM", "other/map.png", true, 0},
      {"no rename over the model either", view + ",renameat:x.vynx:EPERM", "out/map.png", true,
       1, {"a copy of the new out/x.vynx stays as out/x.vynx.partial-"},
       "bryndal-convert: out/x.vynx: cannot be written: " + keeps},
      {"no rename onto a new model either", view + ",renameat:x.vynx:EPERM", "", false, 1,
       {"a copy of the new out/x.vynx stays as out/x.vynx.partial-"},
       "bryndal-convert: out/x.vynx: cannot be written: " + keeps},
      {"no rename over the picture, after the model", view + ",renameat:map.png:EPERM",
       "out/map.png", true, 1, {"a copy of the new out/map.png stays as out/map.png.partial-"},
       "bryndal-convert: out/map.png: the memory map cannot be written: " + keeps},
      {"no rename onto the picture, after a new model", view + ",renameat:map.png:EPERM",
       "out/map.png", false, 1,
       {"a copy of the new out/map.png stays as out/map.png.partial-",
        "the new out/x.vynx stays, since it could not be removed"},
       "bryndal-convert: out/map.png: the memory map cannot be written: " + keeps},
      {"no rename over the picture, after a new model", view + ",renameat:map.png:EPERM",
       "out/map.png", false, 1,
       {"a copy of the new out/map.png stays as out/map.png.partial-",
        "the new out/x.vynx stays, since it could not be removed"},
       "bryndal-convert: out/map.png: the memory map cannot be written: " + keeps, true},
      {"the picture fails in a folder that lets names go",
       "renameat2:*:EINVAL,linkat:x.vynx:EPERM,unlinkat:x.vynx.partial:EPERM,"
       "renameat:map.png:EIO",
       "other/map.png", true, 1, {},
       "bryndal-convert: other/map.png: the memory map cannot be written: Input/output error\n"},
  };
  const std::string wanted = converted();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* folder : {"out", "other"}) {
      fs::remove_all(path(folder));
      fs::create_directories(path(folder));
    }
    if (c.old_files) std::ofstream(path("out/x.vynx")) << kOldModel;
    if ((c.old_files || c.old_picture) && !c.picture.empty())
      std::ofstream(path(c.picture)) << kOldPicture;
    std::vector<std::string> out_before = entries(path("out"));
    const std::vector<std::string> other_before = entries(path("other"));
    const std::string arguments =
        "-o out/x.vynx" + (c.picture.empty() ? "" : " --save-map " + c.picture);
    const HostRun result = run_with_faults(c.faults, arguments);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_EQ(result.out.find("WARNING"), std::string::npos) << result.out;
    if (c.status == 0) {
      EXPECT_EQ(result.err, "");
      std::vector<std::string> out_after{"x.vynx"};
      std::vector<std::string> other_after;
      if (!c.picture.empty())
        (c.picture.starts_with("out/") ? out_after : other_after).push_back("map.png");
      std::sort(out_after.begin(), out_after.end());
      EXPECT_EQ(entries(path("out")), out_after);
      EXPECT_EQ(entries(path("other")), other_after);
      EXPECT_EQ(read_text(path("out/x.vynx")), wanted);
      if (!c.picture.empty()) {
        EXPECT_TRUE(read_text(path(c.picture)).starts_with("\x89PNG"));
      }
      continue;
    }
    EXPECT_EQ(lines(result.err), 1u) << result.err;
    EXPECT_TRUE(result.err.starts_with(c.line)) << result.err;
    if (c.old_files) {
      EXPECT_EQ(read_text(path("out/x.vynx")), kOldModel);
    }
    if ((c.old_files || c.old_picture) && !c.picture.empty()) {
      EXPECT_EQ(read_text(path(c.picture)), kOldPicture);
    }
    EXPECT_EQ(entries(path("other")), other_before);
    // Nothing but the one file named.
    std::vector<std::string> stays;
    for (const std::string& name : entries(path("out")))
      if (std::find(out_before.begin(), out_before.end(), name) == out_before.end())
        stays.push_back(name);
    ASSERT_EQ(stays.size(), c.left.size()) << testing::PrintToString(stays) << "\n"
                                            << result.err;
    for (const std::string& named : c.left)
      EXPECT_NE(result.err.find(named), std::string::npos) << result.err;
    for (const std::string& name : stays) {
      const bool named = result.err.find("out/" + name + ", which could not be removed: "
                                         "Operation not permitted") != std::string::npos ||
                         result.err.find("out/" + name + " stays, since it could not be "
                                         "removed: Operation not permitted") != std::string::npos;
      EXPECT_TRUE(named) << name << "\n" << result.err;
      // It holds the new bytes.
      const std::string held = read_text(path("out") / name);
      if (name.starts_with("x.vynx")) {
        EXPECT_EQ(held, wanted);
      } else {
        EXPECT_TRUE(held.starts_with("\x89PNG"));
      }
    }
  }
}

// A target written in place whose own directory takes no copy of its old
// bytes: the copy goes beside the other output only where that directory
// lets its names go, else in the system's temporary folder, and is removed
// after.
TEST_F(OutputCommit, TheOldBytesAreCopiedNowhereThatKeepsNames) {
  for (const char* folder : {"out", "other", "tmp"}) fs::create_directories(path(folder));
  std::ofstream(path("out/x.vynx")) << kOldModel;
  std::ofstream(path("other/map.png")) << kOldPicture;
  const HostRun result = run_with_faults(
      "unlinkat:x.vynx.partial:EPERM,renameat2:map.png:EBUSY,openat:other/map.png.old-:ENOSPC",
      "-o out/x.vynx --save-map other/map.png",
      "TMPDIR=" + quoted(path("tmp").string()) +
          " BRYNDAL_FS_LOG=" + quoted(path("calls.log").string()));
  EXPECT_EQ(result.status, 0) << result.err;
  // Flushed there before the picture was written into.
  const std::string calls = read_text(path("calls.log"));
  EXPECT_NE(calls.find("fsync-file " + path("tmp").string() + "/map.png.old-"), std::string::npos)
      << calls;
  EXPECT_EQ(result.out.find("WARNING"), std::string::npos) << result.out;
  EXPECT_EQ(entries(path("out")), std::vector<std::string>{"x.vynx"});
  EXPECT_EQ(entries(path("other")), std::vector<std::string>{"map.png"});
  EXPECT_EQ(entries(path("tmp")), std::vector<std::string>{});
  EXPECT_EQ(read_text(path("out/x.vynx")), converted());
  EXPECT_TRUE(read_text(path("other/map.png")).starts_with("\x89PNG"));
}

// In an append-only directory nothing made could be removed again: refused
// before anything is.
TEST_F(OutputCommit, AnAppendOnlyDirectoryIsRefusedBeforeWriting) {
  fs::create_directories(path("out"));
  std::ofstream(path("out/x.vynx")) << kOldModel;
  if (!set_flag(path("out"), FS_APPEND_FL, true)) GTEST_SKIP() << "no append-only flag here";
  const HostRun model = run_with_faults("", "-o out/x.vynx");
  const HostRun picture = run_with_faults("", "-o y.vynx --save-map out/map.png");
  set_flag(path("out"), FS_APPEND_FL, false);
  for (const HostRun& result : {model, picture}) {
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(lines(result.err), 1u) << result.err;
    EXPECT_NE(result.err.find("is append-only"), std::string::npos) << result.err;
  }
  EXPECT_EQ(read_text(path("out/x.vynx")), kOldModel);
  EXPECT_EQ(entries(path("out")), std::vector<std::string>{"x.vynx"});
  EXPECT_FALSE(fs::exists(path("y.vynx")));
}

// A directory of mode 0333, which its user may write but not read: its
// append-only flag is seen all the same, and nothing is made in it.
TEST_F(OutputCommit, AnUnreadableAppendOnlyDirectoryIsRefusedBeforeWriting) {
  std::string why;
  const std::string words = as_other_user(kModel, 0333, why);
  if (words.empty()) GTEST_SKIP() << why;
  std::ofstream(path("shared/x.vynx")) << kOldModel;
  ASSERT_EQ(::chown(path("shared/x.vynx").c_str(), 65534, 65534), 0);
  if (!set_flag(path("shared"), FS_APPEND_FL, true)) GTEST_SKIP() << "no append-only flag here";
  const HostRun result = run_command(words + BRYNDAL_HOST +
                                     " shared/m.tflite -o shared/x.vynx >stdout.txt 2>stderr.txt");
  set_flag(path("shared"), FS_APPEND_FL, false);
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_EQ(result.err,
            "bryndal-convert: shared/x.vynx: cannot be written: its directory shared is "
            "append-only, so the temporary file made there could not be removed again\n");
  EXPECT_EQ(read_text(path("shared/x.vynx")), kOldModel);
  EXPECT_EQ(entries(path("shared")), (std::vector<std::string>{"m.tflite", "x.vynx"}));
}

// Made append-only while the conversion runs (the picture waits for the
// reader of a FIFO meanwhile): refused before anything goes into place, and
// the temporary file, which can no longer be removed, is named.
TEST_F(OutputCommit, ADirectoryMadeAppendOnlyDuringTheRunIsRefused) {
  fs::create_directories(path("out"));
  std::ofstream(path("out/x.vynx")) << kOldModel;
  if (!set_flag(path("out"), FS_APPEND_FL, true)) GTEST_SKIP() << "no append-only flag here";
  set_flag(path("out"), FS_APPEND_FL, false);
  ASSERT_EQ(::mkfifo(path("map.fifo").c_str(), 0644), 0);
  // Read only once the flag is set, through a pipe of one page: the picture
  // waits in it.
  const int fifo = ::open(path("map.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fifo, 0);
  ::fcntl(fifo, F_SETPIPE_SZ, 4096);
  const pid_t host = spawn_host({kModel, "-o", path("out/x.vynx").string(), "--save-map",
                                 path("map.fifo").string()},
                                -1, path("stderr.txt"));
  // The model file's temporary file is made before the picture is written.
  const auto start = std::chrono::steady_clock::now();
  while (entries(path("out")).size() < 2 &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(120))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  set_flag(path("out"), FS_APPEND_FL, true);
  // A FIFO no writer has opened yet reads as ended: the first page first.
  pollfd first{fifo, POLLIN, 0};
  const bool writing = ::poll(&first, 1, 120000) == 1;
  EXPECT_TRUE(writing);
  if (!writing) ::kill(host, SIGKILL);
  ::fcntl(fifo, F_SETFL, 0);
  const std::string picture = read_all(fifo);
  ::close(fifo);
  int status = 0;
  ASSERT_EQ(::waitpid(host, &status, 0), host);
  set_flag(path("out"), FS_APPEND_FL, false);
  EXPECT_TRUE(picture.starts_with("\x89PNG"));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  const std::string err = read_text(path("stderr.txt"));
  EXPECT_EQ(lines(err), 1u) << err;
  EXPECT_NE(err.find("is append-only"), std::string::npos) << err;
  EXPECT_EQ(read_text(path("out/x.vynx")), kOldModel);
  const std::vector<std::string> left = entries(path("out"));
  ASSERT_EQ(left.size(), 2u) << testing::PrintToString(left);
  EXPECT_NE(err.find("a copy of the new " + path("out/x.vynx").string() + " stays as " +
                     path("out").string() + "/" + left[1] + ", which could not be removed"),
            std::string::npos)
      << err;
}

// Targets a copy can write are written: an absolute path just short of the
// longest the kernel takes, a file mounted on its own (a container's
// one-file volume), renames refused by a filter, and /dev/stdout on a file
// in a folder that takes no new files.
TEST_F(OutputCommit, TargetsACopyCanWriteAreWritten) {
  const std::string wanted = converted();

  fs::path deep = fs::absolute(dir_);
  while (deep.string().size() < 4090 - 300) deep /= std::string(200, 'd');
  fs::create_directories(deep);
  const std::string long_path = (deep / std::string(4090 - deep.string().size() - 1, 'x')).string();
  ASSERT_EQ(long_path.size(), 4090u);
  const HostRun long_run = run(quoted(kModel) + " -o " + quoted(long_path));
  EXPECT_EQ(long_run.status, 0) << long_run.err;
  EXPECT_EQ(read_text(long_path), wanted);
  EXPECT_EQ(entries(deep).size(), 1u);

  const HostRun filtered = run_with_faults("renameat2:*:EPERM", "-o filtered.vynx");
  EXPECT_EQ(filtered.status, 0) << filtered.err;
  EXPECT_EQ(read_text(path("filtered.vynx")), wanted);

  std::ofstream(path("volume.vynx")) << kOldModel;
  std::ofstream(path("mounted.vynx")) << "";
  std::ofstream(path("volume.png")) << kOldPicture;
  std::ofstream(path("mounted.png")) << "";
  const BindMount model_mount(path("volume.vynx"), path("mounted.vynx"));
  const BindMount picture_mount(path("volume.png"), path("mounted.png"));
  if (model_mount.ok() && picture_mount.ok()) {
    const HostRun mounted = run_with_faults("", "-o mounted.vynx --save-map mounted.png");
    EXPECT_EQ(mounted.status, 0) << mounted.err;
    EXPECT_EQ(read_text(path("volume.vynx")), wanted);
    EXPECT_TRUE(read_text(path("volume.png")).starts_with("\x89PNG"));
    // Written into, it gets its old bytes back when the picture then fails.
    std::ofstream(path("volume.vynx")) << kOldModel;
    const HostRun failed =
        run_with_faults("renameat2:map.png:EIO", "-o mounted.vynx --save-map map.png");
    EXPECT_EQ(failed.status, 1) << failed.err;
    EXPECT_EQ(read_text(path("volume.vynx")), kOldModel);
  }

  fs::create_directories(path("sealed"));
  std::ofstream(path("sealed/out.vynx")) << "";
  if (set_flag(path("sealed"), FS_IMMUTABLE_FL, true)) {
    const std::string command = BRYNDAL_HOST + std::string(" ") + quoted(kModel) +
                                " -o /dev/stdout >" + quoted(path("sealed/out.vynx").string()) +
                                " 2>" + quoted(path("stderr.txt").string());
    const int raw = std::system(command.c_str());
    set_flag(path("sealed"), FS_IMMUTABLE_FL, false);
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << read_text(path("stderr.txt"));
    EXPECT_EQ(read_text(path("sealed/out.vynx")), wanted);
    EXPECT_NE(read_text(path("stderr.txt")).find("Wrote /dev/stdout"), std::string::npos)
        << read_text(path("stderr.txt"));
  }
  const std::vector<std::string> left = entries(dir_);
  EXPECT_EQ(left,
            (std::vector<std::string>{std::string(200, 'd'), "filtered.vynx", "mounted.png",
                                      "mounted.vynx", "sealed", "volume.png", "volume.vynx"}));
}

}  // namespace output_commit
}  // namespace bryndal::host_test
