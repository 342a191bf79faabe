// The checkpoint reader, on a real file: any content is read without harm,
// and whatever render_checkpoint writes reads back; for UTF-8 text, as the
// same text.
#include "fuzz_support.hpp"

#include <simdjson.h>

#include <string>


extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const MemoryFile file;
    FUZZ_CHECK(file.fd >= 0);
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    file.hold(input);
    const intake::CheckpointLoad raw = intake::load_last_check_time(file.path);
    FUZZ_CHECK(!raw.file_missing);
    if (!raw.error) {
        const intake::TimeWindow window = intake::make_time_window(raw.text);
        (void)intake::window_verdict(window, 0);
    }

    file.hold(intake::render_checkpoint(input));
    const intake::CheckpointLoad rendered = intake::load_last_check_time(file.path);
    FUZZ_CHECK(!rendered.error);
    if (simdjson::validate_utf8(input.data(), input.size())) FUZZ_CHECK(rendered.text == input);
    return 0;
}
