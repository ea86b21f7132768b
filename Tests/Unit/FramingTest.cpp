// RTU and ASCII framing: the codec's encoding and decoding with every rejection
// rule, the inspections the engine makes on replies, and the connection's use of
// them for its mode and role.

#include <Quorvel.h>
#include <detail/ConnectionAccess.h>
#include <detail/RtuFrameCut.h>

#include "Support/ClientFixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Quorvel;
using Access = detail::TConnectionAccess;

namespace {

using TBytes = std::vector<std::uint8_t>;

// Turns the characters of S into bytes, for the ASCII lines on the wire.
TBytes Bytes(const std::string& S) {
    return TBytes(S.begin(), S.end());
}

// The codec of one mode, receiving as a client (replies) or a server (requests).
struct TFraming {
    TTransmissionMode Mode;
    TConnectionMode Role;

    // The role defaults to client, so Decode checks lines against the shortest reply unless the
    // role is set to server.
    TFraming(TTransmissionMode AMode, TConnectionMode ARole = cmClient) : Mode(AMode), Role(ARole) {}

    // The shortest line frame this side takes: an exception reply, or a request.
    std::int32_t MinLine() const {
        // Converts the shortest binary frame for this role to its length on the line. For ASCII a
        // frame of n bytes takes 1+2n+2 characters: a 4-byte exception reply gives 11 and a 3-byte
        // request gives 9. RTU keeps its sizes, 5 and 4.
        return Protocol::LineSize(Mode, Role == cmClient ? Protocol::MinReplySize(Mode)
                                                         : Protocol::MinRequestSize(Mode));
    }

    // A binary frame of Body plus the mode's error check.
    TBytes Frame(const TBytes& Body) {
        // The buffer holds FrameCapacity bytes, 256 for RTU and 255 for ASCII. AppendErrorCheck
        // adds the mode's check: a 2-byte CRC for RTU, a 1-byte LRC for ASCII.
        TModbusBuffer B(Protocol::FrameCapacity(Mode));
        for (auto Byte : Body)
            B.PutByte(Byte);
        Protocol::AppendErrorCheck(Mode, B);
        return TBytes(B.StartPtr(), B.StartPtr() + B.Size());
    }

    TBytes Encode(const TBytes& Frame) {
        // Out is sized to the longest line and prefilled with 0xEE, then cut to the count
        // EncodeFrame returns.
        TBytes Out(static_cast<std::size_t>(Protocol::MaxLineSize(Mode)), 0xEE);
        const auto N = Protocol::EncodeFrame(Mode, Frame.data(), static_cast<std::int32_t>(Frame.size()),
                                             Out.data(), static_cast<std::int32_t>(Out.size()));
        Out.resize(static_cast<std::size_t>(N));
        return Out;
    }

    // Decodes Line into Buffer; returns the verdict.
    bool Decode(const TBytes& Line, TModbusBuffer& Buffer) {
        // MinLine is passed as the shortest acceptable line, so the same bytes can be valid for a
        // server yet too short for a client.
        return Protocol::DecodeFrame(Mode, Line.data(), static_cast<std::int32_t>(Line.size()), MinLine(),
                                     Buffer);
    }
};

TBytes Contents(const TModbusBuffer& B) {
    return TBytes(B.StartPtr(), B.StartPtr() + B.Size());
}

} // namespace

