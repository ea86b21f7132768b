// RTU frames that end at their expected length: what a receive takes and what
// it keeps for the next one, where it falls back to silence, the gap kept
// before a frame is sent, and the library against itself in both modes.

#include <Quorvel.h>
#include <detail/ConnectionAccess.h>

#include "Support/ClientFixture.h"
#include "Support/PtyPair.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace Quorvel;
using namespace std::chrono_literals;
using Access = detail::TConnectionAccess;
using QuorvelTest::PumpUntil;
using QuorvelTest::TPtyPair;

namespace {

using TBytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// Body with its CRC, low byte first.
TBytes Rtu(TBytes Body) {
    const std::uint16_t Crc = Protocol::Crc16(Body.data(), static_cast<std::int32_t>(Body.size()));
    Body.push_back(static_cast<std::uint8_t>(Crc & 0xFF));
    Body.push_back(static_cast<std::uint8_t>(Crc >> 8));
    return Body;
}

TBytes Joined(const TBytes& A, const TBytes& B) {
    TBytes Both = A;
    Both.insert(Both.end(), B.begin(), B.end());
    return Both;
}

// SilentInterval 3000 at 19200 8E1: the silence that ends a frame is 1563 ms,
// so a frame that ends well before it ended by its length.
constexpr std::uint32_t LongSilence = 3000;
constexpr auto WellBeforeTheSilence = 1000ms;

class FrameEnd : public ::testing::Test {
protected:
    void Open(TConnectionMode Role, TFrameEnd End, std::uint32_t SilentInterval = LongSilence) {
        Connection.SetPort(Pty.SlavePath());
        Connection.SetConnectionMode(Role);
        Connection.SetSilentInterval(SilentInterval);
        Connection.SetFrameEnd(End);
        Connection.Open();
    }

    // One receive, and how long it took.
    TBytes Receive(Clock::duration* Took = nullptr, std::uint32_t Timeout = 3000) {
        TBytes Buffer(static_cast<std::size_t>(Access::InterimBufferSize(Connection)));
        const auto Start = Clock::now();
        const auto N = Access::ReceiveFrame(Connection, Buffer.data(),
                                            static_cast<std::int32_t>(Buffer.size()), Timeout);
        if (Took != nullptr)
            *Took = Clock::now() - Start;
        Buffer.resize(static_cast<std::size_t>(N));
        return Buffer;
    }

    TPtyPair Pty;
    TModbusConnection Connection;
};

const TBytes Reply = Rtu({0x11, 0x03, 0x06, 0x02, 0x2B, 0x00, 0x00, 0x00, 0x64});
const TBytes Exception = Rtu({0x11, 0x83, 0x02});
const TBytes Request = Rtu({0x11, 0x03, 0x00, 0x6B, 0x00, 0x03});

} // namespace

TEST_F(FrameEnd, AWholeReplyEndsAtItsLengthAndWhatFollowsIsTheNextFrame) {
    Open(cmClient, feExpectedLength);
    Pty.Write(Joined(Reply, Joined(Exception, {0x42})));
    Clock::duration Took{};
    EXPECT_EQ(Receive(&Took), Reply);
    EXPECT_LT(Took, WellBeforeTheSilence);
    EXPECT_EQ(Receive(&Took), Exception); // kept from the first read, whole by its length
    EXPECT_LT(Took, WellBeforeTheSilence);
    EXPECT_EQ(Receive(), TBytes{0x42}); // a byte that tells nothing ends by silence
}

TEST_F(FrameEnd, WhereTheLengthCannotBeToldTheFrameEndsBySilence) {
    Open(cmClient, feExpectedLength);
    struct TCase {
        const char* Name;
        TBytes Bytes;
    };
    TBytes BadCrc = Reply;
    BadCrc.back() ^= 0xFF;
    const TCase Cases[] = {
        // A wrong CRC at the expected length: the frame's true end is later.
        {"bad CRC at the expected length", Joined(BadCrc, {0x01, 0x02})},
        {"custom function code", Rtu({0x11, 0x41, 0x01, 0x02, 0x03})},
        {"return query data echo", Rtu({0x11, 0x08, 0x00, 0x00, 0xA5, 0x37})},
    };
    for (const TCase& C : Cases) {
        Pty.Write(C.Bytes);
        Clock::duration Took{};
        EXPECT_EQ(Receive(&Took), C.Bytes) << C.Name;
        EXPECT_GE(Took, 1500ms) << C.Name; // the silence, not the length
    }
}

