// The diagnostic counters of a server-mode connection over a pty pair, the
// test playing the other stations of the bus: good, damaged, foreign,
// broadcast and refused frames, and what Diagnostics reports of them; then the
// library's client against its own server with every extra function on.

#include <Quorvel.h>
#include <detail/ConnectionAccess.h>

#include "Support/ClientFixture.h"
#include "Support/RecordingDevice.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace Quorvel;
using namespace QuorvelTest;
using Access = detail::TConnectionAccess;
using Clock = std::chrono::steady_clock;

namespace {

// Line bytes of the binary frame Body plus its check.
TBytes LineFrame(TTransmissionMode Mode, TBytes Body, bool Damaged = false) {
    TModbusBuffer B(256);
    B.PutBlock(Body.data(), static_cast<std::int32_t>(Body.size()));
    Protocol::AppendErrorCheck(Mode, B);
    TBytes Binary(B.StartPtr(), B.StartPtr() + B.Size());
    if (Damaged)
        Binary.back() ^= 0x01; // the check no longer fits
    TBytes Line(600);
    Line.resize(static_cast<std::size_t>(Protocol::EncodeFrame(
        Mode, Binary.data(), static_cast<std::int32_t>(Binary.size()), Line.data(), 600)));
    return Line;
}

class ServerCounters : public ::testing::TestWithParam<TTransmissionMode> {
protected:
    void SetUp() override {
        Connection.SetPort(Pty.SlavePath());
        Connection.SetConnectionMode(cmServer);
        Connection.SetTransmissionMode(GetParam());
        // A device that can report overruns, as a real UART does.
        Access::SetDeviceFactory(Connection, [Log = Log](const TSerialPort& Port) {
            auto Inner = detail::OpenSerialDevice(Port);
            return Inner ? std::make_unique<TRecordingDevice>(std::move(Inner), Log) : nullptr;
        });
        for (TModbusServer* S : {&First, &Second}) {
            S->OnAcceptCommand = [](TComponent*, std::uint8_t, bool& Accept) { Accept = true; };
            S->OnCanReadHoldingRegister = [](TComponent*, std::uint16_t A, bool& Allow) { Allow = A < 100; };
            S->OnCanWriteHoldingRegister = [](TComponent*, std::uint16_t, std::uint16_t,
                                              TItemWriteStatus& St) { St = iwsAllowWrite; };
            S->SetConnection(&Connection);
        }
        First.SetAddress(1);
        Second.SetAddress(2);
        First.SetExtraFunctions({sfDiagnostics});
        // Register 50 answers busy, register 51 with a negative acknowledge.
        First.OnGetHoldingRegisterValue = [this](TComponent*, std::uint16_t A, std::uint16_t& V) {
            if (A == 50)
                First.EmitExceptionReply(seServerBusy);
            if (A == 51)
                First.EmitExceptionReply(seNegativeAcknowledge);
            V = A;
        };
        Connection.Open();
    }

    void TearDown() override {
        Connection.Close();
        PumpFor(20ms);
    }

    std::uint32_t FramesSeen() {
        const auto C = Connection.DiagnosticCounters();
        return C.BusMessageCount + C.BusCommErrorCount;
    }

    // Sends a frame that gets no reply and waits until the server has seen it
    // and has had time to process it; nothing may come back.
    void Unanswered(const TBytes& Line) {
        const std::uint32_t Before = FramesSeen();
        Pty.Write(Line);
        EXPECT_TRUE(PumpUntil([&] { return FramesSeen() != Before; }, 3s));
        PumpFor(60ms);
        EXPECT_TRUE(Pty.Read(600, 1ms).empty());
    }

    // Sends a query and returns the reply's line bytes.
    TBytes Exchange(const TBytes& Line, std::size_t ReplySize) {
        Pty.Write(Line);
        TBytes Reply;
        PumpUntil(
            [&] {
                const TBytes More = Pty.Read(ReplySize - Reply.size(), 1ms);
                Reply.insert(Reply.end(), More.begin(), More.end());
                return Reply.size() >= ReplySize;
            },
            3s);
        PumpFor(30ms); // the line falls silent before the next frame
        return Reply;
    }

