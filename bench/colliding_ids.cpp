// Writes two text logs of segment requests that differ only in their user
// ids: in one, 20,000 ids that all fall into one slot of the user table under
// the unkeyed hash the job used before its tables were keyed (what a client
// could have chosen in advance); in the other, 20,000 random ids of the same
// length. Read with the keyed tables, both should take the same time.
//
//   colliding_ids [--lines 1000000] [--ids 20000] COLLIDING_LOG RANDOM_LOG
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The former name hash, word by word, with no key: anyone could compute it.
std::uint64_t unkeyed_hash(std::string_view name) {
    constexpr std::uint64_t MIX = 0x9E3779B97F4A7C15ull;
    std::uint64_t h = name.size() * MIX;
    const char* p = name.data();
    std::size_t left = name.size();
    for (; left >= 8; p += 8, left -= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        h = (h ^ word) * MIX;
        h ^= h >> 32;
    }
    std::uint64_t word = 0;
    std::memcpy(&word, p, left);
    h = (h ^ word) * MIX;
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9ull;
    return h ^ (h >> 29);
}

// The user table grows by doubling from 1,024 slots and stays at most three
// quarters full; ids that share their slot in the final table share it in
// every smaller one too.
std::uint64_t final_slots(std::size_t names) {
    std::uint64_t slots = 1024;
    while (names * 4 > slots * 3) slots *= 2;
    return slots;
}

std::vector<std::string> colliding_ids(std::size_t count) {
    const std::uint64_t mask = final_slots(count) - 1;
    std::vector<std::string> ids;
    char text[32];
    for (std::uint64_t n = 1000000000; ids.size() < count; ++n) {
        const int length = std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(n));
        const std::string_view id(text, static_cast<std::size_t>(length));
        if ((unkeyed_hash(id) & mask) == 0) ids.emplace_back(id);
    }
    return ids;
}

std::vector<std::string> random_ids(std::size_t count, std::size_t length) {
    std::mt19937_64 random(7);
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < count; ++i) {
        std::string id(1, static_cast<char>('1' + random() % 9));
        while (id.size() < length) id += static_cast<char>('0' + random() % 10);
        ids.push_back(id);
    }
    return ids;
}

void write_log(const char* path, const std::vector<std::string>& ids, std::size_t lines) {
    std::FILE* out = std::fopen(path, "w");
    if (!out) {
        std::perror(path);
        std::exit(1);
    }
    std::mt19937_64 random(11);
    for (std::size_t i = 0; i < lines; ++i) {
        const std::size_t second = i * 3600 / lines;
        std::fprintf(out,
                     "10.0.%zu.%zu - - [15/Dec/2026:%02zu:%02zu:%02zu +0000] \"GET /live/segments/cam%zu.stream/"
                     "segments_index/index.m3u8?user_id=%s HTTP/1.1\" 200 %zu \"-\" \"VLC/3.0.18 LibVLC/3.0.18\"\n",
                     i % 256, (i / 256) % 256, 7 + second / 3600, (second / 60) % 60, second % 60,
                     static_cast<std::size_t>(random() % 4), ids[random() % ids.size()].c_str(),
                     static_cast<std::size_t>(150 + random() % 100000));
    }
    if (std::fclose(out) != 0) {
        std::perror(path);
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t lines = 1000000, count = 20000;
    int i = 1;
    for (; i + 1 < argc && std::strncmp(argv[i], "--", 2) == 0; i += 2) {
        if (std::strcmp(argv[i], "--lines") == 0) {
            lines = std::strtoull(argv[i + 1], nullptr, 10);
        } else if (std::strcmp(argv[i], "--ids") == 0) {
            count = std::strtoull(argv[i + 1], nullptr, 10);
        } else {
            break;
        }
    }
    if (argc - i != 2 || lines == 0 || count == 0) {
        std::fputs("usage: colliding_ids [--lines N] [--ids N] COLLIDING_LOG RANDOM_LOG\n", stderr);
        return 2;
    }
    const std::vector<std::string> colliding = colliding_ids(count);
    write_log(argv[i], colliding, lines);
    write_log(argv[i + 1], random_ids(count, colliding.front().size()), lines);
    std::printf("%zu ids in one of %llu slots, %zu lines each\n", colliding.size(),
                static_cast<unsigned long long>(final_slots(count)), lines);
    return 0;
}
