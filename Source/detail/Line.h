// Internal to the Quorvel library; not part of its API.
// The line an open connection runs its frames over: a byte stream (a serial
// port or a TCP socket), the bytes carried over between frames, the time of
// the last byte seen, and how frames are sent and cut out of what arrives.
// Used by the worker thread (and, for modem lines and settings, by the main
// thread through the serial extras).
#pragma once

#include "../FrameCutter.h"
#include "../ModbusConnection.h"
#include "ByteStream.h"
#include "Event.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Quorvel::detail {

class TMbapCutter;

// The line's framing and timing as the connection's settings make them now;
// the line asks for them at the start of every send and receive, so settings
// that may change at any time apply from the next frame on.
struct TLineTiming {
    TTransmissionMode Mode = tmRTU;
    // Who receives: a server takes requests, a client replies.
    TConnectionMode Role = cmClient;
    // RTU frames end as soon as they are whole (feExpectedLength).
    bool ByLength = false;
    // Milliseconds of silence that end an RTU frame, or that an ASCII frame may keep inside it.
    std::uint32_t Silence = 16;
    // Milliseconds a receive may take once bytes arrive.
    std::uint32_t FrameTime = 500;
    // By length: microseconds from the last byte on the line to the next frame sent.
    std::uint32_t FrameGapUs = 0;
    // By length: the shortest pause, in microseconds, that parts two transmissions.
    std::uint32_t TransmissionGapUs = 0;
    bool RtsToggle = false;         // RTS raised around every write
    std::uint32_t RtsHoldDelay = 0; // ms RTS stays raised once a frame has left
};

class TLine {
public:
    using TTimingSource = std::function<TLineTiming()>;

    // Takes the open stream; Break ends a receive that waits without limit.
    TLine(std::unique_ptr<TByteStream> Stream, TEvent& Break, TTimingSource Timing);
    ~TLine();
    TLine(const TLine&) = delete;
    TLine& operator=(const TLine&) = delete;

    TByteStream& Stream() noexcept { return *FStream; }
    // The serial extras; none on a socket.
    TSerialDevice* Serial() noexcept { return FSerial; }
    bool IsSocket() const noexcept { return FSerial == nullptr; }
    // Why the stream is gone; empty while it works.
    std::string LostReason() const { return FStream->LostReason(); }

    // The timing now, with what a socket makes of it: RTU ends frames by
    // length (silence means nothing there), no pause parts transmissions and
    // none is kept before a send, and a frame whose length cannot be told
    // ends after a short idle time.
    TLineTiming Timing() const;

    // Drops what waits on either side, and the bytes carried over.
    void Purge(bool Receive, bool Transmit);
    // By length, on a serial line: waits out the gap after the last byte seen
    // before a frame is sent (nobody waited out a silence).
    void WaitSendGap();
    // Writes a frame: RTS raised around it when toggled, every byte drained
    // before RTS drops (plus the hold delay). True when the stream took it all.
    bool Send(const std::uint8_t* Data, std::int32_t Count, std::uint32_t Timeout);
    // Receives one frame's line bytes into Dest within Timeout (InfiniteTimeout:
    // no limit; Break ends the wait); 0 when none came. ByLength false keeps an
    // RTU frame to the silence whatever the timing says (a promiscuous custom
    // transaction); Echo, when given, is the query whose echo may come first.
    std::int32_t Receive(std::uint8_t* Dest, std::int32_t Max, std::uint32_t Timeout, bool ByLength,
                         const std::uint8_t* Echo, std::int32_t EchoSize);
    // Modbus TCP: the next whole frame (MBAP header, unit, PDU) into Dest
    // within Timeout; 0 when none came, or when what came is no Modbus TCP
    // (the stream is then purged: nothing after it can be trusted).
    std::int32_t ReceiveMbap(std::uint8_t* Dest, std::int32_t Max, std::uint32_t Timeout);

private:
    using TClock = std::chrono::steady_clock;

    std::int32_t ReadAvailable(std::uint8_t* Dest, std::int32_t Max);
    bool WaitForReceivedChar(std::uint32_t Timeout);
    std::int32_t ReceiveRTU(std::uint8_t* Dest, std::int32_t Max, std::uint32_t Timeout, const TLineTiming& T,
                            bool ByLength, const std::uint8_t* Echo, std::int32_t EchoSize);
    // The length of the whole frame at the start of Dest[0, N) when its end can
    // be told from its bytes; 0 while it cannot (yet). Awaiting tells whether
    // more bytes of it are due; IsEcho whether its bytes so far are Echo's.
    std::int32_t CompleteFrameLength(const std::uint8_t* Dest, std::int32_t N, TConnectionMode Role,
                                     const std::uint8_t* Echo, std::int32_t EchoSize, bool& Awaiting,
                                     bool& IsEcho) const;
    // Moves Dest[Length, N) to the front of the carry, with the silences among them.
    void KeepCarry(const std::uint8_t* Dest, std::int32_t N, std::int32_t Length);
    // Reads on until the line is silent; Dest holds N bytes already.
    std::int32_t ReceiveRestBySilence(std::uint8_t* Dest, std::int32_t N, std::int32_t Max,
                                      std::uint32_t Silence, std::uint32_t FrameTime);
    std::int32_t ReceiveASCII(std::uint8_t* Dest, std::int32_t Max, std::uint32_t Timeout,
                              std::uint32_t Silence, std::uint32_t FrameTime);

    std::unique_ptr<TByteStream> FStream;
    TSerialDevice* FSerial;
    TEvent& FBreak;
    TTimingSource FTiming;
    // Bytes a receive read past the end of its frame (an ASCII frame's LF, an
    // RTU frame's expected length: a reply right behind its echo): the next
    // receive takes them first; a purge drops them.
    std::vector<std::uint8_t> FCarry;
    // RTU by length: the offsets in the carry (during a receive: in its
    // buffer) before which the line was silent for the transmission gap, and
    // the length of a frame at the carry's start that a receive took already,
    // after damage it returned first.
    std::vector<std::int32_t> FSilences;
    std::int32_t FCarryFrame = 0;
    // ASCII: the frames cut out of the stream so far.
    TAsciiFrameCutter FAscii;
    TAsciiFrameCutter::TPiece FAsciiPiece; // the piece the cutter hands out
    // Modbus TCP: the frames cut out of the stream so far.
    std::unique_ptr<TMbapCutter> FMbap;
    std::vector<std::uint8_t> FFrame; // the frame the cutter hands out
    // When the last byte was seen on the line (read, or written by us).
    TClock::time_point FLastActivity{};
};

} // namespace Quorvel::detail
