// A model read through an overlay mount is the file in the layer the
// overlay shows, though its numbers differ: an output naming that file, or
// a model in a layer written through the overlay, is refused before either
// layer is touched.

#include <string>
#include <vector>

#include "host/host_run.h"

namespace bryndal::host_test {
namespace overlay_alias {

const std::string kModel = data_path("simple_add_model.tflite");

class OverlayAlias : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    for (const char* folder : {"lower", "upper", "work", "merged"})
      fs::create_directories(path(folder));
    fs::copy_file(kModel, path("lower/m.tflite"));
  }

  // Runs `command` with the overlay of lower/ and upper/ mounted at merged/
  // in a mount namespace of its own, so that nothing outlives the run; the
  // status of the mount alone where it fails.
  HostRun in_overlay(const std::string& command) const {
    const std::string mount = "mount -t overlay overlay -o lowerdir=" +
                              path("lower").string() + ",upperdir=" + path("upper").string() +
                              ",workdir=" + path("work").string() + " " + path("merged").string();
    return run_command("cd " + quoted(dir_.string()) + " && unshare -m sh -c " +
                       quoted(mount + " 2>stderr.txt || exit 99; " + command) +
                       " >stdout.txt 2>>stderr.txt");
  }
};

TEST_F(OverlayAlias, AnOutputThatIsTheLayersFileIsRefused) {
  const std::string original = read_text(path("lower/m.tflite"));
  struct Case {
    const char* name;
    std::string before;  // done in the overlay first
    std::string output;
    bool refused;
    std::string model = "merged/m.tflite";
  };
  const Case cases[] = {
      {"the lower layer's file", "", "lower/m.tflite", true},
      {"after a copy-up, the upper layer's file", "touch merged/m.tflite; ", "upper/m.tflite", true},
      {"the overlay's view of the model", "", "merged/m.tflite", true, "lower/m.tflite"},
      {"another file of the lower layer", "", "lower/other.vynx", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path("upper"));
    fs::remove_all(path("work"));
    fs::create_directories(path("upper"));
    fs::create_directories(path("work"));
    const HostRun result =
        in_overlay(c.before + BRYNDAL_HOST + " " + c.model + " -o " + c.output);
    // No mount namespace (a root that is no mount point, as in a chroot) or
    // no overlay mount: nothing here can show an overlay.
    if (result.status == 99 || result.err.starts_with("unshare: "))
      GTEST_SKIP() << "no overlay mount here: " << result.err;
    EXPECT_TRUE(read_text(path("lower/m.tflite")) == original);
    if (!c.refused) {
      EXPECT_EQ(result.status, 0) << result.err;
      continue;
    }
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "bryndal-convert: -o " + c.output + " and the model " + c.model +
                              " are the same file; nothing is written\n");
    if (fs::exists(path("upper/m.tflite"))) {
      EXPECT_TRUE(read_text(path("upper/m.tflite")) == original);
    }
  }
}

}  // namespace overlay_alias
}  // namespace bryndal::host_test