TEST(FramingTest, SizesByMode) {
    EXPECT_EQ(Protocol::FrameCapacity(tmRTU), 256);
    EXPECT_EQ(Protocol::FrameCapacity(tmASCII), 255);
    EXPECT_EQ(Protocol::MaxLineSize(tmRTU), 256);
    EXPECT_EQ(Protocol::MaxLineSize(tmASCII), 513);
    EXPECT_EQ(Protocol::ErrorCheckSize(tmRTU), 2);
    EXPECT_EQ(Protocol::ErrorCheckSize(tmASCII), 1);
    EXPECT_EQ(TModbusConnection::HeaderSize, 1);
    // The connection takes the sizes of its mode, and the shortest frame of its role.
    struct TCase {
        TTransmissionMode Mode;
        TConnectionMode Role;
        std::int32_t Interim, MinFrame;
    };
    // Each case builds a fresh connection and sets its mode and then its role. For TCP the interim
    // buffer is 260 and the minimum frames are 9 and 8.
    for (const TCase C :
         {TCase{tmRTU, cmClient, 256, 5}, TCase{tmRTU, cmServer, 256, 4}, TCase{tmASCII, cmClient, 513, 11},
          TCase{tmASCII, cmServer, 513, 9}, TCase{tmTCP, cmClient, 260, 9}, TCase{tmTCP, cmServer, 260, 8}}) {
        TModbusConnection Connection;
        Connection.SetTransmissionMode(C.Mode);
        Connection.SetConnectionMode(C.Role);
        EXPECT_EQ(Access::InterimBufferSize(Connection), C.Interim) << C.Mode << C.Role;
        EXPECT_EQ(Access::MinFrameSize(Connection), C.MinFrame) << C.Mode << C.Role;
        EXPECT_EQ(TFraming(C.Mode, C.Role).MinLine(), C.MinFrame);
    }
}

TEST(FramingTest, WorkedExampleOnTheLineInBothModes) {
    const TBytes Body{0x01, 0x03, 0x00, 0x00, 0x00, 0x01};
    TFraming Rtu(tmRTU), Ascii(tmASCII);
    // The RTU CRC follows the body as 0x84 0x0A. The ASCII LRC is the two's complement of the byte
    // sum: 1+3+1 = 5 gives 0xFB.
    EXPECT_EQ(Rtu.Encode(Rtu.Frame(Body)), (TBytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A}));
    EXPECT_EQ(Ascii.Frame(Body), (TBytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0xFB}));
    EXPECT_EQ(Ascii.Encode(Ascii.Frame(Body)), Bytes(":010300000001FB\r\n"));
    // The sum 0x11+0x03+0x6B+0x03 = 0x82 gives the LRC 0x7E, the frame the cutter tests use.
    EXPECT_EQ(Ascii.Encode(Ascii.Frame({0x11, 0x03, 0x00, 0x6B, 0x00, 0x03})), Bytes(":1103006B00037E\r\n"));
}

TEST(FramingTest, EmitHeaderWritesTheAddressOfClientServerOrBroadcast) {
    TModbusConnection Connection;
    TModbusBuffer B(8);
    TModbusClient Client;
    Client.SetServerAddress(17);
    TModbusServer Server;
    Server.SetAddress(247);
    // Each call appends one address byte (HeaderSize is 1): 0 with no peer, the client's server
    // address 17, then the server's own address 247.
    Access::EmitHeader(Connection, nullptr, B);
    Access::EmitHeader(Connection, &Client, B);
    Access::EmitHeader(Connection, Server, B);
    EXPECT_EQ(Contents(B), (TBytes{0, 17, 247}));
}

TEST(FramingTest, EncodeEdges) {
    for (auto Mode : {tmRTU, tmASCII}) {
        std::uint8_t Out[8] = {0xEE, 0xEE, 0xEE, 0xEE};
        // An empty frame encodes to zero bytes and leaves Out untouched.
        EXPECT_EQ(Protocol::EncodeFrame(Mode, Out, 0, Out, 4), 0) << Mode;
        EXPECT_EQ(Out[0], 0xEE); // nothing written

        const std::uint8_t Two[] = {0x01, 0x02};
        try {
            // Two bytes need 2 bytes of room in RTU and 1+4+2 = 7 in ASCII. Room of 1 or 6 is one
            // short, and EncodeFrame raises instead of truncating.
            Protocol::EncodeFrame(Mode, Two, 2, Out, Mode == tmRTU ? 1 : 6);
            ADD_FAILURE() << Mode;
        } catch (const EQuorvelError& E) {
            EXPECT_STREQ(E.what(), "Failed to encode frame");
        }
        // With exactly enough room, the return value is the count written.
        EXPECT_EQ(Protocol::EncodeFrame(Mode, Two, 2, Out, Mode == tmRTU ? 2 : 4 + 3), Mode == tmRTU ? 2 : 7);
    }
}

