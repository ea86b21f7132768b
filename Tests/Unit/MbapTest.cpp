// Modbus TCP framing: the MBAP codec of the protocol layer, and the cutter
// that takes whole frames out of a TCP byte stream, fed by hand, over a
// loopback socket, and by mbpoll (Debian's Modbus TCP client) when it is there.

#include <Quorvel.h>
#include <detail/MbapCutter.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

using namespace Quorvel;
using namespace Quorvel::Protocol;
using detail::TMbapCutter;

namespace {

using TBytes = std::vector<std::uint8_t>;

// The read holding registers example of the application protocol (unit 0x11,
// 3 registers from 0x006B) with transaction identifier 0x0102, as every Modbus
// TCP client puts it on the wire: MBAP header, unit identifier, PDU.
const TBytes ExampleBody = {0x11, 0x03, 0x00, 0x6B, 0x00, 0x03};
const TBytes ExampleLine = {0x01, 0x02, 0x00, 0x00, 0x00, 0x06, 0x11, 0x03, 0x00, 0x6B, 0x00, 0x03};

TBytes Contents(const TModbusBuffer& B) {
    return TBytes(B.StartPtr(), B.StartPtr() + B.Size());
}

TBytes Encode(const TBytes& Frame, std::uint16_t Id) {
    TBytes Line(static_cast<std::size_t>(MaxLineSize(tmTCP)));
    const std::int32_t N = EncodeFrame(tmTCP, Frame.data(), static_cast<std::int32_t>(Frame.size()),
                                       Line.data(), static_cast<std::int32_t>(Line.size()));
    Line.resize(static_cast<std::size_t>(N));
    SetMbapTransactionId(Line.data(), Id);
    return Line;
}

// Line bytes of a frame whose PDU is Pdu bytes (a function code, then filler).
TBytes LineWithPdu(std::uint16_t Id, std::size_t Pdu) {
    TBytes Body(1 + Pdu, 0);
    Body[0] = 0x2A;
    Body[1] = FnReadHoldingRegisters;
    for (std::size_t I = 2; I < Body.size(); ++I)
        Body[I] = static_cast<std::uint8_t>(I * 7);
    return Encode(Body, Id);
}

TBytes Join(const std::vector<TBytes>& Parts) {
    TBytes All;
    for (const auto& P : Parts)
        All.insert(All.end(), P.begin(), P.end());
    return All;
}

// Every frame the cutter gives now; fails the test when the stream broke.
std::vector<TBytes> Drain(TMbapCutter& Cutter) {
    std::vector<TBytes> Frames;
    TBytes Frame;
    for (;;) {
        const auto State = Cutter.Next(Frame);
        EXPECT_NE(State, TMbapCutter::csBroken);
        if (State != TMbapCutter::csFrame)
            return Frames;
        Frames.push_back(Frame);
    }
}

} // namespace

