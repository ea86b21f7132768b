// Raw TCP ends on loopback that a test drives byte by byte: a listening
// socket that stands in for a server, connected sockets that stand in for a
// server's end or for a client, Modbus TCP frames built by hand, and a free
// port for a server the test starts.
//
// Waits on the main thread pump the library's message queue, so that a
// server-mode connection in the same process (whose worker hands every
// request to the main thread) goes on answering while the test waits.
#pragma once

#include <Quorvel.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace QuorvelTest {

using TTcpBytes = std::vector<std::uint8_t>;

// The thread the tests run on: waits there pump the library's queue.
inline const std::thread::id TcpTestMainThread = std::this_thread::get_id();

// Waits up to Ms for Events on Fd, pumping the library's queue meanwhile when
// called on the main thread; the revents, or 0 when the time ran out.
inline short PollPumping(int Fd, short Events, std::chrono::milliseconds Timeout) {
    const bool Pump = std::this_thread::get_id() == TcpTestMainThread;
    const auto Deadline = std::chrono::steady_clock::now() + Timeout;
    for (;;) {
        if (Pump)
            Quorvel::ProcessMessages();
        const auto Left =
            std::chrono::ceil<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now()).count();
        pollfd P{Fd, Events, 0};
        const int Slice =
            static_cast<int>(std::max<long long>(0, Pump ? std::min<long long>(Left, 5) : Left));
        const int R = poll(&P, 1, Slice);
        if (R > 0)
            return P.revents;
        if (R < 0 && errno != EINTR)
            throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
        if (Left <= 0)
            return 0;
    }
}

// "tcp://127.0.0.1:PORT".
inline std::string LoopbackPortName(std::uint16_t Port) {
    return "tcp://127.0.0.1:" + std::to_string(Port);
}

// A Modbus TCP frame: the MBAP header (Tid, Protocol, the length of Unit and
// Pdu), Unit, Pdu.
inline TTcpBytes MbapFrame(std::uint16_t Tid, std::uint8_t Unit, const TTcpBytes& Pdu,
                           std::uint16_t Protocol = 0) {
    const auto Length = static_cast<std::uint16_t>(Pdu.size() + 1);
    TTcpBytes F{static_cast<std::uint8_t>(Tid >> 8),
                static_cast<std::uint8_t>(Tid),
                static_cast<std::uint8_t>(Protocol >> 8),
                static_cast<std::uint8_t>(Protocol),
                static_cast<std::uint8_t>(Length >> 8),
                static_cast<std::uint8_t>(Length),
                Unit};
    F.insert(F.end(), Pdu.begin(), Pdu.end());
    return F;
}

// A read of Count registers from Start with Function (3 holding, 4 input).
inline TTcpBytes ReadRegistersPdu(std::uint16_t Start, std::uint16_t Count, std::uint8_t Function = 3) {
    return {Function, static_cast<std::uint8_t>(Start >> 8), static_cast<std::uint8_t>(Start),
            static_cast<std::uint8_t>(Count >> 8), static_cast<std::uint8_t>(Count)};
}

// The reply to a register read: the values, high byte first.
inline TTcpBytes RegistersReplyPdu(const std::vector<std::uint16_t>& Values, std::uint8_t Function = 3) {
    TTcpBytes Pdu{Function, static_cast<std::uint8_t>(2 * Values.size())};
    for (const std::uint16_t V : Values) {
        Pdu.push_back(static_cast<std::uint8_t>(V >> 8));
        Pdu.push_back(static_cast<std::uint8_t>(V));
    }
    return Pdu;
}

// One end of a TCP connection, owned.
class TRawTcp {
public:
    explicit TRawTcp(int Fd) : FFd(Fd) {
        const int On = 1;
        (void)setsockopt(FFd, IPPROTO_TCP, TCP_NODELAY, &On, sizeof On);
    }
    ~TRawTcp() { Close(); }
    TRawTcp(const TRawTcp&) = delete;
    TRawTcp& operator=(const TRawTcp&) = delete;

