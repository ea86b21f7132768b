// Quorvel: the serial connection component.
#pragma once

#include "ModbusBuffer.h"
#include "ModbusProtocol.h"
#include "ModbusTransaction.h"
#include "QuorvelExport.h"
#include "QuorvelPlatform.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

namespace Quorvel {

class TModbusClient;
class TModbusServer;
namespace detail {
class TEvent;
class TLine;
struct TLineTiming;
class TMessagePayload;
class TMessageTarget;
class TSerialDevice;
class TTcpListener;
class TTransactionThread;
struct TConnectionAccess;
} // namespace detail

enum TBaudRate {
    br110,
    br300,
    br600,
    br1200,
    br2400,
    br4800,
    br9600,
    br14400,
    br19200,
    br38400,
    br56000,
    br57600,
    br115200,
    br128000,
    br256000,
    brCustom,
};
enum TConnectionMode { cmClient, cmServer };
enum TDataBits { db7, db8 };
// fcDtrDsr: Linux has no DTR/DSR handshake; the driver then uses no flow
// control and the library holds DTR low (it is not under manual control).
enum TFlowControl { fcNone, fcRtsToggle, fcRtsCts, fcDtrDsr };
enum TParityScheme { psNone, psOdd, psEven };
enum TStopBits { sb1, sb2 };
// How an RTU frame ends: after the real silent interval only, or also as soon
// as its bytes form a whole frame of the length its function code tells, with
// a good CRC. ASCII frames end at CR LF either way.
enum TFrameEnd { feSilence, feExpectedLength };

// The number of attempts for a client transaction: 1..4294967295.
using TMaxRetries = std::uint32_t;
// A port name: "COMn" (/dev/ttyS(n-1)), a device path (any name with a '/',
// relative ones from the working directory), a bare device name under /dev,
// or any name EnumSerialPorts returns; or a TCP port, "tcp://HOST:PORT" (HOST
// a name, an IPv4 address or "[IPv6]").
using TSerialPort = std::string;
// True when Port names a TCP port ("tcp://" in any case in front).
QUORVEL_API bool IsTcpPort(const TSerialPort& Port) noexcept;
// Checks a TCP port's name by the rules Open applies, without opening
// anything: true when it is well formed; else false, with Problem saying what
// is wrong in words for people ("'tcp://host' has no port: write
// tcp://HOST:PORT"). Public so that a tool or an application can tell its
// user why a name is refused before it opens the port, in the library's words.
QUORVEL_API bool CheckTcpPort(const TSerialPort& Port, std::string& Problem);
// A frame's line bytes, as handed to OnFrameSend and OnFrameReceive.
using TFrameData = std::vector<std::uint8_t>;
// An open port's file descriptor; InvalidPortHandle when there is none.
using TPortHandle = int;
inline constexpr TPortHandle InvalidPortHandle = -1;

// The serial-line diagnostic counters of a server-mode connection, as a
// server's Diagnostics (08) reports them ("Modbus over Serial Line V1.02",
// appendix A): 16 bits each, wrapping. The bus counts take every frame seen on
// the line, whatever its address; the server counts only the queries addressed
// to a server registered with this connection, or broadcast. All start at 0
// when the connection opens (the port's power-up).
struct TDiagnosticCounters {
    std::uint16_t BusMessageCount = 0;          // frames with a good check, any address
    std::uint16_t BusCommErrorCount = 0;        // frames whose check (CRC, LRC) or framing failed
    std::uint16_t BusExceptionErrorCount = 0;   // exception replies sent
    std::uint16_t ServerMessageCount = 0;       // queries to a local server or broadcast
    std::uint16_t ServerNoResponseCount = 0;    // of those, the ones that got no reply
    std::uint16_t ServerNAKCount = 0;           // negative acknowledge (exception 07) replies sent
    std::uint16_t ServerBusyCount = 0;          // server busy (exception 06) replies sent
    std::uint16_t BusCharacterOverrunCount = 0; // frames during which the port lost characters
    std::uint16_t DiagnosticRegister = 0;       // the application's bits (SetDiagnosticRegister)
    bool Overrun = false;                       // a character overrun since the last clear
    bool ListenOnly = false;                    // forced listen only: no local server answers
};

using TFrameDataEvent = std::function<void(TComponent* Sender, const TFrameData& Data)>;
using TGetHookedPortHandleEvent = std::function<void(TComponent* Sender, TPortHandle& HookHandle)>;
// The port went away under an open connection: Port as the connection names
// it, Reason the system's words ("Input/output error", "the device hung up").
using TPortLostEvent =
    std::function<void(TComponent* Sender, const std::string& Port, const std::string& Reason)>;

// Owns one serial port and the worker thread that runs Modbus transactions on it.
//
// In client mode the worker executes the queued requests of the registered
// clients one at a time; in server mode it listens for requests and lets the
// registered servers answer them.
//
// Threads: everything here is called on the main thread, and every event fires
// there, except OnBeforeFrameSendAsync and OnAfterFrameSendAsync, which fire on
// the worker thread and must not touch the user interface. The timing settings
// may be changed at any time; settings that shape the port only while closed
// (they raise "Connection must NOT be active for the requested action to be
// performed" otherwise); line settings are applied to an open port at once.
class QUORVEL_API TModbusConnection : public TComponent {
public:
    explicit TModbusConnection(TComponent* AOwner = nullptr);
    // Closes the connection first (with the events of a close).
    ~TModbusConnection() override;

