#include "ClientCommands.h"

#include "CliConnection.h"
#include "FrameDecoder.h"
#include "Json.h"

#include <Quorvel.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace QuorvelCli {

using namespace Quorvel;

namespace {

const std::vector<TClientCommandInfo> CommandTable = {
    {"read-coils", "START [COUNT]", "read coils (function 01)", "Reads COUNT coils (default 1) from START."},
    {"read-discrete-inputs", "START [COUNT]", "read discrete inputs (02)",
     "Reads COUNT discrete inputs (default 1) from START."},
    {"read-holding-registers", "START [COUNT]", "read holding registers (03)",
     "Reads COUNT values (default 1) of --format from START: a 32-bit format reads two registers per value."},
    {"read-input-registers", "START [COUNT]", "read input registers (04)",
     "Reads COUNT values (default 1) of --format from START: a 32-bit format reads two registers per value."},
    {"write-coil", "ADDR VALUE", "write a single coil (05)", "VALUE is 0, 1, on or off."},
    {"write-register", "ADDR VALUE", "write a single register (06)",
     "VALUE is a 16-bit value: decimal (negative down to -32768), 0x hex or 0b binary."},
    {"write-coils", "START VALUE...", "write multiple coils (0F)",
     "Each VALUE is 0, 1, on, off, a comma-separated list of them, or a string of 0 and 1 (\"1101\")."},
    {"write-registers", "START VALUE...", "write multiple registers (10)",
     "Each VALUE (or comma-separated list) is typed in --format; a 32-bit value fills two registers in "
     "--word-order."},
    {"mask-write-register", "ADDR AND OR", "mask write register (16)",
     "The server stores (value AND AND) OR (OR AND NOT AND)."},
    {"read-write-registers", "READ_START READ_COUNT WRITE_START VALUE...",
     "read/write multiple registers (17)",
     "Writes the VALUEs (as write-registers) from WRITE_START, then reads READ_COUNT values of --format from "
     "READ_START; the server does the write first."},
    {"diagnostics", "ACTION [WORD]", "diagnostics (08)",
     "ACTION is one of the names below or a sub-function code. 'diag' is short for it. return-query-data "
     "takes an optional 16-bit test WORD (decimal or 0x hex; default 0xA537) and checks that the server "
     "echoes it."},
    {"read-exception-status", "", "read exception status (07)",
     "Shows the server's eight exception status bits."},
    {"report-server-id", "", "report server ID (11 hex)",
     "Shows the server's identification bytes, its run indicator (the first 00 or FF byte after the "
     "first byte: off or on) and the readable text among the bytes around it."},
    {"read-file-record", "FILE:RECORD:LENGTH...", "read file record (14 hex)",
     "Reads LENGTH registers from record RECORD (0..9999) of file FILE, for each run given, and shows them "
     "in --format (a 32-bit format needs an even LENGTH)."},
    {"write-file-record", "FILE:RECORD:VALUE[,VALUE...]...", "write file record (15 hex)",
     "Writes the VALUEs (typed in --format) from record RECORD of file FILE, for each run given."},
    {"custom", "FUNCTION [HEXDATA...]", "any function code with raw data",
     "Sends FUNCTION (1..255) with HEXDATA (hex digits; spaces, colons and commas between bytes are "
     "ignored) and shows the reply's data. Even a request to address 0 waits for a reply. --promiscuous "
     "takes "
     "the first valid frame from any unit as the reply."},
};

const std::vector<TDiagnosticName> DiagnosticTable = {
    {"return-query-data", daReturnQueryData, "00: the server echoes a test word"},
    {"restart-comms", daRestartCommsOption, "01: restart the communications option"},
    {"restart-comms-clear-log", daRestartCommsOptionAndClearEventLog,
     "01 with FF00: restart and clear the log"},
    {"diagnostic-register", daReturnDiagnosticRegister, "02: return the diagnostic register"},
    {"listen-only", daForceListenOnlyMode, "04: force listen only mode (no reply is expected)"},
    {"clear-counters", daClearCountersAndDiagnosticRegister, "0A: clear counters and diagnostic register"},
    {"bus-message-count", daReturnBusMessageCount, "0B: return bus message count"},
    {"bus-comm-error-count", daReturnBusCommErrorCount, "0C: return bus communication error count"},
    {"bus-exception-count", daReturnBusExceptionErrorCount, "0D: return bus exception error count"},
    {"server-message-count", daReturnServerMessageCount, "0E: return server message count"},
    {"server-no-reply-count", daReturnServerNoReplyCount, "0F: return server no response count"},
    {"server-nak-count", daReturnServerNegativeAcknowledgeCount, "10: return server NAK count"},
    {"server-busy-count", daReturnServerBusyCount, "11: return server busy count"},
    {"bus-overrun-count", daReturnBusCharacterOverrunCount, "12: return bus character overrun count"},
    {"clear-overrun", daClearOverrunCounterAndFlag, "14: clear overrun counter and flag"},
};

const char* DiagnosticActionName(TDiagnosticAction Action) {
    for (const auto& D : DiagnosticTable) {
        if (D.Action == Action)
            return D.Name;
    }
    return "?";
}

// The outcome of one request as it is collected from the client's events.
struct TResult {
    std::uint32_t ID = 0;
    bool Done = false;
    bool Sent = false; // the query's frame went out (what a broadcast waits for)
    TTransactionInfo Info;
    std::vector<std::string> Text;               // the normal reply, for people
    TJsonObject Json;                            // the normal reply, for scripts
    std::vector<std::string> Csv;                // the values read, as --csv shows them
    std::vector<std::pair<bool, TBytes>> Frames; // (sent, line bytes)
    TClock::time_point SentAt;                   // the last attempt's query went out
    TClock::time_point DoneAt;                   // its completion came
    bool EchoMismatch = false;                   // a test word came back altered
};

// "1 register", "2 registers".
std::string Plural(std::size_t Count, const std::string& Noun) {
    return std::to_string(Count) + " " + Noun + (Count == 1 ? "" : "s");
}

// One parsed request: how to issue it, and what it needs.
struct TRequest {
    std::function<std::uint32_t(TModbusClient&)> Issue;
    bool ReadsSomething = true;   // refused as a broadcast
    bool NoReplyExpected = false; // force listen only mode: silence is the answer
    // --csv: a column name per value read; empty for a command that reads no values.
    std::vector<std::string> CsvColumns;
    // return-query-data with a chosen test word: sent as a custom transaction,
    // whose echo the tool checks.
    std::optional<std::uint16_t> EchoWord;
};

// Column names for --csv: the address of each value of a run.
std::vector<std::string> AddressColumns(std::uint16_t Start, std::uint16_t Registers, std::uint32_t Step) {
    std::vector<std::string> Columns;
    for (std::uint32_t K = 0; K + Step <= Registers; K += Step)
        Columns.push_back(std::to_string(Start + K));
    return Columns;
}

std::uint16_t Arg16(const TCommandLine& L, std::size_t I, const char* What) {
    return static_cast<std::uint16_t>(ParseUnsigned(L.Args[I], What, 0, 0xFFFF));
}

std::vector<std::string> ArgsFrom(const TCommandLine& L, std::size_t First) {
    return {L.Args.begin() + static_cast<std::ptrdiff_t>(First), L.Args.end()};
}

TByteString ParseHexData(const std::vector<std::string>& Args) {
    std::string Digits;
    for (const std::string& A : Args) {
        for (const char C : A) {
            if (C == ' ' || C == ':' || C == ',')
                continue;
            if (std::isxdigit(static_cast<unsigned char>(C)) == 0)
                throw EUsageError("bad hex data '" + A + "'");
            Digits += C;
        }
    }
    if (Digits.size() % 2 != 0)
        throw EUsageError("hex data needs an even number of digits");
    TByteString Data;
    for (std::size_t I = 0; I < Digits.size(); I += 2)
        Data.push_back(static_cast<std::uint8_t>(std::stoul(Digits.substr(I, 2), nullptr, 16)));
    return Data;
}

// FILE:RECORD:REST, REST being a length or a value list.
struct TFileRun {
    std::uint16_t File;
    std::uint16_t Record;
    std::string Rest;
};
TFileRun ParseFileRun(const std::string& Text) {
    const auto Parts = QuorvelCommon::SplitText(Text, ':');
    if (Parts.size() != 3)
        throw EUsageError("bad file record run '" + Text + "' (FILE:RECORD:...)");
    return {static_cast<std::uint16_t>(ParseUnsigned(Parts[0], "file number", 0, 0xFFFF)),
            static_cast<std::uint16_t>(ParseUnsigned(Parts[1], "record number", 0, 9999)), Parts[2]};
}

// Adds a run to List, turning the library's refusal into a usage error.
template <typename F>
void AddRun(const std::string& Run, F&& Add) {
    try {
        Add();
    } catch (const EQuorvelError& E) {
        throw EUsageError("bad file record run '" + Run + "': " + E.what());
    }
}

// A count as typed: a number, not negative; times Scale registers per value.
// A count beyond 16 bits is kept as 65535, which every limit refuses.
std::uint16_t TypedCount(const std::string& Text, const char* What, std::uint32_t Scale = 1) {
    const std::uint64_t Count = ParseUnsigned(Text, What, 0, UINT64_MAX);
    return static_cast<std::uint16_t>(std::min<std::uint64_t>(Count, 0xFFFF / Scale) * Scale);
}

// "bad count '63' (126 registers)": the registers are named when a value takes two.
std::string CountSubject(const char* What, const std::string& Text, std::uint32_t Scale,
                         std::uint16_t Registers) {
    return "bad " + std::string(What) + " '" + Text + "'" +
           (Scale > 1 ? " (" + Plural(Registers, "register") + ")" : "");
}

// Refuses a count outside the function's limit before the port is opened, in
// the words and with the limits of the library, which refuses the same request.
void CheckCount(std::size_t Count, std::int32_t Max, TQuorvelMessage Message, const std::string& Subject) {
    if (Count < 1 || Count > static_cast<std::size_t>(Max))
        throw EUsageError(Subject + ": " + EQuorvelError(Message, {Max}).what());
}

TRequest BuildRequest(const TCommandLine& L) {
    const std::string& C = L.Command;
    const TOptions& O = L.Options;
    const auto PerValue = static_cast<std::uint32_t>(RegistersPerValue(O.Format));
    TRequest R;
    // START [COUNT]: Scale registers per value, up to Max items (bits or registers).
    auto ReadRun = [&](std::int32_t Max, TQuorvelMessage Message, std::uint32_t Scale) {
        CheckArgCount(L, 1, 2);
        const std::uint16_t Start = Arg16(L, 0, "start address");
        const std::string Typed = L.Args.size() > 1 ? L.Args[1] : "1";
        const std::uint16_t Count = TypedCount(Typed, "count", Scale);
        CheckCount(Count, Max, Message, CountSubject("count", Typed, Scale, Count));
        return std::pair<std::uint16_t, std::uint16_t>(Start, Count);
    };
    if (C == "read-coils" || C == "read-discrete-inputs") {
        const auto Run = ReadRun(Protocol::MaxReadBits, qmDiscreteCountInvalid, 1);
        const std::uint16_t Start = Run.first, Count = Run.second;
        const bool Coils = C == "read-coils";
        R.CsvColumns = AddressColumns(Start, Count, 1);
        R.Issue = [=](TModbusClient& M) {
            return Coils ? M.ReadCoils(Start, Count, nullptr) : M.ReadDiscreteInputs(Start, Count, nullptr);
        };
    } else if (C == "read-holding-registers" || C == "read-input-registers") {
        const auto Run = ReadRun(Protocol::MaxReadRegisters, qmRegisterCountInvalid, PerValue);
        const std::uint16_t Start = Run.first, Count = Run.second;
        const bool Holding = C == "read-holding-registers";
        R.CsvColumns = AddressColumns(Start, Count, PerValue);
        R.Issue = [=](TModbusClient& M) {
            return Holding ? M.ReadHoldingRegisters(Start, Count, nullptr)
                           : M.ReadInputRegisters(Start, Count, nullptr);
        };
    } else if (C == "write-coil") {
        CheckArgCount(L, 2, 2);
        const std::uint16_t Addr = Arg16(L, 0, "coil address");
        const TBitValues V = ParseBitValues({L.Args[1]});
        if (V.size() != 1)
            throw EUsageError("write-coil takes one value");
        const bool Value = V[0];
        R.ReadsSomething = false;
        R.Issue = [=](TModbusClient& M) { return M.WriteSingleCoil(Addr, Value, nullptr); };
    } else if (C == "write-register") {
        CheckArgCount(L, 2, 2);
        const std::uint16_t Addr = Arg16(L, 0, "register address");
        const TRegValues V = ParseRegisterValues({L.Args[1]}, O.Format, O.Order);
        if (V.size() != 1)
            throw EUsageError("write-register takes one 16-bit value (use write-registers for 32-bit ones)");
        const std::uint16_t Value = V[0];
        R.ReadsSomething = false;
        R.Issue = [=](TModbusClient& M) { return M.WriteSingleRegister(Addr, Value, nullptr); };
    } else if (C == "write-coils") {
        CheckArgCount(L, 2, -1);
        const std::uint16_t Start = Arg16(L, 0, "start address");
        const TBitValues V = ParseBitValues(ArgsFrom(L, 1));
        CheckCount(V.size(), Protocol::MaxWriteBits, qmDiscreteCountInvalid,
                   "too many coil values (" + std::to_string(V.size()) + ")");
        R.ReadsSomething = false;
        R.Issue = [=](TModbusClient& M) { return M.WriteMultipleCoils(Start, V, nullptr); };
    } else if (C == "write-registers") {
        CheckArgCount(L, 2, -1);
        const std::uint16_t Start = Arg16(L, 0, "start address");
        const TRegValues V = ParseRegisterValues(ArgsFrom(L, 1), O.Format, O.Order);
        CheckCount(V.size(), Protocol::MaxWriteRegisters, qmRegisterCountInvalid,
                   "too many values (" + Plural(V.size(), "register") + ")");
        R.ReadsSomething = false;
        R.Issue = [=](TModbusClient& M) { return M.WriteMultipleRegisters(Start, V, nullptr); };
    } else if (C == "mask-write-register") {
        CheckArgCount(L, 3, 3);
        const std::uint16_t Addr = Arg16(L, 0, "register address");
        const TRegValues Masks =
            ParseRegisterValues({L.Args[1], L.Args[2]}, PerValue == 1 ? O.Format : vfUnsigned, O.Order);
        if (Masks.size() != 2)
            throw EUsageError("mask-write-register takes one AND mask and one OR mask");
        R.ReadsSomething = false;
        R.Issue = [=](TModbusClient& M) {
            return M.MaskWriteSingleRegister(Addr, Masks[0], Masks[1], nullptr);
        };
    } else if (C == "read-write-registers") {
        CheckArgCount(L, 4, -1);
        const std::uint16_t ReadStart = Arg16(L, 0, "read start address");
        const std::uint16_t ReadCount = TypedCount(L.Args[1], "read count", PerValue);
        const std::uint16_t WriteStart = Arg16(L, 2, "write start address");
        const TRegValues V = ParseRegisterValues(ArgsFrom(L, 3), O.Format, O.Order);
        CheckCount(ReadCount, Protocol::MaxReadRegisters, qmRegisterCountInvalid,
                   CountSubject("read count", L.Args[1], PerValue, ReadCount));
        CheckCount(V.size(), Protocol::MaxReadWriteRegisters, qmRegisterCountInvalid,
                   "too many values (" + Plural(V.size(), "register") + ")");
        R.CsvColumns = AddressColumns(ReadStart, ReadCount, PerValue);
        R.Issue = [=](TModbusClient& M) {
            return M.ReadWriteMultipleRegisters(ReadStart, ReadCount, WriteStart, V, nullptr);
        };
    } else if (C == "diagnostics" || C == "diag") {
        CheckArgCount(L, 1, 2);
        TDiagnosticAction Action = daReturnQueryData;
        bool Found = false;
        for (const auto& D : DiagnosticTable) {
            if (L.Args[0] == D.Name) {
                Action = D.Action;
                Found = true;
            }
        }
        if (!Found) {
            if (std::isdigit(static_cast<unsigned char>(L.Args[0][0])) == 0)
                throw EUsageError("unknown diagnostics action '" + L.Args[0] +
                                  "' (see quorvel help diagnostics)");
            const auto Code = static_cast<std::uint16_t>(ParseUnsigned(L.Args[0], "sub-function", 0, 0xFFFF));
            try {
                Action = DiagnosticCodeToAction(Code);
            } catch (const EQuorvelError& E) {
                throw EUsageError("bad sub-function '" + L.Args[0] + "': " + E.what());
            }
        }
        R.ReadsSomething = false;
        R.NoReplyExpected = Action == daForceListenOnlyMode;
        R.Issue = [=](TModbusClient& M) { return M.Diagnostics(Action, nullptr); };
        if (L.Args.size() > 1) {
            if (Action != daReturnQueryData)
                throw EUsageError("only return-query-data takes a test word");
            const auto Word = static_cast<std::uint16_t>(ParseUnsigned(L.Args[1], "test word", 0, 0xFFFF));
            // The library's Diagnostics sends its own fixed test word: a chosen
            // one goes as a custom transaction of function 08, sub-function 0000,
            // and the collector checks the echo. An echo needs a reply.
            const TByteString Data = {0x00, 0x00, static_cast<std::uint8_t>(Word >> 8),
                                      static_cast<std::uint8_t>(Word & 0xFF)};
            R.ReadsSomething = true;
            R.EchoWord = Word;
            R.Issue = [=](TModbusClient& M) {
                return M.InitCustomTransaction(Protocol::FnDiagnostics, Data, false, nullptr);
            };
        }
    } else if (C == "read-exception-status") {
        CheckArgCount(L, 0, 0);
        R.Issue = [](TModbusClient& M) { return M.ReadExceptionStatus(nullptr); };
    } else if (C == "report-server-id") {
        CheckArgCount(L, 0, 0);
        R.Issue = [](TModbusClient& M) { return M.ReportServerID(nullptr); };
    } else if (C == "read-file-record" || C == "write-file-record") {
        CheckArgCount(L, 1, -1);
        const bool Read = C == "read-file-record";
        auto List = std::make_shared<TModbusFileRecordList>();
        for (const std::string& A : L.Args) {
            const TFileRun Run = ParseFileRun(A);
            if (Read) {
                const auto Length =
                    static_cast<std::int32_t>(ParseUnsigned(Run.Rest, "record length", 1, 10000));
                if (Length % static_cast<std::int32_t>(PerValue) != 0)
                    throw EUsageError("bad record length '" + Run.Rest + "': " + ValueFormatName(O.Format) +
                                      " values take two registers each, so it must be even");
                AddRun(A, [&] { List->Add(Run.File, Run.Record, Length); });
            } else {
                const TRegValues V = ParseRegisterValues({Run.Rest}, O.Format, O.Order);
                AddRun(A, [&] { List->Add(Run.File, Run.Record, V); });
            }
        }
        R.ReadsSomething = Read;
        R.Issue = [=](TModbusClient& M) {
            return Read ? M.ReadFileRecord(*List, nullptr) : M.WriteFileRecord(*List, nullptr);
        };
    } else if (C == "custom") {
        CheckArgCount(L, 1, -1);
        const auto Function = static_cast<std::uint8_t>(ParseUnsigned(L.Args[0], "function code", 1, 255));
        const TByteString Data = ParseHexData(ArgsFrom(L, 1));

        const bool Promiscuous = O.Promiscuous;
        R.ReadsSomething = false; // the library awaits a custom transaction even to unit 0
        R.Issue = [=](TModbusClient& M) {
            return M.InitCustomTransaction(Function, Data, Promiscuous, nullptr);
        };
    } else {
        throw EUsageError("unknown command '" + C + "'");
    }
    return R;
}

TJson JsonNumbers(const TBitValues& Bits) {
    TJson Items = TJson::array();
    for (const bool B : Bits)
        Items.push_back(B ? 1 : 0);
    return Items;
}

TJson JsonNumbers(const TRegValues& Regs) {
    TJson Items = TJson::array();
    for (const auto R : Regs)
        Items.push_back(R);
    return Items;
}

// Shown values as JSON: numbers, or strings where the format's text is no JSON
// number (hex, binary, a float that is not finite).
TJson JsonValues(const std::vector<TShownValue>& Shown) {
    TJson Items = TJson::array();
    for (const TShownValue& S : Shown)
        Items.push_back(TJson::parse(S.Json));
    return Items;
}

// The client's events, writing into the result of the request on the line;
// with several requests on the way (Track), into the result of the request
// each event tells of.
class TResultCollector {
public:
    TResultCollector(TModbusConnection& Connection, TModbusClient& Client, const TOptions& Options,
                     std::optional<std::uint16_t> EchoWord)
        : FOptions(Options), FEchoWord(EchoWord) {
        Connection.OnFrameSend = [this](TComponent*, const TFrameData& Data) {
            if (!FTracked.empty()) {
                // Several on the way: the first attempts go out in the order
                // the requests were made; a later attempt changes nothing.
                for (auto& [ID, R] : FTracked) {
                    if (!R.Sent) {
                        R.Sent = true;
                        R.SentAt = TClock::now();
                        return;
                    }
                }
                return;
            }
            FCurrent->Sent = true;
            // The response time runs from the send of the attempt that is answered.
            FCurrent->SentAt = TClock::now();
            FCurrent->Frames.emplace_back(true, Data);
        };
        Connection.OnFrameReceive = [this](TComponent*, const TFrameData& Data) {
            if (FTracked.empty())
                FCurrent->Frames.emplace_back(false, Data);
        };
        Client.OnTransactionProcessed = [this](TComponent*, const TTransactionInfo& Info, std::uint8_t,
                                               bool) {
            Take(Info);
            if (Info.ID == FCurrent->ID) {
                FCurrent->Info = Info;
                FCurrent->DoneAt = TClock::now();
                // A test word that came back altered: the reply does not answer the request.
                if (FCurrent->EchoMismatch)
                    FCurrent->Info.Reply = srUnmatchedReply;
                FCurrent->Done = true;
            }
        };
        Client.OnConsecutiveTimeoutLimitExceed = [this](TComponent*) { FLimitExceeded = true; };
        Client.OnCoilsRead = [this](TComponent*, const TTransactionInfo& I, std::uint16_t Start,
                                    std::uint16_t, const TBitValues& V) { Bits(I, Start, V); };
        Client.OnDiscreteInputsRead = Client.OnCoilsRead;
        Client.OnHoldingRegistersRead = [this](TComponent*, const TTransactionInfo& I, std::uint16_t Start,
                                               std::uint16_t,
                                               const TRegValues& V) { Registers(I, Start, V, ""); };
        Client.OnInputRegistersRead = Client.OnHoldingRegistersRead;
        Client.OnSingleCoilWrite = [this](TComponent*, const TTransactionInfo& I, std::uint16_t Addr,
                                          bool V) {
            if (!Take(I))
                return;
            Text("wrote coil " + std::to_string(Addr) + " = " + (V ? "on" : "off"));
            FCurrent->Json.Number("coil", Addr).Number("value", V ? 1 : 0);
        };
        Client.OnSingleRegisterWrite = [this](TComponent*, const TTransactionInfo& I, std::uint16_t Addr,
                                              std::uint16_t V) {
            if (!Take(I))
                return;
            // The value as --format shows it ("-5", "0xFFFB"); JSON's "value"
            // stays the register's number, and "formatted" is added for the others.
            const TShownValue Shown = ShowRegisters({V}, FOptions.Format, FOptions.Order).at(0);
            Text("wrote register " + std::to_string(Addr) + " = " + Shown.Text);
            FCurrent->Json.Number("register", Addr).Number("value", V);
            if (FOptions.Format != vfUnsigned) {
                Format();
                FCurrent->Json.Value("formatted", TJson::parse(Shown.Json));
            }
        };
        Client.OnMultipleCoilsWrite = [this](TComponent*, const TTransactionInfo& I, std::uint16_t Start,
                                             std::uint16_t Count, const TBitValues&) {
            if (!Take(I))
                return;
            Text("wrote " + Plural(Count, "coil") + " from " + std::to_string(Start));
            FCurrent->Json.Number("start", Start).Number("count", Count);
        };
        Client.OnMultipleRegistersWrite = [this](TComponent*, const TTransactionInfo& I, std::uint16_t Start,
                                                 std::uint16_t Count, const TRegValues&) {
            if (!Take(I))
                return;
            Text("wrote " + Plural(Count, "register") + " from " + std::to_string(Start));
            FCurrent->Json.Number("start", Start).Number("count", Count);
        };
        Client.OnSingleRegisterMaskWrite = [this](TComponent*, const TTransactionInfo& I, std::uint16_t Addr,
                                                  std::uint16_t And, std::uint16_t Or) {
            if (!Take(I))
                return;
            Text("wrote register " + std::to_string(Addr) + " by mask: and " + Hex(And) + " or " + Hex(Or));
            FCurrent->Json.Number("register", Addr).Number("and", And).Number("or", Or);
        };
        Client.OnMultipleRegistersReadWrite =
            [this](TComponent*, const TTransactionInfo& I, std::uint16_t Start, std::uint16_t,
                   const TRegValues& V, std::uint16_t WStart, std::uint16_t WCount, const TRegValues&) {
                if (!Take(I))
                    return;
                FCurrent->Json.Number("write_start", WStart).Number("write_count", WCount);
                Registers(I, Start, V, "read_");
            };
        Client.OnDiagnostics = [this](TComponent*, const TTransactionInfo& I, TDiagnosticAction Action,
                                      std::uint16_t Result) {
            if (!Take(I))
                return;
            const std::string Name = DiagnosticActionName(Action);
            FCurrent->Json.String("action", Name).Number("subfunction", DiagnosticActionCode(Action));
            // Actions that echo their request report nothing but the echo.
            const bool Counts =
                Action == daReturnDiagnosticRegister ||
                (Action >= daReturnBusMessageCount && Action <= daReturnBusCharacterOverrunCount);
            if (Counts) {
                Text(Name + ": " + std::to_string(Result));
                FCurrent->Json.Number("result", Result);
            } else {
                Text(Name + ": done");
            }
        };
        Client.OnExceptionStatusRead = [this](TComponent*, const TTransactionInfo& I,
                                              const TExceptionStatusValues& V) {
            if (!Take(I))
                return;
            int Status = 0;
            std::string Bits;
            for (std::size_t B = 0; B < V.size(); ++B) {
                Status |= V[B] ? 1 << B : 0;
                Bits += std::string(B == 0 ? "" : " ") + (V[B] ? "1" : "0");
            }
            Text("exception status " + Hex(static_cast<std::uint16_t>(Status), 2) + " (bits 0..7: " + Bits +
                 ")");
            FCurrent->Json.Number("status", Status).Value("bits", JsonNumbers(V));
        };
        Client.OnServerIdentificationReport = [this](TComponent*, const TTransactionInfo& I,
                                                     std::int32_t Count,
                                                     const TServerIdentificationData& Data) {
            if (!Take(I))
                return;
            std::string Printable;
            for (const auto B : Data)
                Printable += B >= 0x20 && B < 0x7F ? static_cast<char>(B) : '.';
            Text("server id (" + Plural(static_cast<std::size_t>(Count), "byte") + "): " + HexText(Data) +
                 "  \"" + Printable + "\"");
            FCurrent->Json.Number("byte_count", Count).String("data", HexText(Data));
            const TServerIdParts Parts = SplitServerId(Data);
            Text(std::string("run indicator: ") + (!Parts.Run ? "not found" : *Parts.Run ? "on" : "off"));
            Text("text: \"" + Parts.Text + "\"");
            FCurrent->Json.Value("run_indicator", Parts.Run ? TJson(*Parts.Run) : TJson(nullptr))
                .String("text", Parts.Text);
        };
        Client.OnFileRecordRead = [this](TComponent*, const TTransactionInfo& I,
                                         TModbusFileRecordList& List) { FileRecords(I, List, true); };
        Client.OnFileRecordWrite = [this](TComponent*, const TTransactionInfo& I,
                                          TModbusFileRecordList& List) { FileRecords(I, List, false); };
        Client.OnCustomTransactionComplete = [this](TComponent*, const TTransactionInfo& I,
                                                    std::uint8_t Command, const TByteString&,
                                                    const TByteString& Response) {
            if (FEchoWord) {
                EchoedWord(I, Response);
                return;
            }
            if (!Take(I))
                return;
            Text("function " + Hex(Command, 2) + " reply from unit " + std::to_string(I.Address) + ": " +
                 (Response.empty() ? "no data" : HexText(Response)));
            FCurrent->Json.Number("function", Command)
                .Number("from", I.Address)
                .String("data", HexText(Response));
        };
    }