// Two requests back to back: a server that ends frames by length answers
// both; one that waits for silence sees one frame that fails its check.
TEST(FrameEndOnTheLine, AServerTakesEachRequestByItsLength) {
    const TBytes Write = Rtu({0x11, 0x06, 0x00, 0x01, 0x00, 0x03});
    for (const TFrameEnd End : {feExpectedLength, feSilence}) {
        TPtyPair Pty;
        TModbusConnection Line;
        Line.SetPort(Pty.SlavePath());
        Line.SetConnectionMode(cmServer);
        Line.SetFrameEnd(End);
        TModbusServer Server;
        Server.SetAddress(0x11);
        Server.SetConnection(&Line);
        Server.OnAcceptCommand = [](TComponent*, std::uint8_t, bool& A) { A = true; };
        Server.OnCanReadHoldingRegister = [](TComponent*, std::uint16_t, bool& A) { A = true; };
        Server.OnCanWriteHoldingRegister = [](TComponent*, std::uint16_t, std::uint16_t,
                                              TItemWriteStatus& S) { S = iwsAllowWrite; };
        int Discarded = 0;
        Line.OnInvalidFrameDiscard = [&](TComponent*) { ++Discarded; };
        Line.Open();
        Pty.Write(Joined(Request, Write));
        if (End == feExpectedLength) {
            // The main thread answers each request: pump while the replies come.
            TBytes Replies;
            const TBytes Expected = Joined(Rtu({0x11, 0x03, 0x06, 0, 0, 0, 0, 0, 0}), Write);
            EXPECT_TRUE(PumpUntil(
                [&] {
                    const TBytes More = Pty.Read(1, 1ms);
                    Replies.insert(Replies.end(), More.begin(), More.end());
                    return Replies.size() >= Expected.size();
                },
                3000ms));
            EXPECT_EQ(Replies, Expected); // a single write's reply echoes it
        } else {
            EXPECT_TRUE(PumpUntil([&] { return Discarded == 1; }, 3000ms));
            EXPECT_TRUE(Pty.Read(1, 100ms).empty());
        }
        Line.Close();
    }
}

// A USB adapter stalls inside a frame for about its latency timer: by length
// a frame whose length is not reached yet survives a pause longer than the
// silence (16 ms here); by silence it falls apart. A long pause ends it either way.
TEST_F(FrameEnd, AStallInsideAFrameOfKnownLength) {
    struct TCase {
        TFrameEnd End;
        std::chrono::milliseconds Pause;
        bool Whole;
    };
    for (const TCase C : {TCase{feExpectedLength, 30ms, true}, TCase{feSilence, 80ms, false},
                          TCase{feExpectedLength, 400ms, false}}) {
        Connection.SetFrameEnd(C.End);
        if (!Connection.Active())
            Open(cmClient, C.End, 4);
        std::thread Sender([&] {
            Pty.Write(TBytes(Reply.begin(), Reply.begin() + 5));
            std::this_thread::sleep_for(C.Pause);
            Pty.Write(TBytes(Reply.begin() + 5, Reply.end()));
        });
        const TBytes First = Receive();
        const TBytes Rest = C.Whole ? TBytes{} : Receive();
        Sender.join();
        if (C.Whole) {
            EXPECT_EQ(First, Reply) << C.End << " " << C.Pause.count();
        } else {
            EXPECT_EQ(First, TBytes(Reply.begin(), Reply.begin() + 5)) << C.End << " " << C.Pause.count();
            EXPECT_EQ(Rest, TBytes(Reply.begin() + 5, Reply.end())) << C.End << " " << C.Pause.count();
        }
    }
}