    // --- Published properties --------------------------------------------------

    // Opens or closes the connection. Opening fires OnBeforeOpen, opens and
    // configures the port, starts the worker thread and fires OnAfterOpen;
    // Active reads true only after that. Raises the open's error and stays closed.
    bool Active() const noexcept { return FActive; }
    void SetActive(bool Value);
    TBaudRate BaudRate() const noexcept { return FBaudRate; }
    void SetBaudRate(TBaudRate Value);
    TConnectionMode ConnectionMode() const noexcept { return FConnectionMode; }
    void SetConnectionMode(TConnectionMode Value);
    // Bits per second with brCustom; setting a different value selects brCustom.
    // 0 raises "Value must be between 1 and 4294967295".
    std::uint32_t CustomBaudRate() const noexcept { return FCustomBaudRate; }
    void SetCustomBaudRate(std::uint32_t Value);
    TDataBits DataBits() const noexcept { return FDataBits; }
    void SetDataBits(TDataBits Value);
    // Off (the default): transactions the connection drops are freed without
    // any event (the queue at Close, DiscardPendingTransactions, a client's
    // ServerAddress change, the one on the line and the queue when the port is
    // lost, a finished one whose hand-off finds the connection closed or the
    // address changed). On: each of them completes once, later, on the main
    // thread, through its client's OnTransactionProcessed only (no command
    // event, no timeout accounting), with Info.Reply srNone and Info.Cancelled
    // telling why. A client no longer registered gets nothing, and nothing
    // completes once the connection is destroyed. May be changed at any time;
    // it applies to drops from then on.
    bool CompleteDroppedTransactions() const noexcept { return FCompleteDroppedTransactions; }
    void SetCompleteDroppedTransactions(bool Value) noexcept { FCompleteDroppedTransactions = Value; }
    // TCP ports, client mode: milliseconds an open waits for the connection
    // to be made (default 3000); 0 raises "Value must be between 1 and
    // 4294967295". May be changed at any time; it applies to the next open.
    std::uint32_t ConnectTimeout() const noexcept { return FConnectTimeout; }
    void SetConnectTimeout(std::uint32_t Value);
    // TCP ports, client mode with tmTCP: how many requests may be on the way
    // at once, their replies matched by transaction identifier in any order
    // (1, the default, to 64). Settable only while closed.
    std::uint32_t MaxRequestsInFlight() const noexcept { return FMaxRequestsInFlight; }
    void SetMaxRequestsInFlight(std::uint32_t Value);
    // TCP ports, server mode: how many clients are served at once (1 to 1024,
    // default 32); one more is accepted and closed at once. Settable only
    // while closed.
    std::uint32_t MaxClients() const noexcept { return FMaxClients; }
    void SetMaxClients(std::uint32_t Value);
    // TCP ports, server mode: a client that sends nothing for this many
    // milliseconds is dropped; 0 (the default) keeps it. May be changed at any
    // time.
    std::uint32_t ClientIdleTimeout() const noexcept { return FClientIdleTimeout.load(); }
    void SetClientIdleTimeout(std::uint32_t Value) noexcept { FClientIdleTimeout.store(Value); }
    // True when Port is a TCP port: the line settings (baud rate, parity, data
    // and stop bits, flow control, DTR and RTS, the silent interval, the frame
    // end, the echo) mean nothing then and are ignored.
    bool IsTcp() const noexcept { return IsTcpPort(FPort); }
    bool DTREnabled() const noexcept { return FDTREnabled; }
    void SetDTREnabled(bool Value);
    // The line echoes every sent frame (two-wire adapters); the client loop removes it.
    bool EchoQueryBeforeReply() const;
    void SetEchoQueryBeforeReply(bool Value);
    TFlowControl FlowControl() const noexcept { return FFlowControl; }
    void SetFlowControl(TFlowControl Value);
    // How an RTU frame ends; feSilence, the default, waits for the real silent
    // interval after every frame (at least 16 ms). feExpectedLength ends a
    // frame as soon as it is whole: a request (server mode) or a normal or
    // exception reply (client mode) whose length follows from its function
    // code and whose CRC is good; bytes behind it are kept for the next
    // receive; while more of a frame is due, a pause inside it may last up to
    // 100 ms (USB adapters stall) before it ends. A pause of SilentInterval
    // character times (at least 1.5, no 16 ms floor) parts two transmissions:
    // a frame that starts after it is taken whatever came before (that damage
    // is received as a frame of its own; a client waits on after damage until
    // its receive timeout, for the reply behind it), and a frame
    // that needed such a pause to complete is taken only once the line stays
    // silent after it or a whole frame follows right behind. Where the length
    // cannot be told (a custom or unknown code, a promiscuous custom
    // transaction, a bad CRC at that length) the frame ends by silence as
    // before. It also sends
    // each frame SilentInterval character times after the last byte seen on
    // the line, without the 16 ms floor: the default 4 keeps the standard's
    // 3.5 on a bus; 0 sends at once, for a point-to-point link where nobody
    // else listens. May be changed at any time.
    TFrameEnd FrameEnd() const;
    void SetFrameEnd(TFrameEnd Value);
    // Use a descriptor the application opened (OnGetHookedPortHandle) instead of
    // opening Port; such a port is never closed by the connection.
    bool HookExistingPort() const noexcept { return FHookExistingPort; }
    void SetHookExistingPort(bool Value);
    std::int32_t InputBufferSize() const noexcept { return FInputBufferSize; }
    void SetInputBufferSize(std::int32_t Value);
    // Attempts per client transaction; 0 raises "Value must be between 1 and 4294967295".
    TMaxRetries MaxRetries() const;
    void SetMaxRetries(TMaxRetries Value);
    std::int32_t OutputBufferSize() const noexcept { return FOutputBufferSize; }
    void SetOutputBufferSize(std::int32_t Value);
    TParityScheme Parity() const noexcept { return FParity; }
    void SetParity(TParityScheme Value);
    const TSerialPort& Port() const noexcept { return FPort; }
    void SetPort(const TSerialPort& Value);
    // Milliseconds to wait for the first character of a reply; 0 awaits none.
    std::uint32_t ReceiveTimeout() const;
    void SetReceiveTimeout(std::uint32_t Value);
    // Pause after every attempt of a client transaction, in ms.
    std::uint32_t RefetchDelay() const;
    void SetRefetchDelay(std::uint32_t Value);
    bool RTSEnabled() const noexcept { return FRTSEnabled; }
    void SetRTSEnabled(bool Value);
    // With fcRtsToggle, how long RTS stays raised after a frame has left, in ms.
    std::uint32_t RTSHoldDelay() const;
    void SetRTSHoldDelay(std::uint32_t Value);
    // Longest wait for one frame write, in ms.
    std::uint32_t SendTimeout() const;
    void SetSendTimeout(std::uint32_t Value);
    // RTU: character times of silence that end a frame; ASCII: ms of silence
    // allowed inside a frame. Values above MaxSilentInterval raise "Value must be
    // between 0 and 390451".
    std::uint32_t SilentInterval() const noexcept { return FSilentInterval; }
    void SetSilentInterval(std::uint32_t Value);
    TStopBits StopBits() const noexcept { return FStopBits; }
    void SetStopBits(TStopBits Value);
    TThreadPriority ThreadPriority() const noexcept { return FThreadPriority; }
    void SetThreadPriority(TThreadPriority Value);
    TTransmissionMode TransmissionMode() const noexcept { return FTransmissionMode; }
    void SetTransmissionMode(TTransmissionMode Value);
    // Pause after a broadcast has been written, in place of a reply, in ms.
    std::uint32_t TurnaroundDelay() const;
    void SetTurnaroundDelay(std::uint32_t Value);