    TResult& Current() { return FSingle; }
    // Several requests on the way: each one's result is kept from the moment
    // it was made (Track) until it has been shown (Forget).
    TResult& Track(std::uint32_t ID) {
        TResult& R = FTracked[ID];
        R.ID = ID;
        return R;
    }
    TResult& Result(std::uint32_t ID) { return FTracked.at(ID); }
    void Forget(std::uint32_t ID) { FTracked.erase(ID); }
    bool LimitExceeded() const noexcept { return FLimitExceeded; }

private:
    static std::string Hex(std::uint16_t V, int Digits = 4) {
        char T[8];
        std::snprintf(T, sizeof T, "0x%0*X", Digits, V);
        return T;
    }

    // Points FCurrent at the result of the request Info tells of, while
    // several are tracked (an event of a request no longer tracked goes to a
    // scratch result), and tells whether its reply is a normal one.
    bool Take(const TTransactionInfo& Info) {
        if (!FTracked.empty() || FCurrent != &FSingle) {
            const auto It = FTracked.find(Info.ID);
            FCurrent = It != FTracked.end() ? &It->second : &FScratch;
            if (It == FTracked.end())
                FScratch = TResult{};
        }
        return Info.Reply == srNormalReply;
    }
    void Text(const std::string& Line) { FCurrent->Text.push_back(Line); }

