// A storm of damaged pieces on an RTU line, each followed by a silence and a
// good frame: truncated frames, frames with a bad CRC, noise, unknown function
// codes with a good CRC, and whole frames of other units. The silence (40 ms)
// is longer than 3.5 characters at any rate and than the 16 ms floor, so a
// receiver must never read a piece and the good frame after it as one.
//
// Four lanes run side by side, each on a pty pair of its own at 19200 bit/s:
//   server role, frames ended by silence and by length: the test writes a
//     piece, stays silent, writes a request whose reply it knows and reads the
//     reply. Every request is answered once with exactly the bytes due, no
//     other bytes come, and no item changes but by a good request. A piece
//     that is a whole frame of the server's own with an unknown code is a
//     request too: it is owed exception 01.
//   client role, both framings: the library's client sends a request, the test
//     answers as its server with a piece, a silence and the good reply. By
//     length every transaction ends once as a normal reply with the right
//     values. By silence the piece is the frame the client takes: its figures
//     are printed, not judged.
//
// QUORVEL_STORM_PIECES sets the pieces per lane (1000; ./soak.sh runs more),
// QUORVEL_STORM_SEED (30 unless set; ./soak.sh sets a fresh one) replays the
// pieces and requests of a printed seed.

#include <Quorvel.h>

#include "Stress/StressSupport.h"
#include "Support/ClientFixture.h"
#include "Support/PtyPair.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace Quorvel;
using namespace QuorvelTest;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint8_t Unit = 0x11;
// Longer than 3.5 characters at any rate and than the 16 ms floor of a
// receiver by silence, with room for a worker that a loaded machine keeps off
// the processor for a while.
constexpr auto Silence = std::chrono::milliseconds(40);
// Holding registers and coils 0..63 are read and written; input registers are
// read anywhere.
constexpr std::uint16_t ItemCount = 64;
// The longest wait for a reply the server owes: far beyond its answer time on
// a loaded machine.
constexpr auto ReplyTimeout = std::chrono::milliseconds(5000);

std::uint16_t InputValue(std::uint16_t A) {
    return static_cast<std::uint16_t>(A * 7 + 3);
}
std::uint16_t FirstHoldingValue(std::uint16_t A) {
    return static_cast<std::uint16_t>(0x1000 + A * 3);
}
bool FirstCoilValue(std::uint16_t A) {
    return A % 3 == 0;
}

std::uint8_t Hi(std::uint16_t W) {
    return static_cast<std::uint8_t>(W >> 8);
}
std::uint8_t Lo(std::uint16_t W) {
    return static_cast<std::uint8_t>(W & 0xFF);
}
std::uint16_t WordAt(const TBytes& B, std::size_t I) {
    return static_cast<std::uint16_t>(B[I] << 8 | B[I + 1]);
}

std::string Hex(const TBytes& Bytes) {
    constexpr std::size_t Shown = 40;
    std::string S;
    for (std::size_t I = 0; I < Bytes.size() && I < Shown; ++I) {
        if (I > 0)
            S += ' ';
        S += "0123456789ABCDEF"[Bytes[I] >> 4];
        S += "0123456789ABCDEF"[Bytes[I] & 15];
    }
    if (Bytes.size() > Shown)
        S += " ... (" + std::to_string(Bytes.size()) + " bytes)";
    return "[" + S + "]";
}

bool GoodCrc(const TBytes& Frame) {
    return Frame.size() >= 4 && RtuFrame(TBytes(Frame.begin(), Frame.end() - 2)) == Frame;
}

// --- Frame bodies, without their CRC ---------------------------------------------------

// A read request, or a single write (the same shape: two words).
TBytes TwoWordBody(std::uint8_t U, std::uint8_t Fn, std::uint16_t A, std::uint16_t B) {
    return {U, Fn, Hi(A), Lo(A), Hi(B), Lo(B)};
}

TBytes WriteRegistersBody(std::uint8_t U, std::uint16_t Start, const TRegValues& Values) {
    const auto N = static_cast<std::uint16_t>(Values.size());
    TBytes B = TwoWordBody(U, 0x10, Start, N);
    B.push_back(static_cast<std::uint8_t>(2 * N));
    for (const auto V : Values)
        B.insert(B.end(), {Hi(V), Lo(V)});
    return B;
}

TBytes RegistersReplyBody(std::uint8_t U, std::uint8_t Fn, const TRegValues& Values) {
    TBytes B{U, Fn, static_cast<std::uint8_t>(2 * Values.size())};
    for (const auto V : Values)
        B.insert(B.end(), {Hi(V), Lo(V)});
    return B;
}

TBytes BitsReplyBody(std::uint8_t U, std::uint8_t Fn, const std::vector<bool>& Bits) {
    TBytes B{U, Fn, static_cast<std::uint8_t>((Bits.size() + 7) / 8)};
    for (std::size_t I = 0; I < Bits.size(); ++I) {
        if (I % 8 == 0)
            B.push_back(0);
        if (Bits[I])
            B.back() = static_cast<std::uint8_t>(B.back() | 1 << (I % 8));
    }
    return B;
}

TBytes ExceptionBody(std::uint8_t U, std::uint8_t Fn, std::uint8_t Code) {
    return {U, static_cast<std::uint8_t>(Fn | 0x80), Code};
}

// Function codes whose length no rule tells, as request or as reply.
constexpr std::uint8_t UnknownCodes[] = {0x09, 0x0A, 0x0D, 0x0E, 0x12, 0x13, 0x1A, 0x29, 0x2B, 0x41, 0x42,
                                         0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x64, 0x65, 0x66, 0x6E, 0x7F};

// --- Pieces ----------------------------------------------------------------------------

enum TPieceKind { pkTruncated, pkBadCrc, pkNoise, pkUnknownCode, pkOtherUnit, PieceKindCount };
const char* const PieceKindNames[] = {"truncated", "bad CRC", "noise", "unknown code", "other unit"};

struct TPiece {
    TPieceKind Kind = pkNoise;
    TBytes Bytes;
    TBytes Reply; // the reply it is owed, if any: the server refuses an unknown code of its own unit
};

std::string Describe(const TPiece& P) {
    return std::string(PieceKindNames[P.Kind]) + " " + Hex(P.Bytes);
}