    // The largest SilentInterval: 11 bits per character times it times 1000
    // still fits 32 bits, whatever the line settings.
    static constexpr std::uint32_t MaxSilentInterval = 390451;

    // --- Public read-only properties ------------------------------------------

    int ClientCount() const noexcept { return static_cast<int>(FClientList.size()); }
    int ServerCount() const noexcept { return static_cast<int>(FServerList.size()); }
    // The silence that ends a frame, in ms (at least 16); 0 until first opened.
    std::uint32_t RealSilentInterval() const;

    // --- Events -----------------------------------------------------------------

    TNotifyEvent OnAfterClose;
    TNotifyEvent OnAfterFrameSendAsync; // worker thread
    TNotifyEvent OnAfterOpen;
    TNotifyEvent OnBeforeClose;
    TNotifyEvent OnBeforeFrameSendAsync; // worker thread
    TNotifyEvent OnBeforeOpen;
    TFrameDataEvent OnFrameReceive; // a copy of every received frame's line bytes
    TFrameDataEvent OnFrameSend;    // a copy of every sent frame's line bytes
    TGetHookedPortHandleEvent OnGetHookedPortHandle;
    TNotifyEvent OnInvalidFrameDiscard; // server mode: a received frame was discarded
    // The port is gone (an adapter pulled, a device removed): fired once, on
    // the main thread, before the connection closes itself as Close would
    // (OnBeforeClose and OnAfterClose follow; queued transactions and the one
    // on the line are released without completion, or completed as cancelled
    // with crPortLost under CompleteDroppedTransactions). A silent line is never
    // taken for a lost port. Reopening is the application's choice: Open
    // succeeds once a port is back at the same name.
    TPortLostEvent OnPortLost;