TEST(MbapTest, KnownFrameEncodesAndDecodes) {
    EXPECT_EQ(FrameCapacity(tmTCP), 254);
    EXPECT_EQ(MaxLineSize(tmTCP), 260);
    EXPECT_EQ(LineSize(tmTCP, 6), 12);
    EXPECT_EQ(LineSize(tmTCP, 0), MbapHeaderSize - HeaderSize);
    EXPECT_EQ(ErrorCheckSize(tmTCP), 0);

    TBytes Line(20, 0xEE);
    ASSERT_EQ(EncodeFrame(tmTCP, ExampleBody.data(), 6, Line.data(), 20), 12);
    EXPECT_EQ(TBytes(Line.begin(), Line.begin() + 6), (TBytes{0, 0, 0, 0, 0, 6})); // identifier 0 at first
    EXPECT_EQ(Line[12], 0xEE);                                                     // nothing written past it
    Line.resize(12);
    SetMbapTransactionId(Line.data(), 0x0102);
    EXPECT_EQ(Line, ExampleLine);
    EXPECT_EQ(MbapTransactionId(ExampleLine.data()), 0x0102);

    TModbusBuffer B(FrameCapacity(tmTCP));
    ASSERT_TRUE(DecodeFrame(tmTCP, ExampleLine.data(), 12, LineSize(tmTCP, MinRequestSize(tmTCP)), B));
    EXPECT_EQ(Contents(B), ExampleBody);
    EXPECT_EQ(FrameAddress(B), 0x11);
    EXPECT_EQ(FrameFunction(B), FnReadHoldingRegisters);
    EXPECT_EQ(FrameLength(tmTCP, B.StartPtr(), 2, prRequest), 6); // unit and PDU, no check

    // The binary frame has no check: nothing is appended, a unit and a function code suffice.
    TModbusBuffer Built(FrameCapacity(tmTCP));
    Built.PutBlock(ExampleBody.data(), 6);
    AppendErrorCheck(tmTCP, Built);
    EXPECT_EQ(Built.Size(), 6);
    EXPECT_TRUE(VerifyErrorCheck(tmTCP, Built));
    EXPECT_TRUE(CheckFrame(tmTCP, ExampleBody.data(), 2));
    EXPECT_FALSE(CheckFrame(tmTCP, ExampleBody.data(), 1));
    // Silence is timed in milliseconds on a socket, never in character times.
    EXPECT_EQ(RealSilentInterval(tmTCP, 50, 10, 9600), 50u);
}

TEST(MbapTest, ExceptionReplyIsThreeBytes) {
    // Illegal data address, as a server answers the example.
    const TBytes Line = {0x01, 0x02, 0x00, 0x00, 0x00, 0x03, 0x11, 0x83, 0x02};
    TModbusBuffer B(FrameCapacity(tmTCP));
    ASSERT_TRUE(DecodeFrame(tmTCP, Line.data(), 9, LineSize(tmTCP, MinReplySize(tmTCP)), B));
    EXPECT_TRUE(IsExceptionReply(tmTCP, B));
    TServerException Exception = seUnknown;
    std::uint8_t Code = 0;
    DecodeExceptionReply(B, Exception, Code);
    EXPECT_EQ(Code, 2);
    EXPECT_EQ(Exception, ServerExceptionFromCode(2));
    // Three bytes of a normal reply are none.
    const TBytes Normal = {0x11, 0x07, 0x6D};
    TModbusBuffer N(FrameCapacity(tmTCP));
    N.PutBlock(Normal.data(), 3);
    EXPECT_FALSE(IsExceptionReply(tmTCP, N));
}

TEST(MbapTest, EncodeEdges) {
    std::uint8_t Out[16] = {0xEE};
    EXPECT_EQ(EncodeFrame(tmTCP, ExampleBody.data(), 0, Out, 16), 0);
    EXPECT_EQ(Out[0], 0xEE);
    try {
        EncodeFrame(tmTCP, ExampleBody.data(), 6, Out, 11); // one short of the MBAP fields and the frame
        ADD_FAILURE();
    } catch (const EQuorvelError& E) {
        EXPECT_STREQ(E.what(), "Failed to encode frame");
    }
}

struct TRefusal {
    const char* Name;
    TBytes Line;
    std::int32_t MinLine; // the receiver's shortest frame
};