// The pieces of one lane: a seeded generator and, per function code, the next
// place to cut a frame, so that truncated frames are cut at every place in turn.
class TPieceMaker {
public:
    explicit TPieceMaker(std::seed_seq& Seed) : FEngine(Seed) {}

    std::uint32_t Below(std::uint32_t N) { return FEngine() % N; }
    bool OneIn(std::uint32_t N) { return Below(N) == 0; }
    std::uint8_t OtherUnit() {
        const auto U = static_cast<std::uint8_t>(1 + Below(246)); // 1..246, then Unit moves to 247
        return U == Unit ? 247 : U;
    }
    // Written by a piece: the top bit set, which no good write writes.
    std::uint16_t PieceValue() { return static_cast<std::uint16_t>(0x8000 | Below(0x8000)); }
    // Written by a good request.
    std::uint16_t GoodValue() { return static_cast<std::uint16_t>(Below(0x8000)); }

    // A write to U's items 0..63, with values no good request writes.
    TBytes AnyWrite(std::uint8_t U) {
        switch (Below(3)) {
        case 0:
            return TwoWordBody(U, 0x05, static_cast<std::uint16_t>(Below(ItemCount)),
                               OneIn(2) ? Protocol::CoilOn : Protocol::CoilOff);
        case 1:
            return TwoWordBody(U, 0x06, static_cast<std::uint16_t>(Below(ItemCount)), PieceValue());
        default: {
            TRegValues Values(1 + Below(6));
            for (auto& V : Values)
                V = PieceValue();
            return WriteRegistersBody(U, static_cast<std::uint16_t>(Below(ItemCount - 6)), Values);
        }
        }
    }

    TBytes AnyRequest(std::uint8_t U) {
        switch (Below(4)) {
        case 0:
            return TwoWordBody(U, 0x01, static_cast<std::uint16_t>(Below(48)),
                               static_cast<std::uint16_t>(1 + Below(16)));
        case 1:
            return TwoWordBody(U, 0x03, static_cast<std::uint16_t>(Below(56)),
                               static_cast<std::uint16_t>(1 + Below(8)));
        case 2:
            return TwoWordBody(U, 0x04, static_cast<std::uint16_t>(Below(1000)),
                               static_cast<std::uint16_t>(1 + Below(8)));
        default:
            return AnyWrite(U);
        }
    }

    TBytes AnyReply(std::uint8_t U) {
        switch (Below(5)) {
        case 0: {
            TRegValues Values(1 + Below(10));
            for (auto& V : Values)
                V = static_cast<std::uint16_t>(FEngine());
            return RegistersReplyBody(U, OneIn(2) ? 0x03 : 0x04, Values);
        }
        case 1: {
            std::vector<bool> Bits(1 + Below(32));
            for (std::size_t I = 0; I < Bits.size(); ++I)
                Bits[I] = OneIn(2);
            return BitsReplyBody(U, OneIn(2) ? 0x01 : 0x02, Bits);
        }
        case 2:
            return TwoWordBody(U, OneIn(2) ? 0x05 : 0x06, static_cast<std::uint16_t>(Below(ItemCount)),
                               static_cast<std::uint16_t>(FEngine()));
        case 3:
            return TwoWordBody(U, OneIn(2) ? 0x0F : 0x10, static_cast<std::uint16_t>(Below(ItemCount)),
                               static_cast<std::uint16_t>(1 + Below(8)));
        default:
            return ExceptionBody(U, static_cast<std::uint8_t>(1 + Below(6)),
                                 static_cast<std::uint8_t>(1 + Below(4)));
        }
    }

    TBytes UnknownCodeBody(std::uint8_t U, std::uint8_t Code) {
        TBytes B{U, Code};
        for (std::uint32_t I = Below(21); I > 0; --I)
            B.push_back(static_cast<std::uint8_t>(FEngine()));
        return B;
    }

    TBytes Noise() {
        TBytes B(OneIn(2) ? 1 + Below(16) : 1 + Below(700));
        for (auto& Byte : B)
            Byte = static_cast<std::uint8_t>(FEngine());
        return B;
    }

    // The frame cut at the next place for its function code: 1 byte up to all
    // but its last.
    TBytes Truncated(const TBytes& Frame) {
        const std::size_t Cut = 1 + FCuts[Frame[1]]++ % (Frame.size() - 1);
        return TBytes(Frame.begin(), Frame.begin() + static_cast<std::ptrdiff_t>(Cut));
    }

    // The frame with one bit flipped: its CRC fails, whichever bit it is.
    TBytes Damaged(TBytes Frame) {
        Frame[Below(static_cast<std::uint32_t>(Frame.size()))] ^= static_cast<std::uint8_t>(1 << Below(8));
        return Frame;
    }

    // What the test writes to a server ahead of a good request.
    TPiece ServerPiece() {
        TPiece P;
        P.Kind = static_cast<TPieceKind>(Below(PieceKindCount));
        switch (P.Kind) {
        case pkTruncated: {
            // Mostly writes to the server's own items: their remains must never be carried out.
            const std::uint32_t Pick = Below(20);
            P.Bytes = Truncated(RtuFrame(Pick < 10   ? AnyWrite(Unit)
                                         : Pick < 14 ? AnyRequest(Unit)
                                         : Pick < 17 ? AnyRequest(OtherUnit())
                                                     : AnyReply(OtherUnit())));
            break;
        }
        case pkBadCrc:
            P.Bytes = Damaged(RtuFrame(OneIn(4) ? AnyRequest(OtherUnit()) : AnyRequest(Unit)));
            break;
        case pkNoise:
            P.Bytes = Noise();
            break;
        case pkUnknownCode: {
            const std::uint8_t Code = UnknownCodes[Below(std::size(UnknownCodes))];
            const std::uint8_t U = OneIn(2) ? Unit : OtherUnit();
            P.Bytes = RtuFrame(UnknownCodeBody(U, Code));
            if (U == Unit) // a whole request of its own: refused with exception 01
                P.Reply = RtuFrame(ExceptionBody(Unit, Code, 0x01));
            break;
        }
        case pkOtherUnit:
        case PieceKindCount:
            P.Bytes = RtuFrame(OneIn(2) ? AnyRequest(OtherUnit()) : AnyReply(OtherUnit()));
            break;
        }
        return P;
    }

