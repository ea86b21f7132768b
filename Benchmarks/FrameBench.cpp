// Frame path benchmarks: the error checks and the encoding and decoding of one
// frame (read 10 holding registers: its query and its 25-byte reply) in RTU and
// in ASCII.

#include <Quorvel.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

using namespace Quorvel;

// The reply to "read holding registers 0..9": address, function, byte count, data.
void PutReplyBody(TModbusBuffer& B) {
    // Body bytes are unit 1, function 3 and a byte count of 20 (ten registers, two bytes each), so
    // 3 + 20 = 23 bytes before any error check.
    B.PutByte(1);
    B.PutByte(3);
    B.PutByte(20);
    for (int i = 0; i < 10; ++i)
        B.PutWordHiLo(static_cast<std::uint16_t>(1000 + i));
}

// Checks the same 23-byte body on every iteration; the bytes-processed figure is iterations times
// B.Size(), so the result reads as bytes per second.
void BM_Crc16(benchmark::State& State) {
    TModbusBuffer B(260);
    PutReplyBody(B);
    for (auto _ : State)
        benchmark::DoNotOptimize(B.CRC16());
    State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations()) * B.Size());
}
BENCHMARK(BM_Crc16);

void BM_Lrc(benchmark::State& State) {
    TModbusBuffer B(260);
    PutReplyBody(B);
    for (auto _ : State)
        benchmark::DoNotOptimize(B.LRC8());
    State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations()) * B.Size());
}
BENCHMARK(BM_Lrc);

void BM_Encode(benchmark::State& State) {
    // range(0) is the TTransmissionMode value passed through Arg.
    const auto Mode = static_cast<TTransmissionMode>(State.range(0));
    // The frame and its error check are built once, outside the loop, so only EncodeFrame is
    // timed.
    TModbusBuffer B(Protocol::FrameCapacity(Mode));
    PutReplyBody(B);
    Protocol::AppendErrorCheck(Mode, B);
    std::vector<std::uint8_t> Out(static_cast<std::size_t>(Protocol::MaxLineSize(Mode)));
    for (auto _ : State) {
        benchmark::DoNotOptimize(Protocol::EncodeFrame(Mode, B.StartPtr(), B.Size(), Out.data(),
                                                       static_cast<std::int32_t>(Out.size())));
        // ClobberMemory makes the writes into Out count as observable, so the encode cannot be
        // dropped.
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Encode)->Arg(tmRTU)->Arg(tmASCII)->ArgName("ascii");

void BM_Decode(benchmark::State& State) {
    const auto Mode = static_cast<TTransmissionMode>(State.range(0));
    TModbusBuffer B(Protocol::FrameCapacity(Mode));
    PutReplyBody(B);
    Protocol::AppendErrorCheck(Mode, B);
    std::vector<std::uint8_t> Line(static_cast<std::size_t>(Protocol::MaxLineSize(Mode)));
    // N is the encoded line length, and the same line is decoded on every iteration.
    const std::int32_t N = Protocol::EncodeFrame(Mode, B.StartPtr(), B.Size(), Line.data(),
                                                 static_cast<std::int32_t>(Line.size()));
    const std::int32_t Min = Protocol::LineSize(Mode, Protocol::MinReplySize(Mode));
    TModbusBuffer Out(Protocol::FrameCapacity(Mode));
    bool Ok = true;
    for (auto _ : State) {
        // &= collects every result without a branch in the timed loop, so one failed decode marks
        // the whole run.
        Ok &= Protocol::DecodeFrame(Mode, Line.data(), N, Min, Out);
        benchmark::ClobberMemory();
    }
    if (!Ok)
        State.SkipWithError("the frame did not decode");
}
BENCHMARK(BM_Decode)->Arg(tmRTU)->Arg(tmASCII)->ArgName("ascii");

} // namespace

// BENCHMARK_MAIN supplies main, which parses the benchmark flags and runs each registered
// benchmark.
BENCHMARK_MAIN();
