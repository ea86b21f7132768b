// Frame decoding in both transmission modes, for both receiving roles: any
// bytes a receive can hand over decode without an error, the verdict agrees
// with an independent error check, and a valid frame re-encodes to itself. The
// length rules read the same bytes in every role without reading past them.
//
// Input: one byte choosing RTU / ASCII and client / server, then the line bytes.

#include "FuzzSupport.h"

#include <cstring>

using namespace Quorvel;
using namespace QuorvelFuzz;

namespace {

// The length rules on the first Count bytes of a PDU: within bounds, and a
// length once told does not change when one more byte is seen.
void CheckLengthRules(const std::uint8_t* Pdu, std::int32_t Count) {
    for (const auto Role :
         {Protocol::prRequest, Protocol::prReply, Protocol::prNormalReply, Protocol::prExceptionReply}) {
        const std::int32_t Full = Protocol::PduLength(Pdu, Count, Role);
        FUZZ_CHECK(Full >= Protocol::PduLengthUnknown && Full <= 3 + 0xFFFF);
        const std::int32_t Shorter = Protocol::PduLength(Pdu, Count - 1, Role);
        if (Shorter != Protocol::PduLengthNeedMore)
            FUZZ_CHECK(Shorter == Full);
    }
}

// The frame bytes of an ASCII frame made of upper-case hex digits only, by the
// standard's reading; false when a character is no such digit.
bool StrictAsciiDecode(const std::uint8_t* Data, std::size_t Count, TBytes& Frame) {
    Frame.clear();
    for (std::size_t I = 1; I + 2 < Count; I += 2) {
        const int High = HexValue(Data[I]), Low = HexValue(Data[I + 1]);
        if (High < 0 || Low < 0)
            return false;
        Frame.push_back(static_cast<std::uint8_t>(High << 4 | Low));
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    if (Size < 1)
        return 0;
    const TTransmissionMode Mode = (Data[0] & 1) != 0 ? tmASCII : tmRTU;
    const bool Client = (Data[0] & 2) == 0;
    const bool Rtu = Mode == tmRTU;
    ++Data;
    --Size;
    // A receive never hands over more than the longest line frame.
    const std::int32_t Interim = Protocol::MaxLineSize(Mode);
    const auto Count =
        static_cast<std::int32_t>(std::min<std::size_t>(Size, static_cast<std::size_t>(Interim)));
    if (Count > 1)
        CheckLengthRules(Data + 1, Count - 1);

    // A client receives replies, a server requests: the shortest frame differs.
    const std::int32_t Min =
        Protocol::LineSize(Mode, Client ? Protocol::MinReplySize(Mode) : Protocol::MinRequestSize(Mode));
    TModbusBuffer Buffer(Protocol::FrameCapacity(Mode));
    const bool Valid = Protocol::DecodeFrame(Mode, Data, Count, Min, Buffer);
    FUZZ_CHECK(Buffer.Size() >= 0 && Buffer.Size() <= Buffer.Capacity());
    FUZZ_CHECK(Buffer.Position() >= 0 && Buffer.Position() <= Buffer.Size());

    if (Rtu) {
        // Valid exactly when long enough and the last two bytes are the CRC, low byte first.
        const bool Expected =
            Count >= Min && BitwiseCrc16(Data, static_cast<std::size_t>(Count - 2)) ==
                                static_cast<std::uint16_t>(Data[Count - 2] | Data[Count - 1] << 8);
        FUZZ_CHECK(Valid == Expected);
    } else {
        const bool Framed = Count >= Min && Count % 2 == 1 && Data[0] == ':' && Data[Count - 2] == '\r' &&
                            Data[Count - 1] == '\n';
        if (!Framed)
            FUZZ_CHECK(!Valid);
        TBytes Strict;
        if (Framed && StrictAsciiDecode(Data, static_cast<std::size_t>(Count), Strict)) {
            // Proper hex digits: the library reads the same bytes, and the LRC decides.
            FUZZ_CHECK(Buffer.Size() == static_cast<std::int32_t>(Strict.size()));
            FUZZ_CHECK(std::memcmp(Buffer.StartPtr(), Strict.data(), Strict.size()) == 0);
            FUZZ_CHECK(Valid == (Lrc(Strict.data(), Strict.size() - 1) == Strict.back()));
        }
    }
    if (!Valid)
        return 0;

    // The inspections the engine makes on every valid frame.
    const std::uint8_t Address = Protocol::FrameAddress(Buffer);
    FUZZ_CHECK(Address == Buffer.StartPtr()[0]);
    const std::uint8_t Command = Protocol::FrameFunction(Buffer);
    FUZZ_CHECK(Command == Buffer.StartPtr()[1]);
    // A frame answers its own function code unless it carries the exception flag.
    FUZZ_CHECK(Protocol::IsSameFunction(Buffer, Buffer) == ((Command & Protocol::ExceptionFlag) == 0));
    FUZZ_CHECK(Protocol::CheckFrame(Mode, Buffer.StartPtr(), Buffer.Size()));
    if (Protocol::IsExceptionReply(Mode, Buffer)) {
        TServerException Exception = seUnknown;
        std::uint8_t Code = 0;
        Protocol::DecodeExceptionReply(Buffer, Exception, Code);
        FUZZ_CHECK(Code == Buffer.StartPtr()[2]);
        FUZZ_CHECK(Exception == ServerExceptionFromCode(Code));
    }

    // A valid frame encodes back to line bytes that decode to the same frame.
    TBytes Line(static_cast<std::size_t>(Interim));
    const std::int32_t Written =
        Protocol::EncodeFrame(Mode, Buffer.StartPtr(), Buffer.Size(), Line.data(), Interim);
    FUZZ_CHECK(Written > 0 && Written <= Interim);
    if (Rtu)
        FUZZ_CHECK(Written == Count && std::memcmp(Line.data(), Data, static_cast<std::size_t>(Count)) == 0);
    TModbusBuffer Again(Protocol::FrameCapacity(Mode));
    FUZZ_CHECK(Protocol::DecodeFrame(Mode, Line.data(), Written, Min, Again));
    FUZZ_CHECK(Again.Size() == Buffer.Size());
    FUZZ_CHECK(std::memcmp(Again.StartPtr(), Buffer.StartPtr(), static_cast<std::size_t>(Buffer.Size())) ==
               0);
    return 0;
}