    // Connects to 127.0.0.1:Port; a receive buffer of RcvBuf bytes when given
    // (set before the connect, so that the window keeps to it).
    static std::unique_ptr<TRawTcp> Connect(std::uint16_t Port, int RcvBuf = 0) {
        const int Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (Fd < 0)
            throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
        if (RcvBuf > 0)
            (void)setsockopt(Fd, SOL_SOCKET, SO_RCVBUF, &RcvBuf, sizeof RcvBuf);
        sockaddr_in A{};
        A.sin_family = AF_INET;
        A.sin_port = htons(Port);
        A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0) {
            const int Error = errno;
            (void)close(Fd);
            throw std::runtime_error(std::string("connect: ") + std::strerror(Error));
        }
        return std::make_unique<TRawTcp>(Fd);
    }

    int Fd() const noexcept { return FFd; }

    void Close() noexcept {
        if (FFd >= 0)
            (void)close(FFd);
        FFd = -1;
    }

    // Closes with a reset (SO_LINGER 0): the peer sees ECONNRESET.
    void Reset() noexcept {
        const linger L{1, 0};
        (void)setsockopt(FFd, SOL_SOCKET, SO_LINGER, &L, sizeof L);
        Close();
    }

    // Writes all of Bytes (blocking); false when the connection failed.
    bool Write(const TTcpBytes& Bytes) {
        std::size_t Done = 0;
        while (Done < Bytes.size()) {
            const ssize_t R = send(FFd, Bytes.data() + Done, Bytes.size() - Done, MSG_NOSIGNAL);
            if (R < 0 && errno == EINTR)
                continue;
            if (R <= 0)
                return false;
            Done += static_cast<std::size_t>(R);
        }
        return true;
    }

    // Writes what the socket takes now: the count, or -1 when it failed.
    ssize_t WriteSome(const std::uint8_t* Data, std::size_t Count) {
        const ssize_t R = send(FFd, Data, Count, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (R < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return 0;
        return R;
    }

    // Reads exactly Count bytes, or fewer when Timeout passes or the
    // connection ends first.
    TTcpBytes Read(std::size_t Count, std::chrono::milliseconds Timeout = std::chrono::milliseconds(3000)) {
        TTcpBytes Got;
        const auto Deadline = std::chrono::steady_clock::now() + Timeout;
        while (Got.size() < Count) {
            const auto Left =
                std::chrono::ceil<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now());
            if (Left.count() <= 0 || PollPumping(FFd, POLLIN, Left) == 0)
                break;
            std::uint8_t Chunk[4096];
            const ssize_t R = recv(FFd, Chunk, std::min(sizeof Chunk, Count - Got.size()), MSG_DONTWAIT);
            if (R < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (R <= 0) {
                FEnded = true;
                break;
            }
            Got.insert(Got.end(), Chunk, Chunk + R);
        }
        return Got;
    }

    // The next Modbus TCP frame (header and what its length counts); empty
    // when none came whole within Timeout.
    TTcpBytes ReadMbap(std::chrono::milliseconds Timeout = std::chrono::milliseconds(3000)) {
        TTcpBytes Header = Read(6, Timeout);
        if (Header.size() < 6)
            return {};
        const std::size_t Length = static_cast<std::size_t>(Header[4] << 8 | Header[5]);
        TTcpBytes Rest = Read(Length, Timeout);
        if (Rest.size() < Length)
            return {};
        Header.insert(Header.end(), Rest.begin(), Rest.end());
        return Header;
    }

    // Reads (and drops) until the other end closes or resets the connection:
    // true when it did within Timeout.
    bool AwaitClosed(std::chrono::milliseconds Timeout = std::chrono::milliseconds(5000)) {
        const auto Deadline = std::chrono::steady_clock::now() + Timeout;
        for (;;) {
            if (FEnded)
                return true;
            const auto Left =
                std::chrono::ceil<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now());
            if (Left.count() <= 0 || PollPumping(FFd, POLLIN, Left) == 0)
                return false;
            std::uint8_t Chunk[65536];
            const ssize_t R = recv(FFd, Chunk, sizeof Chunk, MSG_DONTWAIT);
            if (R == 0 || (R < 0 && errno != EAGAIN && errno != EINTR))
                FEnded = true;
        }
    }

    // Nothing arrives within Quiet (and the connection stays up).
    bool Silent(std::chrono::milliseconds Quiet) { return PollPumping(FFd, POLLIN, Quiet) == 0; }

private:
    int FFd;
    bool FEnded = false;
};

// A listening socket on 127.0.0.1 (port 0: the system's choice).
class TRawListener {
public:
    explicit TRawListener(std::uint16_t Port = 0) {
        FFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (FFd < 0)
            throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
        const int On = 1;
        (void)setsockopt(FFd, SOL_SOCKET, SO_REUSEADDR, &On, sizeof On);
        sockaddr_in A{};
        A.sin_family = AF_INET;
        A.sin_port = htons(Port);
        A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t Length = sizeof A;
        if (bind(FFd, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 || listen(FFd, 16) != 0 ||
            getsockname(FFd, reinterpret_cast<sockaddr*>(&A), &Length) != 0) {
            const int Error = errno;
            (void)close(FFd);
            throw std::runtime_error(std::string("listen: ") + std::strerror(Error));
        }
        FPort = ntohs(A.sin_port);
    }
    ~TRawListener() { (void)close(FFd); }
    TRawListener(const TRawListener&) = delete;
    TRawListener& operator=(const TRawListener&) = delete;

    std::uint16_t Port() const noexcept { return FPort; }
    std::string Name() const { return LoopbackPortName(FPort); }

    // The next client, or null when none came within Timeout.
    std::unique_ptr<TRawTcp> Accept(std::chrono::milliseconds Timeout = std::chrono::milliseconds(3000)) {
        if (PollPumping(FFd, POLLIN, Timeout) == 0)
            return nullptr;
        const int Fd = accept4(FFd, nullptr, nullptr, SOCK_CLOEXEC);
        return Fd >= 0 ? std::make_unique<TRawTcp>(Fd) : nullptr;
    }

private:
    int FFd = -1;
    std::uint16_t FPort = 0;
};

// A loopback port nobody listens on now: bound, read and closed again (the
// system hands ports out in turn, so it stays free for a while).
inline std::uint16_t FreeLoopbackPort() {
    TRawListener L;
    return L.Port();
}

} // namespace QuorvelTest
