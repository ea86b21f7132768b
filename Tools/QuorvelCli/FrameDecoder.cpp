#include "FrameDecoder.h"

#include <algorithm>
#include <cstdio>

namespace QuorvelCli {

using namespace Quorvel;
using namespace Quorvel::Protocol;

namespace {

std::string Hex2(std::uint8_t V) {
    char Text[4];
    std::snprintf(Text, sizeof Text, "%02X", V);
    return Text;
}

std::string Hex4(std::uint16_t V) {
    char Text[8];
    std::snprintf(Text, sizeof Text, "0x%04X", V);
    return Text;
}

// Bounds-checked reads of a PDU's data (the bytes after the function code).
class TPduData {
public:
    explicit TPduData(const TBytes& Pdu) : FPdu(Pdu) {}
    std::size_t Size() const noexcept { return FPdu.size() > 0 ? FPdu.size() - 1 : 0; }
    std::uint8_t Byte(std::size_t I) const noexcept { return I < Size() ? FPdu[I + 1] : 0; }
    std::uint16_t Word(std::size_t I) const noexcept {
        return static_cast<std::uint16_t>((Byte(I) << 8) | Byte(I + 1));
    }
    // Data size is 1 + its first byte (a byte count followed by that many bytes).
    bool Counted() const noexcept { return Size() >= 1 && Size() == 1u + Byte(0); }

private:
    const TBytes& FPdu;
};

// "1 register", "3 registers".
std::string Quantity(std::size_t Count, const char* One, const char* Many) {
    return std::to_string(Count) + " " + (Count == 1 ? One : Many);
}

std::string Bits(const TPduData& D, std::size_t From, std::size_t Count) {
    std::string Text;
    for (std::size_t I = 0; I < Count; ++I) {
        const bool On = ((D.Byte(From + I / 8) >> (I % 8)) & 1u) != 0;
        if (I != 0)
            Text += ' ';
        Text += On ? '1' : '0';
    }
    return Text;
}

std::string Words(const TPduData& D, std::size_t From, std::size_t Count) {
    std::string Text;
    for (std::size_t I = 0; I < Count; ++I) {
        if (I != 0)
            Text += ' ';
        Text += std::to_string(D.Word(From + 2 * I));
    }
    return Text;
}

std::string RawData(const TPduData& D) {
    if (D.Size() == 0)
        return "no data";
    TBytes Data;
    for (std::size_t I = 0; I < D.Size(); ++I)
        Data.push_back(D.Byte(I));
    return "data " + HexText(Data);
}

std::string Diagnostic(const TPduData& D) {
    if (D.Size() < 2 || D.Size() % 2 != 0)
        return "malformed (" + RawData(D) + ")";
    std::string Text =
        "sub-function " + Hex4(D.Word(0)) + " (" + Protocol::DiagnosticName(D.Word(0)) + ") data";
    for (std::size_t I = 2; I < D.Size(); I += 2) {
        Text += ' ';
        Text += Hex4(D.Word(I));
    }
    return Text;
}

std::string CoilValue(std::uint16_t V) {
    return V == CoilOn ? "on" : V == CoilOff ? "off" : "invalid value " + Hex4(V);
}

std::string Malformed(const TPduData& D) {
    return "malformed (" + RawData(D) + ")";
}

std::string DescribeRequest(std::uint8_t Fn, const TPduData& D) {
    switch (Fn) {
    case FnReadCoils:
    case FnReadDiscreteInputs:
    case FnReadHoldingRegisters:
    case FnReadInputRegisters:
        if (D.Size() != 4)
            return Malformed(D);
        return "start " + std::to_string(D.Word(0)) + " count " + std::to_string(D.Word(2));
    case FnWriteSingleCoil:
        if (D.Size() != 4)
            return Malformed(D);
        return std::to_string(D.Word(0)) + " = " + CoilValue(D.Word(2));
    case FnWriteSingleRegister:
        if (D.Size() != 4)
            return Malformed(D);
        return std::to_string(D.Word(0)) + " = " + std::to_string(D.Word(2));
    case FnReadExceptionStatus:
    case FnGetCommEventCounter:
    case FnGetCommEventLog:
    case FnReportServerID:
        return D.Size() == 0 ? "" : Malformed(D);
    case FnDiagnostics:
        return Diagnostic(D);
    case FnWriteMultipleCoils: {
        if (D.Size() < 5 || D.Size() != 5u + D.Byte(4))
            return Malformed(D);
        const std::size_t Count = std::min<std::size_t>(D.Word(2), 8u * D.Byte(4));
        return "start " + std::to_string(D.Word(0)) + " count " + std::to_string(D.Word(2)) + ": " +
               Bits(D, 5, Count);
    }
    case FnWriteMultipleRegisters: {
        if (D.Size() < 5 || D.Size() != 5u + D.Byte(4))
            return Malformed(D);
        const std::size_t Count = std::min<std::size_t>(D.Word(2), D.Byte(4) / 2u);
        return "start " + std::to_string(D.Word(0)) + " count " + std::to_string(D.Word(2)) + ": " +
               Words(D, 5, Count);
    }
    case FnReadFileRecord: {
        if (!D.Counted() || D.Byte(0) % 7 != 0)
            return Malformed(D);
        std::string Text;
        for (std::size_t I = 1; I + 7 <= D.Size(); I += 7)
            Text += std::string(Text.empty() ? "" : "; ") + "file " + std::to_string(D.Word(I + 1)) +
                    " record " + std::to_string(D.Word(I + 3)) + " length " + std::to_string(D.Word(I + 5));
        return Text;
    }
    case FnWriteFileRecord: {
        if (!D.Counted())
            return Malformed(D);
        std::string Text;
        std::size_t I = 1;
        while (I + 7 <= D.Size()) {
            const std::size_t Length = D.Word(I + 5);
            Text += std::string(Text.empty() ? "" : "; ") + "file " + std::to_string(D.Word(I + 1)) +
                    " record " + std::to_string(D.Word(I + 3)) + ": ";
            if (I + 7 + 2 * Length > D.Size())
                return Text + "truncated";
            Text += Words(D, I + 7, Length);
            I += 7 + 2 * Length;
        }
        return Text;
    }
    case FnMaskWriteRegister:
        if (D.Size() != 6)
            return Malformed(D);
        return std::to_string(D.Word(0)) + " and " + Hex4(D.Word(2)) + " or " + Hex4(D.Word(4));
    case FnReadWriteMultipleRegisters: {
        if (D.Size() < 9 || D.Size() != 9u + D.Byte(8))
            return Malformed(D);
        const std::size_t Count = std::min<std::size_t>(D.Word(6), D.Byte(8) / 2u);
        return "read start " + std::to_string(D.Word(0)) + " count " + std::to_string(D.Word(2)) +
               ", write start " + std::to_string(D.Word(4)) + " count " + std::to_string(D.Word(6)) + ": " +
               Words(D, 9, Count);
    }
    default:
        return RawData(D);
    }
}

std::string DescribeReply(std::uint8_t Fn, const TPduData& D, const TBytes* Request) {
    switch (Fn) {
    case FnReadCoils:
    case FnReadDiscreteInputs: {
        if (!D.Counted())
            return Malformed(D);
        // The reply tells bytes, not bits: the count comes from the request
        // when it is known, else every bit of the bytes is shown.
        const std::size_t Carried = 8u * D.Byte(0);
        if (Request != nullptr) {
            const TPduData Q(*Request);
            if (Q.Size() == 4 && Q.Word(2) <= Carried) {
                const std::size_t Count = Q.Word(2);
                return (Fn == FnReadCoils ? Quantity(Count, "coil", "coils")
                                          : Quantity(Count, "input", "inputs")) +
                       ": " + Bits(D, 1, Count);
            }
        }
        return Quantity(D.Byte(0), "byte", "bytes") + ": " + Bits(D, 1, Carried);
    }
    case FnReadHoldingRegisters:
    case FnReadInputRegisters:
    case FnReadWriteMultipleRegisters:
        if (!D.Counted() || D.Byte(0) % 2 != 0)
            return Malformed(D);
        return Quantity(D.Byte(0) / 2u, "register", "registers") + ": " + Words(D, 1, D.Byte(0) / 2u);
    case FnWriteSingleCoil:
    case FnWriteSingleRegister:
    case FnDiagnostics:
    case FnWriteFileRecord:
    case FnMaskWriteRegister:
        return DescribeRequest(Fn, D); // the reply echoes the request
    case FnReadExceptionStatus:
        return D.Size() == 1 ? "status 0x" + Hex2(D.Byte(0)) : Malformed(D);
    case FnGetCommEventCounter:
        return D.Size() == 4 ? "status " + Hex4(D.Word(0)) + " event count " + std::to_string(D.Word(2))
                             : Malformed(D);
    case FnWriteMultipleCoils:
    case FnWriteMultipleRegisters:
        if (D.Size() != 4)
            return Malformed(D);
        return "start " + std::to_string(D.Word(0)) + " count " + std::to_string(D.Word(2));
    case FnReportServerID: {
        if (!D.Counted())
            return Malformed(D);
        TBytes Id;
        for (std::size_t I = 1; I < D.Size(); ++I)
            Id.push_back(D.Byte(I));
        return Quantity(Id.size(), "byte", "bytes") + (Id.empty() ? "" : ": " + HexText(Id));
    }
    case FnReadFileRecord: {
        if (!D.Counted())
            return Malformed(D);
        std::string Text;
        std::size_t I = 1;
        while (I + 2 <= D.Size()) {
            const std::size_t Length = D.Byte(I);
            if (Length < 1 || I + 1 + Length > D.Size())
                return Text + (Text.empty() ? "" : "; ") + "truncated";
            Text += std::string(Text.empty() ? "" : "; ") + "record: " + Words(D, I + 2, (Length - 1) / 2);
            I += 1 + Length;
        }
        return Text;
    }
    default:
        return RawData(D);
    }
}

// Total RTU frame lengths (address to CRC) that a frame starting at Burst[At]
// may have, by the protocol's length rules, as a request and as a reply.
std::vector<std::size_t> RtuLengths(const TBytes& Burst, std::size_t At) {
    std::vector<std::size_t> Lengths;
    const auto Left = static_cast<std::int32_t>(Burst.size() - At);
    for (const auto Role : {Protocol::prRequest, Protocol::prReply}) {
        const std::int32_t Length = Protocol::FrameLength(tmRTU, Burst.data() + At, Left, Role);
        if (Length > 0)
            Lengths.push_back(static_cast<std::size_t>(Length));
    }
    return Lengths;
}

// Cuts a burst into frames for SplitRtuBurst.
class TBurstSplitter {
public:
    TBurstSplitter(const TBytes& Burst, const std::vector<std::size_t>& Silences)
        : FBurst(Burst), FSilences(Silences), FGoodAfter(Silences.size(), -1) {}