    // Asks server 1 for a counter over the line.
    std::uint16_t Ask(std::uint16_t SubFunction) {
        const TBytes Reply = Exchange(Frame({1, 0x08, 0, static_cast<std::uint8_t>(SubFunction), 0, 0}),
                                      Frame({1, 0x08, 0, 0, 0, 0}).size());
        const TBytes Binary = Decode(Reply);
        if (Binary.size() < 6 || Binary[1] != 0x08 || Binary[3] != SubFunction) {
            ADD_FAILURE() << "no counter reply for sub-function " << SubFunction;
            return 0xFFFF;
        }
        return static_cast<std::uint16_t>(Binary[4] << 8 | Binary[5]);
    }

    TBytes Frame(const TBytes& Body) { return LineFrame(GetParam(), Body); }
    TBytes Decode(const TBytes& Line) {
        TModbusBuffer B(256);
        if (Line.empty() ||
            !Protocol::DecodeFrame(GetParam(), Line.data(), static_cast<std::int32_t>(Line.size()), 1, B))
            return {};
        return TBytes(B.StartPtr(), B.StartPtr() + B.Size());
    }

    TPtyPair Pty;
    std::shared_ptr<TDeviceLog> Log = std::make_shared<TDeviceLog>();
    TModbusConnection Connection;
    TModbusServer First, Second;
};

} // namespace