    // return-query-data with a chosen word: the reply must repeat sub-function
    // 0000 and the word; anything else is an unmatched reply.
    void EchoedWord(const TTransactionInfo& I, const TByteString& Response) {
        if (!Take(I))
            return;
        const TByteString Sent = {0x00, 0x00, static_cast<std::uint8_t>(*FEchoWord >> 8),
                                  static_cast<std::uint8_t>(*FEchoWord & 0xFF)};
        if (Response != Sent) {
            FCurrent->EchoMismatch = true;
            return;
        }
        Text(std::string(DiagnosticActionName(daReturnQueryData)) + ": " + Hex(*FEchoWord) + " echoed");
        FCurrent->Json.String("action", DiagnosticActionName(daReturnQueryData))
            .Number("subfunction", DiagnosticActionCode(daReturnQueryData))
            .Number("data", *FEchoWord);
    }

    // A report's data split by the run indicator.
    struct TServerIdParts {
        std::optional<bool> Run; // none: no 00 or FF byte where it can stand
        std::string Text;        // the readable parts, joined by a space
    };
    // The reply holds the server ID (of a length only the device knows), the
    // run indicator (00 off, FF on) and any additional data. Devices send a
    // text ID then the indicator (the sample server, pymodbus) or an ID byte,
    // the indicator, then text: the first 00 or FF after the first byte is
    // taken as the indicator. Each side of it that is wholly printable (but
    // for trailing NULs) is text.
    static TServerIdParts SplitServerId(const TServerIdentificationData& Data) {
        auto Readable = [](TServerIdentificationData Part) {
            while (!Part.empty() && Part.back() == 0)
                Part.pop_back();
            const bool Printable = !Part.empty() && std::all_of(Part.begin(), Part.end(), [](std::uint8_t B) {
                return B >= 0x20 && B < 0x7F;
            });
            return Printable ? std::string(Part.begin(), Part.end()) : std::string();
        };
        TServerIdParts Parts;
        std::size_t At = Data.size();
        for (std::size_t K = 1; K < Data.size() && At == Data.size(); ++K) {
            if (Data[K] == Protocol::RunIndicatorOn || Data[K] == Protocol::RunIndicatorOff)
                At = K;
        }
        if (At == Data.size() && Data.size() == 1 &&
            (Data[0] == Protocol::RunIndicatorOn || Data[0] == Protocol::RunIndicatorOff))
            At = 0;
        if (At == Data.size()) {
            Parts.Text = Readable(Data);
            return Parts;
        }
        Parts.Run = Data[At] == Protocol::RunIndicatorOn;
        const auto Mid = Data.begin() + static_cast<std::ptrdiff_t>(At);
        for (const std::string& T : {Readable({Data.begin(), Mid}), Readable({Mid + 1, Data.end()})}) {
            if (!T.empty())
                Parts.Text += (Parts.Text.empty() ? "" : " ") + T;
        }
        return Parts;
    }

