// TCP sockets on Linux: connected streams, connecting with a deadline, and
// listening sockets. Every descriptor is non-blocking and closed on exec; waits
// go through ppoll, together with the caller's event where there is one.

#include "PollTime.h"
#include "detail/TcpSocket.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace Quorvel::detail {

namespace {

using TClock = std::chrono::steady_clock;

constexpr char PeerClosedReason[] = "the connection was closed by the peer";
constexpr int ListenBacklog = 128;

TClock::time_point DeadlineAfter(std::uint32_t TimeoutMs) noexcept {
    return TClock::now() + std::chrono::milliseconds(TimeoutMs == InfiniteTimeout ? 0 : TimeoutMs);
}

// Polls one or more descriptors until one reports, or until Deadline unless
// Infinite: the ppoll result (0 when the time ran out, -1 when the poll failed),
// with EINTR retried.
int PollUntil(pollfd* Fds, nfds_t Count, bool Infinite, TClock::time_point Deadline) noexcept {
    for (;;) {
        const timespec Left = TimeLeft(Deadline);
        const int R = ppoll(Fds, Count, Infinite ? nullptr : &Left, nullptr);
        if (R < 0 && errno == EINTR)
            continue;
        if (R == 0 && !Infinite && TClock::now() < Deadline)
            continue; // woken a little early
        return R;
    }
}

// The error pending on a socket (SO_ERROR), 0 when none.
int PendingError(int Fd) noexcept {
    int Error = 0;
    socklen_t Length = sizeof Error;
    if (getsockopt(Fd, SOL_SOCKET, SO_ERROR, &Error, &Length) != 0)
        return errno;
    return Error;
}

void CloseSocket(int Fd) noexcept {
    // Nothing useful can be done when close fails on a descriptor we own.
    (void)close(Fd);
}

// "192.0.2.7:502", "[2001:db8::1]:502"; an IPv4 client of a dual-stack
// listener ("::ffff:192.0.2.7") is shown by its IPv4 address.
std::string EndpointName(const sockaddr* Address, socklen_t Length) {
    std::array<char, NI_MAXHOST> Host{};
    std::array<char, NI_MAXSERV> Service{};
    if (getnameinfo(Address, Length, Host.data(), Host.size(), Service.data(), Service.size(),
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return "?";
    std::string Name = Host.data();
    constexpr char MappedPrefix[] = "::ffff:";
    if (Address->sa_family == AF_INET6 && Name.rfind(MappedPrefix, 0) == 0 &&
        Name.find('.') != std::string::npos)
        Name.erase(0, sizeof MappedPrefix - 1);
    else if (Address->sa_family == AF_INET6)
        Name = "[" + Name + "]";
    return Name + ":" + Service.data();
}

// A getaddrinfo list, freed with its owner.
struct TAddressList {
    addrinfo* First = nullptr;
    ~TAddressList() {
        if (First != nullptr)
            freeaddrinfo(First);
    }
};

// Looks Host and Port up; the error of a failed lookup (EAI_SYSTEM: the
// system's own errno) or none.
std::error_code LookUp(const std::string& Host, std::uint16_t Port, int Flags, TAddressList& List) {
    addrinfo Hints{};
    Hints.ai_family = AF_UNSPEC;
    Hints.ai_socktype = SOCK_STREAM;
    Hints.ai_protocol = IPPROTO_TCP;
    Hints.ai_flags = Flags | AI_NUMERICSERV;
    const std::string Service = std::to_string(Port);
    const int R = getaddrinfo(Host.empty() ? nullptr : Host.c_str(), Service.c_str(), &Hints, &List.First);
    if (R == 0)
        return {};
    if (R == EAI_SYSTEM)
        return {errno, std::generic_category()};
    return {R, AddressLookupCategory()};
}

class TAddressLookupCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "address lookup"; }
    std::string message(int Code) const override { return gai_strerror(Code); }
};

} // namespace

const std::error_category& AddressLookupCategory() noexcept {
    static const TAddressLookupCategory Category;
    return Category;
}

// ---------------------------------------------------------------------------
// TTcpStream