TEST_P(ServerCounters, CountEveryFrameOnTheLineAndWhatTheServersDidWithIt) {
    const TBytes Read = {1, 0x03, 0x00, 0x05, 0x00, 0x01};
    const TBytes ReadReply = {1, 0x03, 0x02, 0x00, 0x05};
    EXPECT_EQ(Exchange(Frame(Read), Frame(ReadReply).size()), Frame(ReadReply));
    Unanswered(LineFrame(GetParam(), Read, true));        // damaged: a bus communication error
    Unanswered(Frame({5, 0x03, 0x00, 0x05, 0x00, 0x01})); // for a station not here
    Unanswered(Frame({0, 0x06, 0x00, 0x05, 0x12, 0x34})); // broadcast: no response
    EXPECT_EQ(Exchange(Frame({1, 0x03, 0x00, 0x64, 0x00, 0x01}), Frame({1, 0x83, 0x02}).size()),
              Frame({1, 0x83, 0x02})); // refused: an exception
    EXPECT_EQ(Exchange(Frame({1, 0x03, 0x00, 0x32, 0x00, 0x01}), Frame({1, 0x83, 0x06}).size()),
              Frame({1, 0x83, 0x06})); // busy
    EXPECT_EQ(Exchange(Frame({1, 0x03, 0x00, 0x33, 0x00, 0x01}), Frame({1, 0x83, 0x07}).size()),
              Frame({1, 0x83, 0x07})); // negative acknowledge
    // Too short to be a frame, and not one at all.
    Unanswered(GetParam() == tmRTU ? TBytes{0x01} : TBytes{':', '0', '1', '\r', '\n'});
    // Server 2 does not serve diagnostics, but its queries are this line's too.
    EXPECT_EQ(Exchange(Frame({2, 0x08, 0x00, 0x0B, 0x00, 0x00}), Frame({2, 0x88, 0x01}).size()),
              Frame({2, 0x88, 0x01}));
    // The port reports characters lost while a frame came in.
    Log->Overruns += 3;
    EXPECT_EQ(Exchange(Frame(Read), Frame(ReadReply).size()), Frame(ReadReply));

    const TDiagnosticCounters C = Connection.DiagnosticCounters();
    EXPECT_EQ(C.BusMessageCount, 8);
    EXPECT_EQ(C.BusCommErrorCount, 2);
    EXPECT_EQ(C.BusExceptionErrorCount, 4);
    EXPECT_EQ(C.ServerMessageCount, 7);
    EXPECT_EQ(C.ServerNoResponseCount, 1);
    EXPECT_EQ(C.ServerBusyCount, 1);
    EXPECT_EQ(C.ServerNAKCount, 1);
    EXPECT_EQ(C.BusCharacterOverrunCount, 1);
    EXPECT_TRUE(C.Overrun);
    EXPECT_FALSE(C.ListenOnly);

    // Over the line, each query counts itself first (bus and server message).
    EXPECT_EQ(Ask(0x0B), 9);
    EXPECT_EQ(Ask(0x0C), 2);
    EXPECT_EQ(Ask(0x0D), 4);
    EXPECT_EQ(Ask(0x0E), 11);
    EXPECT_EQ(Ask(0x0F), 1);
    EXPECT_EQ(Ask(0x10), 1);
    EXPECT_EQ(Ask(0x11), 1);
    EXPECT_EQ(Ask(0x12), 1);
    EXPECT_EQ(Ask(0x14), 0); // clear overrun counter and flag: an echo
    EXPECT_EQ(Ask(0x12), 0);
    EXPECT_FALSE(Connection.DiagnosticCounters().Overrun);
    EXPECT_EQ(Connection.DiagnosticCounters().BusMessageCount, 18);

    // Listen only: the query is heard and counted, but not answered.
    Unanswered(Frame({1, 0x08, 0x00, 0x04, 0x00, 0x00}));
    Unanswered(Frame(Read));
    EXPECT_EQ(Connection.DiagnosticCounters().ServerNoResponseCount, 3);
    Unanswered(Frame({1, 0x08, 0x00, 0x01, 0x00, 0x00})); // restart: counters cleared, not answered
    EXPECT_EQ(Connection.DiagnosticCounters().BusMessageCount, 0);
    EXPECT_EQ(Connection.DiagnosticCounters().ServerNoResponseCount, 0);
    EXPECT_EQ(Exchange(Frame(Read), Frame(ReadReply).size()), Frame(ReadReply));
    EXPECT_EQ(Ask(0x0E), 2);

    // Clear counters and diagnostic register: the request is not counted afresh.
    Connection.SetDiagnosticRegister(0x0101);
    EXPECT_EQ(Ask(0x02), 0x0101);
    EXPECT_EQ(Ask(0x0A), 0);
    EXPECT_EQ(Connection.DiagnosticCounters().BusMessageCount, 0);
    EXPECT_EQ(Ask(0x02), 0);
    EXPECT_EQ(Ask(0x0B), 2);

    // Opening the port anew starts from nothing.
    Connection.Close();
    Connection.Open();
    EXPECT_EQ(Connection.DiagnosticCounters().BusMessageCount, 0);
    EXPECT_EQ(Ask(0x0B), 1);
}

INSTANTIATE_TEST_SUITE_P(Modes, ServerCounters, ::testing::Values(tmRTU, tmASCII),
                         [](const ::testing::TestParamInfo<TTransmissionMode>& Info) {
                             return std::string(Info.param == tmRTU ? "Rtu" : "Ascii");
                         });