    void Bits(const TTransactionInfo& I, std::uint16_t Start, const TBitValues& V) {
        if (!Take(I))
            return;
        for (std::size_t K = 0; K < V.size(); ++K) {
            Text(std::to_string(Start + K) + ": " + (V[K] ? "1" : "0"));
            FCurrent->Csv.push_back(V[K] ? "1" : "0");
        }
        FCurrent->Json.Number("start", Start).Number("count", static_cast<std::int64_t>(V.size()));
        FCurrent->Json.Value("values", JsonNumbers(V));
    }

    void Registers(const TTransactionInfo& I, std::uint16_t Start, const TRegValues& V,
                   const std::string& Prefix) {
        if (!Take(I))
            return;
        const auto Shown = ShowRegisters(V, FOptions.Format, FOptions.Order);
        const std::size_t Step = static_cast<std::size_t>(RegistersPerValue(FOptions.Format));
        for (std::size_t K = 0; K < Shown.size(); ++K) {
            Text(std::to_string(Start + K * Step) + ": " + Shown[K].Text);
            FCurrent->Csv.push_back(Shown[K].Text);
        }
        FCurrent->Json.Number(Prefix + "start", Start)
            .Number(Prefix + "count", static_cast<std::int64_t>(V.size()));
        FCurrent->Json.Value("registers", JsonNumbers(V));
        Format();
        FCurrent->Json.Value("values", JsonValues(Shown));
    }