    // --- Operations -------------------------------------------------------------

    void Open() { SetActive(true); }
    void Close() { SetActive(false); }

    // Registration of the components that work through this connection (their
    // Connection property does it); empty or repeated entries are ignored.
    void RegisterClient(TModbusClient* Client);
    void UnregisterClient(TModbusClient* Client);
    void RegisterServer(TModbusServer* Server);
    void UnregisterServer(TModbusServer* Server);

    // Hands Transaction to the worker thread's queue; from then on the connection
    // owns it (Transaction is moved from). Raises "Connection MUST be active for
    // the requested action to be performed" when closed, and the caller keeps it.
    void EnqueueTransaction(std::unique_ptr<TModbusTransaction>&& Transaction, TModbusClient* AOriginator);
    // Queued transactions (not the one on the line) to Client's ServerAddress,
    // or all of them when Client is empty; 0 while closed.
    std::int32_t CountPendingTransactions(const TModbusClient* Client) const;
    // Frees Client's queued transactions (all when empty) without any event
    // (under CompleteDroppedTransactions they complete as cancelled with
    // crDiscarded); nothing while closed or in server mode.
    void DiscardPendingTransactions(const TModbusClient* Client);

    // Raise or lower DTR / RTS by hand. Raise "Connection MUST be active ..." when
    // closed, and "Flow control is not valid for the requested action to be
    // performed" when the line is under flow control (DTR with fcDtrDsr; RTS with
    // fcRtsToggle or fcRtsCts).
    void ChangeDTR(bool AValue);
    void ChangeRTS(bool AValue);

