/*
 * Decodes gzip, xz, zstd and bzip2 data block by block behind one interface, and recognises the
 * format from the first bytes. A decoder is created for one format, and each decode call then runs
 * that library once over the caller's buffers and reports bytes consumed, bytes produced and
 * either a stream end or a problem. After a stream end, the decoder must be restarted before it is
 * given a following stream, except for zstd, where the restart changes nothing. Library state
 * lives in the decoder, while the input and output buffers stay with the caller.
 */
#include "intake/log_decoder.hpp"

#include <bzlib.h>
#include <isa-l/igzip_lib.h>
#include <lzma.h>
#include <zstd.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace intake {

// State for one format at a time, with the others left idle. The two ready flags and the zstd
// pointer record which libraries hold memory, so that cleanup ends just what was begun.
struct Decoder {
    Compression compression = Compression::none;
    inflate_state gzip;  // ISA-L's igzip: no allocation, nothing to end
    lzma_stream xz = LZMA_STREAM_INIT;
    bool xz_ready = false;
    ZSTD_DStream* zstd = nullptr;
    bz_stream bzip2{};
    bool bzip2_ready = false;
};

namespace {

constexpr unsigned char GZIP_MAGIC[] = {0x1f, 0x8b};
constexpr unsigned char XZ_MAGIC[] = {0xfd, '7', 'z', 'X', 'Z', 0x00};
constexpr unsigned char ZSTD_MAGIC[] = {0x28, 0xb5, 0x2f, 0xfd};
constexpr unsigned char BZIP2_MAGIC[] = {'B', 'Z', 'h'};
// The xz magic is the longest of the four at 6 bytes, so MAGIC_BYTES bytes from the start of a
// file are enough to test each of them.
static_assert(sizeof XZ_MAGIC <= MAGIC_BYTES);

// N comes from the array itself, which has no terminating zero. Data shorter than the magic gives
// false before memcmp could read beyond it.
template <std::size_t N>
bool starts_with(const unsigned char* bytes, std::size_t size, const unsigned char (&magic)[N]) {
    return size >= N && std::memcmp(bytes, magic, N) == 0;
}

// LZMA_BUF_ERROR has no text of its own here because decode does not count it as a failure.
const char* lzma_problem(lzma_ret status) {
    switch (status) {
        case LZMA_FORMAT_ERROR: return "not in the xz format";
        case LZMA_OPTIONS_ERROR: return "unsupported compression options";
        case LZMA_DATA_ERROR: return "compressed data is corrupt";
        case LZMA_MEM_ERROR: return "cannot allocate memory";
        case LZMA_MEMLIMIT_ERROR: return "memory usage limit reached";
        case LZMA_UNSUPPORTED_CHECK: return "unsupported type of integrity check";
        default: return "unexpected error from liblzma";
    }
}

const char* gzip_problem(int status) {
    switch (status) {
        case ISAL_INVALID_BLOCK: return "invalid deflate block";
        case ISAL_INVALID_SYMBOL: return "invalid deflate symbol";
        case ISAL_INVALID_LOOKBACK: return "invalid distance too far back";
        case ISAL_INVALID_WRAPPER: return "invalid gzip header";
        case ISAL_UNSUPPORTED_METHOD: return "unknown compression method";
        case ISAL_INCORRECT_CHECKSUM: return "incorrect data check";
        default: return "unexpected error from igzip";
    }
}

const char* bzip2_problem(int status) {
    switch (status) {
        case BZ_DATA_ERROR: return "data integrity error (bad CRC or invalid block)";
        case BZ_DATA_ERROR_MAGIC: return "not a bzip2 stream";
        case BZ_MEM_ERROR: return "cannot allocate memory";
        default: return "unexpected error from libbz2";
    }
}

// Clearing the flags and the pointer lets this run again on the same decoder without freeing
// twice, as happens when a restart is followed by destruction. ZSTD_freeDStream accepts null.
void end_streams(Decoder& decoder) {
    if (decoder.xz_ready) lzma_end(&decoder.xz);
    decoder.xz_ready = false;
    ZSTD_freeDStream(decoder.zstd);
    decoder.zstd = nullptr;
    if (decoder.bzip2_ready) BZ2_bzDecompressEnd(&decoder.bzip2);
    decoder.bzip2_ready = false;
}

// Returns an empty string on success, otherwise the problem. The xz and bzip2 structs are
// overwritten here, so a stream still open must go through end_streams first or its memory leaks.
std::string begin(Decoder& decoder) {
    switch (decoder.compression) {
        case Compression::gzip:
            // The init call resets crc_flag, so the gzip mode has to be set after it.
            isal_inflate_init(&decoder.gzip);
            // gzip framing only, its header and trailer (CRC-32 and length) checked.
            decoder.gzip.crc_flag = ISAL_GZIP;
            return {};
        case Compression::xz: {
            // liblzma itself goes on into the next stream and over the stream
            // padding that the xz format allows, and refuses anything else.
            decoder.xz = LZMA_STREAM_INIT;
            // The memory limit is not tested until a block header has been read, so exceeding it
            // shows up in decode, not here.
            const lzma_ret status = lzma_stream_decoder(&decoder.xz, XZ_MEMORY_LIMIT, LZMA_CONCATENATED);
            if (status != LZMA_OK) return lzma_problem(status);
            decoder.xz_ready = true;
            return {};
        }
        case Compression::zstd:
            // No window limit is set, so zstd's default applies, and a frame that needs a larger
            // window comes back from decode as an ordinary error.
            decoder.zstd = ZSTD_createDStream();
            if (!decoder.zstd) return "cannot allocate memory";
            return {};
        case Compression::bzip2: {
            decoder.bzip2 = {};
            // The zeros ask for no diagnostic output and for the faster algorithm, which uses more
            // memory than the small one.
            const int status = BZ2_bzDecompressInit(&decoder.bzip2, 0, 0);
            if (status != BZ_OK) return bzip2_problem(status);
            decoder.bzip2_ready = true;
            return {};
        }
        case Compression::none: break;
    }
    return "not a compressed format";
}

}  // namespace