    std::vector<TBytes> Split() {
        std::vector<TBytes> Frames;
        bool Damaged = false;
        for (std::size_t At = 0; At < FBurst.size();) {
            const std::size_t Length = Cut(At);
            const auto From = FBurst.begin() + static_cast<std::ptrdiff_t>(At);
            const auto To = From + static_cast<std::ptrdiff_t>(Length);
            // Damage that runs on across a pause is one bad frame, up to the
            // next frame.
            const bool Bad = !Good(At, At + Length);
            if (Damaged && Bad)
                Frames.back().insert(Frames.back().end(), From, To);
            else
                Frames.emplace_back(From, To);
            Damaged = Bad;
            At += Length;
        }
        return Frames;
    }

private:
    // The longest noise searched for a frame of an unknown function code.
    static constexpr std::size_t MaxGuess = 512;

    // The length of the frame that starts at At.
    std::size_t Cut(std::size_t At) {
        const std::size_t Pause = NextSilence(At);
        const std::vector<std::size_t> Lengths = GoodLengths(At);
        // A frame that ends by the next pause: by its length, or at the pause.
        for (const std::size_t Length : Lengths) {
            if (At + Length <= Pause)
                return Length;
        }
        if (Good(At, Pause))
            return Pause - At;
        // Across a pause: a frame whose length or a later pause ends it. A
        // stall inside a frame looks like a pause; a truncated frame completed
        // by the next frame's first bytes does too, and is told apart by what
        // follows: a stalled frame is followed by silence or by a good frame.
        std::vector<std::size_t> Across;
        for (const std::size_t Length : Lengths) {
            if (At + Length > Pause)
                Across.push_back(Length);
        }
        for (auto S = std::upper_bound(FSilences.begin(), FSilences.end(), Pause);; ++S) {
            const std::size_t End = S == FSilences.end() ? FBurst.size() : *S;
            if (End - At > static_cast<std::size_t>(Protocol::RtuFrameCapacity))
                break;
            if (End > Pause && Good(At, End))
                Across.push_back(End - At);
            if (S == FSilences.end())
                break;
        }
        std::sort(Across.begin(), Across.end());
        auto Inside = std::lower_bound(FSilences.begin(), FSilences.end(), Pause);
        for (const std::size_t Length : Across) {
            // A good frame after a pause inside it is a frame of its own; every
            // longer candidate would swallow it too.
            bool Swallows = false;
            for (; Inside != FSilences.end() && *Inside < At + Length && !Swallows; ++Inside)
                Swallows = GoodAfterSilence(static_cast<std::size_t>(Inside - FSilences.begin()));
            if (Swallows)
                break;
            if (IsSilence(At + Length) || GoodFrameAt(At + Length))
                return Length;
        }
        // An unknown function code: the first good CRC that the same unit's
        // next frame follows. Bounded, so a long run of noise costs little.
        const std::size_t Left = Pause - At;
        if (Left <= MaxGuess) {
            for (std::size_t Length = 4; Length + 4 <= Left; ++Length) {
                if (FBurst[At + Length] == FBurst[At] && Good(At, At + Length))
                    return Length;
            }
        }
        return Left;
    }