// A frame that arrives in pieces (an adapter's bursts) is taken whole, a
// stall at any position and of any length up to an adapter's latency timer;
// a frame right behind it changes nothing.
TEST_F(FrameEnd, AFrameWithAStallAtAnyPositionIsTakenWhole) {
    Open(cmClient, feExpectedLength, 4);
    for (const auto Pause : {1ms, 4ms, 16ms}) {
        for (std::size_t At = 1; At < Reply.size(); ++At) {
            const bool Behind = At % 2 == 0;
            std::thread Sender([&] {
                std::this_thread::sleep_for(2ms); // the receive waits already
                Pty.Write(TBytes(Reply.begin(), Reply.begin() + static_cast<std::ptrdiff_t>(At)));
                std::this_thread::sleep_for(Pause);
                const TBytes Rest(Reply.begin() + static_cast<std::ptrdiff_t>(At), Reply.end());
                Pty.Write(Behind ? Joined(Rest, Exception) : Rest);
            });
            EXPECT_EQ(Receive(), Reply) << "stall of " << Pause.count() << " ms after byte " << At;
            if (Behind) {
                EXPECT_EQ(Receive(), Exception) << "stall of " << Pause.count() << " ms after byte " << At;
            }
            Sender.join();
        }
    }
}

// Damage, then a pause of more than the gap between transmissions (2.1 ms
// at 19200, SilentInterval 4) though less than the 16 ms silence, then a good
// frame: the damage is a frame of its own and the good frame is taken whole,
// in either role. A piece cut one byte short is never completed by the first
// byte of the frame after it, even where the check would match.
namespace {

std::vector<std::pair<std::string, TBytes>> DamageBefore(const TBytes& Good) {
    TBytes BadCrc = Good;
    BadCrc.back() ^= 0x5A;
    // Cut before its last byte, the 0x11 that starts every good frame here completes it.
    const TBytes Write = QuorvelTest::WriteCompletedByChance(0x11, 1);
    std::vector<std::pair<std::string, TBytes>> Pieces = {
        {"one byte", {0x11}},
        {"two bytes", {0x11, 0x03}},
        {"a bad CRC", BadCrc},
        {"another unit's unknown function code", Rtu({0x12, 0x47, 0x01})},
        {"noise", TBytes(200, 0xA7)},
        {"another unit's frame", Rtu({0x05, 0x06, 0x00, 0x01, 0x00, 0x02})},
        {"a write cut before its last byte", TBytes(Write.begin(), Write.end() - 1)},
    };
    for (std::size_t Cut = 2; Cut < Good.size() - 1; Cut += 3)
        Pieces.emplace_back("cut after byte " + std::to_string(Cut),
                            TBytes(Good.begin(), Good.begin() + static_cast<std::ptrdiff_t>(Cut)));
    return Pieces;
}

// Writes Piece, keeps the line silent for a while, then writes Good.
std::thread SendAfterDamage(TPtyPair& Pty, const TBytes& Piece, const TBytes& Good) {
    return std::thread([&Pty, Piece, Good] {
        std::this_thread::sleep_for(2ms); // the receive waits already
        Pty.Write(Piece);
        std::this_thread::sleep_for(10ms);
        Pty.Write(Good);
    });
}

} // namespace

TEST_F(FrameEnd, AReplyAfterASilenceIsTakenWhateverCameBefore) {
    Open(cmClient, feExpectedLength, 4);
    for (const auto& [Name, Piece] : DamageBefore(Reply)) {
        std::thread Sender = SendAfterDamage(Pty, Piece, Reply);
        EXPECT_EQ(Receive(), Piece) << Name;
        EXPECT_EQ(Receive(), Reply) << Name;
        Sender.join();
    }
}