    // Broadcast writes of the connection's own (address 0, no originator, no
    // completion event); each returns the transaction ID.
    std::uint32_t WriteSingleCoil(std::uint16_t BitAddr, bool BitValue, void* UserData);
    std::uint32_t WriteSingleRegister(std::uint16_t RegAddr, std::uint16_t RegValue, void* UserData);
    std::uint32_t WriteMultipleCoils(std::uint16_t StartBit, const TBitValues& BitValues, void* UserData);
    std::uint32_t WriteMultipleRegisters(std::uint16_t StartReg, const TRegValues& RegValues, void* UserData);

    // --- Diagnostic counters (server mode) ---------------------------------------

    // A snapshot of the counters, the diagnostic register and the two flags.
    // Any thread: the worker counts frames as they arrive, the main thread the
    // servers' answers.
    TDiagnosticCounters DiagnosticCounters() const noexcept;
    // Clears the eight counters, the diagnostic register and the overrun flag
    // (what Diagnostics 0A does). Any thread.
    void ClearDiagnosticCounters() noexcept;
    // The diagnostic register's bits are the application's to give: Diagnostics
    // 02 returns them and 0A clears them. Any thread.
    void SetDiagnosticRegister(std::uint16_t Value) noexcept;

    // Bytes in front of the function code; the data follows at HeaderSize + 1.
    static constexpr std::int32_t HeaderSize = Protocol::HeaderSize;

protected:
    void Loaded() override;

    // Event dispatchers: each calls its handler, when assigned, with the
    // connection as Sender.
    virtual void DoAfterClose();
    virtual void DoAfterFrameSendAsync();
    virtual void DoAfterOpen();
    virtual void DoBeforeClose();
    virtual void DoBeforeFrameSendAsync();
    virtual void DoBeforeOpen();
    virtual void DoFrameReceive(const TFrameData& Data);
    virtual void DoFrameSend(const TFrameData& Data);
    // Starts from InvalidPortHandle and returns what the handler left.
    virtual TPortHandle DoGetHookedPortHandle();
    virtual void DoInvalidFrameDiscard();
    virtual void DoPortLost(const std::string& Reason);

private:
    // The connection's contract with its worker thread, client and server
    // components; not offered to applications.
    friend class TModbusClient;
    friend class TModbusServer;
    friend class detail::TTransactionThread;
    friend struct detail::TConnectionAccess;

    // Internal: the steps of a request and of a server's reply, for the
    // client, the server and the worker (tests reach them through
    // detail::TConnectionAccess).

    // The next transaction ID: 0, 1, 2 ... per connection, never reset. Main
    // thread only: raises "The library is called from a thread other than its
    // main thread" elsewhere, before an ID is taken.
    std::uint32_t GetNextUniqueID();
    // Appends the client's request address, or 0 (broadcast) when Client is empty.
    void EmitHeader(const TModbusClient* Client, TModbusBuffer& Buffer) const;
    // Appends the server's Address.
    void EmitHeader(const TModbusServer& Server, TModbusBuffer& Buffer) const;
    // Appends the error check of the bytes before the cursor: RTU the CRC-16 low
    // byte first, ASCII the LRC. Call it right after the last data byte.
    void EmitErrorCheck(TModbusBuffer& Buffer) const;
    // Server mode, on the main thread: lets the registered server with the
    // query's address (every server, in registration order, for address 0)
    // compose the reply into Transaction's reply buffer.
    void ProcessRemoteTransaction(TModbusTransaction& Transaction);

    using TDeviceFactory = std::function<std::unique_ptr<detail::TSerialDevice>(const TSerialPort& Port)>;

    bool IsStoring() const noexcept { return IsLoading() || IsDesigning(); }
    void CheckActive() const;
    void CheckInactive() const;
    void CheckFlowControl(std::initializer_list<TFlowControl> Allowed) const;
    // Stores Value into Field under the write lock.
    template <typename T>
    void SetLocked(T& Field, T Value);
    // After a line setting changed: applies the line to an open port.
    void LineSettingChanged();
    std::unique_ptr<TModbusTransaction> NewBroadcast(std::uint8_t Command, void* UserData);
    std::uint32_t EnqueueBroadcast(std::unique_ptr<TModbusTransaction> Transaction);