    // The first pause after At, or the burst's end.
    std::size_t NextSilence(std::size_t At) const {
        const auto S = std::upper_bound(FSilences.begin(), FSilences.end(), At);
        return S == FSilences.end() ? FBurst.size() : std::min(*S, FBurst.size());
    }
    bool IsSilence(std::size_t At) const {
        return At >= FBurst.size() || std::binary_search(FSilences.begin(), FSilences.end(), At);
    }
    // Whether the bytes From up to To are a frame with a good CRC.
    bool Good(std::size_t From, std::size_t To) const {
        const auto Size = static_cast<std::int32_t>(To - From);
        return To <= FBurst.size() && Size >= Protocol::MinRequestSize(tmRTU) &&
               Protocol::CheckFrame(tmRTU, FBurst.data() + From, Size);
    }
    // The lengths the protocol's length rules allow a frame at At, as a
    // request or as a reply, whose CRC fits; shortest first.
    std::vector<std::size_t> GoodLengths(std::size_t At) const {
        std::vector<std::size_t> Lengths;
        for (const std::size_t Length : RtuLengths(FBurst, At)) {
            if (Good(At, At + Length))
                Lengths.push_back(Length);
        }
        std::sort(Lengths.begin(), Lengths.end());
        return Lengths;
    }
    // Whether a whole good frame starts at At: by its length, or ended by the
    // next pause.
    bool GoodFrameAt(std::size_t At) const { return !GoodLengths(At).empty() || Good(At, NextSilence(At)); }
    // GoodFrameAt for the I-th pause, asked again and again: remembered.
    bool GoodAfterSilence(std::size_t I) {
        if (FGoodAfter[I] < 0)
            FGoodAfter[I] = GoodFrameAt(FSilences[I]) ? 1 : 0;
        return FGoodAfter[I] == 1;
    }

