// Per-line costs of the hot path, in ns per line: each iteration handles one
// line of a varied set, so caches and branch predictors see realistic traffic.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "accounting/accounting.hpp"
#include "intake/line_parser.hpp"
#include "intake/log_time.hpp"

namespace {

// Times log-line parsing, time-stamp parsing, request classification and adding to the sums, each
// in isolation on synthetic input. Each benchmark builds its strings before its timed loop, so
// allocation and formatting of the input stay out of the figures. The inputs are pure functions of
// an index, which makes every run see the same traffic without a random generator. The loops other
// than the one for the sums cycle through 4,096 prepared inputs by taking a running counter modulo
// that count.
constexpr std::size_t LINES = 4096;

std::string time_of(std::size_t i) {
    // Index 0 gives 07:00:07 and index 150 gives 07:00:08. The hour is fixed and minutes wrap, so
    // stamps repeat after 3,600 seconds.
    const std::size_t second = 7 + i / 150;  // many lines share a second, as in a busy log
    char text[40];
    std::snprintf(text, sizeof text, "15/Dec/2026:07:%02zu:%02zu +0000", (second / 60) % 60, second % 60);
    return text;
}

std::string request_of(std::size_t i) {
    // Both multipliers are coprime to their moduli, so neighbouring lines get scattered users and
    // feeds while all values still occur. Index 1 gives user 1919 and feed 129, hence
    // user_id=71103 and cam129.
    const std::size_t user = (i * 7919) % 2000, feed = (i * 104729) % 200;
    // Of every five lines, three ask for a segment index, one for a segment and one is a
    // heartbeat.
    if (i % 5 < 3) {
        return std::string(i % 13 == 0 ? "PUT" : "GET") + " /live/segments/cam" + std::to_string(feed) +
               ".stream/segments_index/index.m3u8?user_id=" + std::to_string(100 + user * 37) + " HTTP/1.1";
    }
    if (i % 5 == 3) {
        return "GET /live/segments/cam" + std::to_string(feed) + ".stream/" + std::to_string(i) +
               ".ts?user_id=" + std::to_string(100 + user * 37) + " HTTP/1.1";
    }
    return "POST /api/v1/heartbeat?user_id=" + std::to_string(user) + " HTTP/1.1";
}

// Lines laid out one after another with the reader's padding behind each.
struct LineSet {
    std::vector<char> storage;
    // These views point into storage, so a copied set would still refer to the original's buffer;
    // moving the set keeps them valid.
    std::vector<std::string_view> lines;
};

LineSet make_lines(bool json) {
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < LINES; ++i) {
        const std::string bytes = std::to_string(150 + (i * 37) % 2500);
        const std::string address = "10.1." + std::to_string(i % 256) + "." + std::to_string(1 + i % 254);
        const char* agent = "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0";
        if (json) {
            // The values hold no quotes or backslashes, so joining them without escaping still
            // yields valid JSON.
            texts.push_back("{\"time_local\":\"" + time_of(i) + "\",\"remote_addr\":\"" + address + "\",\"request\":\"" +
                            request_of(i) + "\",\"status\":\"200\",\"body_bytes_sent\":\"" + bytes +
                            "\",\"http_referer\":\"-\",\"http_user_agent\":\"" + agent + "\"}");
        } else {
            texts.push_back(address + " - - [" + time_of(i) + "] \"" + request_of(i) + "\" 200 " + bytes + " \"-\" \"" +
                            agent + "\"");
        }
    }
    LineSet set;
    std::size_t total = 0;
    for (const auto& t : texts) total += t.size() + intake::LINE_PADDING;
    // The full size is reserved before any view is taken, because a later reallocation would leave
    // the views dangling. It also zero-fills the padding.
    set.storage.resize(total);
    std::size_t at = 0;
    for (const auto& t : texts) {
        std::copy(t.begin(), t.end(), set.storage.begin() + static_cast<std::ptrdiff_t>(at));
        set.lines.emplace_back(set.storage.data() + at, t.size());
        at += t.size() + intake::LINE_PADDING;
    }
    return set;
}

