/*
 * Checks two decisions: whether the command line asks for the version, and whether an entry in the
 * Velmora folder below Program Files (x86) disables the program. The first depends on its
 * arguments alone. The second looks in the file system and logs the folder it used, or the reason
 * why it found none.
 */
#include "src/lib.h"

#include <fstream>

#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "testing/test_env.h"
#include "tracing/tracing.h"

namespace tolvane::lib {
namespace {

namespace fs = std::filesystem;

// The word after the program name is compared whole and with its case, so "-V" and "--version "
// with a trailing space don't match, and "-v" one place later is ignored.
TEST(VersionSwitchTest, OnlyTheExactWordsAsFirstArgument) {
  struct Case {
    std::vector<const char*> args;
    bool version;
  };
  const Case cases[] = {
      {{"tolvane-ui", "-v"}, true},
      {{"tolvane-ui", "version"}, true},
      {{"tolvane-ui", "--version"}, true},
      {{"tolvane-ui", "--version", "extra"}, true},
      {{"tolvane-ui"}, false},
      {{"tolvane-ui", "-V"}, false},
      {{"tolvane-ui", "Version"}, false},
      {{"tolvane-ui", "--version "}, false},
      {{"tolvane-ui", "x", "-v"}, false},
  };
  // The vector has no null pointer at its end as a real argv has, so with a size of 1 the function
  // must rely on the count and not read a second argument.
  for (const auto& c : cases)
    EXPECT_EQ(is_version_switch(static_cast<int>(c.args.size()), c.args.data()), c.version)
        << c.args.size() << " " << c.args.back();
}

TEST(DisableMarkerTest, AnyEntryNamedLikeTheMarkerDisables) {
  enum class Marker { None, File, Folder, OtherName };
  struct Case {
    Marker marker;
    bool disabled;
  };
  const Case cases[] = {
      {Marker::None, false}, {Marker::File, true}, {Marker::Folder, true}, {Marker::OtherName, false}};
  for (const auto& c : cases) {
    // Each case builds its own root, so a marker made for one can't disable the next.
    test::PlatformRoot root;
    fs::path velmora = root.program_files_x86() / "Velmora";
    fs::create_directories(velmora);
    if (c.marker == Marker::File) std::ofstream(velmora / "tolvane-ui-disable");
    if (c.marker == Marker::Folder) fs::create_directory(velmora / "tolvane-ui-disable");
    if (c.marker == Marker::OtherName) std::ofstream(velmora / "tolvane-ui-disabled");

    test::LogCapture sink;
    EXPECT_EQ(is_disabled(), c.disabled) << static_cast<int>(c.marker);
    EXPECT_EQ(sink.lines("tolvane_ui_lib"),
              std::vector<std::string>{"INFO tolvane_ui_lib: program files dir: \"" +
                                       root.program_files_x86().string() + "\""});
  }
}

// A folder that can't be determined counts as one without a marker: the answer is false and the
// error line is the one trace of it.
TEST(DisableMarkerTest, FailedLookupIsLoggedAndDoesNotDisable) {
  test::ScopedEnv env;
  env.set("TOLVANE_PLATFORM_ROOT", "/tmp/\xff");
  test::LogCapture sink;
  EXPECT_FALSE(is_disabled());
  EXPECT_EQ(sink.lines(),
            std::vector<std::string>{
                "ERROR tolvane_ui_lib: Failed to get Program Files (x86) path: Not valid unicode"});
}

}  // namespace
}  // namespace tolvane::lib
