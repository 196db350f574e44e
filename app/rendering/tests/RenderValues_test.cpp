/*
 * Checks that a renderer's health record keeps its first failure and reports software drawing from
 * then on.
 */
#include "app/rendering/RenderValues.h"

#include <gtest/gtest.h>

namespace ombrix::app {
namespace {

TEST(RendererHealth, KeepsTheFirstFailure) {
    RendererHealth health;
    EXPECT_FALSE(health.usesSoftware());
    health.fail("A");
    health.fail("B");
    EXPECT_EQ(health.failure, "A");
    EXPECT_TRUE(health.usesSoftware());
}

}  // namespace
}  // namespace ombrix::app