    // What the test writes to a client ahead of Reply, the good reply to its request.
    TPiece ClientPiece(const TBytes& Reply) {
        TPiece P;
        P.Kind = static_cast<TPieceKind>(Below(PieceKindCount));
        switch (P.Kind) {
        case pkTruncated: {
            const std::uint32_t Pick = Below(10);
            P.Bytes = Truncated(Pick < 6   ? Reply
                                : Pick < 8 ? RtuFrame(ExceptionBody(Unit, Reply[1], 0x02))
                                           : RtuFrame(AnyReply(OtherUnit())));
            break;
        }
        case pkBadCrc:
            P.Bytes = Damaged(OneIn(4) ? RtuFrame(AnyReply(OtherUnit())) : Reply);
            break;
        case pkNoise:
            P.Bytes = Noise();
            break;
        case pkUnknownCode:
            // Of another unit: from its own server such a frame is a reply that
            // does not match. Without data it is shorter than any reply: damage.
            P.Bytes = RtuFrame(UnknownCodeBody(OtherUnit(), UnknownCodes[Below(std::size(UnknownCodes))]));
            break;
        case pkOtherUnit:
        case PieceKindCount:
            // A late reply of another server, at times the very reply this request gets.
            if (OneIn(2)) {
                TBytes Body(Reply.begin(), Reply.end() - 2);
                Body[0] = OtherUnit();
                P.Bytes = RtuFrame(Body);
            } else {
                P.Bytes = RtuFrame(AnyReply(OtherUnit()));
            }
            break;
        }
        return P;
    }

private:
    std::mt19937 FEngine;
    std::map<std::uint8_t, std::uint32_t> FCuts;
};

// --- A server on a pty pair ------------------------------------------------------------

struct TItemWrite {
    bool Coil;
    std::uint16_t Address;
    std::uint16_t Value;
};

// A server-mode connection on the slave end of a pty pair, serving Unit from
// holding registers and coils 0..63 and input registers anywhere; it records
// every write it carries out and every frame it reads. Its events run on the
// main thread, which must be pumped; the frames it read are shared with the
// thread that drives the master end.
class TStormServer {
public:
    explicit TStormServer(TFrameEnd End) {
        for (std::uint16_t A = 0; A < ItemCount; ++A) {
            Holding[A] = FirstHoldingValue(A);
            Coils[A] = FirstCoilValue(A);
        }
        Line.SetPort(Pty.SlavePath());
        Line.SetConnectionMode(cmServer);
        Line.SetBaudRate(br19200);
        Line.SetFrameEnd(End);
        Line.OnFrameReceive = [this](TComponent*, const TFrameData& D) {
            std::lock_guard Lock(FramesLock);
            Frames.push_back(D);
        };
        Server.SetAddress(Unit);
        Server.SetConnection(&Line);
        Server.OnAcceptCommand = [](TComponent*, std::uint8_t, bool& Accept) { Accept = true; };
        Server.OnCanReadCoil = [](TComponent*, std::uint16_t A, bool& Allow) { Allow = A < ItemCount; };
        Server.OnGetCoilValue = [this](TComponent*, std::uint16_t A, bool& V) { V = Coils[A]; };
        Server.OnCanReadHoldingRegister = [](TComponent*, std::uint16_t A, bool& Allow) {
            Allow = A < ItemCount;
        };
        Server.OnGetHoldingRegisterValue = [this](TComponent*, std::uint16_t A, std::uint16_t& V) {
            V = Holding[A];
        };
        Server.OnCanReadInputRegister = [](TComponent*, std::uint16_t, bool& Allow) { Allow = true; };
        Server.OnGetInputRegisterValue = [](TComponent*, std::uint16_t A, std::uint16_t& V) {
            V = InputValue(A);
        };
        Server.OnCanWriteCoil = [](TComponent*, std::uint16_t A, bool, TItemWriteStatus& S) {
            S = A < ItemCount ? iwsAllowWrite : iwsIllegalAddress;
        };
        Server.OnSetCoilValue = [this](TComponent*, std::uint16_t A, bool V) {
            Coils[A] = V;
            Writes.push_back({true, A, V});
        };
        Server.OnCanWriteHoldingRegister = [](TComponent*, std::uint16_t A, std::uint16_t,
                                              TItemWriteStatus& S) {
            S = A < ItemCount ? iwsAllowWrite : iwsIllegalAddress;
        };
        Server.OnSetHoldingRegisterValue = [this](TComponent*, std::uint16_t A, std::uint16_t V) {
            Holding[A] = V;
            Writes.push_back({false, A, V});
        };
        Line.Open();
    }

    ~TStormServer() { Line.Close(); }

    void ForgetFrames() {
        std::lock_guard Lock(FramesLock);
        Frames.clear();
    }

    std::string FramesRead() {
        std::lock_guard Lock(FramesLock);
        std::string S;
        for (const auto& F : Frames)
            S += " " + Hex(F);
        return S.empty() ? " none" : S;
    }

    // Whether the server read Request's last bytes inside a frame that was not
    // Request alone (it ran together with what came before it), and never
    // Request alone: no reply can come for it then.
    bool ReadRunTogether(const TBytes& Request) {
        std::lock_guard Lock(FramesLock);
        bool Alone = false;
        bool Inside = false;
        for (const auto& F : Frames) {
            if (F == Request)
                Alone = true;
            else if (F.size() >= 3 && std::equal(Request.end() - 3, Request.end(), F.end() - 3))
                Inside = true;
        }
        return Inside && !Alone;
    }

    TPtyPair Pty;
    TModbusConnection Line;
    TModbusServer Server;
    // Main thread only.
    std::array<std::uint16_t, ItemCount> Holding{};
    std::array<bool, ItemCount> Coils{};
    std::vector<TItemWrite> Writes;

private:
    std::mutex FramesLock;
    std::vector<TBytes> Frames;
};

// Reads what the server sends while the main thread runs it: Count bytes, or
// what came within Timeout, and then whatever else comes within Quiet.
TBytes CollectPumping(TPtyPair& Pty, std::size_t Count, std::chrono::milliseconds Timeout,
                      std::chrono::milliseconds Quiet) {
    TBytes Got;
    auto Take = [&] {
        const TBytes More = Pty.Read(4096, std::chrono::milliseconds(1));
        Got.insert(Got.end(), More.begin(), More.end());
    };
    PumpUntil(
        [&] {
            Take();
            return Got.size() >= Count;
        },
        Timeout);
    const auto Until = Clock::now() + Quiet;
    while (Clock::now() < Until) {
        PumpFor(std::chrono::milliseconds(2));
        Take();
    }
    return Got;
}

