// TCP ports: the name parser, and the sockets over loopback, with both ends of
// each connection made by the library itself (a listener and ConnectTcp).
//
// The connect timeout has no live test: with no network here, an address that
// never answers cannot be had reliably (an unroutable one fails at once, and a
// listener with a full backlog still completes connects on Linux).

#include "detail/TcpSocket.h"
#include "ModbusConnection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <netdb.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace {

using namespace Quorvel;
using namespace Quorvel::detail;
using namespace std::chrono_literals;
using TBytes = std::vector<std::uint8_t>;
using TClock = std::chrono::steady_clock;

long long MsSince(TClock::time_point Start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - Start).count();
}

// ---------------------------------------------------------------------------
// Port names

TEST(TcpPortNameTest, TellsTcpNamesFromSerialOnes) {
    struct TCase {
        const char* Name;
        bool Tcp;
    };
    const TCase Cases[] = {
        {"tcp://plc:502", true}, {"TCP://plc:502", true},
        {"Tcp://", true},        {"tcp://", true},
        {"tcp:/plc:502", false}, {"tcp:plc", false},
        {"COM1", false},         {"/dev/ttyS0", false},
        {"ttyUSB0", false},      {"", false},
        {"udp://h:1", false},    {"xtcp://h:1", false},
    };
    for (const auto& C : Cases) {
        EXPECT_EQ(IsTcpPortName(C.Name), C.Tcp) << C.Name;
        EXPECT_EQ(IsTcpPort(C.Name), C.Tcp) << C.Name;
    }
}

TEST(TcpPortNameTest, ParsesHostAndPort) {
    struct TCase {
        const char* Name;
        const char* Host;
        std::uint16_t Port;
    };
    const TCase Cases[] = {
        {"tcp://127.0.0.1:502", "127.0.0.1", 502},
        {"TCP://plc-7.example.com:1", "plc-7.example.com", 1},
        {"tcp://localhost:65535", "localhost", 65535},
        {"tcp://gw_2:00502", "gw_2", 502},
        {"tcp://[::1]:502", "::1", 502},
        {"tcp://[2001:DB8::7]:1502", "2001:DB8::7", 1502},
        {"tcp://[::ffff:192.0.2.7]:502", "::ffff:192.0.2.7", 502},
        {"tcp://[fe80::1%eth0]:502", "fe80::1%eth0", 502},
    };
    for (const auto& C : Cases) {
        TTcpAddress Address;
        std::string Error = "stale";
        ASSERT_TRUE(ParseTcpPortName(C.Name, Address, Error)) << C.Name << ": " << Error;
        EXPECT_EQ(Address.Host, C.Host) << C.Name;
        EXPECT_EQ(Address.Port, C.Port) << C.Name;
        EXPECT_EQ(Error, "") << C.Name;
    }
}

