// Reply reassembly, a byte at a time and as the exchange reads it (goal: 200
// MB/s or more), request assembly (goal: under 1 µs) and the scrambler on a
// 64-character text.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "protocol/dorvantachatunit.h"
#include "protocol/replyreader.h"
#include "text/velmoraencrypt.h"

namespace {

std::string MakeReply(std::size_t size) {
    // A patient list: many short fields, as the back end sends them.
    std::string reply = "\x02<1>120101000507042\x1c" "5\x1c";
    const std::string row = "U123456\x1cSMITH,JOHN\x1cM 12/03/1950\x1c" "12 High Street Northcote\x1c";
    while (reply.size() + row.size() < size) reply += row;
    reply += "<1>120101000507042\x03";
    return reply;
}

void BM_buildResponse(benchmark::State& state) {
    const std::string reply = MakeReply(1 << 20);
    TMMessage m;
    for (auto _ : state) {
        m.ResponseFieldNum = 0;
        ReassemblyCode code{};
        for (const char b : reply) code = m.buildResponse(static_cast<std::uint8_t>(b));
        benchmark::DoNotOptimize(code);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_buildResponse)->Unit(benchmark::kMillisecond);

// The same reply as the exchange reads it: through the reply reader, in the
// pieces a socket read leaves (16 KiB), stopping at each check mark.
void BM_ReplyReader(benchmark::State& state) {
    const std::string reply = MakeReply(1 << 20);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(reply.data());
    constexpr std::size_t kPiece = 16 * 1024;
    TMMessage m;
    for (auto _ : state) {
        TReplyReader reader(m, SIZE_MAX, SIZE_MAX);
        ReplyStep step;
        for (std::size_t at = 0; at < reply.size() && step.verdict == ReplyVerdict::NeedMore;) {
            const std::size_t piece = std::min(kPiece, reply.size() - at);
            for (std::size_t in = 0; in < piece && step.verdict == ReplyVerdict::NeedMore;) {
                step = reader.Read(bytes + at + in, piece - in);
                in += step.used;
            }
            at += piece;
        }
        if (step.verdict != ReplyVerdict::Complete)
            state.SkipWithError("the reply was not read to its ETX");
        benchmark::DoNotOptimize(m.DataBlock.size());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_ReplyReader)->Unit(benchmark::kMillisecond);

void BM_assembleMessage_PATQ(benchmark::State& state) {
    InitUnscrambleTable();
    TMMessage m;
    m.Mtype = 3;
    m.sMessgID = u"<10>111403094153589";
    m.sSearchText = u"SMITH,JOHN";
    m.sRecordCount = u"20";
    m.sIndexName = u"N";
    m.sAccessLevel = ScrambleText(u"A7F3C9D2E1B04A6F", ScrambleKey());
    for (auto _ : state) benchmark::DoNotOptimize(m.assembleMessage());
}
BENCHMARK(BM_assembleMessage_PATQ);

void BM_ScrambleText64(benchmark::State& state) {
    const rtl::String text(64, u'q');
    for (auto _ : state) benchmark::DoNotOptimize(ScrambleText(text, ScrambleKey()));
}
BENCHMARK(BM_ScrambleText64);

void BM_UnscrambleText64(benchmark::State& state) {
    InitUnscrambleTable();
    const rtl::String scrambled = ScrambleText(rtl::String(64, u'q'), ScrambleKey());
    for (auto _ : state) benchmark::DoNotOptimize(UnscrambleText(scrambled, ScrambleKey()));
}
BENCHMARK(BM_UnscrambleText64);

}  // namespace

BENCHMARK_MAIN();