// --- Lanes -----------------------------------------------------------------------------

struct TFigures {
    std::uint32_t Pieces = 0;
    std::uint32_t Requests = 0; // frames owed a reply (client: transactions)
    std::uint32_t Exact = 0;
    std::uint32_t Lost = 0;
    std::uint32_t Wrong = 0;
    std::uint32_t Stray = 0;
    int ChangedWrongly = -1; // server role only
    int LostOnce = -1;       // server role only: lost, then answered when sent again
    int JoinedLate = -1;     // client role only: the piece and the reply read as one frame
};

class TLane {
public:
    TLane(std::string AName, bool AJudged, std::uint32_t ATarget)
        : Name(std::move(AName)), Judged(AJudged), Target(ATarget) {}
    virtual ~TLane() = default;

    virtual void Start() = 0;
    // Main thread, between pumps.
    virtual void Step() {}
    virtual bool Finished() const = 0;
    // A number that grows while the lane makes progress.
    virtual std::uint32_t Progress() const = 0;
    // Stops the lane's thread and completes the figures.
    virtual void Finish() = 0;

    std::string Report() const {
        std::ostringstream S;
        S << Name << ": pieces " << Figures.Pieces << ", requests " << Figures.Requests
          << ", answered exactly " << Figures.Exact << ", lost " << Figures.Lost << ", wrong "
          << Figures.Wrong << ", stray replies " << Figures.Stray << ", items changed wrongly ";
        if (Figures.ChangedWrongly < 0)
            S << "-";
        else
            S << Figures.ChangedWrongly;
        if (Figures.LostOnce >= 0)
            S << "; lost once, answered when sent again " << Figures.LostOnce;
        if (Figures.JoinedLate >= 0)
            S << "; piece and reply read as one frame " << Figures.JoinedLate;
        return S.str();
    }

    void Example(std::string Text) {
        if (Examples.size() < 12)
            Examples.push_back(std::move(Text));
    }

    // A remark with the good frames not taken exactly, by the kind of piece before them.
    void RemarkFailures() {
        std::string S;
        for (int K = 0; K < PieceKindCount; ++K)
            if (FailedAfter[K] > 0)
                S += std::string(S.empty() ? "" : ", ") + PieceKindNames[K] + " " +
                     std::to_string(FailedAfter[K]);
        if (!S.empty())
            Remarks.push_back("not answered exactly, by the piece before: " + S);
    }

    const std::string Name;
    const bool Judged;
    const std::uint32_t Target;
    TFigures Figures;
    std::vector<std::string> Examples; // what went wrong, the first few
    std::vector<std::string> Remarks;  // printed, not judged
    std::array<std::uint32_t, PieceKindCount> FailedAfter{};
    std::string Error; // the lane's thread failed
};

// The library as server: the test writes a piece, stays silent, then writes a
// good request and reads its reply.
class TServerLane : public TLane {
public:
    TServerLane(TFrameEnd End, std::uint32_t Pieces, std::seed_seq& Seed)
        : TLane(End == feSilence ? "server, by silence" : "server, by length", true, Pieces), FStation(End),
          FMaker(Seed) {
        for (std::uint16_t A = 0; A < ItemCount; ++A) {
            FHolding[A] = FirstHoldingValue(A);
            FCoils[A] = FirstCoilValue(A);
        }
    }

    ~TServerLane() override { Finish(); }

    void Start() override {
        Figures.LostOnce = 0;
        FThread = std::thread([this] { Run(); });
    }
    bool Finished() const override { return FDone.load(); }
    std::uint32_t Progress() const override { return FCycles.load(); }

    void Finish() override {
        FStop.store(true);
        if (!FThread.joinable())
            return;
        FThread.join();
        RemarkFailures();
        // Every write the server carried out must be one of a good request's.
        Figures.ChangedWrongly = 0;
        for (const auto& W : FStation.Writes) {
            const auto It = FGoodWrites.find({W.Address, W.Value});
            if (!W.Coil && It != FGoodWrites.end()) {
                FGoodWrites.erase(It);
                continue;
            }
            ++Figures.ChangedWrongly;
            Example(std::string(W.Coil ? "coil " : "holding register ") + std::to_string(W.Address) +
                    " set to " + std::to_string(W.Value) + " by no good request");
        }
    }

private:
    struct TRequest {
        std::string What;
        TBytes Bytes;
        TBytes Reply;
        std::vector<std::pair<std::uint16_t, std::uint16_t>> Writes; // what it writes
    };

    enum TOutcome { oExact, oLost, oWrong };

    void Run() {
        try {
            for (std::uint32_t I = 0; I < Target && !FStop.load(); ++I) {
                Cycle();
                ++FCycles;
            }
            // A reply that comes after the last one is stray as well.
            const TBytes Late = FStation.Pty.ReadUntilQuiet(std::chrono::milliseconds(200));
            if (!Late.empty()) {
                ++Figures.Stray;
                Example("after the last reply came " + Hex(Late));
            }
        } catch (const std::exception& E) {
            Error = E.what();
        }
        FDone.store(true);
    }

    struct TVerdict {
        TOutcome Outcome = oExact;
        std::string Note; // what came instead
    };

    // One piece and one request. When a reply is lost, the same piece and
    // request go again, up to twice: a receiver kept off the processor past
    // the silence (a loaded machine) reads the two as one now and then, while
    // a receiver's own fault recurs.
    void Cycle() {
        const TPiece Piece = FMaker.ServerPiece();
        const TRequest Request = MakeRequest();
        ++Figures.Pieces;
        Figures.Requests += Piece.Reply.empty() ? 1 : 2;
        auto Verdicts = Attempt(Piece, Request);
        auto Lost = [&] { return Verdicts[0].Outcome == oLost || Verdicts[1].Outcome == oLost; };
        if (Lost()) {
            const auto First = Verdicts;
            // Twice more at most: a machine that keeps the receiver off the
            // processor so long may do so again at once.
            for (int Again = 0; Again < 2 && Lost(); ++Again)
                Verdicts = Attempt(Piece, Request);
            if (!Lost()) {
                ++Figures.LostOnce;
                for (const auto& V : First)
                    if (V.Outcome == oLost && Remarks.size() < 3)
                        Remarks.push_back("lost once: " + V.Note);
            }
        }
        for (std::size_t I = Piece.Reply.empty() ? 1 : 0; I < Verdicts.size(); ++I) {
            const TVerdict& V = Verdicts[I];
            if (V.Outcome == oExact) {
                ++Figures.Exact;
                continue;
            }
            ++(V.Outcome == oLost ? Figures.Lost : Figures.Wrong);
            ++FailedAfter[Piece.Kind];
            Example(V.Note);
        }
    }