TEST(TcpPortNameTest, RefusesBadNamesWithTheReason) {
    struct TCase {
        const char* Name;
        const char* Error;
    };
    const TCase Cases[] = {
        {"COM1", "'COM1' is not a TCP port name: write tcp://HOST:PORT"},
        {"tcp://", "'tcp://' has no host: write tcp://HOST:PORT"},
        {"tcp://host", "'tcp://host' has no port: write tcp://HOST:PORT"},
        {"tcp://host:", "'tcp://host:' has no port: write tcp://HOST:PORT"},
        {"tcp://:502", "'tcp://:502' has no host: write tcp://HOST:PORT"},
        {"tcp://h:0", "bad port number '0' in 'tcp://h:0' (1 to 65535)"},
        {"tcp://h:65536", "bad port number '65536' in 'tcp://h:65536' (1 to 65535)"},
        {"tcp://h:70000", "bad port number '70000' in 'tcp://h:70000' (1 to 65535)"},
        {"tcp://h:99999999999999999999", "bad port number '99999999999999999999' in "
                                         "'tcp://h:99999999999999999999' (1 to 65535)"},
        {"tcp://h:-1", "bad port number '-1' in 'tcp://h:-1' (1 to 65535)"},
        {"tcp://h:+502", "bad port number '+502' in 'tcp://h:+502' (1 to 65535)"},
        {"tcp://h:502/x", "bad port number '502/x' in 'tcp://h:502/x' (1 to 65535)"},
        {"tcp://h:502 ", "bad port number '502 ' in 'tcp://h:502 ' (1 to 65535)"},
        {"tcp://h:modbus", "bad port number 'modbus' in 'tcp://h:modbus' (1 to 65535)"},
        {"tcp://::1:502", "'tcp://::1:502' has more than one ':': write an IPv6 address in brackets, "
                          "tcp://[ADDRESS]:PORT"},
        {"tcp://fe80::1:502", "'tcp://fe80::1:502' has more than one ':': write an IPv6 address in "
                              "brackets, tcp://[ADDRESS]:PORT"},
        {"tcp://[::1", "'tcp://[::1' has a '[' without its ']': write tcp://[IPv6 address]:PORT"},
        {"tcp://[::1]", "'tcp://[::1]' has no port: write tcp://HOST:PORT"},
        {"tcp://[::1]502", "unexpected '502' after the address in 'tcp://[::1]502': write tcp://[IPv6 "
                           "address]:PORT"},
        {"tcp://[]:502", "'tcp://[]:502' has no host: write tcp://HOST:PORT"},
        {"tcp://[plc]:502", "bad IPv6 address 'plc' in 'tcp://[plc]:502'"},
        {"tcp://[::1%]:502", "bad IPv6 address '::1%' in 'tcp://[::1%]:502'"},
        {"tcp://my plc:502", "bad host name 'my plc' in 'tcp://my plc:502'"},
        {"tcp://user@plc:502", "bad host name 'user@plc' in 'tcp://user@plc:502'"},
        {"tcp://plc/x:502", "bad host name 'plc/x' in 'tcp://plc/x:502'"},
    };
    for (const auto& C : Cases) {
        TTcpAddress Address{"untouched", 7};
        std::string Error;
        EXPECT_FALSE(ParseTcpPortName(C.Name, Address, Error)) << C.Name;
        EXPECT_EQ(Error, C.Error) << C.Name;
        EXPECT_EQ(Address.Host, "untouched") << C.Name;
        EXPECT_EQ(Address.Port, 7) << C.Name;
    }
}

// ---------------------------------------------------------------------------
// Sockets over loopback

// Waits (seconds, not milliseconds) for a client on Listener and takes it.
std::unique_ptr<TTcpStream> AcceptOne(TTcpListener& Listener) {
    pollfd P{Listener.Handle(), POLLIN, 0};
    if (poll(&P, 1, 5000) != 1)
        return nullptr;
    return Listener.Accept();
}

// Reads from Stream, waiting for each chunk, until Count bytes or the stream is lost.
TBytes ReadBytes(TTcpStream& Stream, std::size_t Count) {
    TBytes Bytes;
    const auto Start = TClock::now();
    while (Bytes.size() < Count && MsSince(Start) < 10000) {
        const TWaitResult W = Stream.WaitReadable(500, nullptr);
        if (W == wrFailed)
            break;
        if (W != wrReadable)
            continue;
        std::uint8_t Chunk[65536];
        const std::int32_t N = Stream.Read(Chunk, sizeof Chunk);
        Bytes.insert(Bytes.end(), Chunk, Chunk + N);
    }
    return Bytes;
}

// The bytes queued on Stream's side, not yet read.
int Queued(const TTcpStream& Stream) {
    int Count = -1;
    EXPECT_EQ(ioctl(Stream.Handle(), FIONREAD, &Count), 0);
    return Count;
}

