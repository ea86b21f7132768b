// TModbusConnection over a pty pair: properties and their setter rules, the
// open and close sequence with its events and failures, the queue, IDs,
// modem lines and the connection's broadcast writes.

#include <Quorvel.h>
#include <detail/ConnectionAccess.h>

#include "Support/ErrorOf.h"
#include "Support/PtyPair.h"
#include "Support/RecordingDevice.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace Quorvel;
using QuorvelTest::ErrorOf;
using Access = detail::TConnectionAccess;
using QuorvelTest::TPtyPair;

namespace {

using TBytes = std::vector<std::uint8_t>;

const std::string MustBeInactive = "Connection must NOT be active for the requested action to be performed";
const std::string MustBeActive = "Connection MUST be active for the requested action to be performed";
const std::string FlowNotValid = "Flow control is not valid for the requested action to be performed";

// A connection on the slave end of a fresh pty pair, its device recorded.
class ConnectionOnPty : public ::testing::Test {
protected:
    // Runs before each test: points the connection at the pty's slave end and swaps in a device
    // factory, so every open, configure and modem-line call reaches Log for the tests to inspect.
    void SetUp() override {
        Connection.SetPort(Pty.SlavePath());
        // Log is captured by value, so the factory holds its own reference to the shared log. When
        // the real device cannot be opened, nullptr is returned unwrapped, which lets Open report
        // the failure as it would without the recorder.
        Access::SetDeviceFactory(Connection, [Log = Log](const TSerialPort& Port) {
            auto Inner = detail::OpenSerialDevice(Port);
            return Inner ? std::make_unique<QuorvelTest::TRecordingDevice>(std::move(Inner), Log) : nullptr;
        });
    }

    // A transaction to Address, enqueued as if Client had made it.
    void Enqueue(std::uint8_t Address, TModbusClient* Client) {
        auto T = std::make_unique<TModbusTransaction>(256);
        T->Info.Address = Address;
        // The query carries only the address byte. Info.Address is what the pending-transaction
        // count matches against a client's server address, as the counting test relies on.
        T->QueryBuffer().PutByte(Address);
        Connection.EnqueueTransaction(std::move(T), Client);
    }

    // Declared before Connection, so it is destroyed after it: the connection closes its port
    // while the pty still exists.
    TPtyPair Pty;
    std::shared_ptr<QuorvelTest::TDeviceLog> Log = std::make_shared<QuorvelTest::TDeviceLog>();
    TModbusConnection Connection;
};

} // namespace

TEST(ConnectionDefaultsTest, NewConnection) {
    TModbusConnection C;
    EXPECT_FALSE(C.Active());
    EXPECT_EQ(C.BaudRate(), br19200);
    EXPECT_EQ(C.ConnectionMode(), cmClient);
    EXPECT_EQ(C.CustomBaudRate(), 19200u);
    EXPECT_EQ(C.DataBits(), db8);
    EXPECT_TRUE(C.DTREnabled());
    EXPECT_FALSE(C.EchoQueryBeforeReply());
    EXPECT_EQ(C.FlowControl(), fcNone);
    EXPECT_FALSE(C.HookExistingPort());
    EXPECT_EQ(C.InputBufferSize(), 1024);
    EXPECT_EQ(C.MaxRetries(), 1u);
    EXPECT_EQ(C.OutputBufferSize(), 1024);
    EXPECT_EQ(C.Parity(), psEven);
    EXPECT_EQ(C.Port(), "COM1");
    EXPECT_EQ(C.ReceiveTimeout(), 1000u);
    EXPECT_EQ(C.RefetchDelay(), 0u);
    EXPECT_TRUE(C.RTSEnabled());
    EXPECT_EQ(C.RTSHoldDelay(), 0u);
    EXPECT_EQ(C.SendTimeout(), 1000u);
    EXPECT_EQ(C.SilentInterval(), 4u);
    EXPECT_EQ(C.StopBits(), sb1);
    EXPECT_EQ(C.ThreadPriority(), tpNormal);
    EXPECT_EQ(C.TransmissionMode(), tmRTU);
    EXPECT_EQ(C.TurnaroundDelay(), 100u);
    // Zero until the connection is opened: it is computed from the line settings at open and on
    // later changes, as RealSilentIntervalFollowsTheLineSettings shows.
    EXPECT_EQ(C.RealSilentInterval(), 0u);
    EXPECT_EQ(C.ClientCount(), 0);
    EXPECT_EQ(C.ServerCount(), 0);
    // nullptr counts every queued transaction, whatever its originator.
    EXPECT_EQ(C.CountPendingTransactions(nullptr), 0);
}

