// The input-method composition: marking, the cut at 4096 characters, commit and cancel.
#include "app/view/Composition.h"

#include <gtest/gtest.h>

namespace ombrix::app {
namespace {

std::string repeated(std::string_view piece, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += piece;
    return out;
}

TEST(Composition, MarksCommitsAndCancels) {
    Composition composition;
    EXPECT_TRUE(composition.empty());
    composition.mark("ni");
    composition.mark("nihao");
    EXPECT_EQ(composition.text, "nihao");
    EXPECT_EQ(composition.commit(), "nihao");
    EXPECT_TRUE(composition.empty());

    composition.mark("你");
    composition.cancel();
    EXPECT_TRUE(composition.empty());
}

TEST(Composition, CutsAfter4096Characters) {
    // The cut counts characters, not scalars or bytes: an e with a combining accent is one.
    const std::string accented = "e\u0301";
    Composition composition;
    composition.mark(repeated(accented, 4097));
    EXPECT_EQ(composition.text, repeated(accented, 4096));

    composition.mark(repeated("你", 4096));
    EXPECT_EQ(composition.text, repeated("你", 4096));
}

}  // namespace
}  // namespace ombrix::app