    // Framing (pure byte logic).
    std::int32_t FrameCapacity() const noexcept;
    std::int32_t InterimBufferSize() const noexcept;
    std::int32_t ErrorCheckSize() const noexcept;
    std::int32_t MinFrameSize() const noexcept;
    std::int32_t MinReplySize() const noexcept;
    std::int32_t EncodeFrame(const TModbusBuffer& Buffer, std::uint8_t* Output,
                             std::int32_t OutputSize) const;
    bool DecodeFrame(const std::uint8_t* Data, std::int32_t Count, TModbusBuffer& Buffer) const;
    bool VerifyErrorCheck(TModbusBuffer& Buffer) const;
    std::uint8_t GetFrameAddress(TModbusBuffer& Buffer) const;
    std::uint8_t GetFrameCommand(TModbusBuffer& Buffer) const;
    bool IsSameAddress(TModbusBuffer& Query, TModbusBuffer& Reply) const;
    bool IsAddressAccepted(TModbusBuffer& Query, TModbusBuffer& Reply, bool Promiscuous) const;
    bool IsSameCommand(TModbusBuffer& Query, TModbusBuffer& Reply) const;
    bool IsExceptionReply(TModbusBuffer& Reply) const;
    void DecodeExceptionReply(TModbusBuffer& Reply, TServerException& Exception, std::uint8_t& Code) const;

    // Hand-off on the main thread: the worker's posted messages arrive here.
    QUORVEL_INTERNAL void InternalWndProc(unsigned Message, std::uintptr_t Param,
                                          std::unique_ptr<detail::TMessagePayload> Payload);
    // The transaction's originator, while it is still registered and still aims
    // at the transaction's address; otherwise none.
    TModbusClient* FindOriginator(const TModbusTransaction& Transaction) const;
    // The first registered server with Address, or none.
    TModbusServer* FindServer(std::uint8_t Address) const;
    // Main thread: transactions taken out of the engine without completion.
    // With CompleteDroppedTransactions each one whose client is still
    // registered is posted back as cancelled with Reason; otherwise a wait on
    // it is told. All are freed.
    void DropTransactions(std::vector<std::unique_ptr<TModbusTransaction>> Transactions,
                          TCancelReason Reason);
    bool IsRegistered(const TModbusClient* Client) const;
    // Server mode, on the main thread for the worker: ProcessRemoteTransaction,
    // with the server counts of the query and of its outcome.
    void DispatchRemoteTransaction(TModbusTransaction& Transaction);

    // Diagnostic counters.
    enum TDiagnosticCounter {
        dcBusMessage,
        dcBusCommError,
        dcBusExceptionError,
        dcServerMessage,
        dcServerNoResponse,
        dcServerNAK,
        dcServerBusy,
        dcBusCharacterOverrun,
        dcCount
    };
    void CountDiagnostic(TDiagnosticCounter Counter) noexcept {
        FDiagnosticCounters[Counter].fetch_add(1, std::memory_order_relaxed);
    }
    // The eight counters and the overrun flag to 0, and with Register the
    // diagnostic register too.
    void ClearDiagnostics(bool Register) noexcept;
    // The overrun counter and flag to 0 (Diagnostics 14).
    void ClearOverrun() noexcept;
    bool ListenOnly() const noexcept { return FListenOnly.load(); }
    void SetListenOnly(bool Value) noexcept { FListenOnly.store(Value); }
    // Worker: true when the port reported a character overrun since the last call.
    bool TakeOverrun();

    // The line.
    void OpenPort();
    // A tcp:// port: connects (client mode) or listens (server mode).
    void OpenTcpPort();
    void ClosePort();
    void UpdateDeviceControlBlock();
    void UpdateRealSilentInterval();
    // The line's framing and timing by the settings now; any thread.
    detail::TLineTiming LineTiming() const;
    // Worker: the line's operations (see detail::TLine).
    void PurgeLine(bool Receive, bool Transmit);
    bool WriteFrame(const std::uint8_t* Data, std::int32_t Count, std::uint32_t Timeout);
    std::int32_t ReceiveFrame(std::uint8_t* Dest, std::int32_t Max, std::uint32_t Timeout);
    // ReceiveFrame for one exchange: ByLength false keeps an RTU frame to the
    // silence whatever FrameEnd says (a promiscuous custom transaction); Echo,
    // when given, is the query whose echo may come first: a frame of its bytes
    // ends at its length.
    std::int32_t ReceiveFrameFor(std::uint8_t* Dest, std::int32_t Max, std::uint32_t Timeout, bool ByLength,
                                 const std::uint8_t* Echo, std::int32_t EchoSize);