TEST(FramingTest, LargestAsciiFrameFillsTheLineBufferExactly) {
    TFraming F(tmASCII);
    // 255 bytes holding 0 to 254, the largest ASCII frame: its line of 1+510+2 = 513 characters
    // equals MaxLineSize, and the last byte 0xFE is encoded just before CR LF.
    TBytes Frame(255);
    for (std::size_t I = 0; I < Frame.size(); ++I)
        Frame[I] = static_cast<std::uint8_t>(I);
    const TBytes Line = F.Encode(Frame);
    ASSERT_EQ(Line.size(), 513u);
    EXPECT_EQ(Line.front(), ':');
    EXPECT_EQ(std::string(Line.begin() + 1, Line.begin() + 7), "000102");
    EXPECT_EQ(std::string(Line.end() - 4, Line.end()), "FE\r\n");

    TModbusBuffer Back(255);
    F.Decode(Line, Back); // the LRC is whatever the last byte is; only the bytes matter
    EXPECT_EQ(Contents(Back), Frame);
}

TEST(FramingTest, RtuDecode) {
    TFraming Client(tmRTU), Server(tmRTU, cmServer);
    const TBytes Reply = Client.Frame({0x01, 0x03, 0x02, 0x00, 0x2A});
    ASSERT_EQ(Reply.size(), 7u);

    TModbusBuffer B(256);
    EXPECT_TRUE(Client.Decode(Reply, B));
    EXPECT_EQ(Contents(B), Reply);

    TBytes Flipped = Reply;
    // A flipped data bit fails the CRC, but the seven bytes stay in the buffer for inspection.
    Flipped[3] ^= 0x10;
    EXPECT_FALSE(Client.Decode(Flipped, B));
    EXPECT_EQ(Contents(B), Flipped); // a failed check leaves the frame in the buffer
    Flipped = Reply;
    Flipped[6] ^= 0x01; // the check itself
    EXPECT_FALSE(Client.Decode(Flipped, B));

    // Four bytes are too short for a reply, whatever their CRC, but enough for a request.
    const TBytes Request = Client.Frame({0x01, 0x07});
    // A frame shorter than the minimum is refused before any check and leaves the buffer empty,
    // unlike a CRC failure.
    EXPECT_FALSE(Client.Decode(Request, B));
    EXPECT_EQ(B.Size(), 0);
    EXPECT_TRUE(Server.Decode(Request, B));
    // Three bytes fall below even the server's minimum of 4.
    EXPECT_FALSE(Server.Decode(TBytes(Request.begin(), Request.begin() + 3), B));
    EXPECT_EQ(B.Size(), 0);
}

TEST(FramingTest, RtuDecodeOfAnOversizedFrameRaisesAndLeavesTheBufferEmpty) {
    TFraming F(tmRTU);
    TModbusBuffer B(256);
    B.PutByte(1);
    try {
        // 257 bytes exceed the RTU capacity of 256. Decode raises instead of returning false, and
        // empties the buffer that held one byte.
        F.Decode(TBytes(257, 0), B);
        ADD_FAILURE();
    } catch (const EQuorvelError& E) {
        EXPECT_STREQ(E.what(), "Failed to decode frame");
    }
    EXPECT_EQ(B.Size(), 0);
}

struct TAsciiCase {
    const char* Name;
    std::string Line;
    TConnectionMode Role;
    bool Valid;
};

