// What a replaced or written-into model file keeps of the old one, and
// what it must not gain: the folder's default ACL stays out of it, and the
// file capability and set-user bit, which the kernel drops on a write, are
// there after the bytes.

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host/host_run.h"

namespace bryndal::host_test {
namespace kept_attributes {

const std::string kModel = data_path("simple_add_model.tflite");
const std::string kOldModel = "the old model file";
// Renames onto the model file refused, as a file mounted on its own refuses
// them: it is written in place.
const std::string kMounted = "renameat2:x.vynx:EBUSY";

// A file capability as the kernel stores it (revision 2, effective):
// CAP_NET_RAW permitted.
const std::string kCapability("\x01\x00\x00\x02\x00\x20\x00\x00\x00\x00\x00\x00"
                              "\x00\x00\x00\x00\x00\x00\x00\x00",
                              20);

class KeptAttributes : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    fs::create_directories(path("out"));
  }

  // The host in the scratch folder, written in place where `in_place`.
  HostRun convert_onto(const std::string& target, bool in_place,
                       const std::string& words = "", const std::string& model = kModel) const {
    const std::string faults = in_place ? kMounted : "";
    return run_command("cd " + quoted(dir_.string()) + " && " + words + "env BRYNDAL_FS_FAULTS=" +
                       quoted(faults) + " LD_PRELOAD=" + quoted(BRYNDAL_FS_FAULTS) + " " +
                       BRYNDAL_HOST + " " + quoted(model) + " -o " + target +
                       " >stdout.txt 2>stderr.txt");
  }
};

mode_t mode_of(const fs::path& file) {
  struct stat info {};
  return ::stat(file.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// A 0640 model without an ACL, in a folder whose default ACL gives user
// 65534 everything: replaced, it still has no ACL and its mode, so that
// user can read it no more than before.
TEST_F(KeptAttributes, TheFoldersDefaultAclIsNotGained) {
  const std::string inherited = kAclHeader + acl_entry(0x01, 7) + acl_entry(0x02, 7, 65534) +
                                acl_entry(0x04, 5) + acl_entry(0x10, 7) + acl_entry(0x20, 0);
  // Made before the folder has its default ACL.
  std::ofstream(path("out/x.vynx")) << kOldModel;
  ASSERT_EQ(::chmod(path("out/x.vynx").c_str(), 0640), 0);
  if (::setxattr(path("out").c_str(), "system.posix_acl_default", inherited.data(),
                 inherited.size(), 0) != 0)
    GTEST_SKIP() << "no POSIX ACLs here: " << std::strerror(errno);
  ASSERT_TRUE(attribute(path("out/x.vynx"), "system.posix_acl_access").empty());
  const HostRun result = convert_onto("out/x.vynx", false);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out.find("WARNING"), std::string::npos) << result.out;
  EXPECT_TRUE(attribute(path("out/x.vynx"), "system.posix_acl_access").empty());
  EXPECT_EQ(mode_of(path("out/x.vynx")), 0640u);
  // A new file takes the folder's ACL, as any file made there does.
  ASSERT_EQ(convert_onto("out/new.vynx", false).status, 0);
  EXPECT_FALSE(attribute(path("out/new.vynx"), "system.posix_acl_access").empty());
}

// The kernel drops a file capability on every write, and a set-user bit on
// a write by a user who may not keep it: both are set after the bytes,
// whether the file is replaced or written into.
TEST_F(KeptAttributes, WhatAWriteDropsIsSetAfterTheBytes) {
  for (const bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "written in place" : "replaced");
    std::ofstream(path("out/x.vynx")) << kOldModel;
    ASSERT_EQ(::chmod(path("out/x.vynx").c_str(), 0755), 0);
    if (::setxattr(path("out/x.vynx").c_str(), "security.capability", kCapability.data(),
                   kCapability.size(), 0) != 0)
      GTEST_SKIP() << "no file capabilities here: " << std::strerror(errno);
    const HostRun result = convert_onto("out/x.vynx", in_place);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out.find("WARNING"), std::string::npos) << result.out;
    EXPECT_NE(read_text(path("out/x.vynx")), kOldModel);
    EXPECT_TRUE(attribute(path("out/x.vynx"), "security.capability") == kCapability);
    EXPECT_EQ(mode_of(path("out/x.vynx")), 0755u);
  }
  for (const bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "set-user bit, written in place" : "set-user bit, replaced");
    std::string why;
    const std::string words = as_other_user(kModel, 0777, why);
    if (words.empty()) GTEST_SKIP() << why;
    std::ofstream(path("shared/x.vynx")) << kOldModel;
    ASSERT_EQ(::chown(path("shared/x.vynx").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(path("shared/x.vynx").c_str(), 04755), 0);
    const HostRun result = convert_onto("shared/x.vynx", in_place, words, "shared/m.tflite");
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out.find("WARNING"), std::string::npos) << result.out;
    EXPECT_NE(read_text(path("shared/x.vynx")), kOldModel);
    EXPECT_EQ(mode_of(path("shared/x.vynx")), 04755u);
  }
}

}  // namespace kept_attributes
}  // namespace bryndal::host_test