    bool FActive = false;
    TBaudRate FBaudRate = br19200;
    std::unique_ptr<detail::TEvent> FBreakEvent; // wakes a worker that waits without limit
    std::uint32_t FOpening = 0;                  // counts the port's openings; set before the worker starts
    std::vector<TModbusClient*> FClientList;
    // Counted by the worker (bus counts) and the main thread (server counts),
    // read from any thread.
    std::array<std::atomic<std::uint16_t>, dcCount> FDiagnosticCounters{};
    std::atomic<std::uint16_t> FDiagnosticRegister{0};
    std::atomic<bool> FOverrun{false};
    std::atomic<bool> FListenOnly{false};
    // Set when a clear happens while a query is processed: the query's own
    // outcome is then not counted into the fresh counters.
    std::atomic<bool> FCountersCleared{false};
    std::uint32_t FDeviceOverruns = 0; // the port's overrun count last seen; worker only
    TConnectionMode FConnectionMode = cmClient;
    std::uint32_t FCustomBaudRate = 19200;
    TDataBits FDataBits = db8;
    // The open line; empty while closed, and for a listening TCP port.
    std::unique_ptr<detail::TLine> FLine;
    // Server mode on a TCP port: where clients connect; empty otherwise.
    std::unique_ptr<detail::TTcpListener> FListener;
    TFrameEnd FFrameEnd = feSilence;
    // feExpectedLength: microseconds from the last byte seen on the line to the
    // next frame sent (SilentInterval character times, no floor); set with
    // FRealSilentInterval.
    std::uint32_t FFrameGapUs = 0;
    // feExpectedLength: the shortest pause, in microseconds, that parts two
    // transmissions on receive (FFrameGapUs, at least 1.5 character times).
    std::uint32_t FTransmissionGapUs = 0;
    TDeviceFactory FDeviceFactory; // opens ports by name; a seam for tests
    bool FCompleteDroppedTransactions = false;
    // crPortLost while the connection closes because its port is gone.
    TCancelReason FCloseReason = crClosed;
    // The opening whose port was lost last (0: none), so a wait can tell why
    // the connection closed.
    std::uint32_t FLostOpening = 0;
    std::uint32_t FConnectTimeout = 3000;
    std::uint32_t FMaxRequestsInFlight = 1;
    std::uint32_t FMaxClients = 32;
    std::atomic<std::uint32_t> FClientIdleTimeout{0};
    bool FDTREnabled = true;
    std::atomic<bool> FEchoQueryBeforeReply{false}; // read by the worker without the lock
    TFlowControl FFlowControl = fcNone;
    bool FHookExistingPort = false;
    std::int32_t FInputBufferSize = 1024;
    std::unique_ptr<detail::TMessageTarget> FInternalWindow; // receives the worker's messages
    mutable std::shared_mutex FLock;                         // the settings the worker reads while it runs
    TMaxRetries FMaxRetries = 1;
    std::uint32_t FNextUniqueID = 0;
    std::int32_t FOutputBufferSize = 1024;
    TParityScheme FParity = psEven;
    TSerialPort FPort = "COM1";
    std::uint32_t FRealSilentInterval = 0;
    std::uint32_t FMaxFrameTime = 0; // ms a receive may take once bytes arrive; set with FRealSilentInterval
    std::uint32_t FReceiveTimeout = 1000;
    std::uint32_t FRefetchDelay = 0;
    bool FRTSEnabled = true;
    std::uint32_t FRTSHoldDelay = 0;
    std::vector<TModbusServer*> FServerList;
    std::uint32_t FSilentInterval = 4;
    TStopBits FStopBits = sb1;
    bool FStreamedActive = false;
    std::unique_ptr<detail::TTransactionThread> FThread; // exists exactly while open
    TThreadPriority FThreadPriority = tpNormal;
    TTransmissionMode FTransmissionMode = tmRTU;
    std::uint32_t FSendTimeout = 1000;
    std::uint32_t FTurnaroundDelay = 100;
};

} // namespace Quorvel