void parse_lines(benchmark::State& state, intake::LineFormat format) {
    const LineSet set = make_lines(format == intake::LineFormat::json);
    // One parser and one record serve all iterations, so their setup is not timed.
    auto parser = intake::make_line_parser(format);
    intake::AccessRecord record;
    std::size_t i = 0, bytes = 0;
    for (auto _ : state) {
        const std::string_view line = set.lines[i++ % LINES];
        // The extra byte stands for the newline, which the views leave out.
        bytes += line.size() + 1;
        benchmark::DoNotOptimize(intake::parse_log_line(*parser, line, record));
        benchmark::DoNotOptimize(record);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_TextLineParse(benchmark::State& state) { parse_lines(state, intake::LineFormat::text); }

// The same lines with their quotes already found, as the line reader hands
// them over (its pass that finds them is not counted here).
void BM_TextLineParseFromQuotes(benchmark::State& state) {
    const LineSet set = make_lines(false);
    std::vector<intake::LineQuotes> quotes;
    for (const std::string_view line : set.lines) quotes.push_back(intake::line_quotes_of(line));
    auto parser = intake::make_line_parser(intake::LineFormat::text);
    intake::AccessRecord record;
    std::size_t i = 0, bytes = 0;
    for (auto _ : state) {
        const std::size_t k = i++ % LINES;
        bytes += set.lines[k].size() + 1;
        benchmark::DoNotOptimize(intake::parse_log_line(*parser, set.lines[k], record, false, &quotes[k]));
        benchmark::DoNotOptimize(record);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
void BM_JsonLineParse(benchmark::State& state) { parse_lines(state, intake::LineFormat::json); }

// Every stamp differs from the one before: the full parse.
void BM_LogTimeParse(benchmark::State& state) {
    std::vector<std::string> times;
    // Multiplying by 150 cancels the division in time_of, moving each stamp on by one second.
    for (std::size_t i = 0; i < LINES; ++i) times.push_back(time_of(i * 150));
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(intake::parse_log_time(times[i++ % LINES]));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// Stamps as a busy log has them: most lines repeat the previous second.
void BM_LogTimeCached(benchmark::State& state) {
    std::vector<std::string> times;
    for (std::size_t i = 0; i < LINES; ++i) times.push_back(time_of(i));
    // The cache outlives the iterations; in each round of 4,096 stamps only 28 differ from their
    // predecessor.
    intake::LogTimeCache cache;
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(intake::parse_log_time(times[i++ % LINES], cache));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_Classifier(benchmark::State& state) {
    std::vector<std::string> requests, bytes;
    for (std::size_t i = 0; i < LINES; ++i) {
        requests.push_back(request_of(i));
        bytes.push_back(std::to_string(150 + (i * 37) % 2500));
    }
    std::size_t i = 0;
    accounting::RequestScratch scratch;
    for (auto _ : state) {
        const std::size_t k = i++ % LINES;
        // The time stamp stays constant, so only the request and byte count vary.
        const intake::AccessRecord record{"15/Dec/2026:07:40:02 +0000", requests[k], bytes[k]};
        benchmark::DoNotOptimize(accounting::get_attributes_per_request(record, intake::LineFormat::text, scratch));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// Adding to the sums once they hold as many pairs as a busy day's log.
void BM_AddRequest(benchmark::State& state) {
    const auto pairs = static_cast<std::size_t>(state.range(0));
    std::vector<std::string> users, feeds;
    for (std::size_t i = 0; i < 2000; ++i) users.push_back(std::to_string(100 + i * 37));
    for (std::size_t i = 0; i < 200; ++i) feeds.push_back("cam" + std::to_string(i));
    accounting::OrgStreamBandwidth sums;
    const auto attributes_of = [&](std::size_t pair) {
        accounting::SegmentAttributes a;
        a.user_id = users[pair % 2000];
        // For one user, the step of 7 is coprime to 200, so pairs stay distinct up to 400,000.
        // Pair 1 gets feed 13 and pair 2001, the same user, gets feed 20.
        a.feed_name = feeds[(pair / 2000 * 7 + pair % 2000 * 13) % 200];
        a.bytes = 1000;
        return a;
    };
    // Every pair is added once up front, so the timed loop meets only pairs added before.
    for (std::size_t p = 0; p < pairs; ++p) accounting::add_request(sums, attributes_of(p));
    std::size_t i = 0;
    for (auto _ : state) {
        // The step is coprime to both registered sizes, so each round visits every pair once, in
        // jumps: with 270,000 pairs it advances by 190,003. Building the attributes is part of the
        // measured time.
        accounting::add_request(sums, attributes_of((i * 1000003) % pairs));
        ++i;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

BENCHMARK(BM_TextLineParse);
BENCHMARK(BM_TextLineParseFromQuotes);
BENCHMARK(BM_JsonLineParse);
BENCHMARK(BM_LogTimeParse);
BENCHMARK(BM_LogTimeCached);
BENCHMARK(BM_Classifier);
BENCHMARK(BM_AddRequest)->Arg(1000)->Arg(270000);

}  // namespace

BENCHMARK_MAIN();