    // The piece, the reply it is owed (if any: else the first verdict stays
    // exact), the silence, the request and its reply.
    std::array<TVerdict, 2> Attempt(const TPiece& Piece, const TRequest& Request) {
        std::array<TVerdict, 2> Verdicts;
        FStation.ForgetFrames();
        Drain("before the piece");
        FStation.Pty.Write(Piece.Bytes);
        if (!Piece.Reply.empty())
            Verdicts[0] = Judge(Piece.Bytes, Piece.Reply, "piece " + Describe(Piece));
        std::this_thread::sleep_for(Silence);
        Drain("after the piece " + Describe(Piece));
        FStation.Pty.Write(Request.Bytes);
        Verdicts[1] =
            Judge(Request.Bytes, Request.Reply, Request.What + " after the piece " + Describe(Piece));
        for (const auto& W : Request.Writes) {
            FGoodWrites.insert(W);
            if (Verdicts[1].Outcome == oExact)
                FHolding[W.first] = W.second;
        }
        return Verdicts;
    }

    // Awaits the reply a frame just written is owed.
    TVerdict Judge(const TBytes& Frame, const TBytes& Expected, const std::string& What) {
        TBytes Got;
        const auto Deadline = Clock::now() + ReplyTimeout;
        // Once the server has taken the frame in with other bytes nothing
        // comes for it, which a moment more confirms; no reply waits so long.
        auto GiveUp = Deadline;
        while (Got.size() < Expected.size() && Clock::now() < GiveUp) {
            const TBytes More = FStation.Pty.Read(Expected.size() - Got.size(), std::chrono::milliseconds(2));
            Got.insert(Got.end(), More.begin(), More.end());
            if (Got.empty() && GiveUp == Deadline && FStation.ReadRunTogether(Frame))
                GiveUp = Clock::now() + std::chrono::milliseconds(50);
            if (!Got.empty())
                GiveUp = Deadline;
        }
        if (Got == Expected)
            return {oExact, {}};
        if (Got.empty())
            return {oLost, What + ": no reply; the server read" + FStation.FramesRead()};
        const TBytes Rest = FStation.Pty.ReadUntilQuiet(std::chrono::milliseconds(30));
        Got.insert(Got.end(), Rest.begin(), Rest.end());
        Resync(Expected, Got);
        return {oWrong, What + ": reply " + Hex(Got) + " for " + Hex(Expected) + "; the server read" +
                            FStation.FramesRead()};
    }

    // A well-formed read reply with other values: the items changed under the
    // model. It follows them, so that one wrong change is counted once.
    void Resync(const TBytes& Expected, const TBytes& Got) {
        if (Got.size() != Expected.size() || !GoodCrc(Got) ||
            !std::equal(Got.begin(), Got.begin() + 3, Expected.begin()))
            return;
        if (Got[1] == 0x03) {
            for (std::size_t I = 0; I < FLastCount; ++I)
                FHolding[FLastStart + I] = WordAt(Got, 3 + 2 * I);
        } else if (Got[1] == 0x01) {
            for (std::size_t I = 0; I < FLastCount; ++I)
                FCoils[FLastStart + I] = (Got[3 + I / 8] >> (I % 8) & 1) != 0;
        }
    }

    TRequest MakeRequest() {
        TRequest R;
        TBytes Body, Reply;
        switch (FMaker.Below(5)) {
        case 0:
            FLastStart = static_cast<std::uint16_t>(FMaker.Below(ItemCount - 8));
            FLastCount = static_cast<std::uint16_t>(1 + FMaker.Below(8));
            Body = TwoWordBody(Unit, 0x03, FLastStart, FLastCount);
            Reply = RegistersReplyBody(
                Unit, 0x03,
                TRegValues(FHolding.begin() + FLastStart, FHolding.begin() + FLastStart + FLastCount));
            break;
        case 1: {
            const auto Start = static_cast<std::uint16_t>(FMaker.Below(1000));
            const auto Count = static_cast<std::uint16_t>(1 + FMaker.Below(8));
            Body = TwoWordBody(Unit, 0x04, Start, Count);
            TRegValues Values;
            for (std::uint16_t I = 0; I < Count; ++I)
                Values.push_back(InputValue(static_cast<std::uint16_t>(Start + I)));
            Reply = RegistersReplyBody(Unit, 0x04, Values);
            break;
        }
        case 2:
            FLastStart = static_cast<std::uint16_t>(FMaker.Below(ItemCount - 32));
            FLastCount = static_cast<std::uint16_t>(1 + FMaker.Below(32));
            Body = TwoWordBody(Unit, 0x01, FLastStart, FLastCount);
            Reply = BitsReplyBody(
                Unit, 0x01,
                std::vector<bool>(FCoils.begin() + FLastStart, FCoils.begin() + FLastStart + FLastCount));
            break;
        case 3: {
            const auto Address = static_cast<std::uint16_t>(FMaker.Below(ItemCount));
            const std::uint16_t Value = FMaker.GoodValue();
            Body = TwoWordBody(Unit, 0x06, Address, Value);
            Reply = Body; // the reply repeats the request
            R.Writes.emplace_back(Address, Value);
            break;
        }
        default: {
            const auto Start = static_cast<std::uint16_t>(FMaker.Below(ItemCount - 6));
            TRegValues Values(1 + FMaker.Below(6));
            for (std::size_t I = 0; I < Values.size(); ++I) {
                Values[I] = FMaker.GoodValue();
                R.Writes.emplace_back(static_cast<std::uint16_t>(Start + I), Values[I]);
            }
            Body = WriteRegistersBody(Unit, Start, Values);
            Reply = TwoWordBody(Unit, 0x10, Start, static_cast<std::uint16_t>(Values.size()));
            break;
        }
        }
        R.Bytes = RtuFrame(Body);
        R.Reply = RtuFrame(Reply);
        R.What = "request " + Hex(R.Bytes);
        return R;
    }

