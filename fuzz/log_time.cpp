// The log time stamp parser: the cached form answers as the plain one, and an
// accepted stamp names exactly the instant its fields say.
#include "fuzz_support.hpp"

#include <chrono>
#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<intake::LogInstant> instant = intake::parse_log_time(text);

    static intake::LogTimeCache shared;  // holds the previous input's stamp
    intake::LogTimeCache fresh;
    FUZZ_CHECK(intake::parse_log_time(text, shared) == instant);
    FUZZ_CHECK(intake::parse_log_time(text, shared) == instant);  // now from the cache
    FUZZ_CHECK(intake::parse_log_time(text, fresh) == instant);
    if (!instant) return 0;

    // Written back from the instant and the offset, the stamp is the input
    // again, but for the month name's letter case.
    FUZZ_CHECK(size == 26);
    const int sign = text[21] == '-' ? -1 : 1;
    const int offset = sign * (((text[22] - '0') * 10 + (text[23] - '0')) * 3600 + ((text[24] - '0') * 10 + (text[25] - '0')) * 60);
    using namespace std::chrono;
    const sys_seconds local{seconds{*instant + offset}};
    const sys_days day = floor<days>(local);
    const year_month_day date{day};
    const hh_mm_ss<seconds> clock{local - day};
    static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char written[40];
    std::snprintf(written, sizeof written, "%02u/%s/%04d:%02ld:%02ld:%02ld %.5s", static_cast<unsigned>(date.day()),
                  MONTHS[static_cast<unsigned>(date.month()) - 1], static_cast<int>(date.year()),
                  static_cast<long>(clock.hours().count()), static_cast<long>(clock.minutes().count()),
                  static_cast<long>(clock.seconds().count()), text.data() + 21);
    for (std::size_t i = 0; i < 26; ++i) {
        const char a = written[i], b = text[i];
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        FUZZ_CHECK(i >= 3 && i < 6 ? lower(a) == lower(b) : a == b);
    }
    return 0;
}