TEST(FramingTest, AsciiDecodeRejectsBadFramingInOrder) {
    const std::string Example = ":010300000001FB\r\n";
    // The expected results below, traced: ":0107F8\r\n" has 9 characters, enough for a server's 9
    // but short of a client's 11. A line of 1+2n+2 characters always has odd length, so 12
    // characters fails. The exception reply's LRC: 0x01+0x83+0x02 = 0x86, so 0x7A.
    const TAsciiCase Cases[] = {
        {"worked example", Example, cmClient, true},
        {"9 characters, client", ":0107F8\r\n", cmClient, false},
        {"9 characters, server", ":0107F8\r\n", cmServer, true},
        {"7 characters, server", ":01FF\r\n", cmServer, false},
        {"12 characters (even)", ":01830279F\r\n", cmClient, false},
        {"no colon", ";010300000001FB\r\n", cmClient, false},
        {"ends LF CR", ":010300000001FB\n\r", cmClient, false},
        {"LF without CR", ":010300000001FB\n\n", cmClient, false},
        {"wrong LRC", ":010300000001FC\r\n", cmClient, false},
        {"exception reply", ":0183027A\r\n", cmClient, true},
    };
    for (const auto& C : Cases) {
        TFraming F(tmASCII, C.Role);
        TModbusBuffer B(255);
        EXPECT_EQ(F.Decode(Bytes(C.Line), B), C.Valid) << C.Name;
    }
}

TEST(FramingTest, AsciiDecodeOfTheWorkedExample) {
    TFraming F(tmASCII);
    TModbusBuffer B(255);
    ASSERT_TRUE(F.Decode(Bytes(":010300000001FB\r\n"), B));
    EXPECT_EQ(Contents(B), (TBytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0xFB}));
    // After decoding, the position rests on the LRC byte at offset 6, past the six body bytes.
    EXPECT_EQ(B.Position(), 6); // left on the check

    // A framing defect leaves the buffer empty; a failed LRC leaves the frame.
    EXPECT_FALSE(F.Decode(Bytes(":010300000001FB\n\r"), B));
    EXPECT_EQ(B.Size(), 0);
    EXPECT_FALSE(F.Decode(Bytes(":010300000001FA\r\n"), B));
    EXPECT_EQ(Contents(B), (TBytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0xFA}));
}

TEST(FramingTest, AsciiCharactersAreNotValidated) {
    // Small letters are not hexadecimal digits to the decoder: the pair f,b still
    // yields 0xFB, but 0,b yields 0x2B; the LRC then judges the frame.
    TFraming F(tmASCII);
    TModbusBuffer B(255);
    EXPECT_TRUE(F.Decode(Bytes(":010300000001fb\r\n"), B));
    EXPECT_EQ(B.StartPtr()[6], 0xFB);
    F.Decode(Bytes(":0b0300000001FB\r\n"), B);
    EXPECT_EQ(B.StartPtr()[0], 0x2B);
}

TEST(FramingTest, RoundTripInEveryMode) {
    // A body longer than both minimums, so each mode and role takes it. Encode then Decode must
    // give back the exact framed bytes, check included.
    const TBytes Body{0x11, 0x10, 0x00, 0x01, 0x00, 0x02, 0x04, 0x00, 0x0A, 0x01, 0x02};
    for (auto Mode : {tmRTU, tmASCII}) {
        for (auto Role : {cmClient, cmServer}) {
            TFraming F(Mode, Role);
            const TBytes Frame = F.Frame(Body);
            TModbusBuffer B(Protocol::FrameCapacity(Mode));
            EXPECT_TRUE(F.Decode(F.Encode(Frame), B)) << Mode << Role;
            EXPECT_EQ(Contents(B), Frame);
        }
    }
}

