// The positions reader, on a real file: any content is read without harm; an
// accepted file holds only entries a run can act on safely, and whatever
// render_positions writes of them reads back as the same entries.
#include "fuzz_support.hpp"

#include "intake/intake.hpp"
#include "intake/line_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const MemoryFile file;
    FUZZ_CHECK(file.fd >= 0);
    file.hold(std::string_view(reinterpret_cast<const char*>(data), size));
    const intake::PositionsLoad load = intake::load_positions(file.path);
    if (load.error) {
        FUZZ_CHECK(load.files.empty());
        FUZZ_CHECK(!load.error->message.empty());
        return 0;
    }
    for (const intake::FilePosition& entry : load.files) {
        FUZZ_CHECK(entry.line_bytes <= entry.offset);
        FUZZ_CHECK(entry.line_bytes <= intake::MAX_HELD_LINE_BYTES);
        FUZZ_CHECK(entry.head_bytes <= entry.offset && entry.head_bytes <= intake::MAX_HEAD_BYTES);
    }
    file.hold(intake::render_positions(load.files));
    const intake::PositionsLoad again = intake::load_positions(file.path);
    FUZZ_CHECK(!again.error);
    // What is written back is the current version, whose entries all carry
    // the directory listing's files; an older file's entries read back as such.
    std::vector<intake::FilePosition> expected = load.files;
    for (intake::FilePosition& entry : expected) entry.listed = true;
    FUZZ_CHECK(again.files == expected);
    return 0;
}