TTcpStream::TTcpStream(int Fd, std::string PeerName) : FFd(Fd), FPeerName(std::move(PeerName)) {
    // The streams made here come non-blocking from socket() and accept4(); a
    // descriptor from elsewhere is made so (a failure shows in the first read).
    const int Flags = fcntl(FFd, F_GETFL);
    if (Flags != -1 && (Flags & O_NONBLOCK) == 0)
        (void)fcntl(FFd, F_SETFL, Flags | O_NONBLOCK);
    // A Modbus frame is written whole and waits for its answer: Nagle's delay
    // would only hold it back. A socket that refuses still works, only slower.
    const int On = 1;
    (void)setsockopt(FFd, IPPROTO_TCP, TCP_NODELAY, &On, sizeof On);
}

TTcpStream::~TTcpStream() {
    CloseSocket(FFd);
}

void TTcpStream::NoteLost(std::string Reason) {
    if (FLostReason.empty())
        FLostReason = std::move(Reason);
}

std::int32_t TTcpStream::Read(std::uint8_t* Dest, std::int32_t Max) {
    if (Dest == nullptr || Max <= 0)
        return 0;
    for (;;) {
        const ssize_t R = recv(FFd, Dest, static_cast<std::size_t>(Max), 0);
        if (R > 0) {
            // Acknowledge at once: a peer that sends small frames back to back
            // with Nagle's algorithm on (many servers do) would otherwise hold
            // each frame after the first until our delayed acknowledgement.
            const int One = 1;
            setsockopt(FFd, IPPROTO_TCP, TCP_QUICKACK, &One, sizeof One);
            return static_cast<std::int32_t>(R);
        }
        if (R == 0) {
            NoteLost(PeerClosedReason);
            return 0;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            NoteLost(std::strerror(errno));
        return 0;
    }
}

std::int32_t TTcpStream::WriteSome(const std::uint8_t* Data, std::int32_t Count) {
    if (Count == 0)
        return 0;
    if (Data == nullptr || Count < 0)
        return -1;
    for (;;) {
        // MSG_NOSIGNAL: a peer that has gone away is an EPIPE here, never a
        // SIGPIPE that would end the application.
        const ssize_t R = send(FFd, Data, static_cast<std::size_t>(Count), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (R >= 0)
            return static_cast<std::int32_t>(R);
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        NoteLost(std::strerror(errno));
        return -1;
    }
}

bool TTcpStream::Write(const std::uint8_t* Data, std::int32_t Count, std::uint32_t TimeoutMs) {
    if (Count == 0)
        return true;
    if (Data == nullptr || Count < 0)
        return false;
    const bool Infinite = TimeoutMs == InfiniteTimeout;
    const auto Deadline = DeadlineAfter(TimeoutMs);
    std::int32_t Done = 0;
    while (Done < Count) {
        const std::int32_t R = WriteSome(Data + Done, Count - Done);
        if (R < 0)
            return false;
        Done += R;
        if (Done == Count)
            break;
        // The socket's send buffer is full: wait until it takes more.
        pollfd P{FFd, POLLOUT, 0};
        const int Polled = PollUntil(&P, 1, Infinite, Deadline);
        if (Polled < 0) {
            NoteLost(std::strerror(errno));
            return false;
        }
        if (Polled == 0)
            return false; // the time ran out; the connection may still work
        if ((P.revents & POLLNVAL) != 0) {
            NoteLost(std::strerror(EBADF));
            return false;
        }
        // POLLERR, POLLHUP: the next send fails with the reason.
    }
    return true;
}

void TTcpStream::Purge(bool Receive, bool /*Transmit*/) {
    // What a socket has taken to send cannot be taken back.
    if (!Receive)
        return;
    // Reads until nothing more is there. A peer that keeps sending could keep
    // this going for ever: at most a fixed amount is dropped per call.
    constexpr std::size_t MaxDropped = 1 << 20;
    std::array<std::uint8_t, 4096> Chunk;
    for (std::size_t Dropped = 0; Dropped < MaxDropped;) {
        const std::int32_t R = Read(Chunk.data(), static_cast<std::int32_t>(Chunk.size()));
        if (R <= 0)
            return; // nothing more there, or the connection is gone (then lost)
        Dropped += static_cast<std::size_t>(R);
    }
}

TWaitResult TTcpStream::WaitReadable(std::uint32_t TimeoutMs, TEvent* Break) {
    // A lost connection stays readable (end of stream, or the error): report it
    // instead of sending the caller round to a read that yields nothing.
    if (!FLostReason.empty())
        return wrFailed;
    const bool Infinite = TimeoutMs == InfiniteTimeout;
    const auto Deadline = DeadlineAfter(TimeoutMs);
    std::array<pollfd, 2> Fds{
        {{FFd, POLLIN | POLLRDHUP, 0}, {Break != nullptr ? Break->Fd() : -1, POLLIN, 0}}};
    const nfds_t Count = Break != nullptr ? 2 : 1;
    for (;;) {
        const int R = PollUntil(Fds.data(), Count, Infinite, Deadline);
        if (R < 0)
            return wrFailed;
        if (R == 0)
            return wrTimeout;
        if (Break != nullptr && (Fds[1].revents & POLLIN) != 0) {
            Break->Consume();
            return wrBreak;
        }
        if (Break != nullptr && (Fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
            return wrFailed; // an event that cannot be waited for
        const short Events = Fds[0].revents;
        if ((Events & POLLNVAL) != 0) {
            NoteLost(std::strerror(EBADF));
            return wrFailed;
        }
        // Bytes, the peer's close or a reset: the read that follows takes the
        // bytes that came before the close, then sees the end (or the error).
        if ((Events & (POLLIN | POLLRDHUP)) != 0)
            return wrReadable;
        if ((Events & (POLLERR | POLLHUP)) != 0) {
            const int Error = PendingError(FFd);
            NoteLost(Error != 0 ? std::strerror(Error) : PeerClosedReason);
            return wrFailed;
        }
    }
}

TWaitResult TTcpStream::WaitEventOrHangUp(TEvent& Event) {
    if (!FLostReason.empty())
        return wrFailed;
    // POLLRDHUP, not POLLIN: bytes a client sends while nothing waits for them
    // stay for the next read; only its close or a failure ends the wait.
    std::array<pollfd, 2> Fds{{{Event.Fd(), POLLIN, 0}, {FFd, POLLRDHUP, 0}}};
    for (;;) {
        if (PollUntil(Fds.data(), Fds.size(), true, TClock::now()) < 0)
            return wrFailed;
        if ((Fds[0].revents & POLLIN) != 0) {
            Event.Consume();
            return wrBreak;
        }
        const short Events = Fds[1].revents;
        if ((Events & POLLNVAL) != 0) {
            NoteLost(std::strerror(EBADF));
            return wrFailed;
        }
        if ((Events & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
            const int Error = (Events & POLLERR) != 0 ? PendingError(FFd) : 0;
            NoteLost(Error != 0 ? std::strerror(Error) : PeerClosedReason);
            return wrFailed;
        }
        if ((Fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
            return wrFailed; // an event that cannot be waited for
    }
}

// ---------------------------------------------------------------------------
// Connecting

std::unique_ptr<TTcpStream> ConnectTcp(const TTcpAddress& Address, std::uint32_t TimeoutMs,
                                       std::error_code& Error) {
    Error.clear();
    // The lookup is the resolver's, with its own time limits: only the
    // connecting keeps to TimeoutMs (a numeric address is never looked up).
    TAddressList List;
    Error = LookUp(Address.Host, Address.Port, 0, List);
    if (Error)
        return nullptr;

    const bool Infinite = TimeoutMs == InfiniteTimeout;
    // One deadline for every address the name has: the caller's timeout is
    // the whole connect's.
    const auto Deadline = DeadlineAfter(TimeoutMs);
    int LastError = EHOSTUNREACH; // only when the lookup gave no address at all
    for (const addrinfo* A = List.First; A != nullptr; A = A->ai_next) {
        const int Fd = socket(A->ai_family, A->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, A->ai_protocol);
        if (Fd < 0) {
            LastError = errno; // EAFNOSUPPORT: a system without IPv6; the next may do
            continue;
        }
        int Failure = connect(Fd, A->ai_addr, A->ai_addrlen) == 0 ? 0 : errno;
        // An interrupted connect goes on in the background, as one in progress.
        if (Failure == EINTR)
            Failure = EINPROGRESS;
        if (Failure == EINPROGRESS) {
            pollfd P{Fd, POLLOUT, 0};
            const int Polled = PollUntil(&P, 1, Infinite, Deadline);
            if (Polled < 0)
                Failure = errno;
            else if (Polled == 0)
                Failure = ETIMEDOUT;
            else
                Failure = PendingError(Fd);
        }
        if (Failure == 0)
            return std::make_unique<TTcpStream>(Fd, EndpointName(A->ai_addr, A->ai_addrlen));
        CloseSocket(Fd);
        LastError = Failure;
        if (Failure == ETIMEDOUT || (!Infinite && TClock::now() >= Deadline)) {
            LastError = ETIMEDOUT;
            break;
        }
    }
    Error = std::error_code(LastError, std::generic_category());
    return nullptr;
}

// ---------------------------------------------------------------------------
// TTcpListener

TTcpListener::~TTcpListener() {
    CloseSocket(FFd);
}

std::unique_ptr<TTcpListener> TTcpListener::Listen(const TTcpAddress& Address, std::error_code& Error) {
    Error.clear();
    TAddressList List;
    // An empty host: the wildcard address(es), as AI_PASSIVE gives them.
    Error = LookUp(Address.Host, Address.Port, AI_PASSIVE, List);
    if (Error)
        return nullptr;

    int LastError = EADDRNOTAVAIL; // only when the lookup gave no address at all
    for (const addrinfo* A = List.First; A != nullptr; A = A->ai_next) {
        const int Fd = socket(A->ai_family, A->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, A->ai_protocol);
        if (Fd < 0) {
            LastError = errno;
            continue;
        }
        // A server restarted at once finds its port still in TIME_WAIT.
        const int On = 1;
        bool Ok = setsockopt(Fd, SOL_SOCKET, SO_REUSEADDR, &On, sizeof On) == 0;
        if (Ok && A->ai_family == AF_INET6) {
            // "::" takes IPv4 clients too; any other IPv6 address only its own.
            const auto* Six = reinterpret_cast<const sockaddr_in6*>(A->ai_addr);
            const int V6Only = IN6_IS_ADDR_UNSPECIFIED(&Six->sin6_addr) ? 0 : 1;
            // A system that forbids the other setting still listens, on IPv6 alone.
            (void)setsockopt(Fd, IPPROTO_IPV6, IPV6_V6ONLY, &V6Only, sizeof V6Only);
        }
        Ok = Ok && bind(Fd, A->ai_addr, A->ai_addrlen) == 0 && listen(Fd, ListenBacklog) == 0;
        if (Ok)
            return std::unique_ptr<TTcpListener>(new TTcpListener(Fd));
        LastError = errno;
        CloseSocket(Fd);
    }
    Error = std::error_code(LastError, std::generic_category());
    return nullptr;
}

std::uint16_t TTcpListener::LocalPort() const noexcept {
    sockaddr_storage Local{};
    socklen_t Length = sizeof Local;
    if (getsockname(FFd, reinterpret_cast<sockaddr*>(&Local), &Length) != 0)
        return 0;
    if (Local.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(&Local)->sin_port);
    if (Local.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&Local)->sin6_port);
    return 0;
}

std::unique_ptr<TTcpStream> TTcpListener::Accept() {
    FOutOfRoom = false;
    for (;;) {
        sockaddr_storage Peer{};
        socklen_t Length = sizeof Peer;
        const int Fd =
            accept4(FFd, reinterpret_cast<sockaddr*>(&Peer), &Length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (Fd >= 0)
            return std::make_unique<TTcpStream>(Fd, EndpointName(reinterpret_cast<sockaddr*>(&Peer), Length));
        if (errno == EINTR)
            continue;
        // EAGAIN: no one waits. ECONNABORTED: a client that left before it was
        // taken. EMFILE, ENFILE, ENOBUFS, ENOMEM: no room now; the client waits
        // in the backlog until there is.
        FOutOfRoom = errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
        return nullptr;
    }
}

} // namespace Quorvel::detail
