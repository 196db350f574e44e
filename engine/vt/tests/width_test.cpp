#include "engine/vt/width.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ombrix::width {
namespace {

TEST(Width, PerCodePointRules) {
    struct Case {
        std::uint32_t c;
        int width;
    } cases[] = {
        // clang-format off
        {0x00, 0},    {0x1F, 0},    {0x20, 1},     {0x7E, 1},     {0x7F, 0},    {0x85, 0},
        {0x9F, 0},    {0xA0, 1},    {0xE9, 1},     {0x0301, 0},   {0x200D, 0},  {0xFE0F, 0},
        {0x200B, 0},  {0x4E2D, 2},  {0xAC00, 2},   {0xFF01, 2},   {0x1F600, 2}, {0x1F468, 2},
        // U+3FFFD is unassigned, but wide by East Asian Width's default for the plane.
        {0x20000, 2}, {0x3FFFD, 2},
        {0x1F1E9, 1}, {0xE000, 1},  {0x10FFFF, 1}, {0x110000, 1},
        // clang-format on
    };
    for (const Case& c : cases) {
        EXPECT_EQ(codepoint_width(c.c), c.width) << std::hex << c.c;
    }
}

/// Reads a Unicode data file's "range;value" lines into one value per code point.
std::vector<std::string> read_property(const char* path, std::size_t field,
                                       const std::string& fallback) {
    std::vector<std::string> values(0x110000, fallback);
    std::ifstream in(path);
    std::string line;
    std::string first_of_range;
    while (std::getline(in, line)) {
        line = line.substr(0, line.find('#'));
        std::vector<std::string> fields;
        std::stringstream ss(line);
        for (std::string f; std::getline(ss, f, ';');) {
            fields.push_back(f.substr(
                f.find_first_not_of(' ') == std::string::npos ? 0 : f.find_first_not_of(' ')));
        }
        if (fields.size() <= field) {
            continue;
        }
        std::string range = fields[0];
        while (!range.empty() && range.back() == ' ') {
            range.pop_back();
        }
        std::string value = fields[field];
        while (!value.empty() && value.back() == ' ') {
            value.pop_back();
        }
        std::uint32_t a = 0;
        std::uint32_t b = 0;
        if (auto dots = range.find(".."); dots != std::string::npos) {
            a = std::stoul(range.substr(0, dots), nullptr, 16);
            b = std::stoul(range.substr(dots + 2), nullptr, 16);
        } else {
            a = b = std::stoul(range, nullptr, 16);
        }
        // UnicodeData.txt gives large blocks as a First/Last pair of lines.
        if (fields.size() > 1 && fields[1].find(", First>") != std::string::npos) {
            first_of_range = range;
            continue;
        }
        if (fields.size() > 1 && fields[1].find(", Last>") != std::string::npos) {
            a = std::stoul(first_of_range, nullptr, 16);
        }
        for (std::uint32_t c = a; c <= b && c < values.size(); ++c) {
            values[c] = value;
        }
    }
    return values;
}

TEST(Width, TableFollowsEastAsianWidth) {
    // Marks, format characters and separators take no column (a spacing mark only when East
    // Asian Width calls it wide); every other code point is wide exactly when East Asian Width
    // calls it wide or fullwidth, unassigned ones included.
    std::ifstream probe("/usr/share/unicode/EastAsianWidth.txt");
    if (!probe) {
        GTEST_SKIP() << "the Unicode data files are not installed";
    }
    const auto eaw = read_property("/usr/share/unicode/EastAsianWidth.txt", 1, "N");
    const auto category = read_property("/usr/share/unicode/UnicodeData.txt", 2, "Cn");
    int mismatches = 0;
    for (std::uint32_t c = 0xA0; c < 0x110000 && mismatches < 10; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) {
            continue;
        }
        const std::string& g = category[c];
        const bool wide = eaw[c] == "W" || eaw[c] == "F";
        int expected = wide ? 2 : 1;
        if (g == "Mn" || g == "Me" || g == "Zl" || g == "Zp" || (g == "Cf" && c != 0xAD) ||
            (g == "Mc" && !wide)) {
            expected = 0;
        }
        if (table_width(c) != expected) {
            ++mismatches;
            ADD_FAILURE() << std::hex << c << " " << g << " " << eaw[c] << " gives "
                          << table_width(c);
        }
    }
}

}  // namespace
}  // namespace ombrix::width