TEST(ConnectionDefaultsTest, RangeRules) {
    TModbusConnection C;
    // A rejected value throws and leaves the property as it was.
    EXPECT_EQ(ErrorOf([&] { C.SetMaxRetries(0); }), "Value must be between 1 and 4294967295");
    EXPECT_EQ(C.MaxRetries(), 1u);
    EXPECT_EQ(ErrorOf([&] { C.SetCustomBaudRate(0); }), "Value must be between 1 and 4294967295");
    EXPECT_EQ(ErrorOf([&] { C.SetSilentInterval(390452); }), "Value must be between 0 and 390451");
    EXPECT_EQ(C.SilentInterval(), 4u);
    // The upper bound itself is accepted.
    C.SetSilentInterval(390451);

    // A custom rate switches BaudRate to brCustom, and choosing a standard rate afterwards
    // rewrites CustomBaudRate to that rate's value, so both report 9600 here.
    C.SetCustomBaudRate(9600);
    EXPECT_EQ(C.BaudRate(), brCustom);
    C.SetBaudRate(br9600);
    EXPECT_EQ(C.CustomBaudRate(), 9600u);
}

TEST_F(ConnectionOnPty, ClosedOnlySettingsRefuseChangesWhileOpen) {
    Connection.Open();
    ASSERT_TRUE(Connection.Active());
    struct TCase {
        const char* Name;
        std::function<void()> Same, Different;
    };
    auto& C = Connection;
    // Each case pairs a setter call with the current value, which must pass, with one that changes
    // it, which must throw while open.
    const TCase Cases[] = {
        {"ConnectionMode", [&] { C.SetConnectionMode(cmClient); }, [&] { C.SetConnectionMode(cmServer); }},
        {"TransmissionMode", [&] { C.SetTransmissionMode(tmRTU); }, [&] { C.SetTransmissionMode(tmASCII); }},
        {"DTREnabled", [&] { C.SetDTREnabled(true); }, [&] { C.SetDTREnabled(false); }},
        {"RTSEnabled", [&] { C.SetRTSEnabled(true); }, [&] { C.SetRTSEnabled(false); }},
        {"FlowControl", [&] { C.SetFlowControl(fcNone); }, [&] { C.SetFlowControl(fcRtsCts); }},
        {"HookExistingPort", [&] { C.SetHookExistingPort(false); }, [&] { C.SetHookExistingPort(true); }},
        {"InputBufferSize", [&] { C.SetInputBufferSize(1024); }, [&] { C.SetInputBufferSize(2048); }},
        {"OutputBufferSize", [&] { C.SetOutputBufferSize(1024); }, [&] { C.SetOutputBufferSize(2048); }},
        {"Port", [&] { C.SetPort(Pty.SlavePath()); }, [&] { C.SetPort("COM2"); }},
    };
    for (const auto& Case : Cases) {
        EXPECT_EQ(ErrorOf(Case.Same), "") << Case.Name; // an equal value checks nothing
        EXPECT_EQ(ErrorOf(Case.Different), MustBeInactive) << Case.Name;
    }
    // The refused changes left the values untouched.
    EXPECT_EQ(C.TransmissionMode(), tmRTU);
    EXPECT_EQ(C.Port(), Pty.SlavePath());

    // Timing settings change at any time; line settings are applied at once.
    C.SetReceiveTimeout(250);
    C.SetMaxRetries(3);
    C.SetEchoQueryBeforeReply(true);
    EXPECT_EQ(C.ReceiveTimeout(), 250u);
    // Cleared so only the two reconfigurations below are recorded; each line setting triggers its
    // own configure call on the open device, carrying the full settings.
    Log->Clear();
    C.SetBaudRate(br9600);
    C.SetParity(psNone);
    auto Calls = Log->Snapshot();
    ASSERT_EQ(Calls.size(), 2u);
    EXPECT_EQ(Calls[0].Settings.BaudRate, 9600u);
    EXPECT_EQ(Calls[1].Settings.Parity, psNone);
    C.Close();
    C.SetTransmissionMode(tmASCII); // closed again: allowed
    EXPECT_EQ(C.TransmissionMode(), tmASCII);
}

