// Any bytes as a reply envelope and as the JSON of the pane-state records: every refusal is an
// error with a sentence, never a crash or another exception, and every record that decodes
// encodes back to a value that decodes to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/base/app_json.h"
#include "app/bridge/ChromeDocument.h"
#include "app/bridge/CoreBridge.h"
#include "app/bridge/ShellState.h"

namespace {

template <class Record>
void roundTrip(const ombrix::app_json::Value& value) {
    try {
        const Record record = Record::decode(value);
        if (!(Record::decode(record.encode()).encode() == record.encode())) std::abort();
    } catch (const ombrix::Error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ombrix;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        (void)app::CoreBridge::payload(text);
    } catch (const Error&) {
    }
    try {
        const app_json::Value value = app_json::parse(text);
        roundTrip<app::ChromeDocument>(value);
        roundTrip<app::ShellState>(value);
    } catch (const DecodingError&) {
    }
    return 0;
}