// The library against itself with every extra function: a client-mode
// connection on the slave end, a server-mode one on the master end (hooked).
TEST(LibraryRoundTrip, EveryExtraFunctionInBothTransmissionModes) {
    for (auto Mode : {tmRTU, tmASCII}) {
        SCOPED_TRACE(Mode == tmRTU ? "RTU" : "ASCII");
        TPtyPair Pty;
        TModbusConnection ServerLine, ClientLine;
        ServerLine.SetConnectionMode(cmServer);
        ServerLine.SetTransmissionMode(Mode);
        ServerLine.SetHookExistingPort(true);
        ServerLine.OnGetHookedPortHandle = [&](TComponent*, TPortHandle& H) { H = Pty.MasterFd(); };
        ClientLine.SetPort(Pty.SlavePath());
        ClientLine.SetTransmissionMode(Mode);
        ClientLine.SetReceiveTimeout(400);

        std::map<std::uint16_t, std::uint16_t> Registers = {{1, 0x0012}};
        std::map<std::uint32_t, std::uint16_t> Records; // file << 16 | record
        TModbusServer Server;
        Server.SetAddress(9);
        Server.SetConnection(&ServerLine);
        Server.SetExtraFunctions(TServerFunctions::All());
        Server.OnAcceptCommand = [](TComponent*, std::uint8_t, bool& A) { A = true; };
        Server.OnCanReadHoldingRegister = [](TComponent*, std::uint16_t, bool& A) { A = true; };
        Server.OnCanWriteHoldingRegister = [](TComponent*, std::uint16_t, std::uint16_t,
                                              TItemWriteStatus& S) { S = iwsAllowWrite; };
        Server.OnGetHoldingRegisterValue = [&](TComponent*, std::uint16_t A, std::uint16_t& V) {
            V = Registers[A];
        };
        Server.OnSetHoldingRegisterValue = [&](TComponent*, std::uint16_t A, std::uint16_t V) {
            Registers[A] = V;
        };
        Server.OnGetExceptionStatus = [](TComponent*, TExceptionStatusValues& V) { V[1] = V[6] = true; };
        Server.OnGetServerIdentification = [](TComponent*, TServerIdentificationData& Id, bool& Run,
                                              TServerIdentificationData& More) {
            Id = {0x2A};
            Run = true;
            More = {'o', 'k'};
        };
        Server.OnCanReadFileRecord = [](TComponent*, std::uint16_t F, std::uint16_t, std::uint16_t, bool& A) {
            A = F < 10;
        };
        Server.OnCanWriteFileRecord = [](TComponent*, std::uint16_t F, std::uint16_t, const TRegValues&,
                                         TItemWriteStatus& S) {
            S = F < 10 ? iwsAllowWrite : iwsIllegalAddress;
        };
        Server.OnGetFileRecord = [&](TComponent*, std::uint16_t F, std::uint16_t R, TRegValues& V) {
            for (std::size_t I = 0; I < V.size(); ++I)
                V[I] = Records[std::uint32_t{F} << 16 | (R + I)];
        };
        Server.OnSetFileRecord = [&](TComponent*, std::uint16_t F, std::uint16_t R, const TRegValues& V) {
            for (std::size_t I = 0; I < V.size(); ++I)
                Records[std::uint32_t{F} << 16 | (R + I)] = V[I];
        };

        TModbusClient Client;
        Client.SetConnection(&ClientLine);
        Client.SetServerAddress(9);
        std::vector<std::string> Results;
        const auto Regs = [](const TRegValues& V) {
            std::string S;
            for (auto R : V)
                S += " " + std::to_string(R);
            return S;
        };
        Client.OnSingleRegisterMaskWrite = [&](TComponent*, const TTransactionInfo& I, std::uint16_t A,
                                               std::uint16_t, std::uint16_t) {
            Results.push_back("mask " + std::to_string(I.Reply) + " " + std::to_string(A));
        };
        Client.OnMultipleRegistersReadWrite = [&](TComponent*, const TTransactionInfo& I, std::uint16_t,
                                                  std::uint16_t, const TRegValues& Read, std::uint16_t,
                                                  std::uint16_t, const TRegValues&) {
            Results.push_back("rw " + std::to_string(I.Reply) + ":" + Regs(Read));
        };
        Client.OnDiagnostics = [&](TComponent*, const TTransactionInfo& I, TDiagnosticAction A,
                                   std::uint16_t R) {
            Results.push_back("diag " + std::to_string(A) + " " + std::to_string(I.Reply) + " " +
                              std::to_string(R));
        };
        Client.OnExceptionStatusRead = [&](TComponent*, const TTransactionInfo& I,
                                           const TExceptionStatusValues& V) {
            std::string S = "status " + std::to_string(I.Reply) + " ";
            for (bool B : V)
                S += B ? '1' : '0';
            Results.push_back(S);
        };
        Client.OnServerIdentificationReport = [&](TComponent*, const TTransactionInfo& I, std::int32_t Count,
                                                  const TServerIdentificationData& D) {
            Results.push_back("id " + std::to_string(I.Reply) + " " + std::to_string(Count) + " " +
                              std::string(D.begin(), D.end()).substr(2));
        };
        Client.OnFileRecordRead = [&](TComponent*, const TTransactionInfo& I, TModbusFileRecordList& L) {
            std::string S = "file read " + std::to_string(I.Reply) + ":";
            for (std::int32_t K = 0; K < L.Count(); ++K)
                for (std::int32_t J = 0; J < L.Items(K).RegCount(); ++J)
                    S += " " + std::to_string(L.Items(K).RegValues(J));
            Results.push_back(S);
        };
        Client.OnFileRecordWrite = [&](TComponent*, const TTransactionInfo& I, TModbusFileRecordList& L) {
            Results.push_back("file write " + std::to_string(I.Reply) + " " + std::to_string(L.Count()));
        };

        ServerLine.Open();
        ClientLine.Open();
        Client.MaskWriteSingleRegister(1, 0x00F2, 0x0025, nullptr); // 0x12 -> 0x17
        Client.ReadWriteMultipleRegisters(0, 3, 2, {7, 8}, nullptr);
        Client.ReadExceptionStatus(nullptr);
        Client.ReportServerID(nullptr);
        TModbusFileRecordList Write;
        Write.Add(3, 9998, TRegValues{11, 12});
        Write.Add(4, 0, TRegValues{13});
        Client.WriteFileRecord(Write, nullptr);
        TModbusFileRecordList Read;
        Read.Add(3, 9997, 3);
        Read.Add(4, 0, 1);
        Client.ReadFileRecord(Read, nullptr);
        TModbusFileRecordList Refused;
        Refused.Add(10, 0, 1);
        Client.ReadFileRecord(Refused, nullptr);
        for (int A = daReturnQueryData; A <= daClearOverrunCounterAndFlag; ++A) {
            if (A != daForceListenOnlyMode)
                Client.Diagnostics(static_cast<TDiagnosticAction>(A), nullptr);
        }
        // Listen only: neither it nor the restart that ends it is answered.
        Client.Diagnostics(daForceListenOnlyMode, nullptr);
        Client.Diagnostics(daReturnBusMessageCount, nullptr);
        Client.Diagnostics(daRestartCommsOption, nullptr);
        Client.Diagnostics(daReturnServerNoReplyCount, nullptr);
        ASSERT_TRUE(PumpUntil([&] { return Results.size() == 25; }, 20s)) << Results.size();
        const std::vector<std::string> Expected = {
            "mask 5 1",       "rw 5: 0 23 7",   "status 5 01000010",
            "id 5 4 ok",      "file write 5 2", "file read 5: 0 11 12 13",
            "file read 4: 0", // refused: the request's records with values 0
            "diag 0 5 0",     // return query data
            "diag 1 5 0",     // restart
            "diag 2 5 0",     // restart and clear the log
            "diag 3 5 0",     // diagnostic register
            "diag 5 5 0",     // clear counters
            "diag 6 5 1",     // bus messages: itself
            "diag 7 5 0",     // bus communication errors
            "diag 8 5 0",     // bus exception errors
            "diag 9 5 4",     // server messages
            "diag 10 5 0",    // no response
            "diag 11 5 0",    // NAK
            "diag 12 5 0",    // busy
            "diag 13 5 0",    // character overruns
            "diag 14 5 0",    // clear overrun
            "diag 4 0 0",     // force listen only: no reply
            "diag 6 0 0",     "diag 1 0 0",
            "diag 10 5 0", // the restart cleared the counters
        };
        EXPECT_EQ(Results, Expected);
        EXPECT_EQ(Registers[1], 0x17);
        EXPECT_EQ(Records[3u << 16 | 9999], 12);
        ClientLine.Close();
        ServerLine.Close();
        PumpFor(20ms);
    }
}