TEST(FrameEndOnTheLine, ARequestAfterASilenceIsAnsweredWhateverCameBefore) {
    TPtyPair Pty;
    TModbusConnection Line;
    Line.SetPort(Pty.SlavePath());
    Line.SetConnectionMode(cmServer);
    Line.SetFrameEnd(feExpectedLength);
    TModbusServer Server;
    Server.SetAddress(0x11);
    Server.SetConnection(&Line);
    Server.OnAcceptCommand = [](TComponent*, std::uint8_t, bool& A) { A = true; };
    Server.OnCanReadHoldingRegister = [](TComponent*, std::uint16_t, bool& A) { A = true; };
    int Writes = 0;
    Server.OnCanWriteHoldingRegister = [&](TComponent*, std::uint16_t, std::uint16_t, TItemWriteStatus& S) {
        ++Writes;
        S = iwsAllowWrite;
    };
    std::vector<TBytes> Received;
    Line.OnFrameReceive = [&](TComponent*, const TFrameData& F) { Received.push_back(F); };
    Line.Open();
    const TBytes Expected = Rtu({0x11, 0x03, 0x06, 0, 0, 0, 0, 0, 0});
    for (const auto& [Name, Piece] : DamageBefore(Request)) {
        Received.clear();
        std::thread Sender = SendAfterDamage(Pty, Piece, Request);
        TBytes Replies;
        EXPECT_TRUE(PumpUntil(
            [&] {
                const TBytes More = Pty.Read(1, 1ms);
                Replies.insert(Replies.end(), More.begin(), More.end());
                return Replies.size() >= Expected.size();
            },
            3000ms))
            << Name;
        Sender.join();
        PumpUntil([] { return false; }, 30ms); // a reply that was not due would come now
        const TBytes Late = Pty.Read(64, 1ms);
        Replies.insert(Replies.end(), Late.begin(), Late.end());
        EXPECT_EQ(Replies, Expected) << Name;
        EXPECT_EQ(Received, (std::vector<TBytes>{Piece, Request})) << Name;
    }
    EXPECT_EQ(Writes, 0); // no piece was a write sent whole
    Line.Close();
}

TEST_F(FrameEnd, SilenceModeKeepsBackToBackFramesTogether) {
    Open(cmClient, feSilence, 4);
    Pty.Write(Joined(Reply, Exception));
    EXPECT_EQ(Receive(), Joined(Reply, Exception));
}

// By length, a frame is sent SilentInterval character times after the last
// byte seen on the line, without the 16 ms floor; 0 sends at once.
TEST_F(FrameEnd, TheGapBeforeAFrameIsSentIsTheStandards) {
    Open(cmClient, feExpectedLength, 1000); // 1000 character times of 10 bits at 19200: 521 ms
    auto WriteAfterAReply = [&] {
        Pty.Write(Reply);
        EXPECT_EQ(Receive(), Reply);
        const auto Start = Clock::now();
        EXPECT_TRUE(
            Access::WriteFrame(Connection, Request.data(), static_cast<std::int32_t>(Request.size()), 1000));
        const auto Took = Clock::now() - Start;
        EXPECT_EQ(Pty.Read(Request.size(), 1000ms), Request);
        return Took;
    };
    EXPECT_GE(WriteAfterAReply(), 500ms);
    Connection.SetSilentInterval(0);
    EXPECT_LT(WriteAfterAReply(), 400ms);
}

// A two-wire line echoes the query: by length the echo ends at the query's
// length, and the reply right behind it is taken whole.
TEST(FrameEndOnTheLine, TheEchoEndsAtTheQuerysLengthAndTheReplyFollows) {
    TPtyPair Pty;
    TModbusConnection Line;
    Line.SetPort(Pty.SlavePath());
    Line.SetFrameEnd(feExpectedLength);
    Line.SetEchoQueryBeforeReply(true);
    Line.SetReceiveTimeout(2000);
    TModbusClient Client;
    Client.SetConnection(&Line);
    Client.SetServerAddress(0x11);
    std::vector<std::string> Results;
    Client.OnHoldingRegistersRead = [&](TComponent*, const TTransactionInfo& I, std::uint16_t, std::uint16_t,
                                        const TRegValues& V) {
        std::string S = std::to_string(I.Reply) + ":";
        for (auto R : V)
            S += " " + std::to_string(R);
        Results.push_back(S);
    };
    Line.Open();
    Client.ReadHoldingRegisters(0x6B, 3, nullptr);
    const TBytes Query = Pty.Read(Request.size(), 2000ms);
    ASSERT_EQ(Query, Request);
    Pty.Write(Joined(Query, Reply)); // the echo and the reply in one piece
    ASSERT_TRUE(PumpUntil([&] { return !Results.empty(); }, 3000ms));
    EXPECT_EQ(Results, std::vector<std::string>{"5: 555 0 100"});
    Line.Close();
}

