// Internal to the Quorvel library; not part of its API.
// The byte stream a connection runs its frames over: a serial port, or a TCP
// socket. What only a serial port has (line settings, modem lines, overruns)
// lives beside it, in TSerialDevice.
#pragma once

#include "Event.h"

#include <cstdint>
#include <string>

namespace Quorvel::detail {

class TSerialDevice;

enum TWaitResult {
    wrReadable, // a byte can be read
    wrTimeout,  // the time passed without one
    wrBreak,    // the break event was signalled (and, when auto-reset, consumed)
    wrFailed,   // the wait itself failed (a broken port)
};

class TByteStream {
public:
    virtual ~TByteStream() = default;

    // The descriptor, for poll().
    virtual int Handle() const noexcept = 0;

    // Reads up to Max bytes of what has arrived, at once; 0 when none (or on failure).
    virtual std::int32_t Read(std::uint8_t* Dest, std::int32_t Max) = 0;
    // Hands Count bytes to the stream, waiting at most TimeoutMs for it to take
    // them; true when all were taken. An incomplete write is purged from the
    // transmit side where the stream can (a socket cannot: a partial frame on
    // it is lost with the connection).
    virtual bool Write(const std::uint8_t* Data, std::int32_t Count, std::uint32_t TimeoutMs) = 0;
    // Returns when every written byte has left (a socket: handed to the system).
    virtual void Drain() = 0;
    // Drops what waits to be read and, where the stream can, to be sent.
    virtual void Purge(bool Receive, bool Transmit) = 0;
    // Waits until a byte can be read, TimeoutMs has passed (InfiniteTimeout: no
    // limit), or Break (when given) is signalled.
    virtual TWaitResult WaitReadable(std::uint32_t TimeoutMs, TEvent* Break) = 0;
    // Waits without limit for Event (wrBreak, consumed when auto-reset) or for
    // the stream to hang up (wrFailed, with LostReason set); received bytes do
    // not end it. An idle client's wait: a lost port is noticed at once.
    virtual TWaitResult WaitEventOrHangUp(TEvent& Event) {
        Event.Wait(InfiniteTimeout);
        return wrBreak;
    }
    // Why the stream is gone (hung up, unplugged, the peer closed it), once a
    // wait, read or write has seen it; empty while it works. A silent line is
    // never a lost stream.
    virtual std::string LostReason() const { return {}; }

    // The serial extras of a serial port; none on a socket.
    virtual TSerialDevice* Serial() noexcept { return nullptr; }
};

} // namespace Quorvel::detail