// Decoder has no destructor that frees library memory, so the streams must be ended before the
// delete.
void DecoderEnd::operator()(Decoder* decoder) const {
    end_streams(*decoder);
    delete decoder;
}

// The four magics differ in their first byte, so the order of the tests does not matter. Input too
// short for a magic cannot match it, and empty input gives none.
Compression recognise_compression(const unsigned char* bytes, std::size_t size) {
    if (starts_with(bytes, size, GZIP_MAGIC)) return Compression::gzip;
    if (starts_with(bytes, size, XZ_MAGIC)) return Compression::xz;
    if (starts_with(bytes, size, ZSTD_MAGIC)) return Compression::zstd;
    if (starts_with(bytes, size, BZIP2_MAGIC)) return Compression::bzip2;
    return Compression::none;
}

const char* compression_name(Compression compression) {
    switch (compression) {
        case Compression::gzip: return "gzip";
        case Compression::xz: return "xz";
        case Compression::zstd: return "zstd";
        case Compression::bzip2: return "bzip2";
        case Compression::none: break;
    }
    return "plain";
}

// Replaces whatever the handle held. When begin fails, the handle still owns the new decoder,
// whose flags show nothing to end, so destroying it remains valid.
std::string start_decoder(DecoderHandle& decoder, Compression compression) {
    decoder.reset(new Decoder);
    decoder->compression = compression;
    return begin(*decoder);
}

std::string restart_decoder(Decoder& decoder) {
    switch (decoder.compression) {
        case Compression::zstd:
            // A finished frame leaves the context ready for the next one.
            return {};
        case Compression::gzip:
        case Compression::xz:
        case Compression::bzip2:
        case Compression::none: break;
    }
    // Ending comes before beginning, since begin would overwrite the pointers to the old stream's
    // memory.
    end_streams(decoder);
    return begin(decoder);
}

