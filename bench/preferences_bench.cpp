// What opening a pane costs in settings: loading the record, whose every font name is checked
// against the installed fonts, and the font lists the settings window builds.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "app/preferences/Fonts.h"
#include "app/preferences/TerminalPreferences.h"
#include "app/support/UserDefaults.h"

namespace {

using ombrix::app::TerminalPreferences;
using ombrix::app::TerminalProfile;
using ombrix::app::UserDefaults;

/// A store in a fresh temporary folder holding `record`.
class StoredRecord {
public:
    explicit StoredRecord(const TerminalPreferences& record) {
        // mkdtemp replaces the six X's in place, so the pattern has to be a string of its own that
        // can be written to.
        std::string pattern =
            (std::filesystem::temp_directory_path() / "ombrix-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) folder_ = pattern;
        defaults_ = std::make_unique<UserDefaults>(folder_ / "Ombrix.conf");
        record.save(*defaults_);
    }
    // The store is closed before its folder goes, so it cannot touch its file afterwards. The
    // error_code overload keeps a failed removal from throwing out of the destructor.
    ~StoredRecord() {
        defaults_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    // The reference is valid only as long as this object lives.
    const UserDefaults& defaults() const { return *defaults_; }

private:
    std::filesystem::path folder_;
    std::unique_ptr<UserDefaults> defaults_;
};

// The record is saved once, before the loop, so only the load is timed.
void BM_LoadDefaultRecord(benchmark::State& state) {
    StoredRecord stored{TerminalPreferences()};
    for (auto _ : state) benchmark::DoNotOptimize(TerminalPreferences::load(stored.defaults()));
}
BENCHMARK(BM_LoadDefaultRecord)->Unit(benchmark::kMicrosecond);

// Sets 34 font names, two on the record and one on each of 32 profiles, though only two of them
// differ.
void BM_LoadThirtyTwoProfilesWithFonts(benchmark::State& state) {
    TerminalPreferences record;
    record.fontName = "DejaVu Sans Mono";
    record.cjkFont = "Noto Sans CJK SC";
    for (int i = 0; i < 32; ++i) {
        TerminalProfile profile;
        profile.name = "Profile " + std::to_string(i);
        profile.fontName = "DejaVu Sans Mono";
        record.profiles.push_back(profile);
    }
    StoredRecord stored{record};
    for (auto _ : state) benchmark::DoNotOptimize(TerminalPreferences::load(stored.defaults()));
}
BENCHMARK(BM_LoadThirtyTwoProfilesWithFonts)->Unit(benchmark::kMillisecond);

// Asks in lower case for the family that the record above spells "Noto Sans CJK SC".
void BM_IsFontInstalled(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(ombrix::app::isFontInstalled("noto sans cjk sc"));
}
BENCHMARK(BM_IsFontInstalled)->Unit(benchmark::kMicrosecond);

// Every iteration asks for the list again, so the time is an average over repeated calls in one
// process.
void BM_AvailableFonts(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(ombrix::app::availableFonts());
}
BENCHMARK(BM_AvailableFonts)->Unit(benchmark::kMicrosecond);

}  // namespace
