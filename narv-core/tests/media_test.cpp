/*
 * Checks that measuring a media file gives its length in seconds, and that anything without a
 * length gives an empty result instead of an error or an endless wait.
 */
#include "narv/core/media.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core_testing.hpp"
#include "narv/testing/media_files.hpp"
#include "temp_folder.hpp"

using namespace narv::core;
using namespace narv::core::testing;

TEST(Media, MeasuresARealVideoWithFfprobe) {
  TempFolder folder;
  // The name has a leading dash, a space and a colon, which a command line or ffprobe could
  // misread as an option or a protocol.
  auto clip = narv::testing::make_test_clip(folder.path(), "-v clip:1.mp4");
  auto seconds = media::measure(clip);
  ASSERT_TRUE(seconds.has_value());
  EXPECT_NEAR(*seconds, 2.0, 0.1);
  EXPECT_EQ(media::ffprobe()(clip, {}), seconds);
}

TEST(Media, GivesNoLengthForWhatIsNoMedia) {
  TempFolder folder;
  write_text(folder / "notes.mp4", "not a video");
  EXPECT_EQ(media::measure(folder / "notes.mp4"), std::nullopt);
  EXPECT_EQ(media::measure(folder / "missing.mp4"), std::nullopt);
  // This and the pipe exist and end in .mp4, so neither existence nor extension is enough.
  std::filesystem::create_directory(folder / "dir.mp4");
  EXPECT_EQ(media::measure(folder / "dir.mp4"), std::nullopt);
  // ffprobe would wait for a writer for ever.
  ASSERT_EQ(::mkfifo((folder / "pipe.mp4").c_str(), 0600), 0);
  EXPECT_EQ(media::measure(folder / "pipe.mp4"), std::nullopt);
}
