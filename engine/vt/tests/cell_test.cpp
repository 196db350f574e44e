#include "engine/vt/cell.h"

#include <gtest/gtest.h>

namespace ombrix::cell {
namespace {

TEST(Cell, IsSixteenBytes) { EXPECT_EQ(sizeof(Cell), 16u); }

}  // namespace
}  // namespace ombrix::cell