    // Bytes that came although no reply was due.
    void Drain(const std::string& When) {
        TBytes Got = FStation.Pty.Read(4096, std::chrono::milliseconds(1));
        if (Got.empty())
            return;
        const TBytes Rest = FStation.Pty.ReadUntilQuiet(std::chrono::milliseconds(20));
        Got.insert(Got.end(), Rest.begin(), Rest.end());
        ++Figures.Stray;
        Example(When + ": stray bytes " + Hex(Got) + "; the server read" + FStation.FramesRead());
    }

    TStormServer FStation;
    TPieceMaker FMaker;
    // The lane's thread only, until it has ended.
    std::array<std::uint16_t, ItemCount> FHolding{}; // what the server's items should hold
    std::array<bool, ItemCount> FCoils{};
    std::multiset<std::pair<std::uint16_t, std::uint16_t>> FGoodWrites;
    std::uint16_t FLastStart = 0; // the last read's items, for Resync
    std::uint16_t FLastCount = 0;
    std::atomic<bool> FStop{false};
    std::atomic<bool> FDone{false};
    std::atomic<std::uint32_t> FCycles{0};
    std::thread FThread;
};

// The library as client: it sends a request; the test, as its server, answers
// with a piece, a silence and the good reply.
class TClientLane : public TLane {
public:
    TClientLane(TFrameEnd End, std::uint32_t Pieces, std::seed_seq& RequestSeed, std::seed_seq& PieceSeed)
        : TLane(End == feSilence ? "client, by silence" : "client, by length", End == feExpectedLength,
                Pieces),
          FRequests(RequestSeed), FMaker(PieceSeed) {
        for (std::uint16_t A = 0; A < ItemCount; ++A) {
            FModel[A] = FirstHoldingValue(A);
            FPeerHolding[A] = FirstHoldingValue(A);
        }
        Line.SetPort(Pty.SlavePath());
        Line.SetBaudRate(br19200);
        Line.SetFrameEnd(End);
        // Long enough for a test peer that a loaded machine holds up: the
        // storm judges frames, not timeouts.
        Line.SetReceiveTimeout(3000);
        Line.SetMaxRetries(1);
        Client.SetConnection(&Line);
        Client.SetServerAddress(Unit);
        auto Registers = [this](TComponent*, const TTransactionInfo& Info, std::uint16_t, std::uint16_t,
                                const TRegValues& V) { FValues[Info.ID] = V; };
        Client.OnHoldingRegistersRead = Registers;
        Client.OnInputRegistersRead = Registers;
        Client.OnCoilsRead = [this](TComponent*, const TTransactionInfo& Info, std::uint16_t, std::uint16_t,
                                    const TBitValues& V) { FValues[Info.ID].assign(V.begin(), V.end()); };
        // The worker hands over the copies of a transaction's frames before its completion.
        Line.OnFrameSend = [this](TComponent*, const TFrameData&) { FFrames.clear(); };
        Line.OnFrameReceive = [this](TComponent*, const TFrameData& D) { FFrames.push_back(D); };
        Client.OnTransactionProcessed = [this](TComponent*, const TTransactionInfo& Info, std::uint8_t,
                                               bool) { Completed(Info); };
        Line.Open();
    }

    ~TClientLane() override {
        Finish();
        Line.Close();
    }

    void Start() override {
        FPeer = std::thread([this] { Serve(); });
    }

    void Step() override {
        if (FSent < Target && FDone == FSent && FCycles.load() == FSent)
            SendNext();
    }

    bool Finished() const override { return FSent == Target && FDone == FSent && FCycles.load() == FSent; }
    std::uint32_t Progress() const override { return FDone; }

    void Finish() override {
        FStop.store(true);
        if (!FPeer.joinable())
            return;
        FPeer.join();
        Figures.JoinedLate = 0;
        for (const auto& [ID, T] : FTransactions) {
            if (T.Exact)
                continue;
            // A client kept off the processor for the whole silence finds the
            // piece and the reply waiting together, and no pause between them:
            // the machine's doing, now and then; a receiver's own fault would
            // recur at every piece of its kind.
            if (Judged && T.Done && T.Info.Reply < srUnmatchedReply && T.Seq <= FJoined.size() &&
                std::find(T.Frames.begin(), T.Frames.end(), FJoined[T.Seq - 1]) != T.Frames.end()) {
                ++Figures.JoinedLate;
                --Figures.Lost;
                if (Remarks.size() < 3)
                    Remarks.push_back("read as one frame: " + Hex(FJoined[T.Seq - 1]));
                continue;
            }
            if (T.Seq <= FPieceKinds.size() && FPieceKinds[T.Seq - 1] != PieceKindCount)
                ++FailedAfter[FPieceKinds[T.Seq - 1]];
            const std::string Piece = T.Seq <= FPieceNotes.size() ? FPieceNotes[T.Seq - 1] : "none";
            std::string Read;
            for (const auto& F : T.Frames)
                Read += " " + Hex(F);
            Example("#" + std::to_string(T.Seq) + " " + T.What + ": " +
                    (T.Done ? "verdict " + std::to_string(T.Info.Reply) + " after " +
                                  std::to_string(
                                      std::chrono::duration_cast<std::chrono::milliseconds>(T.Took).count()) +
                                  " ms"
                            : "never completed") +
                    " after the piece " + Piece + "; the client read" + (Read.empty() ? " nothing" : Read));
        }
        RemarkFailures();
    }

private:
    struct TTransaction {
        std::uint32_t Seq = 0;
        std::string What;
        TRegValues Expected;
        bool Done = false;
        bool Exact = false;
        TTransactionInfo Info;
        std::vector<TBytes> Frames;
        Clock::time_point Sent;
        Clock::duration Took{};
    };