    const TBytes& FBurst;
    const std::vector<std::size_t>& FSilences;
    std::vector<signed char> FGoodAfter; // per pause: -1 not asked yet, else GoodFrameAt
};

} // namespace

std::string HexText(const TBytes& Bytes) {
    std::string Text;
    for (std::size_t I = 0; I < Bytes.size(); ++I) {
        if (I != 0)
            Text += ' ';
        Text += Hex2(Bytes[I]);
    }
    return Text;
}

std::string LineText(const TBytes& Line, TTransmissionMode Mode) {
    if (Mode != tmASCII)
        return HexText(Line);
    std::string Text;
    for (const std::uint8_t B : Line) {
        if (B == '\r')
            Text += "\\r";
        else if (B == '\n')
            Text += "\\n";
        else if (B < 0x20 || B >= 0x7F)
            Text += '<' + Hex2(B) + '>';
        else
            Text += static_cast<char>(B);
    }
    return Text;
}

std::string FunctionName(std::uint8_t Function) {
    return Protocol::FunctionName(Function);
}

std::string ExceptionText(std::uint8_t Code) {
    return QuorvelMessageText(static_cast<int>(qmExceptionUnknown) +
                              static_cast<int>(ServerExceptionFromCode(Code)));
}

const char* RoleName(TFrameRole Role) noexcept {
    switch (Role) {
    case frRequest:
        return "request";
    case frReply:
        return "reply";
    case frException:
        return "exception";
    default:
        return "frame";
    }
}

TShapeFit FitShape(const TBytes& Pdu) {
    if (Pdu.empty())
        return {};
    const std::uint8_t Fn = Pdu[0];
    const TPduData D(Pdu);
    const auto Size = static_cast<std::int32_t>(Pdu.size());
    if ((Fn & Protocol::ExceptionFlag) != 0)
        return {false, Protocol::PduLength(Pdu.data(), Size, Protocol::prExceptionReply) == Size};
    // A role fits when the length rules give this length, or cannot tell it
    // (an unknown function code, an echo of query data).
    auto Fits = [&](Protocol::TPduRole Role) {
        const std::int32_t Length = Protocol::PduLength(Pdu.data(), Size, Role);
        return Length == Size || Length == Protocol::PduLengthUnknown;
    };
    TShapeFit Fit{Fits(Protocol::prRequest), Fits(Protocol::prNormalReply)};
    // What the lengths do not say: registers come in whole words, file record
    // references in 7-byte groups.
    switch (Fn) {
    case Protocol::FnReadHoldingRegisters:
    case Protocol::FnReadInputRegisters:
    case Protocol::FnReadWriteMultipleRegisters:
        Fit.Reply = Fit.Reply && D.Byte(0) % 2 == 0;
        break;
    case Protocol::FnReadFileRecord:
        Fit.Request = Fit.Request && D.Byte(0) % 7 == 0;
        break;
    default:
        break;
    }
    return Fit;
}

std::string DescribePdu(const TBytes& Pdu, TFrameRole Role, const TBytes* Request) {
    if (Pdu.empty())
        return "no function code";
    const std::uint8_t Fn = Pdu[0];
    const TPduData D(Pdu);
    std::string Details;
    if (Role == frException || ((Fn & ExceptionFlag) != 0 && Role != frRequest)) {
        Details = D.Size() == 1
                      ? "exception " + std::to_string(D.Byte(0)) + " (" + ExceptionText(D.Byte(0)) + ")"
                      : Malformed(D);
    } else if (Role == frReply) {
        Details = DescribeReply(Fn, D, Request);
    } else if (Role == frRequest) {
        Details = DescribeRequest(Fn, D);
    } else {
        Details = RawData(D);
    }
    return FunctionName(Fn) + (Details.empty() ? "" : (Role == frException ? ": " : " ") + Details);
}

std::string Summarize(const TBytes& Frame, TFrameRole Role, const TBytes* Request,
                      std::optional<std::uint16_t> Tid) {
    const std::string Who = std::string(RoleName(Role)) + (Tid ? " tid " + std::to_string(*Tid) : "");
    if (Frame.size() < 2)
        return Who + ": too short";
    const TBytes Pdu(Frame.begin() + 1, Frame.end());
    // Modbus TCP has no broadcast: unit 0 is one more name of the server.
    const std::string Unit =
        "unit " + std::to_string(Frame[0]) + (Frame[0] == 0 && !Tid ? " (broadcast)" : "");
    return Who + " " + Unit + ": " + DescribePdu(Pdu, Role, Request);
}

bool RtuCheckGood(const TBytes& Frame) {
    const auto Size = static_cast<std::int32_t>(Frame.size());
    return Size >= Protocol::MinRequestSize(tmRTU) && Protocol::CheckFrame(tmRTU, Frame.data(), Size);
}

std::vector<TBytes> SplitRtuBurst(const TBytes& Burst, const std::vector<std::size_t>& Silences) {
    return TBurstSplitter(Burst, Silences).Split();
}

std::optional<TBytes> DecodeAsciiFrame(const TBytes& Line) {
    // A monitor sees requests and replies alike: the shortest frame is a request's.
    const std::int32_t MinLine = Protocol::LineSize(tmASCII, Protocol::MinRequestSize(tmASCII));
    TModbusBuffer Buffer(Protocol::AsciiFrameCapacity);
    const auto Count = static_cast<std::int32_t>(Line.size());
    if (Count > Protocol::MaxLineSize(tmASCII))
        return std::nullopt;
    Protocol::DecodeFrame(tmASCII, Line.data(), Count, MinLine, Buffer);
    if (Buffer.Size() == 0)
        return std::nullopt; // a framing defect
    return TBytes(Buffer.StartPtr(), Buffer.StartPtr() + Buffer.Size());
}

bool AsciiCheckGood(const TBytes& Binary) {
    const auto Size = static_cast<std::int32_t>(Binary.size());
    return Size >= Protocol::MinRequestSize(tmASCII) && Protocol::CheckFrame(tmASCII, Binary.data(), Size);
}

TDecodedLine DecodeLine(const TBytes& Line, TTransmissionMode Mode) {
    TDecodedLine D;
    if (Mode == tmTCP) {
        const auto Count = static_cast<std::int32_t>(Line.size());
        if (Count < Protocol::MbapHeaderSize)
            return D;
        D.Tid = Protocol::MbapTransactionId(Line.data());
        // What follows the header's first six bytes is the unit and the PDU,
        // whatever the header says; the decoder judges the header.
        D.Frame.assign(Line.begin() + Protocol::MbapPrefixSize, Line.end());
        if (Count > Protocol::MaxLineSize(tmTCP))
            return D;
        TModbusBuffer Buffer(Protocol::TcpFrameCapacity);
        D.Good = Protocol::DecodeFrame(tmTCP, Line.data(), Count, Protocol::LineSize(tmTCP, 2), Buffer) &&
                 Buffer.Size() >= 2;
        return D;
    }
    if (Mode == tmRTU) {
        D.Good = RtuCheckGood(Line);
        D.Frame = Line;
        if (D.Good)
            D.Frame.resize(Line.size() - 2);
        return D;
    }
    const std::optional<TBytes> Binary = DecodeAsciiFrame(Line);
    if (!Binary)
        return D;
    D.Good = AsciiCheckGood(*Binary);
    D.Frame = *Binary;
    if (D.Good)
        D.Frame.pop_back();
    return D;
}

std::string BadFrameText(TTransmissionMode Mode) {
    return Mode == tmTCP ? "bad MBAP header" : "bad check";
}

TFrameClassifier::TResult TFrameClassifier::Classify(const TBytes& Frame) {
    TResult R;
    if (Frame.size() < 2) {
        R.Summary = Summarize(Frame, frUnknown);
        return R;
    }
    const TBytes Pdu(Frame.begin() + 1, Frame.end());
    const TShapeFit Fit = FitShape(Pdu);
    const bool Answers =
        FPending && (*FPending)[0] == Frame[0] && (*FPending)[1] == (Frame[1] & ~ExceptionFlag);
    if ((Frame[1] & ExceptionFlag) != 0)
        R.Role = Fit.Reply ? frException : frUnknown;
    else if (Frame[0] == 0)
        R.Role = Fit.Request ? frRequest : frUnknown; // nobody answers a broadcast
    else if (Fit.Request && Fit.Reply)
        R.Role = Answers ? frReply : frRequest;
    else if (Fit.Request)
        R.Role = frRequest;
    else if (Fit.Reply)
        R.Role = frReply;
    std::optional<TBytes> RequestPdu;
    if (Answers && (R.Role == frReply || R.Role == frException))
        RequestPdu.emplace(FPending->begin() + 1, FPending->end());
    R.Summary = Summarize(Frame, R.Role, RequestPdu ? &*RequestPdu : nullptr);
    if (R.Role == frRequest && Frame[0] != 0)
        FPending = Frame;
    else if (R.Role != frRequest)
        FPending.reset();
    return R;
}

} // namespace QuorvelCli