// A client and the server's end of its connection, over IPv4 loopback.
class TcpSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::error_code Error;
        Listener = TTcpListener::Listen({"127.0.0.1", 0}, Error);
        ASSERT_TRUE(Listener) << Error.message();
        Port = Listener->LocalPort();
        ASSERT_NE(Port, 0);
        Client = ConnectTcp({"127.0.0.1", Port}, 5000, Error);
        ASSERT_TRUE(Client) << Error.message();
        EXPECT_FALSE(Error);
        Server = AcceptOne(*Listener);
        ASSERT_TRUE(Server);
    }

    std::unique_ptr<TTcpListener> Listener;
    std::uint16_t Port = 0;
    std::unique_ptr<TTcpStream> Client;
    std::unique_ptr<TTcpStream> Server;
};

TEST_F(TcpSocketTest, ExchangesBytesBothWaysAndNamesThePeers) {
    EXPECT_EQ(Client->PeerName(), "127.0.0.1:" + std::to_string(Port));
    EXPECT_EQ(Server->PeerName().rfind("127.0.0.1:", 0), 0u) << Server->PeerName();
    EXPECT_NE(Server->PeerName(), Client->PeerName());

    // Read holding registers 0..9 of unit 1, with its MBAP header.
    const TBytes Request{0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x00, 0x00, 0x0A};
    ASSERT_TRUE(Client->Write(Request.data(), static_cast<std::int32_t>(Request.size()), 1000));
    EXPECT_EQ(ReadBytes(*Server, Request.size()), Request);

    const TBytes Reply{0x00, 0x01, 0x00, 0x00, 0x00, 0x05, 0x01, 0x03, 0x02, 0x12, 0x34};
    EXPECT_EQ(Server->WriteSome(Reply.data(), static_cast<std::int32_t>(Reply.size())),
              static_cast<std::int32_t>(Reply.size()));
    EXPECT_EQ(ReadBytes(*Client, Reply.size()), Reply);

    // Nothing more: a read takes nothing and loses nothing.
    std::uint8_t Byte;
    EXPECT_EQ(Client->Read(&Byte, 1), 0);
    EXPECT_EQ(Client->LostReason(), "");
    EXPECT_EQ(Server->LostReason(), "");
}

TEST_F(TcpSocketTest, WriteWaitsForRoomAndDeliversEveryByteInOrder) {
    // Far more than the socket buffers hold, so the write must wait for the
    // reader again and again.
    TBytes Big(8 << 20);
    for (std::size_t I = 0; I < Big.size(); ++I)
        Big[I] = static_cast<std::uint8_t>(I * 7 + I / 251);
    auto Received = std::async(std::launch::async, [&] { return ReadBytes(*Server, Big.size()); });
    EXPECT_TRUE(Client->Write(Big.data(), static_cast<std::int32_t>(Big.size()), 20000));
    const TBytes Got = Received.get();
    EXPECT_EQ(Got.size(), Big.size());
    EXPECT_TRUE(Got == Big);
}

TEST_F(TcpSocketTest, AWriteToAPeerThatDoesNotReadTimesOutWithoutLosingTheConnection) {
    TBytes Big(64 << 20, 0x55);
    const auto Start = TClock::now();
    EXPECT_FALSE(Client->Write(Big.data(), static_cast<std::int32_t>(Big.size()), 300));
    EXPECT_GE(MsSince(Start), 250);
    EXPECT_EQ(Client->LostReason(), "");
    // Once the buffers are full (the system may still find a little room), a
    // write that does not wait takes nothing, and that is no failure.
    std::int32_t Taken = -1;
    for (int I = 0; I < 10000 && Taken != 0; ++I) {
        Taken = Client->WriteSome(Big.data(), 1000);
        ASSERT_GE(Taken, 0);
    }
    EXPECT_EQ(Taken, 0);
    EXPECT_EQ(Client->LostReason(), "");
}