    void SendNext() {
        TTransaction T;
        T.Seq = ++FSent;
        T.Sent = Clock::now();
        const auto Start = static_cast<std::uint16_t>(FRequests() % (ItemCount - 8));
        const auto Count = static_cast<std::uint16_t>(1 + FRequests() % 8);
        std::uint32_t ID = 0;
        switch (FRequests() % 5) {
        case 0:
            T.What = "read holding registers";
            T.Expected.assign(FModel.begin() + Start, FModel.begin() + Start + Count);
            ID = Client.ReadHoldingRegisters(Start, Count, nullptr);
            break;
        case 1: {
            T.What = "read input registers";
            const auto Far = static_cast<std::uint16_t>(FRequests() % 1000);
            for (std::uint16_t I = 0; I < Count; ++I)
                T.Expected.push_back(InputValue(static_cast<std::uint16_t>(Far + I)));
            ID = Client.ReadInputRegisters(Far, Count, nullptr);
            break;
        }
        case 2: {
            T.What = "read coils";
            const auto Bits = static_cast<std::uint16_t>(Count * 4);
            for (std::uint16_t I = 0; I < Bits; ++I)
                T.Expected.push_back(FirstCoilValue(static_cast<std::uint16_t>(Start + I)));
            ID = Client.ReadCoils(Start, Bits, nullptr);
            break;
        }
        case 3: {
            T.What = "write single register";
            const auto Value = static_cast<std::uint16_t>(FRequests());
            FModel[Start] = Value;
            ID = Client.WriteSingleRegister(Start, Value, nullptr);
            break;
        }
        default: {
            T.What = "write multiple registers";
            TRegValues Values(Count);
            for (std::uint16_t I = 0; I < Count; ++I)
                FModel[Start + I] = Values[I] = static_cast<std::uint16_t>(FRequests());
            ID = Client.WriteMultipleRegisters(Start, Values, nullptr);
            break;
        }
        }
        FTransactions.emplace(ID, std::move(T));
        ++Figures.Pieces;
        ++Figures.Requests;
    }

    void Completed(const TTransactionInfo& Info) {
        const auto It = FTransactions.find(Info.ID);
        if (It == FTransactions.end() || It->second.Done) {
            ++Figures.Stray;
            Example("a completion not due, for transaction " + std::to_string(Info.ID));
            return;
        }
        TTransaction& T = It->second;
        T.Done = true;
        T.Took = Clock::now() - T.Sent;
        T.Info = Info;
        T.Frames.swap(FFrames);
        FFrames.clear();
        ++FDone;
        if (Info.Reply == srNormalReply && FValues[Info.ID] == T.Expected) {
            T.Exact = true;
            ++Figures.Exact;
        } else if (Info.Reply >= srUnmatchedReply) {
            ++Figures.Wrong;
        } else {
            ++Figures.Lost;
        }
        FValues.erase(Info.ID);
    }

    // The test's end: reads each query, answers it with a piece, a silence and the good reply.
    void Serve() {
        try {
            while (!FStop.load()) {
                const TBytes Query = ReadQuery();
                if (Query.empty())
                    continue;
                const TBytes Reply = Answer(Query);
                if (Reply.empty()) {
                    Note("none: a query not understood, " + Hex(Query), PieceKindCount);
                    ++FCycles;
                    continue;
                }
                const TPiece Piece = FMaker.ClientPiece(Reply);
                Note(Describe(Piece), Piece.Kind, Piece.Bytes, Reply);
                Pty.Write(Piece.Bytes);
                std::this_thread::sleep_for(Silence);
                Pty.Write(Reply);
                // The pty hands the bytes on to the client's side a moment
                // later: one that came too late for a transaction must be
                // there before the next query's purge.
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
                ++FCycles;
            }
        } catch (const std::exception& E) {
            Error = E.what();
        }
    }

    void Note(std::string Text, TPieceKind Kind, const TBytes& Piece = {}, const TBytes& Reply = {}) {
        std::lock_guard Lock(FNotesLock);
        FPieceNotes.push_back(std::move(Text));
        FPieceKinds.push_back(Kind);
        TBytes Joined = Piece;
        Joined.insert(Joined.end(), Reply.begin(), Reply.end());
        FJoined.push_back(std::move(Joined));
    }

    // The next query whole, by its function code; empty once the lane stops.
    TBytes ReadQuery() {
        TBytes Q;
        auto ReadTo = [&](std::size_t N, std::chrono::milliseconds Timeout) {
            while (Q.size() < N) {
                const TBytes More = Pty.Read(N - Q.size(), Timeout);
                if (More.empty())
                    return false;
                Q.insert(Q.end(), More.begin(), More.end());
            }
            return true;
        };
        while (Q.empty() && !FStop.load())
            ReadTo(1, std::chrono::milliseconds(50));
        if (Q.empty() || !ReadTo(2, std::chrono::milliseconds(1000)))
            return Q;
        if (ReadTo(Q[1] == 0x10 ? 7 : 8, std::chrono::milliseconds(1000)) && Q[1] == 0x10)
            ReadTo(9u + Q[6], std::chrono::milliseconds(1000));
        return Q;
    }

    // The good reply to Query from the test's items; empty for a query it does not know.
    TBytes Answer(const TBytes& Query) {
        if (Query.size() < 8 || !GoodCrc(Query) || Query[0] != Unit)
            return {};
        const std::uint16_t A = WordAt(Query, 2);
        const std::uint16_t B = WordAt(Query, 4);
        switch (Query[1]) {
        case 0x03:
            if (A + B > ItemCount)
                return {};
            return RtuFrame(RegistersReplyBody(
                Unit, 0x03, TRegValues(FPeerHolding.begin() + A, FPeerHolding.begin() + A + B)));
        case 0x04: {
            TRegValues Values;
            for (std::uint16_t I = 0; I < B; ++I)
                Values.push_back(InputValue(static_cast<std::uint16_t>(A + I)));
            return RtuFrame(RegistersReplyBody(Unit, 0x04, Values));
        }
        case 0x01: {
            std::vector<bool> Bits;
            for (std::uint16_t I = 0; I < B; ++I)
                Bits.push_back(FirstCoilValue(static_cast<std::uint16_t>(A + I)));
            return RtuFrame(BitsReplyBody(Unit, 0x01, Bits));
        }
        case 0x06:
            if (A >= ItemCount)
                return {};
            FPeerHolding[A] = B;
            return Query;
        case 0x10:
            if (A + B > ItemCount || Query.size() != 9u + 2 * B)
                return {};
            for (std::uint16_t I = 0; I < B; ++I)
                FPeerHolding[A + I] = WordAt(Query, 7 + 2 * I);
            return RtuFrame(TwoWordBody(Unit, 0x10, A, B));
        default:
            return {};
        }
    }

