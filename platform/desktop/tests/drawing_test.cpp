/*
 * Grows one temporary device folder step by step and checks after each step which drawing mode is
 * chosen for it.
 */
#include "narv/desktop/drawing.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "narv/testing/temp_dir.hpp"

namespace narv::desktop {
namespace {

TEST(Drawing, PagesAreCompositedOnlyWhereTheMachineHasARenderNode) {
  testing::TempDir dir;
  const auto devices = dir.path() / "dri";
  EXPECT_EQ(drawing_for_machine(devices), Drawing::Direct) << "no device folder at all";
  std::filesystem::create_directories(devices);
  std::ofstream(devices / "card0") << "";  // a display controller alone renders nothing
  EXPECT_EQ(drawing_for_machine(devices), Drawing::Direct);
  // The entry is an empty ordinary file beside card0, so its presence alone changes the answer.
  std::ofstream(devices / "renderD128") << "";
  EXPECT_EQ(drawing_for_machine(devices), Drawing::Composited);
}

}  // namespace
}  // namespace narv::desktop
