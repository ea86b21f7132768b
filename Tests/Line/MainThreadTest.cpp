// The library's main thread: the calls that only it may make raise a clear
// error elsewhere, and SetMainThread moves it to a thread of the program's.

#include <Quorvel.h>

#include "Support/ClientFixture.h"
#include "Support/PtyPair.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

using namespace Quorvel;
using namespace QuorvelTest;

namespace {

const std::string NotMainThread = "The library is called from a thread other than its main thread";
const TBytes ReadOne = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01};

// The error Call raises on a thread of its own ("" for none).
std::string ErrorOnAnotherThread(const std::function<void()>& Call) {
    std::string Error;
    std::thread([&] {
        try {
            Call();
        } catch (const EQuorvelError& E) {
            Error = E.what();
            EXPECT_EQ(E.Id(), qmNotMainThread);
        } catch (const std::exception& E) {
            Error = std::string("not a library error: ") + E.what();
        }
    }).join();
    return Error;
}

} // namespace

// Every call that would go unanswered on another thread raises there, before
// anything happens: no event, no ID taken, nothing on the line.
TEST(MainThread, CallsFromAnotherThreadRaise) {
    TPtyPair Pty;
    TModbusConnection Connection;
    Connection.SetPort(Pty.SlavePath());
    Connection.SetParity(psNone);
    bool BeforeOpen = false;
    Connection.OnBeforeOpen = [&](TComponent*) { BeforeOpen = true; };
    TModbusClient Client;
    Client.SetConnection(&Connection);

    EXPECT_EQ(ErrorOnAnotherThread([&] { Connection.Open(); }), NotMainThread);
    EXPECT_FALSE(BeforeOpen);
    EXPECT_FALSE(Connection.Active());
    EXPECT_EQ(ErrorOnAnotherThread([] { ProcessMessages(); }), NotMainThread);
    EXPECT_EQ(ErrorOnAnotherThread([] { WaitForMessages(0); }), NotMainThread);

    Connection.Open();
    EXPECT_EQ(ErrorOnAnotherThread([&] { Client.ReadHoldingRegisters(0, 1, nullptr); }), NotMainThread);
    EXPECT_EQ(ErrorOnAnotherThread([&] { Connection.WriteSingleRegister(0, 1, nullptr); }), NotMainThread);
    EXPECT_EQ(ErrorOnAnotherThread([&] { Connection.Close(); }), NotMainThread);
    EXPECT_TRUE(Connection.Active());
    EXPECT_TRUE(Pty.Read(1, 100ms).empty());

    // The next request on the main thread takes the first ID and is answered.
    std::vector<std::uint32_t> Done;
    Client.OnHoldingRegistersRead = [&](TComponent*, const TTransactionInfo& Info, auto&&...) {
        Done.push_back(Info.ID);
    };
    EXPECT_EQ(Client.ReadHoldingRegisters(0, 1, nullptr), 0u);
    EXPECT_EQ(Pty.Read(8, 2000ms), RtuFrame(ReadOne));
    Pty.Write(RtuFrame({0x01, 0x03, 0x02, 0x00, 0x2A}));
    EXPECT_TRUE(PumpUntil([&] { return !Done.empty(); }));
    EXPECT_EQ(Done, std::vector<std::uint32_t>{0});
}

// Components may be made and set up anywhere; a server joins an open
// connection only on the main thread.
TEST(MainThread, ComponentsBuiltElsewhereOpenOnTheMainThread) {
    TPtyPair Pty;
    std::unique_ptr<TModbusConnection> Connection;
    std::unique_ptr<TModbusServer> Server;
    std::thread([&] {
        Connection = std::make_unique<TModbusConnection>();
        Connection->SetConnectionMode(cmServer);
        Connection->SetPort(Pty.SlavePath());
        Server = std::make_unique<TModbusServer>();
        Server->SetConnection(Connection.get()); // closed: nothing answers yet
    }).join();
    Connection->Open();
    EXPECT_EQ(ErrorOnAnotherThread([&] { Server->SetConnection(nullptr); }), NotMainThread);
    EXPECT_EQ(Connection->ServerCount(), 1);
    TModbusServer Late;
    EXPECT_EQ(ErrorOnAnotherThread([&] { Late.SetConnection(Connection.get()); }), NotMainThread);
    EXPECT_EQ(Connection->ServerCount(), 1);
    Late.SetConnection(Connection.get());
    EXPECT_EQ(Connection->ServerCount(), 2);
}

// A program that runs Modbus on a thread of its own makes it the main thread
// first; the thread that started the library is then an other thread.
TEST(MainThread, SetMainThreadMovesItToAProgramsThread) {
    std::string OldThreadError;
    std::vector<std::string> Seen;
    std::thread Modbus([&] {
        SetMainThread();
        TPtyPair Pty;
        TModbusConnection Connection;
        Connection.SetPort(Pty.SlavePath());
        TModbusClient Client;
        Client.SetConnection(&Connection);
        Client.OnHoldingRegistersRead = [&](TComponent*, const TTransactionInfo& Info, std::uint16_t,
                                            std::uint16_t, const TRegValues& Values) {
            Seen.push_back(std::to_string(Info.Reply) + ":" + std::to_string(Values.at(0)));
        };
        Connection.Open();
        // Moving it again while a connection is open is refused.
        try {
            SetMainThread();
            Seen.push_back("moved while open");
        } catch (const EQuorvelError& E) {
            Seen.push_back(E.what());
        }
        Client.ReadHoldingRegisters(0, 1, nullptr);
        if (Pty.Read(8, 2000ms) == RtuFrame(ReadOne))
            Pty.Write(RtuFrame({0x01, 0x03, 0x02, 0x00, 0x2A}));
        PumpUntil([&] { return Seen.size() == 2; });
        OldThreadError = ErrorOnAnotherThread([] { ProcessMessages(); });
        Connection.Close();
    });
    Modbus.join();
    // Back to the thread that started the library, for the tests after this one.
    SetMainThread();
    EXPECT_EQ(Seen, (std::vector<std::string>{
                        "Connection must NOT be active for the requested action to be performed", "5:42"}));
    EXPECT_EQ(OldThreadError, NotMainThread);
    EXPECT_EQ(ProcessMessages(), 0);
}