    // The format of the values: its name, and the word order of a 32-bit one.
    void Format() {
        FCurrent->Json.String("format", ValueFormatName(FOptions.Format));
        if (RegistersPerValue(FOptions.Format) == 2)
            FCurrent->Json.String("word_order", QuorvelCommon::WordOrderName(FOptions.Order));
    }

    // A read shows each record's values in --format (in JSON the registers
    // too, unless the values are those registers); a write says what it wrote.
    void FileRecords(const TTransactionInfo& I, TModbusFileRecordList& List, bool Read) {
        if (!Take(I))
            return;
        TJson Records = TJson::array();
        const bool Raw = FOptions.Format == vfUnsigned;
        for (std::int32_t K = 0; K < List.Count(); ++K) {
            const auto& R = List.Items(K);
            TRegValues V;
            for (std::int32_t J = 0; J < R.RegCount(); ++J)
                V.push_back(R.RegValues(J));
            const std::string Where =
                "file " + std::to_string(R.FileID()) + " record " + std::to_string(R.StartReg());
            TJsonObject Run;
            Run.Number("file", R.FileID()).Number("record", R.StartReg());
            if (Read) {
                const auto Shown = ShowRegisters(V, FOptions.Format, FOptions.Order);
                std::string Values;
                for (const auto& S : Shown)
                    Values += " " + S.Text;
                Text(Where + ":" + Values);
                Run.Value("values", JsonValues(Shown));
                if (!Raw)
                    Run.Value("registers", JsonNumbers(V));
            } else {
                Text("wrote " + Where + ": " + Plural(V.size(), "register"));
                Run.Value("values", JsonNumbers(V));
            }
            Records.push_back(Run.Fields());
        }
        FCurrent->Json.Value("records", Records);
        if (Read && !Raw)
            Format();
    }

