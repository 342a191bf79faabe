// Decompression of a rotated log, one library per format behind one small
// step function, so that the log source handles every format's streams,
// truncation and trailing bytes the same way. Internal to the reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace intake {

enum class Compression { none, gzip, xz, zstd, bzip2 };

// The most leading bytes that recognise_compression needs.
inline constexpr std::size_t MAGIC_BYTES = 6;

// The format whose magic bytes start `bytes`; none for anything else. A
// file's name plays no part: logrotate's compresscmd decides the content,
// and its compressext is often left at .gz.
Compression recognise_compression(const unsigned char* bytes, std::size_t size);

const char* compression_name(Compression compression);

struct Decoder;
struct DecoderEnd {
    void operator()(Decoder* decoder) const;
};
using DecoderHandle = std::unique_ptr<Decoder, DecoderEnd>;

// A decoder at the start of a stream. Returns the failure, or empty text.
std::string start_decoder(DecoderHandle& decoder, Compression compression);

// Makes the decoder ready for another stream of the same format, such as the
// second member of `cat a.gz b.gz`.
std::string restart_decoder(Decoder& decoder);

struct DecodeStep {
    std::size_t consumed = 0;
    std::size_t produced = 0;
    bool stream_end = false;  // one whole stream (member, frame) checked and given out
    std::string problem;      // the library's own words for corrupt data
    bool over_memory_limit = false;  // the stream needs more memory than the job allows it
};

// The most memory liblzma may take for one stream: twice what `xz -9`
// needs. A larger dictionary is declared by a file no logrotate setting
// makes, and would take the run's memory with it.
inline constexpr std::uint64_t XZ_MEMORY_LIMIT = 128u << 20;

// Decodes from `in` into `out` as far as either goes. `input_ended` says that
// `in` holds the last bytes of the file. A step with nothing consumed or
// produced and no stream end, at the end of the input, means a truncated file.
DecodeStep decode(Decoder& decoder, const unsigned char* in, std::size_t in_size, bool input_ended, char* out,
                  std::size_t out_size);

// Whether `byte`, right after a stream's end, may start another stream of the
// same format; the decoder then checks the rest.
bool may_start_stream(Compression compression, unsigned char byte);

}  // namespace intake