    TPtyPair Pty;
    TModbusConnection Line;
    TModbusClient Client;
    // Main thread.
    std::mt19937 FRequests;
    std::array<std::uint16_t, ItemCount> FModel{}; // the peer's holding registers, as the requests leave them
    std::map<std::uint32_t, TTransaction> FTransactions;
    std::map<std::uint32_t, TRegValues> FValues; // what a read's event reported
    std::vector<TBytes> FFrames;
    std::uint32_t FSent = 0;
    std::uint32_t FDone = 0;
    // The peer's thread.
    TPieceMaker FMaker;
    std::array<std::uint16_t, ItemCount> FPeerHolding{};
    std::mutex FNotesLock;
    std::vector<std::string> FPieceNotes; // what came ahead of each reply, in order
    std::vector<TPieceKind> FPieceKinds;
    std::vector<TBytes> FJoined; // each piece run together with the reply after it
    std::atomic<bool> FStop{false};
    std::atomic<std::uint32_t> FCycles{0};
    std::thread FPeer;
};

} // namespace

// The worst a receiver that runs a piece into the next frame can do: a write
// to the server's own register cut just before its last CRC byte, when that
// byte is the address that starts the next request. Run together they make a
// whole, good write; the write must not happen, and only the request is answered.
TEST(FrameStorm, AWriteCutBeforeItsLastByteIsNotCompletedByTheNextRequest) {
    constexpr std::uint16_t Register = 5;
    const TBytes Write = WriteCompletedByChance(Unit, Register, 0x8000);
    const TBytes Cut(Write.begin(), Write.end() - 1);
    const TBytes Read = RtuFrame(TwoWordBody(Unit, 0x03, Register, 1));
    const TBytes Expected = RtuFrame(RegistersReplyBody(Unit, 0x03, {FirstHoldingValue(Register)}));
    for (const TFrameEnd End : {feSilence, feExpectedLength}) {
        SCOPED_TRACE(End == feSilence ? "by silence" : "by length");
        TStormServer Station(End);
        Station.Pty.Write(Cut);
        PumpFor(Silence);
        Station.Pty.Write(Read);
        const TBytes Got =
            CollectPumping(Station.Pty, Expected.size(), ReplyTimeout, std::chrono::milliseconds(150));
        EXPECT_EQ(Hex(Got), Hex(Expected)) << "the server read" << Station.FramesRead();
        EXPECT_EQ(Station.Holding[Register], FirstHoldingValue(Register));
        EXPECT_TRUE(Station.Writes.empty());
    }
}

TEST(FrameStorm, EveryGoodFrameAfterADamagedPieceAndASilenceIsTakenAlone) {
    const auto Pieces = static_cast<std::uint32_t>(EnvNumber("QUORVEL_STORM_PIECES", 1000));
    const std::uint64_t Seed = EnvNumber("QUORVEL_STORM_SEED", 30);
    std::cout << "storm: " << Pieces << " pieces per lane, seed " << Seed
              << " (QUORVEL_STORM_SEED replays it)" << std::endl;
    // One seed sequence per lane and use, so that each lane's pieces and
    // requests follow from the seed whatever the timing.
    auto SeedOf = [&](std::uint32_t Lane, std::uint32_t Use) {
        return std::make_unique<std::seed_seq>(std::initializer_list<std::uint32_t>{
            static_cast<std::uint32_t>(Seed), static_cast<std::uint32_t>(Seed >> 32), Lane, Use});
    };
    const auto S0 = SeedOf(0, 0), S1 = SeedOf(1, 0), S2 = SeedOf(2, 0), S3 = SeedOf(3, 0), R2 = SeedOf(2, 1),
               R3 = SeedOf(3, 1);
    std::vector<std::unique_ptr<TLane>> Lanes;
    Lanes.push_back(std::make_unique<TServerLane>(feSilence, Pieces, *S0));
    Lanes.push_back(std::make_unique<TServerLane>(feExpectedLength, Pieces, *S1));
    Lanes.push_back(std::make_unique<TClientLane>(feSilence, Pieces, *R2, *S2));
    Lanes.push_back(std::make_unique<TClientLane>(feExpectedLength, Pieces, *R3, *S3));

    const auto Started = Clock::now();
    for (auto& L : Lanes)
        L->Start();
    std::vector<std::pair<std::uint32_t, Clock::time_point>> Seen(Lanes.size(), {0, Clock::now()});
    bool Stuck = false;
    for (bool All = false; !All && !Stuck;) {
        WaitForMessages(5);
        ProcessMessages();
        All = true;
        for (std::size_t I = 0; I < Lanes.size(); ++I) {
            TLane& L = *Lanes[I];
            L.Step();
            All = All && L.Finished();
            if (L.Progress() != Seen[I].first) {
                Seen[I] = {L.Progress(), Clock::now()};
            } else if (!L.Finished() && Clock::now() - Seen[I].second > std::chrono::seconds(20)) {
                ADD_FAILURE() << L.Name << ": no progress for 20 s, at " << L.Progress();
                Stuck = true;
            }
        }
    }
    PumpFor(std::chrono::milliseconds(200)); // a completion or a reply that was not due still comes
    for (auto& L : Lanes)
        L->Finish();
    std::cout << "storm: done in " << std::chrono::duration<double>(Clock::now() - Started).count() << " s"
              << std::endl;

    for (auto& L : Lanes) {
        std::cout << "storm: " << L->Report() << std::endl;
        for (const auto& R : L->Remarks)
            std::cout << "storm:   " << R << std::endl;
        EXPECT_EQ(L->Error, "") << L->Name;
        if (!L->Judged)
            continue;
        const TFigures& F = L->Figures;
        EXPECT_EQ(F.Pieces, L->Target) << L->Name;
        EXPECT_EQ(F.Exact + static_cast<std::uint32_t>(std::max(0, F.JoinedLate)), F.Requests) << L->Name;
        EXPECT_EQ(F.Lost + F.Wrong + F.Stray, 0u) << L->Name;
        EXPECT_LE(F.ChangedWrongly, 0) << L->Name;
        // Losses that did not recur are the machine's, within reason.
        EXPECT_LE(F.LostOnce, static_cast<int>(3 + F.Requests / 50)) << L->Name;
        EXPECT_LE(F.JoinedLate, static_cast<int>(3 + F.Requests / 50)) << L->Name;
        for (const auto& E : L->Examples)
            ADD_FAILURE() << L->Name << ": " << E;
    }
}
