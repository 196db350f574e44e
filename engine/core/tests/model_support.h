// Helpers shared by the model's tests: a model of a given size, a full or partial snapshot of it,
// and Base64 of a byte string for graphics commands.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <gtest/gtest.h>

#include "engine/common/base64.h"
#include "engine/core/model.h"

namespace ombrix::model::testing {

/// A fresh model; fails the test when it cannot be made.
inline std::unique_ptr<Model> make(std::uint64_t cols = 20, std::uint64_t rows = 5,
                                   std::uint64_t scrollback = 100) {
    auto m = Model::create(cols, rows, scrollback);
    EXPECT_TRUE(m) << m.error();
    return std::move(*m);
}

/// A built snapshot (full without `since`); fails the test on an error or an unchanged answer.
inline Built build(Model& m, std::optional<std::uint64_t> since = std::nullopt,
                   bool allow_shift = true) {
    auto r = m.build_snapshot(since, true, allow_shift);
    EXPECT_TRUE(r) << r.error();
    EXPECT_TRUE(std::holds_alternative<Built>(*r));
    return std::get<Built>(std::move(*r));
}

inline std::string b64(std::string_view s) {
    return base64::encode(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

}  // namespace ombrix::model::testing