    const TOptions& FOptions;
    const std::optional<std::uint16_t> FEchoWord;
    TResult FSingle;
    std::map<std::uint32_t, TResult> FTracked;
    TResult FScratch;
    TResult* FCurrent = &FSingle;
    bool FLimitExceeded = false;
};

const char* StatusName(TServerReply Reply) {
    switch (Reply) {
    case srNormalReply:
        return "normal";
    case srExceptionReply:
        return "exception";
    case srUnmatchedReply:
        return "unmatched";
    case srInvalidFrame:
        return "invalid";
    default:
        return "timeout";
    }
}

std::string FailureText(const TTransactionInfo& I) {
    const std::string Unit = "unit " + std::to_string(I.Address);
    const std::string Tries = std::to_string(I.Retries) + (I.Retries == 1 ? " attempt" : " attempts");
    switch (I.Reply) {
    case srExceptionReply:
        return "exception reply from " + Unit + ": " + std::to_string(I.ExceptionCode) + " (" +
               ExceptionText(I.ExceptionCode) + ")";
    case srUnmatchedReply:
        return "unmatched reply from " + Unit + ": it does not answer the request";
    case srInvalidFrame:
        return "damaged reply from " + Unit + " (bad check or framing) after " + Tries;
    default:
        return "no reply from " + Unit + " (timeout after " + Tries + ")";
    }
}

// A frame's summary; a reply's is told with the PDU of the request it
// answers (Request, when known), which says how many bits a bit read asked for.
std::string FrameSummary(bool Sent, const TBytes& Line, TTransmissionMode Mode,
                         const std::optional<TBytes>& Request = std::nullopt) {
    const TDecodedLine D = DecodeLine(Line, Mode);
    if (!D.Good)
        return BadFrameText(Mode);
    if (Sent)
        return Summarize(D.Frame, frRequest, nullptr, D.Tid);
    const bool Exception = D.Frame.size() >= 2 && (D.Frame[1] & Protocol::ExceptionFlag) != 0;
    return Summarize(D.Frame, Exception ? frException : frReply, Request ? &*Request : nullptr, D.Tid);
}

// The summaries of a request's frames, in order: each reply is told with the
// request sent before it.
std::vector<std::string> FrameSummaries(const std::vector<std::pair<bool, TBytes>>& Frames,
                                        TTransmissionMode Mode) {
    std::vector<std::string> Summaries;
    std::optional<TBytes> Request;
    for (const auto& [Sent, Bytes] : Frames) {
        Summaries.push_back(FrameSummary(Sent, Bytes, Mode, Request));
        if (Sent) {
            const TDecodedLine D = DecodeLine(Bytes, Mode);
            if (D.Good && !D.Frame.empty())
                Request = TBytes(D.Frame.begin() + 1, D.Frame.end()); // the PDU: no address
        }
    }
    return Summaries;
}

// A CSV field (RFC 4180): quoted when it holds a comma, a quote or a line break.
std::string CsvField(const std::string& Text) {
    if (Text.find_first_of(",\"\r\n") == std::string::npos)
        return Text;
    std::string Quoted = "\"";
    for (const char C : Text) {
        if (C == '"')
            Quoted += '"';
        Quoted += C;
    }
    Quoted += '"';
    return Quoted;
}

std::string CsvLine(const std::vector<std::string>& Fields) {
    std::string Line;
    for (std::size_t K = 0; K < Fields.size(); ++K) {
        if (K > 0)
            Line += ',';
        Line += CsvField(Fields[K]);
    }
    return Line;
}

// "2026-12-13 14:05:09.123", local time: what spreadsheets read as a date and time.
std::string CsvTime(std::chrono::system_clock::time_point At) {
    const auto Ms = std::chrono::duration_cast<std::chrono::milliseconds>(At.time_since_epoch()).count();
    const time_t Seconds = static_cast<time_t>(Ms / 1000);
    tm Parts{};
    localtime_r(&Seconds, &Parts);
    char Text[40];
    const std::size_t N = std::strftime(Text, sizeof Text, "%Y-%m-%d %H:%M:%S", &Parts);
    char Millis[8];
    std::snprintf(Millis, sizeof Millis, ".%03d", static_cast<int>(Ms % 1000));
    return std::string(Text, N) + Millis;
}

// What a poll did, for the summary line at its end (as ping's).
class TPollStats {
public:
    void Add(const TResult& R, bool NoReplyExpected) {
        if (!R.Sent)
            return;
        ++FSent;
        if (!R.Done)
            return; // interrupted while it waited
        switch (R.Info.Reply) {
        case srNormalReply:
            ++FAnswered;
            break;
        case srExceptionReply:
            ++FExceptions;
            break;
        case srNone:
            ++(NoReplyExpected ? FAnswered : FTimeouts);
            return;
        default:
            ++FOther;
            return;
        }
        const double Ms = std::chrono::duration<double, std::milli>(R.DoneAt - R.SentAt).count();
        FMin = FTimes == 0 ? Ms : std::min(FMin, Ms);
        FMax = FTimes == 0 ? Ms : std::max(FMax, Ms);
        FTotal += Ms;
        ++FTimes;
    }