// Makes one library call, so the caller loops: input beyond step.consumed has to be offered again.
// With in_size 100 and 30 bytes left over, consumed is 70. Only xz uses input_ended; for the other
// formats a stream cut short shows as input running out with no stream_end.
DecodeStep decode(Decoder& decoder, const unsigned char* in, std::size_t in_size, bool input_ended, char* out,
                  std::size_t out_size) {
    DecodeStep step;
    switch (decoder.compression) {
        case Compression::gzip: {
            inflate_state& g = decoder.gzip;
            // igzip counts in 32 bits; the log source's blocks are far smaller.
            g.next_in = const_cast<std::uint8_t*>(in);
            g.avail_in = static_cast<std::uint32_t>(in_size);
            g.next_out = reinterpret_cast<std::uint8_t*>(out);
            g.avail_out = static_cast<std::uint32_t>(out_size);
            const int status = isal_inflate(&g);
            // At a member's end igzip hands back the bytes it read ahead.
            step.consumed = in_size - g.avail_in;
            step.produced = out_size - g.avail_out;
            // Negative statuses are errors. Positive ones mean that igzip wants more input or
            // output room, so the member's end is read from block_state instead.
            if (status < 0) {
                step.problem = gzip_problem(status);
            } else if (g.block_state == ISAL_BLOCK_FINISH) {
                step.stream_end = true;
            }
            break;
        }
        case Compression::xz: {
            lzma_stream& x = decoder.xz;
            x.next_in = in;
            x.avail_in = in_size;
            x.next_out = reinterpret_cast<std::uint8_t*>(out);
            x.avail_out = out_size;
            // LZMA_FINISH tells a stream cut short (an error) from the last
            // stream's end, which liblzma only reports once it has seen the
            // end of the file.
            const lzma_ret status = lzma_code(&x, input_ended ? LZMA_FINISH : LZMA_RUN);
            step.consumed = in_size - x.avail_in;
            step.produced = out_size - x.avail_out;
            if (status == LZMA_STREAM_END) {
                step.stream_end = true;
            } else if (status == LZMA_MEMLIMIT_ERROR) {
                step.over_memory_limit = true;
                // The shift turns bytes into MiB: 1 << 26 bytes would read as 64.
                step.problem = "it needs more than " + std::to_string(XZ_MEMORY_LIMIT >> 20) +
                               " MiB of memory to decompress (a dictionary larger than xz -9 uses)";
            } else if (status != LZMA_OK && status != LZMA_BUF_ERROR) {
                step.problem = lzma_problem(status);
            }
            break;
        }
        case Compression::zstd: {
            ZSTD_inBuffer input{in, in_size, 0};
            ZSTD_outBuffer output{out, out_size, 0};
            const std::size_t status = ZSTD_decompressStream(decoder.zstd, &output, &input);
            step.consumed = input.pos;
            step.produced = output.pos;
            if (ZSTD_isError(status)) {
                step.problem = ZSTD_getErrorName(status);
            } else if (status == 0) {
                step.stream_end = true;  // a frame decoded, checked and flushed
            }
            break;
        }
        case Compression::bzip2: {
            bz_stream& b = decoder.bzip2;
            // libbz2 counts in unsigned int; the log source's blocks are far smaller.
            b.next_in = const_cast<char*>(reinterpret_cast<const char*>(in));
            b.avail_in = static_cast<unsigned>(in_size);
            b.next_out = out;
            b.avail_out = static_cast<unsigned>(out_size);
            const int status = BZ2_bzDecompress(&b);
            step.consumed = in_size - b.avail_in;
            step.produced = out_size - b.avail_out;
            // BZ_STREAM_END covers one bzip2 stream, so a file of several joined streams needs a
            // restart between them. BZ_OK is also the answer when input or output space simply ran
            // out.
            if (status == BZ_STREAM_END) {
                step.stream_end = true;
            } else if (status != BZ_OK) {
                step.problem = bzip2_problem(status);
            }
            break;
        }
        case Compression::none:
            step.problem = "not a compressed format";
            break;
    }
    return step;
}

// Looks at a single byte, so true means only that a stream is possible and the decoder must still
// accept the rest. For zstd, 0x5A passes because 0x5A & 0xf0 is 0x50; a zero byte fails for every
// format.
bool may_start_stream(Compression compression, unsigned char byte) {
    switch (compression) {
        case Compression::gzip: return byte == GZIP_MAGIC[0];
        case Compression::xz: return byte == XZ_MAGIC[0];
        // A zstd frame, or a skippable frame (magic 0x184D2A5?, little-endian).
        case Compression::zstd: return byte == ZSTD_MAGIC[0] || (byte & 0xf0) == 0x50;
        case Compression::bzip2: return byte == BZIP2_MAGIC[0];
        case Compression::none: break;
    }
    return false;
}

}  // namespace intake