TEST(MbapTest, DecodeRefusesWhatIsNoModbusTcpFrame) {
    const std::int32_t Server = LineSize(tmTCP, MinRequestSize(tmTCP)); // 8
    const std::int32_t Client = LineSize(tmTCP, MinReplySize(tmTCP));   // 9
    const TRefusal Cases[] = {
        {"nothing", {}, 0},
        {"the header and a unit only", {0, 1, 0, 0, 0, 1, 0x11}, 0},
        {"header, unit, function, asked for none shorter", {0, 1, 0, 0, 0, 1, 0x11}, 0},
        {"protocol 1", {0x01, 0x02, 0x00, 0x01, 0x00, 0x06, 0x11, 0x03, 0x00, 0x6B, 0x00, 0x03}, Server},
        {"protocol 0x0100", {0x01, 0x02, 0x01, 0x00, 0x00, 0x06, 0x11, 0x03, 0x00, 0x6B, 0x00, 0x03}, Server},
        {"length says one more",
         {0x01, 0x02, 0x00, 0x00, 0x00, 0x07, 0x11, 0x03, 0x00, 0x6B, 0x00, 0x03},
         Server},
        {"length says one less",
         {0x01, 0x02, 0x00, 0x00, 0x00, 0x05, 0x11, 0x03, 0x00, 0x6B, 0x00, 0x03},
         Server},
        {"length high byte",
         {0x01, 0x02, 0x00, 0x00, 0x01, 0x06, 0x11, 0x03, 0x00, 0x6B, 0x00, 0x03},
         Server},
        {"unit and function: too short for a reply", {0, 1, 0, 0, 0, 2, 0x11, 0x07}, Client},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Name);
        TModbusBuffer B(FrameCapacity(tmTCP));
        B.PutBlock(ExampleBody.data(), 6);
        EXPECT_FALSE(
            DecodeFrame(tmTCP, C.Line.data(), static_cast<std::int32_t>(C.Line.size()), C.MinLine, B));
        EXPECT_EQ(B.Size(), 0);
    }
    // The same two bytes are the shortest request a server takes.
    const TBytes Shortest = {0, 1, 0, 0, 0, 2, 0x11, 0x07};
    TModbusBuffer B(FrameCapacity(tmTCP));
    EXPECT_TRUE(DecodeFrame(tmTCP, Shortest.data(), 8, Server, B));
    EXPECT_EQ(Contents(B), (TBytes{0x11, 0x07}));

    // A length that is true but longer than any frame does not fit the buffer.
    TBytes Huge(6 + 300, 0x01);
    Huge[2] = Huge[3] = 0;
    Huge[4] = 300 >> 8;
    Huge[5] = 300 & 0xFF;
    try {
        DecodeFrame(tmTCP, Huge.data(), static_cast<std::int32_t>(Huge.size()), Server, B);
        ADD_FAILURE();
    } catch (const EQuorvelError& E) {
        EXPECT_STREQ(E.what(), "Failed to decode frame");
    }
    EXPECT_EQ(B.Size(), 0);
}

// --- The cutter ------------------------------------------------------------------------

TEST(MbapTest, CutterGivesTheSameFramesWhateverThePieces) {
    // The shortest frame, the example, the longest frame, an exception reply.
    const std::vector<TBytes> Frames = {LineWithPdu(1, 1), ExampleLine, LineWithPdu(3, MaxPduSize),
                                        TBytes{0, 4, 0, 0, 0, 3, 0x11, 0x83, 0x02}};
    const TBytes Stream = Join(Frames);
    ASSERT_EQ(Frames[2].size(), 260u);
    // Piece sizes, used in turn: byte by byte, all at once, through headers and
    // across frame boundaries.
    const std::vector<std::vector<std::size_t>> Pieces = {{1}, {Stream.size()}, {3}, {5, 11, 2}, {13, 250}};
    for (const auto& Sizes : Pieces) {
        SCOPED_TRACE(::testing::PrintToString(Sizes));
        TMbapCutter Cutter;
        std::vector<TBytes> Got;
        std::size_t At = 0;
        for (std::size_t I = 0; At < Stream.size(); ++I) {
            const std::size_t Piece = std::min(Sizes[I % Sizes.size()], Stream.size() - At);
            Cutter.Push(Stream.data() + At, static_cast<std::int32_t>(Piece));
            At += Piece;
            for (auto& F : Drain(Cutter))
                Got.push_back(std::move(F));
            // Only the unfinished frame stays behind.
            EXPECT_LT(Cutter.Held(), MaxLineSize(tmTCP));
            // The bytes held are a frame begun exactly when they are not all of the frames so far.
            std::size_t Whole = 0;
            for (std::size_t F = 0; F < Got.size(); ++F)
                Whole += Frames[F].size();
            EXPECT_EQ(Cutter.Partial(), At > Whole) << At;
        }
        EXPECT_EQ(Got, Frames);
        EXPECT_EQ(Cutter.Held(), 0);
        // Each frame decodes as a whole, its identifier read from its header.
        for (std::size_t F = 0; F < Got.size(); ++F) {
            TModbusBuffer B(FrameCapacity(tmTCP));
            EXPECT_TRUE(DecodeFrame(tmTCP, Got[F].data(), static_cast<std::int32_t>(Got[F].size()), 0, B));
            EXPECT_EQ(MbapTransactionId(Got[F].data()), F == 1 ? 0x0102 : F + 1);
        }
    }
}