TEST_F(ConnectionOnPty, OpenAndCloseFireTheirEventsAroundTheChange) {
    std::vector<std::string> Events;
    // Returns a handler that records its name together with the connection's Active state at the
    // moment it fires.
    auto Record = [&](const char* Name) {
        return [&, Name](TComponent* Sender) {
            EXPECT_EQ(Sender, &Connection);
            Events.push_back(std::string(Name) + (Connection.Active() ? " (open)" : " (closed)"));
        };
    };
    Connection.OnBeforeOpen = Record("BeforeOpen");
    Connection.OnAfterOpen = Record("AfterOpen");
    Connection.OnBeforeClose = Record("BeforeClose");
    Connection.OnAfterClose = Record("AfterClose");
    Connection.Open();
    Connection.Open(); // already open: nothing
    // The worker thread exists from Open to Close and is released by Close.
    EXPECT_NE(Access::Thread(Connection), nullptr);
    Connection.Close();
    EXPECT_EQ(Access::Thread(Connection), nullptr);
    // Active flips only after the Before handler and before the After handler of neither: both
    // open events see the connection closed and both close events see it open, so the state
    // changes once the After handler has run.
    const std::vector<std::string> Expected = {"BeforeOpen (closed)", "AfterOpen (closed)",
                                               "BeforeClose (open)", "AfterClose (open)"};
    EXPECT_EQ(Events, Expected);
}

TEST_F(ConnectionOnPty, FailedOpenLeavesTheConnectionClosedWithThePortReleased) {
    struct TCase {
        std::function<void()> Arrange;
        std::string Error;
        bool PortWasOpened;
    };
    const TCase Cases[] = {
        {[&] { Connection.SetPort("/dev/quorvel-no-such-port"); },
         "Could not open serial port (/dev/quorvel-no-such-port: No such file or directory)", false},
        {[&] { Connection.SetInputBufferSize(-1); }, "Failed to initialize serial I/O buffers", true},
        {[&] { Connection.SetOutputBufferSize(-1); }, "Failed to initialize serial I/O buffers", true},
    };
    // Outside the loop: the handlers still fire on the last open below.
    bool BeforeOpen = false, AfterOpen = false;
    for (const auto& Case : Cases) {
        Log->Clear();
        BeforeOpen = AfterOpen = false;
        // Handlers are reassigned each pass; they capture the flags by reference, so the reset
        // above is what they write over.
        Connection.OnBeforeOpen = [&](TComponent*) { BeforeOpen = true; };
        Connection.OnAfterOpen = [&](TComponent*) { AfterOpen = true; };
        Case.Arrange();
        EXPECT_EQ(ErrorOf([&] { Connection.Open(); }), Case.Error);
        EXPECT_TRUE(BeforeOpen);
        EXPECT_FALSE(AfterOpen);
        EXPECT_FALSE(Connection.Active());
        EXPECT_EQ(Access::Thread(Connection), nullptr);
        // For the buffer-size cases the device was opened and then closed again, so the last
        // recorded call is the close; for the missing port nothing reached the device and the log
        // is empty.
        EXPECT_EQ(Log->Names().empty() ? "" : Log->Names().back(), Case.PortWasOpened ? "closed" : "");
        // The same connection is reused, so every setting a case changed is put back before the
        // next case.
        Connection.SetPort(Pty.SlavePath());
        Connection.SetInputBufferSize(1024);
        Connection.SetOutputBufferSize(1024);
    }
    Connection.Open(); // and the port opens again afterwards
    EXPECT_TRUE(Connection.Active());
}