TEST(FramingTest, ReplyInspections) {
    TFraming F(tmRTU);
    // Clears the buffer, then loads the body framed with its CRC, so the inspections see a full
    // RTU frame.
    auto Load = [&](TModbusBuffer& B, const TBytes& Body) {
        B.SetSize(0);
        const TBytes Frame = F.Frame(Body);
        B.PutBlock(Frame.data(), static_cast<std::int32_t>(Frame.size()));
    };
    TModbusBuffer Query(256), Reply(256);
    Load(Query, {0x01, 0x03, 0x00, 0x00, 0x00, 0x01});

    Load(Reply, {0x01, 0x83, 0x02});
    EXPECT_EQ(Protocol::FrameAddress(Reply), 1);
    EXPECT_EQ(Protocol::FrameFunction(Reply), 0x83);
    EXPECT_EQ(Protocol::FrameAddress(Query), Protocol::FrameAddress(Reply));
    EXPECT_TRUE(Protocol::IsSameFunction(Query, Reply));
    // An RTU exception reply here is address, function with the high bit set, and code, plus the
    // CRC: 5 bytes. The cases below fail on one byte more and on the bare 0x80.
    EXPECT_TRUE(Protocol::IsExceptionReply(F.Mode, Reply));
    TServerException Kind = seUnknown;
    std::uint8_t Code = 0;
    // Code 2 maps to seIllegalDataAddress. Code 0x0B maps to seUnknown, yet the raw code is still
    // returned.
    Protocol::DecodeExceptionReply(Reply, Kind, Code);
    EXPECT_EQ(Kind, seIllegalDataAddress);
    EXPECT_EQ(Code, 2);

    Load(Reply, {0x01, 0x84, 0x0B});
    Protocol::DecodeExceptionReply(Reply, Kind, Code);
    EXPECT_EQ(Kind, seUnknown);
    EXPECT_EQ(Code, 0x0B);
    // 0x83 matched the query's 0x03, so the comparison ignores the exception bit, but 0x84 carries
    // another function underneath.
    EXPECT_FALSE(Protocol::IsSameFunction(Query, Reply));

    Load(Reply, {0x01, 0x83, 0x02, 0x00}); // one byte too long
    EXPECT_FALSE(Protocol::IsExceptionReply(F.Mode, Reply));
    Load(Reply, {0x01, 0x80, 0x02}); // 0x80 has no function code under it
    EXPECT_FALSE(Protocol::IsExceptionReply(F.Mode, Reply));
    Load(Reply, {0x01, 0x04, 0x02, 0x00, 0x2A});
    EXPECT_FALSE(Protocol::IsSameFunction(Query, Reply));

    Load(Reply, {0x09, 0x03, 0x02, 0x00, 0x2A});
    EXPECT_NE(Protocol::FrameAddress(Query), Protocol::FrameAddress(Reply));
}

TEST(FramingTest, AsciiExceptionReplyHasItsOwnLength) {
    TFraming F(tmASCII);
    TModbusBuffer Reply(255);
    ASSERT_TRUE(F.Decode(Bytes(":0183027A\r\n"), Reply));
    // Four bytes: address, function, exception code and the LRC, which VerifyErrorCheck then
    // accepts.
    EXPECT_EQ(Reply.Size(), 4);
    EXPECT_TRUE(Protocol::IsExceptionReply(F.Mode, Reply));
    EXPECT_TRUE(Protocol::VerifyErrorCheck(F.Mode, Reply));
}

// Where a receive by length cuts a run of RTU bytes, given the silences the
// line kept inside it: a frame after a silence is never swallowed by damage
// before it, and a frame across a silence is taken only when the line confirms
// its end.
namespace {

// Joins the parts in order into one run of bytes.
TBytes Cat(std::initializer_list<TBytes> Parts) {
    TBytes All;
    for (const TBytes& P : Parts)
        All.insert(All.end(), P.begin(), P.end());
    return All;
}

} // namespace