struct TBreak {
    const char* Name;
    TBytes Bytes;
    std::size_t BrokenAfter; // the fewest bytes that show it
};

TEST(MbapTest, CutterBreaksForGoodOnWhatIsNoMbap) {
    const TBreak Cases[] = {
        {"protocol 1", {0x00, 0x01, 0x00, 0x01, 0x00, 0x06, 0x11, 0x03, 0x00, 0x6B, 0x00, 0x03}, 4},
        {"protocol 0xFFFF", {0x00, 0x01, 0xFF, 0xFF}, 4},
        {"length 0", {0x00, 0x01, 0x00, 0x00, 0x00, 0x00}, 6},
        {"length 1: a unit without a function", {0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x11}, 6},
        {"length 255: a PDU over 253 bytes", {0x00, 0x01, 0x00, 0x00, 0x00, 0xFF, 0x11, 0x03}, 6},
        {"length 0xFFFF", {0x00, 0x01, 0x00, 0x00, 0xFF, 0xFF}, 6},
        {"ASCII text", {':', '0', '1', '0', '3', '0', '0'}, 4},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Name);
        TMbapCutter Cutter;
        // A good frame before the damage comes out first.
        Cutter.Push(ExampleLine.data(), static_cast<std::int32_t>(ExampleLine.size()));
        TBytes Frame;
        for (std::size_t I = 0; I < C.Bytes.size(); ++I) {
            Cutter.Push(&C.Bytes[I], 1);
            const auto State = Cutter.Next(Frame);
            if (I == 0) {
                ASSERT_EQ(State, TMbapCutter::csFrame);
                EXPECT_EQ(Frame, ExampleLine);
                continue;
            }
            EXPECT_EQ(State, I + 1 < C.BrokenAfter ? TMbapCutter::csNeedMore : TMbapCutter::csBroken) << I;
        }
        ASSERT_TRUE(Cutter.Broken());
        EXPECT_FALSE(Cutter.Partial());
        // Sticky: a good frame behind it is never taken, nor held.
        Frame.clear();
        Cutter.Push(ExampleLine.data(), static_cast<std::int32_t>(ExampleLine.size()));
        EXPECT_EQ(Cutter.Next(Frame), TMbapCutter::csBroken);
        EXPECT_TRUE(Frame.empty());
        // A new connection starts clean.
        Cutter.Clear();
        EXPECT_FALSE(Cutter.Broken());
        EXPECT_EQ(Cutter.Held(), 0);
        Cutter.Push(ExampleLine.data(), static_cast<std::int32_t>(ExampleLine.size()));
        EXPECT_EQ(Cutter.Next(Frame), TMbapCutter::csFrame);
        EXPECT_EQ(Frame, ExampleLine);
    }
}

TEST(MbapTest, CutterPartialFrameAndClear) {
    TMbapCutter Cutter;
    TBytes Frame;
    EXPECT_FALSE(Cutter.Partial());
    EXPECT_EQ(Cutter.Next(Frame), TMbapCutter::csNeedMore);
    Cutter.Push(ExampleLine.data(), 0); // nothing
    EXPECT_FALSE(Cutter.Partial());
    Cutter.Push(ExampleLine.data(), 11); // one byte short
    EXPECT_TRUE(Cutter.Partial());
    EXPECT_EQ(Cutter.Next(Frame), TMbapCutter::csNeedMore);
    EXPECT_TRUE(Frame.empty());
    // A half frame left hanging is dropped with the connection.
    Cutter.Clear();
    EXPECT_FALSE(Cutter.Partial());
    Cutter.Push(ExampleLine.data(), 12);
    EXPECT_FALSE(Cutter.Partial()); // whole, waiting to be taken
    EXPECT_EQ(Cutter.Next(Frame), TMbapCutter::csFrame);
    EXPECT_EQ(Frame, ExampleLine);
}