// The library against itself, client and server both ending frames by length
// (and both by silence): every answer arrives, exceptions and custom codes too.
TEST(FrameEndOnTheLine, ClientAndServerInEitherMode) {
    for (const TFrameEnd End : {feExpectedLength, feSilence}) {
        TPtyPair Pty;
        TModbusConnection ServerLine, ClientLine;
        ServerLine.SetConnectionMode(cmServer);
        ServerLine.SetFrameEnd(End);
        ServerLine.SetHookExistingPort(true);
        ServerLine.OnGetHookedPortHandle = [&](TComponent*, TPortHandle& H) { H = Pty.MasterFd(); };
        ClientLine.SetPort(Pty.SlavePath());
        ClientLine.SetFrameEnd(End);
        ClientLine.SetReceiveTimeout(1000);
        TModbusServer Server;
        Server.SetAddress(9);
        Server.SetConnection(&ServerLine);
        Server.OnAcceptCommand = [](TComponent*, std::uint8_t, bool& A) { A = true; };
        Server.OnCanReadHoldingRegister = [](TComponent*, std::uint16_t Addr, bool& A) { A = Addr < 100; };
        Server.OnGetHoldingRegisterValue = [](TComponent*, std::uint16_t A, std::uint16_t& V) { V = A + 1; };
        Server.OnCanWriteHoldingRegister = [](TComponent*, std::uint16_t, std::uint16_t,
                                              TItemWriteStatus& S) { S = iwsAllowWrite; };

        TModbusClient Client;
        Client.SetConnection(&ClientLine);
        Client.SetServerAddress(9);
        std::vector<std::string> Results;
        Client.OnHoldingRegistersRead = [&](TComponent*, const TTransactionInfo& I, std::uint16_t,
                                            std::uint16_t, const TRegValues& V) {
            std::string S = std::to_string(I.Reply) + ":";
            for (auto R : V)
                S += " " + std::to_string(R);
            Results.push_back(S);
        };
        Client.OnMultipleRegistersWrite = [&](TComponent*, const TTransactionInfo& I, std::uint16_t,
                                              std::uint16_t Count, const TRegValues&) {
            Results.push_back(std::to_string(I.Reply) + ": wrote " + std::to_string(Count));
        };
        Client.OnCustomTransactionComplete = [&](TComponent*, const TTransactionInfo& I, std::uint8_t,
                                                 const TByteString&, const TByteString&) {
            Results.push_back(std::to_string(I.Reply) + ": custom " + std::to_string(I.ExceptionCode));
        };

        ServerLine.Open();
        ClientLine.Open();
        for (int I = 0; I < 20; ++I)
            Client.ReadHoldingRegisters(static_cast<std::uint16_t>(I), 2, nullptr);
        Client.WriteMultipleRegisters(5, {1, 2, 3}, nullptr);
        Client.ReadHoldingRegisters(99, 2, nullptr);                // 100 is not readable: an exception
        Client.InitCustomTransaction(0x41, {1, 2}, false, nullptr); // not served: exception 01
        ASSERT_TRUE(PumpUntil([&] { return Results.size() == 23; }, 20s)) << End;
        for (int I = 0; I < 20; ++I)
            EXPECT_EQ(Results[static_cast<std::size_t>(I)],
                      "5: " + std::to_string(I + 1) + " " + std::to_string(I + 2));
        EXPECT_EQ(Results[20], "5: wrote 3");
        EXPECT_EQ(Results[21], "4: 0 0");
        EXPECT_EQ(Results[22], "4: custom 1");
        ClientLine.Close();
        ServerLine.Close();
    }
}
