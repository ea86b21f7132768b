// Every client reply decoder: a request of any command with fuzzed arguments,
// built by the client itself, gets a fuzzed reply and is completed the way the
// connection completes it. No input may raise, and what the events report must
// agree with the reply bytes.
//
// The queries come from the real request path: each connection's worker is
// kept on the line by a first request that waits for ever, so every further
// request stays queued, where its frame is copied and then discarded.

#include "FuzzSupport.h"
#include "Support/PtyPair.h"
#include "detail/ConnectionAccess.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstring>
#include <thread>

using namespace Quorvel;
using namespace QuorvelFuzz;

namespace {

// Holds one serial line per transmission mode. The constructor configures the connection before
// opening it, then issues a read that stays unanswered. It waits until that read has left the
// queue, so the worker holds it and every later request stays queued.
struct TLine {
    QuorvelTest::TPtyPair Pty;
    TModbusConnection Connection;
    TModbusClient Client;

    explicit TLine(TTransmissionMode Mode) {
        Connection.SetPort(Pty.SlavePath());
        Connection.SetTransmissionMode(Mode);
        Connection.SetReceiveTimeout(detail::InfiniteTimeout);
        Client.SetConnection(&Connection);
        Connection.Open();
        Client.ReadCoils(0, 1, nullptr); // never answered: the worker keeps it
        // If this loop ended early, the blocking read could still be queued beside the fuzzed
        // request, and the single-query check in the entry point would fail.
        while (Connection.CountPendingTransactions(nullptr) != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
};

// What the events of one completion reported.
struct TSeen {
    // Processed counts OnTransactionProcessed calls, and CommandEvents counts command-specific
    // events. Command and Custom keep what the processed event reported.
    int Processed = 0;
    int CommandEvents = 0;
    std::uint8_t Command = 0;
    bool Custom = false;
};

// The event handlers are captureless lambdas, so what they report goes into this global, which is
// reset before each completion.
TSeen Seen;
// Set only around DoneTransaction, so ReplyData may run only inside events fired by that call.
TModbusTransaction* Current = nullptr; // the transaction being completed
// Set per run from the mode's error check size. ReplyData subtracts it to drop the trailing check
// bytes.
std::int32_t CheckSize = 2;

// The reply's data bytes (past address and function code, before the check).
TBytes ReplyData() {
    const auto& R = Current->ReplyBuffer();
    const std::int32_t End = R.Size() - CheckSize;
    // Example: a 7-byte RTU reply [addr, fn, 2, hi, lo, crcL, crcH] with CheckSize 2 gives End 5
    // and returns {2, hi, lo}. An End of 2 or less yields no data.
    return End > 2 ? TBytes(R.StartPtr() + 2, R.StartPtr() + End) : TBytes{};
}

void CheckBits(const TTransactionInfo& Info, std::uint16_t Count, const TBitValues& Values) {
    ++Seen.CommandEvents;
    // The value list must have the requested length whatever the outcome, so this check runs
    // before the reply kind is tested.
    FUZZ_CHECK(Values.size() == Count);
    if (Info.Reply != srNormalReply)
        return;
    const TBytes D = ReplyData();
    // The byte count must be (Count + 7) / 8, so Count 10 needs 2. The size test keeps the loop's
    // highest index, 1 + (Count - 1) / 8, inside D.
    FUZZ_CHECK(!D.empty() && D[0] == (Count + 7) / 8 && D.size() >= 1u + D[0]);
    for (std::size_t I = 0; I < Count; ++I)
        FUZZ_CHECK(Values[I] == (((D[1 + I / 8] >> (I % 8)) & 1) != 0));
}

void CheckRegisters(const TTransactionInfo& Info, std::uint16_t Count, const TRegValues& Values) {
    ++Seen.CommandEvents;
    FUZZ_CHECK(Values.size() == Count);
    if (Info.Reply != srNormalReply)
        return;
    const TBytes D = ReplyData();
    // D[0] / 2 truncates, so byte count 6 or 7 both match Count 3. The size test covers the
    // highest index read, 2 * Count.
    FUZZ_CHECK(!D.empty() && D[0] / 2 == Count && D.size() >= 1u + 2u * Count);
    for (std::size_t I = 0; I < Count; ++I)
        FUZZ_CHECK(Values[I] == (D[1 + 2 * I] << 8 | D[2 + 2 * I]));
}

// Called once per client from LineFor. Each handler adds exactly one to CommandEvents, which the
// entry point checks against 1.
void Wire(TModbusClient& C) {
    auto Bits = [](TComponent*, const TTransactionInfo& Info, std::uint16_t, std::uint16_t Count,
                   const TBitValues& Values) { CheckBits(Info, Count, Values); };
    auto Registers = [](TComponent*, const TTransactionInfo& Info, std::uint16_t, std::uint16_t Count,
                        const TRegValues& Values) { CheckRegisters(Info, Count, Values); };
    C.OnCoilsRead = Bits;
    C.OnDiscreteInputsRead = Bits;
    C.OnHoldingRegistersRead = Registers;
    C.OnInputRegistersRead = Registers;
    C.OnMultipleCoilsWrite = [](TComponent*, const TTransactionInfo&, std::uint16_t, std::uint16_t Count,
                                const TBitValues& Values) {
        ++Seen.CommandEvents;
        FUZZ_CHECK(Values.size() == Count);
    };
    C.OnMultipleRegistersWrite = [](TComponent*, const TTransactionInfo&, std::uint16_t, std::uint16_t Count,
                                    const TRegValues& Values) {
        ++Seen.CommandEvents;
        FUZZ_CHECK(Values.size() == Count);
    };
    C.OnMultipleRegistersReadWrite = [](TComponent*, const TTransactionInfo& Info, std::uint16_t,
                                        std::uint16_t ReadCount, const TRegValues& Read, std::uint16_t,
                                        std::uint16_t WriteCount, const TRegValues& Written) {
        // Only the written list is checked here. CheckRegisters checks the read part and counts
        // the single event.
        FUZZ_CHECK(Written.size() == WriteCount);
        CheckRegisters(Info, ReadCount, Read);
    };
    C.OnSingleCoilWrite = [](TComponent*, const TTransactionInfo&, std::uint16_t, bool) {
        ++Seen.CommandEvents;
    };
    C.OnSingleRegisterWrite = [](TComponent*, const TTransactionInfo&, std::uint16_t, std::uint16_t) {
        ++Seen.CommandEvents;
    };
    C.OnSingleRegisterMaskWrite = [](TComponent*, const TTransactionInfo&, std::uint16_t, std::uint16_t,
                                     std::uint16_t) { ++Seen.CommandEvents; };
    C.OnDiagnostics = [](TComponent*, const TTransactionInfo&, TDiagnosticAction, std::uint16_t) {
        ++Seen.CommandEvents;
    };
    C.OnExceptionStatusRead = [](TComponent*, const TTransactionInfo&, const TExceptionStatusValues& V) {
        ++Seen.CommandEvents;
        FUZZ_CHECK(V.size() == 8);
    };
    C.OnServerIdentificationReport = [](TComponent*, const TTransactionInfo& Info, std::int32_t Count,
                                        const TServerIdentificationData& Data) {
        ++Seen.CommandEvents;
        FUZZ_CHECK(Count >= 0 && Data.size() == static_cast<std::size_t>(Count));
        if (Info.Reply == srNormalReply) {
            const TBytes D = ReplyData();
            // Byte count first, then Count identification bytes, which must match Data in order.
            FUZZ_CHECK(!D.empty() && D[0] == Count && D.size() >= 1u + Data.size());
            FUZZ_CHECK(std::equal(Data.begin(), Data.end(), D.begin() + 1));
        }
    };
    // File record read and write share this handler.
    auto Records = [](TComponent*, const TTransactionInfo&, TModbusFileRecordList& List) {
        ++Seen.CommandEvents;
        FUZZ_CHECK(List.Count() >= 0);
    };
    C.OnFileRecordRead = Records;
    C.OnFileRecordWrite = Records;
    C.OnCustomTransactionComplete = [](TComponent*, const TTransactionInfo& Info, std::uint8_t,
                                       const TByteString&, const TByteString& Response) {
        ++Seen.CommandEvents;
        if (Info.Reply == srNormalReply)
            FUZZ_CHECK(Response == ReplyData());
        else
            FUZZ_CHECK(Response.empty());
    };
    C.OnTransactionProcessed = [](TComponent*, const TTransactionInfo& Info, std::uint8_t Command,
                                  bool Custom) {
        ++Seen.Processed;
        Seen.Command = Command;
        Seen.Custom = Custom;
        FUZZ_CHECK(Info.Reply >= srNone && Info.Reply <= srNormalReply);
    };
}

TLine& LineFor(TTransmissionMode Mode) {
    // Never freed: the workers wait until the process ends.
    static TLine* Lines[2] = {};
    // Slot 1 holds ASCII, and slot 0 holds RTU and any other mode. Events are wired once, right
    // after the line is built.
    TLine*& L = Lines[Mode == tmASCII ? 1 : 0];
    if (L == nullptr) {
        L = new TLine(Mode);
        Wire(L->Client);
    }
    return *L;
}

void FillRecords(FuzzedDataProvider& P, TModbusFileRecordList& List) {
    // Up to 40 records, each of 0 to 130 registers starting at 0 to 9999.
    const int Count = P.ConsumeIntegralInRange(0, 40);
    for (int I = 0; I < Count; ++I) {
        const auto File = P.ConsumeIntegral<std::uint16_t>();
        const auto Start = P.ConsumeIntegralInRange<std::uint16_t>(0, 9999);
        const auto Length = P.ConsumeIntegralInRange<std::int32_t>(0, 130);
        try {
            // A refused record is skipped, and the remaining records are still tried.
            auto& R = List.Add(File, Start, Length);
            for (std::int32_t J = 0; J < Length; ++J)
                R.SetRegValues(J, static_cast<std::uint16_t>(J * 7));
        } catch (const EQuorvelError&) {
            // A run past record 9999 is refused by the list itself.
        }
    }
}

// Issues one request of the chosen command; false when the client refused it.
bool Request(TModbusClient& C, FuzzedDataProvider& P, bool& Custom, bool& Promiscuous) {
    const auto A = P.ConsumeIntegral<std::uint16_t>();
    const auto B = P.ConsumeIntegral<std::uint16_t>();
    // N and the bit list may exceed what a request allows. A refusal surfaces as EQuorvelError and
    // makes Request return false.
    const auto N = P.ConsumeIntegralInRange<std::uint16_t>(0, 130);
    TRegValues Registers(N, 0x1234);
    TBitValues Bits(P.ConsumeIntegralInRange<std::size_t>(0, 2100), true);
    TModbusFileRecordList Records;
    try {
        // Sixteen choices: 0 to 14 are the standard commands, and 15 falls to the custom
        // transaction.
        switch (P.ConsumeIntegralInRange(0, 15)) {
        case 0:
            C.ReadCoils(A, B % 2100, nullptr);
            break;
        case 1:
            C.ReadDiscreteInputs(A, B % 2100, nullptr);
            break;
        case 2:
            C.ReadHoldingRegisters(A, B % 130, nullptr);
            break;
        case 3:
            C.ReadInputRegisters(A, B % 130, nullptr);
            break;
        case 4:
            C.WriteSingleCoil(A, (B & 1) != 0, nullptr);
            break;
        case 5:
            C.WriteSingleRegister(A, B, nullptr);
            break;
        case 6:
            C.WriteMultipleCoils(A, Bits, nullptr);
            break;
        case 7:
            C.WriteMultipleRegisters(A, Registers, nullptr);
            break;
        case 8:
            C.MaskWriteSingleRegister(A, B, N, nullptr);
            break;
        case 9:
            C.ReadWriteMultipleRegisters(A, B % 130, N, Registers, nullptr);
            break;
        case 10:
            // The modulo maps B into 0 to daClearOverrunCounterAndFlag.
            C.Diagnostics(static_cast<TDiagnosticAction>(B % (daClearOverrunCounterAndFlag + 1)), nullptr);
            break;
        case 11:
            C.ReadExceptionStatus(nullptr);
            break;
        case 12:
            C.ReportServerID(nullptr);
            break;
        case 13:
            FillRecords(P, Records);
            C.ReadFileRecord(Records, nullptr);
            break;
        case 14:
            FillRecords(P, Records);
            C.WriteFileRecord(Records, nullptr);
            break;
        default: {
            Custom = true;
            Promiscuous = (A & 1) != 0;
            // The function code is B's high byte, the data is N copies of B's low byte, and A's
            // low bit picks promiscuous matching.
            TByteString Data(N, static_cast<std::uint8_t>(B));
            C.InitCustomTransaction(static_cast<std::uint8_t>(B >> 8), Data, Promiscuous, nullptr);
            break;
        }
        }
    } catch (const EQuorvelError&) {
        return false;
    }
    return true;
}

// Judges a received reply the way the worker does after its receive.
TServerReply Judge(TTransmissionMode Mode, TModbusTransaction& T, const TBytes& Line) {
    // Each check relies on the one before. The frame must decode first. A reply for another
    // address is skipped before the function is compared, so it is never reported as unmatched.
    if (!Protocol::DecodeFrame(Mode, Line.data(), static_cast<std::int32_t>(Line.size()),
                               Protocol::LineSize(Mode, Protocol::MinReplySize(Mode)), T.ReplyBuffer()))
        return srInvalidFrame;
    if (!T.Promiscuous && Protocol::FrameAddress(T.QueryBuffer()) != Protocol::FrameAddress(T.ReplyBuffer()))
        return srNone; // skipped; the wait then runs out
    if (!Protocol::IsSameFunction(T.QueryBuffer(), T.ReplyBuffer()))
        return srUnmatchedReply;
    if (Protocol::IsExceptionReply(Mode, T.ReplyBuffer())) {
        // Fills the transaction's exception fields for the events to see.
        Protocol::DecodeExceptionReply(T.ReplyBuffer(), T.Info.Exception, T.Info.ExceptionCode);
        return srExceptionReply;
    }
    return srNormalReply;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    FuzzedDataProvider P(Data, Size);
    const TTransmissionMode Mode = P.ConsumeBool() ? tmASCII : tmRTU;
    TLine& L = LineFor(Mode);
    TModbusConnection& C = L.Connection;
    // The fuzzed server address becomes the query frame's first byte.
    L.Client.SetServerAddress(P.ConsumeIntegral<std::uint8_t>());

    bool Custom = false, Promiscuous = false;
    if (!Request(L.Client, P, Custom, Promiscuous))
        return 0;
    // The worker still holds the blocking read, so exactly one query is queued. Discarding it
    // keeps the queue from growing across runs.
    auto Queries = Access::Thread(C)->QueuedQueries();
    FUZZ_CHECK(Queries.size() == 1);
    C.DiscardPendingTransactions(nullptr);

    // A fresh transaction stands in for the worker's, with the queued query frame copied in.
    TModbusTransaction T(static_cast<std::uint32_t>(Protocol::FrameCapacity(Mode)));
    T.QueryBuffer().PutBlock(Queries[0].data(), static_cast<std::int32_t>(Queries[0].size()));
    T.Custom = Custom;
    T.Promiscuous = Promiscuous;
    T.Info.Address = L.Client.ServerAddress();
    T.Info.Retries = 1;

    CheckSize = Protocol::ErrorCheckSize(Mode);
    // Room left for the check that WithErrorCheck appends.
    const std::size_t MaxBody = static_cast<std::size_t>(Protocol::FrameCapacity(Mode) - CheckSize);
    // 0 puts raw bytes in the buffer with a fuzzed outcome. 1 prefixes the query's address and
    // function code, and 2 uses the bytes exactly as fuzzed.
    const int How = P.ConsumeIntegralInRange(0, 2);
    TBytes Body = P.ConsumeRemainingBytes<std::uint8_t>();
    if (How == 0) {
        // Any outcome with any bytes left in the reply buffer: only a normal
        // reply may be read.
        T.Info.Reply = static_cast<TServerReply>(Body.empty() ? 0 : Body[0] % (srNormalReply + 1));
        // The clamp keeps PutBlock within the buffer's capacity.
        Body.resize(std::min(Body.size(), static_cast<std::size_t>(Protocol::FrameCapacity(Mode))));
        T.ReplyBuffer().PutBlock(Body.data(), static_cast<std::int32_t>(Body.size()));
    } else {
        // A reply as it comes off the line, addressed as the query was (How 1)
        // or exactly as fuzzed (How 2).
        if (How == 1)
            Body.insert(Body.begin(), Queries[0].begin(), Queries[0].begin() + 2);
        Body.resize(std::min(Body.size(), MaxBody));
        const TBytes Checked = WithErrorCheck(Mode, Body);
        // The line is sized for the longest encoding, then shrunk to the byte count EncodeFrame
        // returns.
        TBytes Line(static_cast<std::size_t>(Protocol::MaxLineSize(Mode)));
        Line.resize(static_cast<std::size_t>(
            Protocol::EncodeFrame(Mode, Checked.data(), static_cast<std::int32_t>(Checked.size()),
                                  Line.data(), static_cast<std::int32_t>(Line.size()))));
        T.Info.Reply = Judge(Mode, T, Line);
    }

    // Seen and Current must be set before completion, because the events read both.
    Seen = TSeen{};
    Current = &T;
    // Runs the client's own completion, which decodes the reply and fires the events.
    detail::TConnectionAccess::DoneTransaction(L.Client, T);
    Current = nullptr;
    FUZZ_CHECK(Seen.Processed == 1);
    // The reported command must be the query's function byte, whatever the reply held.
    FUZZ_CHECK(Seen.Command == Queries[0][1] && Seen.Custom == Custom);
    FUZZ_CHECK(Seen.CommandEvents == 1); // every command here has its event
    return 0;
}