TEST_F(TcpSocketTest, WaitReadableEndsOnBytesTimeoutOrBreak) {
    TEvent Break(false);
    EXPECT_EQ(Server->WaitReadable(100, &Break), wrTimeout);

    // A break signalled while it waits ends the wait, and is consumed.
    auto Setter = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(100ms);
        Break.Set();
    });
    const auto Start = TClock::now();
    EXPECT_EQ(Server->WaitReadable(20000, &Break), wrBreak);
    EXPECT_LT(MsSince(Start), 10000);
    Setter.get();
    EXPECT_FALSE(Break.Wait(0));

    // Without limit, too.
    Break.Set();
    EXPECT_EQ(Server->WaitReadable(InfiniteTimeout, &Break), wrBreak);

    const std::uint8_t Byte = 0x42;
    ASSERT_TRUE(Client->Write(&Byte, 1, 1000));
    EXPECT_EQ(Server->WaitReadable(5000, &Break), wrReadable);
    EXPECT_EQ(Server->LostReason(), "");
}

TEST_F(TcpSocketTest, PurgeDropsWhatHasArrivedAndNothingLater) {
    const TBytes Stale(100, 0xEE);
    ASSERT_TRUE(Client->Write(Stale.data(), static_cast<std::int32_t>(Stale.size()), 1000));
    const auto Start = TClock::now();
    while (Queued(*Server) < 100 && MsSince(Start) < 5000)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(Queued(*Server), 100);

    Server->Purge(true, true);
    EXPECT_EQ(Queued(*Server), 0);
    EXPECT_EQ(Server->WaitReadable(100, nullptr), wrTimeout);
    EXPECT_EQ(Server->LostReason(), "");

    const TBytes Fresh{0x01, 0x02};
    ASSERT_TRUE(Client->Write(Fresh.data(), 2, 1000));
    EXPECT_EQ(ReadBytes(*Server, 2), Fresh);
}

// How the client goes away, and the reason the server's end gives then.
struct TPeerExit {
    const char* Name;
    bool Reset; // an abortive close (RST) instead of an orderly one (FIN)
    const char* Reason;
};
const TPeerExit PeerExits[] = {
    {"close", false, "the connection was closed by the peer"},
    {"reset", true, "Connection reset by peer"},
};

// Closes the client's socket, with a reset when asked (SO_LINGER of 0).
void CloseClient(std::unique_ptr<TTcpStream>& Client, bool Reset) {
    if (Reset) {
        const linger Abort{1, 0};
        ASSERT_EQ(setsockopt(Client->Handle(), SOL_SOCKET, SO_LINGER, &Abort, sizeof Abort), 0);
    }
    Client.reset();
}

TEST_F(TcpSocketTest, ThePeersCloseIsSeenByTheReadAfterTheBytesBeforeIt) {
    // An orderly close: the bytes sent before it are still read, then the end.
    const TBytes Last{0x0A, 0x0B, 0x0C};
    ASSERT_TRUE(Client->Write(Last.data(), 3, 1000));
    CloseClient(Client, false);
    EXPECT_EQ(ReadBytes(*Server, 3), Last);
    EXPECT_EQ(Server->WaitReadable(5000, nullptr), wrReadable);
    std::uint8_t Byte;
    EXPECT_EQ(Server->Read(&Byte, 1), 0);
    EXPECT_EQ(Server->LostReason(), "the connection was closed by the peer");
    // From then on a wait fails at once instead of reporting a readable socket.
    EXPECT_EQ(Server->WaitReadable(5000, nullptr), wrFailed);
}

