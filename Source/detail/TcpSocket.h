// Internal to the Quorvel library; not part of its API.
// TCP ports: "tcp://HOST:PORT" names, connected streams and listening sockets.
#pragma once

#include "ByteStream.h"

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

namespace Quorvel::detail {

// A port name that starts with "tcp://" (any case) names a TCP port.
bool IsTcpPortName(const std::string& Port) noexcept;

struct TTcpAddress {
    std::string Host;       // a name, an IPv4 address, or an IPv6 address without brackets
    std::uint16_t Port = 0; // 1..65535
};

// Parses "tcp://HOST:PORT" (HOST a name, an IPv4 address or "[IPv6]"; PORT
// 1..65535, in decimal, the end of the name). False with Error set ("'tcp://host'
// has no port: write tcp://HOST:PORT", ...) and Address untouched when the name
// is not one.
bool ParseTcpPortName(const std::string& Port, TTcpAddress& Address, std::string& Error);

// The error category of name lookups (getaddrinfo's codes, gai_strerror's words).
const std::error_category& AddressLookupCategory() noexcept;

// A connected TCP socket as a byte stream: non-blocking, Nagle off. Read takes
// what has arrived; a read of 0 bytes at end of stream, a reset or any other
// failure of the connection marks it lost ("the connection was closed by the
// peer", or the system's words). WaitEventOrHangUp sees the peer's close.
// Purge(Receive) reads and drops what has arrived.
class TTcpStream : public TByteStream {
public:
    // Takes ownership of a connected socket descriptor.
    explicit TTcpStream(int Fd, std::string PeerName);
    ~TTcpStream() override;
    TTcpStream(const TTcpStream&) = delete;
    TTcpStream& operator=(const TTcpStream&) = delete;

    int Handle() const noexcept override { return FFd; }
    std::int32_t Read(std::uint8_t* Dest, std::int32_t Max) override;
    bool Write(const std::uint8_t* Data, std::int32_t Count, std::uint32_t TimeoutMs) override;
    void Drain() override {}
    void Purge(bool Receive, bool Transmit) override;
    TWaitResult WaitReadable(std::uint32_t TimeoutMs, TEvent* Break) override;
    TWaitResult WaitEventOrHangUp(TEvent& Event) override;
    std::string LostReason() const override { return FLostReason; }

    // Writes what the socket takes now without waiting; the count taken, or -1
    // when the connection failed (then lost).
    std::int32_t WriteSome(const std::uint8_t* Data, std::int32_t Count);
    // "192.0.2.7:50211", "[::1]:50211": the peer, for messages.
    const std::string& PeerName() const noexcept { return FPeerName; }

private:
    void NoteLost(std::string Reason);
    int FFd;
    std::string FPeerName;
    std::string FLostReason;
};

// Connects to Address within TimeoutMs (every address the name resolves to,
// in turn). Null with Error set when it cannot: the system's reason
// (std::generic_category: ECONNREFUSED, ETIMEDOUT for the timeout, ...) or the
// name lookup's (AddressLookupCategory).
std::unique_ptr<TTcpStream> ConnectTcp(const TTcpAddress& Address, std::uint32_t TimeoutMs,
                                       std::error_code& Error);

// A listening TCP socket (SO_REUSEADDR; an IPv6 address listens on IPv6 only,
// "::" on both where the system allows), non-blocking.
class TTcpListener {
public:
    ~TTcpListener();
    TTcpListener(const TTcpListener&) = delete;
    TTcpListener& operator=(const TTcpListener&) = delete;

    // Binds and listens on Address (port 0: the system chooses). Null with
    // Error set when it cannot.
    static std::unique_ptr<TTcpListener> Listen(const TTcpAddress& Address, std::error_code& Error);

    int Handle() const noexcept { return FFd; }
    // The port it listens on (the one the system chose for port 0).
    std::uint16_t LocalPort() const noexcept;
    // A client that is waiting to be taken, or null when none is (or the
    // accept failed: a client that went away before it was taken, too many
    // descriptors).
    std::unique_ptr<TTcpStream> Accept();
    // The last Accept found no room for a client that waits (out of
    // descriptors or memory): the listener stays readable until there is.
    bool OutOfRoom() const noexcept { return FOutOfRoom; }

private:
    explicit TTcpListener(int Fd) : FFd(Fd) {}
    int FFd;
    bool FOutOfRoom = false;
};

} // namespace Quorvel::detail