TEST(FramingTest, RtuCutByLengthAndSilences) {
    const TBytes Read = QuorvelTest::RtuFrame({0x11, 0x03, 0x00, 0x6B, 0x00, 0x03});
    // Cut before its last byte, the 0x11 that starts the request completes it.
    const TBytes Write = QuorvelTest::WriteCompletedByChance(0x11, 1);
    // The write without its last byte, so that a following 0x11 can complete it.
    const TBytes Cut = TBytes(Write.begin(), Write.end() - 1);
    TBytes BadCrc = Read;
    BadCrc.back() ^= 0x5A;
    const auto R = static_cast<std::int32_t>(Read.size());
    const auto W = static_cast<std::int32_t>(Write.size());
    struct TCase {
        const char* Name;
        TBytes Bytes;
        std::vector<std::int32_t> Silences;
        detail::TRtuFrameCut Expected; // Start, Length, Confirm, Awaiting
    };
    // Silences lists the offsets where the line went quiet. Traced: a silence at W-1 drops the cut
    // write and takes the request at W-1. Without it, Cut plus the request's 0x11 is a whole write
    // at 0 of length W. With the silence but only that 0x11 so far, the write is taken only with
    // Confirm while the request is still awaited.
    const TCase Cases[] = {
        {"a whole request", Read, {}, {0, R, false, false}},
        {"two requests back to back", Cat({Read, Read}), {}, {0, R, false, false}},
        {"a part of a request", TBytes(Read.begin(), Read.begin() + 5), {}, {0, 0, false, true}},
        {"a cut write, a silence, a request", Cat({Cut, Read}), {W - 1}, {W - 1, R, false, false}},
        {"the same without the silence: joined by chance", Cat({Cut, Read}), {}, {0, W, false, false}},
        {"the cut write and the request's first byte so far",
         Cat({Cut, {0x11}}),
         {W - 1},
         {0, W, true, true}},
        {"two bytes, a silence, a request", Cat({{0x11, 0x03}, Read}), {2}, {2, R, false, false}},
        {"a bad CRC, a silence, a request", Cat({BadCrc, Read}), {R}, {R, R, false, false}},
        {"noise, silences, a request", Cat({{0xFF, 0x00, 0x42}, {0x17}, Read}), {3, 4}, {4, R, false, false}},
        {"a request stalled inside, the line silent after it", Read, {3}, {0, R, true, false}},
        {"a request stalled inside, a silence, another", Cat({Read, Read}), {3, R}, {0, R, false, false}},
        {"a request stalled inside, a request right behind", Cat({Read, Read}), {3}, {0, R, false, false}},
        {"a request stalled inside, noise right behind",
         Cat({Read, {0x00, 0x00}}),
         {3},
         {0, 0, false, false}},
    };
    for (const TCase& C : Cases) {
        // The callback CutRtuFrame calls to test for a whole valid request of at most Count bytes
        // at Start. It returns that request's length or 0, and sets Awaiting when the length needs
        // more bytes than Count. Sure is always false here.
        auto Whole = [&](std::int32_t Start, std::int32_t Count, bool& Awaiting, bool& Sure) {
            Sure = false;
            const std::uint8_t* At = C.Bytes.data() + Start;
            const std::int32_t Length = Protocol::FrameLength(tmRTU, At, Count, Protocol::prRequest);
            Awaiting = Length == Protocol::PduLengthNeedMore || Length > Count;
            return Length > 0 && Length <= Count && Protocol::CheckFrame(tmRTU, At, Length) ? Length : 0;
        };
        const detail::TRtuFrameCut Got =
            detail::CutRtuFrame(static_cast<std::int32_t>(C.Bytes.size()), C.Silences, Whole);
        EXPECT_EQ(Got.Start, C.Expected.Start) << C.Name;
        EXPECT_EQ(Got.Length, C.Expected.Length) << C.Name;
        EXPECT_EQ(Got.Confirm, C.Expected.Confirm) << C.Name;
        EXPECT_EQ(Got.Awaiting, C.Expected.Awaiting) << C.Name;
    }
}