TEST(TcpSocketLostTest, ALostConnectionIsReportedWithItsReason) {
    for (const auto& Exit : PeerExits) {
        SCOPED_TRACE(Exit.Name);
        std::error_code Error;
        auto Listener = TTcpListener::Listen({"127.0.0.1", 0}, Error);
        ASSERT_TRUE(Listener);
        const std::uint16_t Port = Listener->LocalPort();

        // By WaitReadable and Read.
        auto Client = ConnectTcp({"127.0.0.1", Port}, 5000, Error);
        ASSERT_TRUE(Client);
        auto Server = AcceptOne(*Listener);
        ASSERT_TRUE(Server);
        CloseClient(Client, Exit.Reset);
        const auto Start = TClock::now();
        while (Server->LostReason().empty() && MsSince(Start) < 5000) {
            if (Server->WaitReadable(500, nullptr) == wrReadable) {
                std::uint8_t Byte;
                EXPECT_EQ(Server->Read(&Byte, 1), 0);
            }
        }
        EXPECT_EQ(Server->LostReason(), Exit.Reason);
        EXPECT_EQ(Server->WaitReadable(5000, nullptr), wrFailed);

        // By WaitEventOrHangUp, waiting in another thread when the peer goes.
        Client = ConnectTcp({"127.0.0.1", Port}, 5000, Error);
        ASSERT_TRUE(Client);
        Server = AcceptOne(*Listener);
        ASSERT_TRUE(Server);
        TEvent Event(false);
        auto Waited = std::async(std::launch::async, [&] { return Server->WaitEventOrHangUp(Event); });
        std::this_thread::sleep_for(50ms);
        CloseClient(Client, Exit.Reset);
        ASSERT_EQ(Waited.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(Waited.get(), wrFailed);
        EXPECT_EQ(Server->LostReason(), Exit.Reason);
        EXPECT_EQ(Server->WaitEventOrHangUp(Event), wrFailed);

        // By writing to it: a failed send, never a SIGPIPE that would end this
        // test program. The first sends may still be taken before the
        // system learns that the peer is gone.
        Client = ConnectTcp({"127.0.0.1", Port}, 5000, Error);
        ASSERT_TRUE(Client);
        Server = AcceptOne(*Listener);
        ASSERT_TRUE(Server);
        CloseClient(Client, Exit.Reset);
        const std::uint8_t Frame[8] = {1, 3, 0, 0, 0, 10, 0xC5, 0xCD};
        std::int32_t Sent = 0;
        for (int I = 0; I < 100 && Sent >= 0; ++I) {
            Sent = Server->WriteSome(Frame, sizeof Frame);
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(Sent, -1);
        EXPECT_FALSE(Server->LostReason().empty());
        EXPECT_FALSE(Server->Write(Frame, sizeof Frame, 1000));
    }
}

TEST_F(TcpSocketTest, WaitEventOrHangUpIgnoresBytesAndEndsOnTheEvent) {
    TEvent Event(false);
    std::atomic<bool> Done{false};
    auto Waited = std::async(std::launch::async, [&] {
        const TWaitResult R = Server->WaitEventOrHangUp(Event);
        Done = true;
        return R;
    });
    const TBytes Request{0x00, 0x07, 0x00, 0x00, 0x00, 0x02, 0x01, 0x07};
    ASSERT_TRUE(Client->Write(Request.data(), static_cast<std::int32_t>(Request.size()), 1000));
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(Done) << "bytes ended the wait";

    Event.Set();
    ASSERT_EQ(Waited.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(Waited.get(), wrBreak);
    EXPECT_FALSE(Event.Wait(0)) << "the event was not consumed";
    EXPECT_EQ(Server->LostReason(), "");
    // The bytes wait for the next read.
    EXPECT_EQ(ReadBytes(*Server, Request.size()), Request);
}

// ---------------------------------------------------------------------------
// Connecting and listening: the failures

TEST(TcpConnectTest, ARefusedConnectFailsAtOnceWithTheSystemsReason) {
    std::error_code Error;
    std::uint16_t Port = 0;
    {
        // A port that was just free, and that no one listens on now.
        auto Listener = TTcpListener::Listen({"127.0.0.1", 0}, Error);
        ASSERT_TRUE(Listener);
        Port = Listener->LocalPort();
    }
    const auto Start = TClock::now();
    EXPECT_FALSE(ConnectTcp({"127.0.0.1", Port}, 20000, Error));
    EXPECT_LT(MsSince(Start), 10000);
    EXPECT_EQ(Error, std::error_code(ECONNREFUSED, std::generic_category()));
    EXPECT_EQ(Error.message(), std::strerror(ECONNREFUSED));
}

TEST(TcpConnectTest, ALookupFailureCarriesTheResolversWords) {
    std::error_code Error;
    EXPECT_FALSE(ConnectTcp({"no.such.host.invalid", 502}, 5000, Error));
    ASSERT_TRUE(Error);
    EXPECT_EQ(&Error.category(), &AddressLookupCategory());
    // No network here, so either "not known" or a temporary failure.
    EXPECT_TRUE(Error.value() == EAI_NONAME || Error.value() == EAI_AGAIN) << Error.value();
    EXPECT_EQ(Error.message(), gai_strerror(Error.value()));
    EXPECT_FALSE(Error.message().empty());
}

TEST(TcpConnectTest, ConnectsByNameTryingEachAddressInTurn) {
    // "localhost" may be ::1 as well as 127.0.0.1; the listener is on the
    // latter only, so a first address that refuses must not end the connect.
    std::error_code Error;
    auto Listener = TTcpListener::Listen({"127.0.0.1", 0}, Error);
    ASSERT_TRUE(Listener);
    const std::uint16_t Port = Listener->LocalPort();
    auto Client = ConnectTcp({"localhost", Port}, 5000, Error);
    ASSERT_TRUE(Client) << Error.message();
    EXPECT_EQ(Client->PeerName(), "127.0.0.1:" + std::to_string(Port));
    EXPECT_TRUE(AcceptOne(*Listener));
}

TEST(TcpListenTest, RefusesAPortInUseAndAnAddressNotHere) {
    std::error_code Error;
    auto First = TTcpListener::Listen({"127.0.0.1", 0}, Error);
    ASSERT_TRUE(First);
    EXPECT_FALSE(TTcpListener::Listen({"127.0.0.1", First->LocalPort()}, Error));
    EXPECT_EQ(Error, std::error_code(EADDRINUSE, std::generic_category()));
    // 192.0.2.0/24 is for documentation only: never an address of this machine.
    EXPECT_FALSE(TTcpListener::Listen({"192.0.2.1", 0}, Error));
    EXPECT_EQ(Error, std::error_code(EADDRNOTAVAIL, std::generic_category()));
    // Nothing waits: Accept gives null at once.
    EXPECT_FALSE(First->Accept());
}

TEST(TcpListenTest, ServesIpv6LoopbackAndIpv4ClientsOfTheWildcard) {
    std::error_code Error;
    auto Listener = TTcpListener::Listen({"::1", 0}, Error);
    if (!Listener)
        GTEST_SKIP() << "no IPv6 loopback here: " << Error.message();
    const std::uint16_t Port = Listener->LocalPort();

    // From the port's name, as an application gives it.
    TTcpAddress Address;
    std::string NameError;
    ASSERT_TRUE(ParseTcpPortName("tcp://[::1]:" + std::to_string(Port), Address, NameError)) << NameError;
    auto Client = ConnectTcp(Address, 5000, Error);
    ASSERT_TRUE(Client) << Error.message();
    EXPECT_EQ(Client->PeerName(), "[::1]:" + std::to_string(Port));
    auto Server = AcceptOne(*Listener);
    ASSERT_TRUE(Server);
    EXPECT_EQ(Server->PeerName().rfind("[::1]:", 0), 0u) << Server->PeerName();
    const std::uint8_t Byte = 0x5A;
    ASSERT_TRUE(Client->Write(&Byte, 1, 1000));
    EXPECT_EQ(ReadBytes(*Server, 1), TBytes{0x5A});

    // "::1" listens on IPv6 only; "::" takes IPv4 clients too, named by their
    // IPv4 address.
    EXPECT_FALSE(ConnectTcp({"127.0.0.1", Port}, 5000, Error));
    auto Wildcard = TTcpListener::Listen({"::", 0}, Error);
    ASSERT_TRUE(Wildcard) << Error.message();
    Client = ConnectTcp({"127.0.0.1", Wildcard->LocalPort()}, 5000, Error);
    ASSERT_TRUE(Client) << Error.message();
    Server = AcceptOne(*Wildcard);
    ASSERT_TRUE(Server);
    EXPECT_EQ(Server->PeerName().rfind("127.0.0.1:", 0), 0u) << Server->PeerName();
}

} // namespace