// --- Over a real TCP connection ----------------------------------------------------------

namespace {

// A listening socket on 127.0.0.1, an ephemeral port.
struct TLoopbackListener {
    int Fd = -1;
    std::uint16_t Port = 0;

    TLoopbackListener() {
        Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in A{};
        A.sin_family = AF_INET;
        A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t L = sizeof A;
        if (Fd < 0 || ::bind(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 || ::listen(Fd, 4) != 0 ||
            ::getsockname(Fd, reinterpret_cast<sockaddr*>(&A), &L) != 0)
            return;
        Port = ntohs(A.sin_port);
    }
    ~TLoopbackListener() {
        if (Fd >= 0)
            ::close(Fd);
    }

    // The next connection, or -1 after TimeoutMs.
    int Accept(int TimeoutMs) const {
        pollfd P{Fd, POLLIN, 0};
        if (::poll(&P, 1, TimeoutMs) != 1)
            return -1;
        return ::accept4(Fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
};

// Reads from Fd into the cutter until a frame is whole or TimeoutMs passes.
TMbapCutter::TState ReadFrame(int Fd, TMbapCutter& Cutter, TBytes& Frame, int TimeoutMs) {
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    for (;;) {
        const auto State = Cutter.Next(Frame);
        if (State != TMbapCutter::csNeedMore)
            return State;
        const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(
            Deadline - std::chrono::steady_clock::now());
        pollfd P{Fd, POLLIN, 0};
        if (Left.count() <= 0 || ::poll(&P, 1, static_cast<int>(Left.count())) != 1)
            return TMbapCutter::csNeedMore;
        std::uint8_t Buf[64]; // small reads: frames arrive in pieces
        const ssize_t N = ::read(Fd, Buf, sizeof Buf);
        if (N <= 0)
            return TMbapCutter::csNeedMore;
        Cutter.Push(Buf, static_cast<std::int32_t>(N));
    }
}

} // namespace

TEST(MbapTest, CutterOverALoopbackConnectionInSmallWrites) {
    TLoopbackListener Listener;
    ASSERT_NE(Listener.Port, 0) << std::strerror(errno);
    const int Client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(Client, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    A.sin_port = htons(Listener.Port);
    ASSERT_EQ(::connect(Client, reinterpret_cast<sockaddr*>(&A), sizeof A), 0) << std::strerror(errno);
    const int One = 1;
    ::setsockopt(Client, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
    const int Server = Listener.Accept(5000);
    ASSERT_GE(Server, 0);

    // Forty frames of every size class, written in pieces of 1 to 9 bytes.
    std::vector<TBytes> Sent;
    for (std::uint16_t I = 0; I < 40; ++I)
        Sent.push_back(LineWithPdu(I, 1 + (I * 37) % MaxPduSize));
    const TBytes Stream = Join(Sent);
    for (std::size_t At = 0, I = 0; At < Stream.size(); ++I) {
        const std::size_t Piece = std::min<std::size_t>(1 + I % 9, Stream.size() - At);
        ASSERT_EQ(::write(Client, Stream.data() + At, Piece), static_cast<ssize_t>(Piece));
        At += Piece;
    }
    TMbapCutter Cutter;
    std::vector<TBytes> Got;
    TBytes Frame;
    while (Got.size() < Sent.size() && ReadFrame(Server, Cutter, Frame, 10000) == TMbapCutter::csFrame)
        Got.push_back(Frame);
    EXPECT_EQ(Got, Sent);
    EXPECT_FALSE(Cutter.Partial());
    ::close(Client);
    ::close(Server);
}

// mbpoll, a Modbus TCP client of its own, reads the example's registers from a
// server made of the cutter and the codec: its request is cut and decoded, the
// reply it gets is encoded here, and it prints the values it found in it.
TEST(MbapTest, MbpollReadsRegistersThroughTheCodec) {
    const char* Mbpoll = "/usr/bin/mbpoll";
    if (::access(Mbpoll, X_OK) != 0)
        GTEST_SKIP() << "mbpoll is not installed (Debian's mbpoll)";
    TLoopbackListener Listener;
    ASSERT_NE(Listener.Port, 0) << std::strerror(errno);

    char OutName[] = "/tmp/quorvel-mbpoll-XXXXXX";
    const int Out = ::mkstemp(OutName);
    ASSERT_GE(Out, 0);
    const std::string Port = std::to_string(Listener.Port);
    std::vector<std::string> Args = {Mbpoll, "-m", "tcp",   "-a", "17", "-0", "-r", "107", "-c",
                                     "3",    "-t", "4:hex", "-1", "-o", "5",  "-p", Port,  "127.0.0.1"};
    std::vector<char*> Argv;
    for (auto& S : Args)
        Argv.push_back(S.data());
    Argv.push_back(nullptr);
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_adddup2(&Actions, Out, 1);
    posix_spawn_file_actions_adddup2(&Actions, Out, 2);
    pid_t Pid = 0;
    const int Spawned = ::posix_spawn(&Pid, Mbpoll, &Actions, nullptr, Argv.data(), environ);
    posix_spawn_file_actions_destroy(&Actions);
    ::close(Out);
    ASSERT_EQ(Spawned, 0) << std::strerror(Spawned);

    const int Server = Listener.Accept(10000);
    TMbapCutter Cutter;
    TBytes Request;
    const auto State = Server >= 0 ? ReadFrame(Server, Cutter, Request, 10000) : TMbapCutter::csNeedMore;
    if (State == TMbapCutter::csFrame) {
        TModbusBuffer Query(FrameCapacity(tmTCP));
        const bool Valid = DecodeFrame(tmTCP, Request.data(), static_cast<std::int32_t>(Request.size()),
                                       LineSize(tmTCP, MinRequestSize(tmTCP)), Query);
        EXPECT_TRUE(Valid);
        EXPECT_EQ(Contents(Query), ExampleBody) << "the example's request";
        // The reply, under the request's transaction identifier.
        const TBytes Reply =
            Encode({0x11, 0x03, 0x06, 0x02, 0x2B, 0x00, 0x00, 0x00, 0x64}, MbapTransactionId(Request.data()));
        EXPECT_EQ(::write(Server, Reply.data(), Reply.size()), static_cast<ssize_t>(Reply.size()));
    }
    // mbpoll ends by itself after one poll (its timeout is 5 s); it is killed
    // should it hang.
    int Status = 0;
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (::waitpid(Pid, &Status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > Deadline) {
            ::kill(Pid, SIGKILL);
            ::waitpid(Pid, &Status, 0);
            break;
        }
        ::usleep(20000);
    }
    if (Server >= 0)
        ::close(Server);
    std::string Printed;
    if (FILE* F = std::fopen(OutName, "r")) {
        char Buf[512];
        std::size_t N;
        while ((N = std::fread(Buf, 1, sizeof Buf, F)) > 0)
            Printed.append(Buf, N);
        std::fclose(F);
    }
    ::unlink(OutName);
    ASSERT_EQ(State, TMbapCutter::csFrame) << "no request came: " << Printed;
    EXPECT_NE(Printed.find("[107]: \t0x022B"), std::string::npos) << Printed;
    EXPECT_NE(Printed.find("[108]: \t0x0000"), std::string::npos) << Printed;
    EXPECT_NE(Printed.find("[109]: \t0x0064"), std::string::npos) << Printed;
}