    // "--- 10 sent, 9 answered, 1 timeout, 0 exceptions; response min/avg/max 12.1/13.4/20.2 ms".
    std::string Text(bool Broadcast) const {
        if (Broadcast)
            return "--- " + std::to_string(FSent) + " sent (a broadcast gets no reply)";
        std::string Line = "--- " + std::to_string(FSent) + " sent, " + std::to_string(FAnswered) +
                           " answered, " + Plural(FTimeouts, "timeout") + ", " +
                           Plural(FExceptions, "exception");
        if (FOther > 0)
            Line += ", " + std::to_string(FOther) + " damaged or unmatched";
        if (FTimes == 0)
            return Line + "; no response times";
        char Times[96];
        std::snprintf(Times, sizeof Times, "; response min/avg/max %.1f/%.1f/%.1f ms", FMin,
                      FTotal / static_cast<double>(FTimes), FMax);
        return Line + Times;
    }

private:
    std::size_t FSent = 0, FAnswered = 0, FTimeouts = 0, FExceptions = 0, FOther = 0, FTimes = 0;
    double FMin = 0, FMax = 0, FTotal = 0;
};

using TShowPoll = std::function<bool(std::uint32_t, const TResult&, std::chrono::system_clock::time_point)>;

// A poll with several requests on the way (--in-flight, Modbus TCP): each
// request goes out --interval after the one before, while fewer than
// --in-flight wait for their replies; the outcomes are shown in the order of
// the polls, whatever order the replies come in. Show tells each outcome and
// whether to go on. False when a stop ended the poll.
bool PollPipelined(const TOptions& O, TResultCollector& Collector, TPortWatch& Watch,
                   const std::function<std::uint32_t()>& Issue, const TShowPoll& Show, bool Broadcast,
                   TPollStats& Stats, bool NoReplyExpected) {
    struct TPoll {
        std::uint32_t Number = 0;
        std::uint32_t ID = 0;
        std::chrono::system_clock::time_point SentAt;
    };
    std::deque<TPoll> Polls; // made and not shown yet, in order
    std::uint32_t Next = 1;
    auto NextStart = TClock::now();
    const auto Finished = [&](const TPoll& P) {
        const TResult& R = Collector.Result(P.ID);
        return Broadcast ? R.Sent : R.Done;
    };
    const auto MayIssue = [&] {
        const auto OnTheWay =
            std::count_if(Polls.begin(), Polls.end(), [&](const TPoll& P) { return !Finished(P); });
        return (O.Count == 0 || Next <= O.Count) && static_cast<std::uint32_t>(OnTheWay) < O.InFlight;
    };
    const auto Make = [&](TPoll& P) {
        // Stamped when it goes out, as a single request is.
        P.SentAt = std::chrono::system_clock::now();
        P.ID = Issue();
        Collector.Track(P.ID);
    };
    for (;;) {
        while (!Polls.empty() && Finished(Polls.front())) {
            const TPoll P = Polls.front();
            Polls.pop_front();
            const bool GoOn = Show(P.Number, Collector.Result(P.ID), P.SentAt);
            Collector.Forget(P.ID);
            if (!GoOn)
                return true;
        }
        if (Polls.empty() && O.Count != 0 && Next > O.Count)
            return true;
        if (Watch.Lost()) {
            if (!Watch.Recover())
                return false;
            // The requests on the way went with the connection: they are asked again.
            for (TPoll& P : Polls) {
                if (Finished(P))
                    continue;
                Collector.Forget(P.ID);
                Make(P);
            }
            NextStart = TClock::now();
            continue;
        }
        if (MayIssue() && TClock::now() >= NextStart) {
            NextStart = TClock::now() + std::chrono::milliseconds(O.Interval);
            Polls.push_back({Next++, 0, {}});
            Make(Polls.back());
            continue;
        }
        const auto Due = [&] { return MayIssue() && TClock::now() >= NextStart; };
        PumpUntil([&] { return Watch.Lost() || (!Polls.empty() && Finished(Polls.front())) || Due(); },
                  MayIssue() ? std::optional<TClock::time_point>(NextStart) : std::nullopt);
        if (StopRequested()) {
            // Those still waiting were sent: the summary counts them.
            for (const TPoll& P : Polls)
                Stats.Add(Collector.Result(P.ID), NoReplyExpected);
            return false;
        }
    }
}

} // namespace

const std::vector<TClientCommandInfo>& ClientCommands() {
    return CommandTable;
}

bool IsClientCommand(const std::string& Name) {
    if (Name == "diag")
        return true;
    for (const auto& C : CommandTable) {
        if (Name == C.Name)
            return true;
    }
    return false;
}

const std::vector<TDiagnosticName>& DiagnosticNames() {
    return DiagnosticTable;
}