TEST_F(ConnectionOnPty, RequestFromInsideAfterOpenIsRefused) {
    std::string Inside;
    // AfterOpen fires before Active turns true, so an enqueue from inside it is refused; once Open
    // returns the same call succeeds.
    Connection.OnAfterOpen = [&](TComponent*) { Inside = ErrorOf([&] { Enqueue(1, nullptr); }); };
    Connection.Open();
    EXPECT_EQ(Inside, MustBeActive);
    EXPECT_EQ(ErrorOf([&] { Enqueue(1, nullptr); }), "");
}

TEST_F(ConnectionOnPty, HookedPortIsUsedAndNeverClosed) {
    // The test opens the slave end itself; with HookExistingPort the connection takes a descriptor
    // from the handler instead of opening the port by path.
    const int Fd = ::open(Pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(Fd, 0);
    Connection.SetHookExistingPort(true);
    // No handler: no handle.
    EXPECT_EQ(ErrorOf([&] { Connection.Open(); }),
              "Could not open serial port (descriptor -1: Bad file descriptor)");
    // The handler fills the handle by reference; the connection never opened Fd itself, so Close
    // leaves it open.
    Connection.OnGetHookedPortHandle = [&](TComponent*, TPortHandle& Handle) { Handle = Fd; };
    Connection.Open();
    ASSERT_TRUE(Connection.Active());
    // Written at once after the open: nothing the line carries from now on is purged.
    const std::uint8_t Byte = 0x5A;
    // A true return means the frame was written; the byte then arrives on the master side.
    EXPECT_TRUE(Access::WriteFrame(Connection, &Byte, 1, 1000));
    EXPECT_EQ(Pty.Read(1, std::chrono::milliseconds(1000)), TBytes{0x5A});
    Connection.Close();
    EXPECT_NE(fcntl(Fd, F_GETFD), -1); // still open
    ::close(Fd);
}

TEST_F(ConnectionOnPty, LoadedActiveOpensAfterLoadingAndAFailureIsShownOnce) {
    std::vector<std::string> Shown;
    // Failures during EndLoading go to the application exception handler; the previous handler is
    // kept and restored at the end so other tests see it unchanged.
    auto Previous = SetApplicationExceptionHandler(
        [&](TComponent*, std::exception_ptr E) { Shown.push_back(ExceptionMessage(E)); });
    {
        TModbusConnection C;
        C.BeginLoading();
        // While loading, SetActive only records the request, so the port set after it is the one
        // opened at EndLoading.
        C.SetActive(true);
        C.SetPort(Pty.SlavePath());
        EXPECT_FALSE(C.Active());
        C.EndLoading();
        EXPECT_TRUE(C.Active());
    }
    {
        TModbusConnection C;
        C.BeginLoading();
        C.SetActive(true);
        C.SetPort("/dev/quorvel-no-such-port");
        // A failed deferred open is reported through the handler rather than thrown, and the
        // connection stays closed.
        EXPECT_NO_THROW(C.EndLoading());
        EXPECT_FALSE(C.Active());
    }
    SetApplicationExceptionHandler(Previous);
    // Only the second block failed, so exactly one message reached the handler.
    EXPECT_EQ(Shown,
              std::vector<std::string>{"Could not open serial port (/dev/quorvel-no-such-port: No such "
                                       "file or directory)"});
}

TEST_F(ConnectionOnPty, RealSilentIntervalFollowsTheLineSettings) {
    // RealSilentInterval is in milliseconds and is recomputed whenever a line setting changes
    // while open.
    Connection.Open();
    struct TCase {
        TBaudRate Rate;
        std::uint32_t Silent;
        TParityScheme Parity;
        TStopBits Stop;
        std::uint32_t Expected;
    };
    // The expected values fit SilentInterval × bits per character × 1000 / baud, rounded up, with
    // at least 16, where bits per character counts data bits, one parity bit unless psNone, and
    // the stop bits; 8N1 thus gives 9: 100 × 9 × 1000 / 9600 = 93.75, ceiling 94.
    const TCase Cases[] = {
        {br19200, 4, psEven, sb1, 16},   // 40000 / 19200 = 2.08, ceiling 3, raised to 16
        {br19200, 100, psEven, sb1, 53}, // 52.08
        {br1200, 4, psEven, sb1, 34},    // 33.3
        {br110, 4, psEven, sb1, 364},     {br110, 4, psNone, sb2, 364}, // still 10 bits per character
        {br9600, 100, psNone, sb1, 94},                                 // 9 bits: 93.75
        {br115200, 1000, psOdd, sb2, 96},                               // 11 bits: 95.49
    };
    for (const auto& C : Cases) {
        Connection.SetBaudRate(C.Rate);
        Connection.SetParity(C.Parity);
        Connection.SetStopBits(C.Stop);
        Connection.SetSilentInterval(C.Silent);
        EXPECT_EQ(Connection.RealSilentInterval(), C.Expected) << C.Rate << " " << C.Silent;
    }
    // 1000 × 10 × 1000 / 115200 = 86.8, rounded up to 87.
    Connection.SetDataBits(db7); // 7E2 at 115200: 10 bits
    EXPECT_EQ(Connection.RealSilentInterval(), 87u);
    // A custom rate enters the same formula: 1000 × 10 × 1000 / 300 = 33333.3, up to 33334, far
    // above the floor.
    Connection.SetCustomBaudRate(300);
    EXPECT_EQ(Connection.RealSilentInterval(), 33334u);

    Connection.Close();
    // TransmissionMode can change only while closed, hence the close; each value is then checked
    // after a fresh open.
    Connection.SetTransmissionMode(tmASCII);
    // In ASCII mode the expected value is SilentInterval itself, raised to 16.
    for (auto [Silent, Expected] : {std::pair{4u, 16u}, {50u, 50u}}) {
        Connection.SetSilentInterval(Silent);
        Connection.Open();
        EXPECT_EQ(Connection.RealSilentInterval(), Expected);
        Connection.Close();
    }
}

TEST_F(ConnectionOnPty, LineStateAtOpenFollowsFlowControl) {
    struct TCase {
        TFlowControl Flow;
        bool RTSEnabled, DTREnabled;
        bool RTSRaised, DTRRaised;
    };
    // With a flow control that drives a line itself, that line starts lowered whatever its Enabled
    // setting says; the other line follows its setting.
    const TCase Cases[] = {
        {fcNone, true, true, true, true},       {fcNone, false, false, false, false},
        {fcRtsToggle, true, true, false, true}, {fcRtsCts, true, true, false, true},
        {fcDtrDsr, true, true, true, false},
    };
    for (const auto& C : Cases) {
        Connection.SetFlowControl(C.Flow);
        Connection.SetRTSEnabled(C.RTSEnabled);
        Connection.SetDTREnabled(C.DTREnabled);
        Log->Clear();
        Connection.Open();
        auto Calls = Log->Snapshot();
        // The first device call of each open is configure, carrying the initial line states.
        ASSERT_FALSE(Calls.empty());
        EXPECT_EQ(Calls[0].What, "configure");
        EXPECT_EQ(Calls[0].Settings.FlowControl, C.Flow);
        EXPECT_EQ(Calls[0].Settings.RTSRaised, C.RTSRaised) << C.Flow;
        EXPECT_EQ(Calls[0].Settings.DTRRaised, C.DTRRaised) << C.Flow;
        Connection.Close();
    }
}

TEST_F(ConnectionOnPty, ManualModemLines) {
    // While closed the call is refused before any flow-control check.
    EXPECT_EQ(ErrorOf([&] { Connection.ChangeDTR(false); }), MustBeActive);
    struct TCase {
        TFlowControl Flow;
        bool DTRAllowed, RTSAllowed;
    };
    // A line that the flow control drives cannot be set by hand: RTS under the two RTS modes, DTR
    // under fcDtrDsr.
    const TCase Cases[] = {
        {fcNone, true, true}, {fcRtsToggle, true, false}, {fcRtsCts, true, false}, {fcDtrDsr, false, true}};
    for (const auto& C : Cases) {
        Connection.SetFlowControl(C.Flow);
        Connection.Open();
        // Cleared after Open so only the manual changes are recorded, as "DTR 0" and "RTS 1".
        Log->Clear();
        EXPECT_EQ(ErrorOf([&] { Connection.ChangeDTR(false); }), C.DTRAllowed ? "" : FlowNotValid) << C.Flow;
        EXPECT_EQ(ErrorOf([&] { Connection.ChangeRTS(true); }), C.RTSAllowed ? "" : FlowNotValid) << C.Flow;
        std::vector<std::string> Expected;
        if (C.DTRAllowed)
            Expected.push_back("DTR 0");
        if (C.RTSAllowed)
            Expected.push_back("RTS 1");
        EXPECT_EQ(Log->Names(), Expected);
        Connection.Close();
    }
    // DTREnabled and RTSEnabled only set the line at open.
    EXPECT_TRUE(Connection.DTREnabled());
}

// The ID counter belongs to the connection and survives Close and reopen; it is not reset to 0.
TEST_F(ConnectionOnPty, IdsAreConsecutiveAcrossCloseAndReopen) {
    EXPECT_EQ(Access::GetNextUniqueID(Connection), 0u);
    EXPECT_EQ(Access::GetNextUniqueID(Connection), 1u);
    Connection.Open();
    Connection.Close();
    Connection.Open();
    EXPECT_EQ(Access::GetNextUniqueID(Connection), 2u);
}

TEST_F(ConnectionOnPty, PendingTransactionsAreCountedByAddressAndDiscardedByOriginator) {
    TModbusClient First, Second, Third;
    First.SetServerAddress(1);
    Second.SetServerAddress(2);
    Connection.RegisterClient(&First);
    // A second registration of the same client and a null client are both ignored, so the count is
    // 2.
    Connection.RegisterClient(&First); // once only
    Connection.RegisterClient(&Second);
    Connection.RegisterClient(nullptr);
    EXPECT_EQ(Connection.ClientCount(), 2);

    // Enqueueing needs an open connection.
    EXPECT_EQ(ErrorOf([&] { Enqueue(1, &First); }), MustBeActive);
    // A long receive timeout keeps the worker waiting on the address-9 request while the others
    // are counted.
    Connection.SetReceiveTimeout(1500);
    Connection.Open();
    // The worker takes a first request to a silent address and waits for its
    // reply, so the ones after it stay in the queue to be counted.
    Enqueue(9, nullptr);
    // Polls for up to about 2 s until the worker has taken that request off the queue.
    for (int Wait = 0; Wait < 2000 && Connection.CountPendingTransactions(nullptr) != 0; ++Wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(Connection.CountPendingTransactions(nullptr), 0);
    for (int I = 0; I < 3; ++I)
        Enqueue(1, &First);
    Enqueue(1, &Third); // another originator to the same address
    // Counting by client matches its server address, not the originator: Third's request to
    // address 1 counts for First, and Second (address 2) has none.
    EXPECT_EQ(Connection.CountPendingTransactions(&First), 4);
    EXPECT_EQ(Connection.CountPendingTransactions(&Second), 0);
    EXPECT_EQ(Connection.CountPendingTransactions(nullptr), 4);

    // Discarding, unlike counting, goes by originator, so Third's request survives.
    Connection.DiscardPendingTransactions(&First);
    EXPECT_EQ(Connection.CountPendingTransactions(&First), 1); // Third's stays
    Connection.DiscardPendingTransactions(nullptr);
    EXPECT_EQ(Connection.CountPendingTransactions(nullptr), 0);

    Enqueue(2, &Second);
    // Close empties the queue.
    Connection.Close();
    EXPECT_EQ(Connection.CountPendingTransactions(nullptr), 0);
    Connection.DiscardPendingTransactions(nullptr); // closed: nothing to do

    Connection.UnregisterClient(&First);
    // A second unregistration of the same client changes nothing.
    Connection.UnregisterClient(&First);
    EXPECT_EQ(Connection.ClientCount(), 1);
}

TEST_F(ConnectionOnPty, BroadcastWritesBuildTheirRequests) {
    // In server mode the queue is not served, so the requests stay there to be read.
    Connection.SetConnectionMode(cmServer);
    EXPECT_EQ(ErrorOf([&] { Connection.WriteSingleCoil(1, true, nullptr); }), MustBeActive);
    Connection.Open();
    int Tag = 0;
    // Each broadcast write returns the ID it took, here 0 to 3 in order.
    EXPECT_EQ(Connection.WriteSingleCoil(0x00AC, true, &Tag), 0u);
    EXPECT_EQ(Connection.WriteSingleRegister(0x0001, 0x0003, nullptr), 1u);
    EXPECT_EQ(Connection.WriteMultipleCoils(
                  0x0013, {true, false, true, true, false, false, true, true, true, false}, nullptr),
              2u);
    EXPECT_EQ(Connection.WriteMultipleRegisters(0x0001, {0x000A, 0x0102}, nullptr), 3u);
    // Frames with their CRC computed by an independent bitwise CRC-16 in Python.
    const std::vector<TBytes> Expected = {
        {0x00, 0x05, 0x00, 0xAC, 0xFF, 0x00, 0x4D, 0xCA},
        {0x00, 0x06, 0x00, 0x01, 0x00, 0x03, 0x99, 0xDA},
        {0x00, 0x0F, 0x00, 0x13, 0x00, 0x0A, 0x02, 0xCD, 0x01, 0x7F, 0x5B},
        {0x00, 0x10, 0x00, 0x01, 0x00, 0x02, 0x04, 0x00, 0x0A, 0x01, 0x02, 0x96, 0xCC},
    };
    // Each frame starts with address 0. A single coil set to true is sent as FF 00. The coil byte
    // 0xCD packs the first eight values lowest bit first: 1 + 4 + 8 + 64 + 128 = 205; the
    // remaining true, false give 0x01.
    EXPECT_EQ(Access::Thread(Connection)->QueuedQueries(), Expected);
    EXPECT_EQ(Connection.CountPendingTransactions(nullptr), 4);
    Connection.DiscardPendingTransactions(nullptr); // server mode: does nothing
    EXPECT_EQ(Connection.CountPendingTransactions(nullptr), 4);
}

TEST_F(ConnectionOnPty, BroadcastWriteArgumentChecks) {
    Connection.SetConnectionMode(cmServer);
    Connection.Open();
    struct TCase {
        std::function<void()> Write;
        std::string Error;
    };
    // Counts are checked before start indexes: 536 registers at 65000 would end exactly at 65535
    // yet fail on the count. The last three cases reach the top of the address space exactly, e.g.
    // 65413 + 123 − 1 = 65535.
    const TCase Cases[] = {
        {[&] { Connection.WriteMultipleCoils(0, TBitValues(1977), nullptr); },
         "Discrete i/o count must be between 1 and 1976"},
        {[&] { Connection.WriteMultipleCoils(0, {}, nullptr); },
         "Discrete i/o count must be between 1 and 1976"},
        {[&] { Connection.WriteMultipleCoils(65535, TBitValues(2), nullptr); },
         "Starting discrete i/o index is invalid (65535)"},
        {[&] { Connection.WriteMultipleRegisters(0, std::vector<std::uint16_t>(124), nullptr); },
         "Register count must be between 1 and 123"},
        {[&] { Connection.WriteMultipleRegisters(65000, std::vector<std::uint16_t>(536), nullptr); },
         "Register count must be between 1 and 123"},
        {[&] { Connection.WriteMultipleRegisters(65534, std::vector<std::uint16_t>(3), nullptr); },
         "Starting register index is invalid (65534)"},
        {[&] { Connection.WriteMultipleCoils(65535, TBitValues(1), nullptr); }, ""},
        {[&] { Connection.WriteMultipleCoils(0, TBitValues(1976), nullptr); }, ""},
        {[&] { Connection.WriteMultipleRegisters(65413, std::vector<std::uint16_t>(123), nullptr); }, ""},
    };
    for (const auto& C : Cases)
        EXPECT_EQ(ErrorOf(C.Write), C.Error);
    // A refused request takes no ID: only the three accepted ones did.
    EXPECT_EQ(Access::GetNextUniqueID(Connection), 3u);
}

TEST_F(ConnectionOnPty, DestroyClosesFirst) {
    std::vector<std::string> Events;
    {
        // Still open when it goes out of scope: the destructor closes it, firing both close events
        // in order.
        TModbusConnection C;
        C.SetPort(Pty.SlavePath());
        C.OnBeforeClose = [&](TComponent*) { Events.push_back("BeforeClose"); };
        C.OnAfterClose = [&](TComponent*) { Events.push_back("AfterClose"); };
        C.Open();
    }
    EXPECT_EQ(Events, (std::vector<std::string>{"BeforeClose", "AfterClose"}));
}