int RunClientCommand(const TCommandLine& Line) {
    const TOptions& O = Line.Options;
    CheckOptionGroups(Line, ogLine | ogConnection | ogClient | (Line.Command == "custom" ? ogCustom : 0u));
    const TRequest Request = BuildRequest(Line);
    const std::uint8_t Address = O.Broadcast ? 0 : O.Address;
    if (Address == 0 && Request.ReadsSomething)
        throw EUsageError("'" + Line.Command + "' reads from the server and cannot be broadcast");
    if (O.Csv && O.Json)
        throw EUsageError("--csv and --json cannot be used together");
    if (O.Csv && O.Frames)
        throw EUsageError("--csv and --frames cannot be used together");
    if (O.Csv && Request.CsvColumns.empty())
        throw EUsageError("--csv shows the values a read returns: '" + Line.Command + "' reads none");
    CheckPort(Line);
    const TTransmissionMode Mode = LineMode(O);
    // Several requests on the way at once are matched by their transaction
    // identifiers, which only Modbus TCP has.
    const bool Pipelined = O.InFlight > 1;
    if (Pipelined && Mode != tmTCP)
        throw EUsageError("--in-flight needs Modbus TCP: a tcp://HOST:PORT port in --mode tcp");
    // The frames of requests on the way together cannot be told apart by poll.
    if (Pipelined && O.Frames)
        throw EUsageError("--frames shows one request at a time: not with --in-flight");

    TModbusConnection Connection;
    TModbusClient Client;
    ConfigureConnection(Connection, O, cmClient);
    Client.SetConnection(&Connection);
    Client.SetServerAddress(Address);
    Client.SetMaxConsecutiveTimeouts(O.MaxTimeouts);
    TResultCollector Collector(Connection, Client, O, Request.EchoWord);
    TPortWatch Watch(Connection, O);
    OpenConnection(Connection, O);

    // A broadcast has no completion event: it is done once its frame went out.
    const bool Broadcast = Address == 0 && Line.Command != "custom";
    // A poll (--count other than 1) ends with a summary line: on stdout after
    // the text, on stderr with --csv (stdout stays a clean table), none with
    // --json (each object tells its outcome).
    const bool Summary = O.Count != 1 && !O.Json;
    if (O.Csv) {
        std::vector<std::string> Header{"time"};
        Header.insert(Header.end(), Request.CsvColumns.begin(), Request.CsvColumns.end());
        Header.push_back("error");
        PrintLine(CsvLine(Header));
    }
    TPollStats Stats;
    int Status = esOk;
    int Completed = 0;
    bool Interrupted = false;

    // Shows the outcome of poll number Poll, made at SentAt. False once the
    // limit of failed attempts in a row is exceeded: the poll stops there.
    const auto Show = [&](std::uint32_t Poll, const TResult& R,
                          std::chrono::system_clock::time_point SentAt) {
        ++Completed;
        Stats.Add(R, Request.NoReplyExpected);
        const bool Good =
            Broadcast || R.Info.Reply == srNormalReply || (Request.NoReplyExpected && R.Info.Reply == srNone);
        if (!Good)
            Status = esFailed;

        const std::string StatusText = Broadcast ? "broadcast" : Good ? "normal" : StatusName(R.Info.Reply);
        if (O.Csv) {
            // A failed poll keeps its place in the table: empty values, and
            // the error in the last column.
            std::vector<std::string> Fields{CsvTime(SentAt)};
            for (std::size_t K = 0; K < Request.CsvColumns.size(); ++K)
                Fields.push_back(Good && K < R.Csv.size() ? R.Csv[K] : "");
            Fields.push_back(Good ? "" : FailureText(R.Info));
            PrintLine(CsvLine(Fields));
        } else if (O.Json) {
            TJsonObject J;
            J.String("command", Line.Command == "diag" ? "diagnostics" : Line.Command)
                .Number("address", Address)
                .String("time", IsoTimeStamp(SentAt))
                .String("status", StatusText);
            if (!Broadcast)
                J.Number("attempts", R.Info.Retries);
            if (O.Count != 1)
                J.Number("poll", Poll);
            if (!Good) {
                J.String("error", FailureText(R.Info));
                if (R.Info.Reply == srExceptionReply)
                    J.Number("exception", R.Info.ExceptionCode)
                        .String("message", ExceptionText(R.Info.ExceptionCode));
            }
            if (!R.Json.Empty())
                J.Value("result", R.Json.Fields());
            if (O.Frames) {
                // "bytes" is what went over the line as hex pairs in either
                // mode; an ASCII frame's text is "ascii", as the text output
                // shows it; a Modbus TCP frame's transaction identifier "tid".
                TJson Frames = TJson::array();
                const std::vector<std::string> Summaries = FrameSummaries(R.Frames, Mode);
                for (std::size_t K = 0; K < R.Frames.size(); ++K) {
                    const auto& [Sent, Bytes] = R.Frames[K];
                    TJsonObject F;
                    F.String("dir", Sent ? "sent" : "received").String("bytes", HexText(Bytes));
                    if (Mode == tmASCII)
                        F.String("ascii", LineText(Bytes, Mode));
                    if (const auto Tid = DecodeLine(Bytes, Mode).Tid)
                        F.Number("tid", *Tid);
                    F.String("summary", Summaries[K]);
                    Frames.push_back(F.Fields());
                }
                J.Value("frames", Frames);
            }
            PrintLine(J.Text());
        } else {
            if (O.Count != 1)
                PrintLine("-- poll " + std::to_string(Poll) + " at " + TimeStamp(SentAt));
            if (O.Frames) {
                const std::vector<std::string> Summaries = FrameSummaries(R.Frames, Mode);
                for (std::size_t K = 0; K < R.Frames.size(); ++K)
                    PrintLine(std::string(R.Frames[K].first ? "> " : "< ") +
                              LineText(R.Frames[K].second, Mode) + "  " + Summaries[K]);
            }
            if (Broadcast)
                PrintLine("broadcast sent (no reply is given to a broadcast)");
            else if (Request.NoReplyExpected && R.Info.Reply == srNone)
                PrintLine("listen-only: sent (a server in listen only mode does not reply)");
            for (const std::string& T : R.Text)
                PrintLine(T);
        }
        if (!Good)
            PrintError(FailureText(R.Info));
        if (Collector.LimitExceeded()) {
            PrintError("more than " + Plural(static_cast<std::size_t>(O.MaxTimeouts), "failed attempt") +
                       " in a row: stopping");
            Status = esFailed;
            return false;
        }
        return true;
    };
    const auto Issue = [&] {
        try {
            return Request.Issue(Client);
        } catch (const EQuorvelError& E) {
            // What the tool does not check before (a run past address 65535, ...).
            throw EUsageError(Line.Command + ": " + E.what());
        }
    };

    if (Pipelined) {
        Interrupted =
            !PollPipelined(O, Collector, Watch, Issue, Show, Broadcast, Stats, Request.NoReplyExpected);
    } else {
        auto NextStart = TClock::now();
        for (std::uint32_t Poll = 1; O.Count == 0 || Poll <= O.Count; ++Poll) {
            if (Poll > 1) {
                PumpUntil([&] { return Watch.Lost(); }, NextStart);
                if (StopRequested()) {
                    Interrupted = true;
                    break;
                }
            }
            // The port can go between polls too: an idle connection notices.
            if (Watch.Lost() && !Watch.Recover()) {
                Interrupted = true;
                break;
            }
            NextStart = TClock::now() + std::chrono::milliseconds(O.Interval);
            TResult& R = Collector.Current();
            R = TResult{};
            // A poll is stamped when it goes out, not when its outcome is known:
            // a timeout's stamp would else lie a whole timeout late.
            const auto SentAt = std::chrono::system_clock::now();
            R.ID = Issue();
            if (!PumpUntil([&] { return (Broadcast ? R.Sent : R.Done) || Watch.Lost(); })) {
                Interrupted = true;
                Stats.Add(R, Request.NoReplyExpected);
                break;
            }
            if (Watch.Lost()) {
                // Never a server's timeout: the command ends, or with --reopen
                // waits for the port and asks again.
                if (!Watch.Recover()) {
                    Interrupted = true;
                    break;
                }
                --Poll;
                NextStart = TClock::now();
                continue;
            }
            if (!Show(Poll, R, SentAt))
                break;
        }
    }
    if (Summary) {
        if (O.Csv)
            std::fprintf(stderr, "%s\n", Stats.Text(Broadcast).c_str());
        else
            PrintLine(Stats.Text(Broadcast));
    }
    if (Interrupted) {
        if (Completed == 0) {
            PrintError("interrupted before a reply came");
            Status = esFailed;
        }
        // Closing would wait for the request on the line to use up its
        // attempts (the library finishes a transaction before it closes): a
        // stop ends at once instead, and the system closes the port.
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(Status);
    }
    // Closing waits for a broadcast still on the line (its turnaround delay).
    Connection.Close();
    return Status;
}

} // namespace QuorvelCli
