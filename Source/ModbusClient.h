// Quorvel: the Modbus client (master) component.
#pragma once

#include "ModbusBuffer.h"
#include "ModbusFileRecord.h"
#include "ModbusTransaction.h"
#include "QuorvelExport.h"
#include "QuorvelPlatform.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace Quorvel {

class TModbusConnection;

// The Diagnostics (08) sub-functions the client asks for. Two actions share
// sub-function 1 and are told apart by the request's data word.
enum TDiagnosticAction {
    daReturnQueryData,
    daRestartCommsOption,
    daRestartCommsOptionAndClearEventLog,
    daReturnDiagnosticRegister,
    daForceListenOnlyMode,
    daClearCountersAndDiagnosticRegister,
    daReturnBusMessageCount,
    daReturnBusCommErrorCount,
    daReturnBusExceptionErrorCount,
    daReturnServerMessageCount,
    daReturnServerNoReplyCount,
    daReturnServerNegativeAcknowledgeCount,
    daReturnServerBusyCount,
    daReturnBusCharacterOverrunCount,
    daClearOverrunCounterAndFlag,
};

// The first action with sub-function Code (so 1 gives daRestartCommsOption);
// raises "Diagnostic action was not recognized" for a code in no row.
QUORVEL_API TDiagnosticAction DiagnosticCodeToAction(std::uint16_t Code);
// The sub-function code of Action.
QUORVEL_API std::uint16_t DiagnosticActionCode(TDiagnosticAction Action) noexcept;

// Client events. Sender is the client; Info is the finished transaction's
// identity and outcome; sequences are owned by the client and valid only
// during the call. Handlers tell the outcome from Info.Reply: values read from
// the reply are meaningful only for srNormalReply.
using TModbusClientNotifyEvent = std::function<void(TComponent* Sender)>;
using TMultipleBitsAccessEvent =
    std::function<void(TComponent* Sender, const TTransactionInfo& Info, std::uint16_t StartBit,
                       std::uint16_t BitCount, const TBitValues& BitValues)>;
using TMultipleRegistersAccessEvent =
    std::function<void(TComponent* Sender, const TTransactionInfo& Info, std::uint16_t StartReg,
                       std::uint16_t RegCount, const TRegValues& RegValues)>;
using TMultipleRegistersReadWriteEvent = std::function<void(
    TComponent* Sender, const TTransactionInfo& Info, std::uint16_t StartRegToRead,
    std::uint16_t RegCountToRead, const TRegValues& RegValuesToRead, std::uint16_t StartRegToWrite,
    std::uint16_t RegCountToWrite, const TRegValues& RegValuesToWrite)>;
using TSingleCoilWriteEvent = std::function<void(TComponent* Sender, const TTransactionInfo& Info,
                                                 std::uint16_t BitAddr, bool BitValue)>;
using TSingleRegisterWriteEvent = std::function<void(TComponent* Sender, const TTransactionInfo& Info,
                                                     std::uint16_t RegAddr, std::uint16_t RegValue)>;
using TSingleRegisterMaskWriteEvent =
    std::function<void(TComponent* Sender, const TTransactionInfo& Info, std::uint16_t RegAddr,
                       std::uint16_t AndMask, std::uint16_t OrMask)>;
using TCustomTransactionCompleteEvent =
    std::function<void(TComponent* Sender, const TTransactionInfo& Info, std::uint8_t Command,
                       const TByteString& RequestData, const TByteString& ResponseData)>;
using TDiagnosticsEvent = std::function<void(TComponent* Sender, const TTransactionInfo& Info,
                                             TDiagnosticAction Action, std::uint16_t Result)>;
using TExceptionStatusReadEvent = std::function<void(TComponent* Sender, const TTransactionInfo& Info,
                                                     const TExceptionStatusValues& StatusValues)>;
using TServerIdentificationReportEvent =
    std::function<void(TComponent* Sender, const TTransactionInfo& Info, std::int32_t Count,
                       const TServerIdentificationData& Data)>;
// The list is the client's, created for the event and freed after it.
using TFileRecordAccessEvent =
    std::function<void(TComponent* Sender, const TTransactionInfo& Info, TModbusFileRecordList& FileRecList)>;
using TTransactionProcessedEvent =
    std::function<void(TComponent* Sender, const TTransactionInfo& Info, std::uint8_t Command, bool Custom)>;
using TTranslateExceptionCodeEvent =
    std::function<void(TComponent* Sender, std::uint8_t ExceptionCode, std::string& Description)>;

// How a wait for one transaction (TModbusClient::WaitFor) ended.
enum TWaitStatus {
    wsCompleted, // the transaction completed: its events fired and Info is its outcome
    wsTimedOut,  // the limit passed first; the transaction stays queued or on the line
                 // and completes later as usual
    wsDropped,   // the connection dropped it without completion (CompleteDroppedTransactions
                 // off): Info.Cancelled tells why; no event fired and none will
};

// What WaitFor and the blocking requests return.
struct TTransactionResult {
    TWaitStatus Status = wsTimedOut;
    // The outcome (Reply, Exception, ExceptionCode, Retries, Cancelled) when
    // completed; ID and Address only, and Reply srNone, otherwise.
    TTransactionInfo Info;
    std::uint8_t Command = 0; // the function code; 0 when not completed
    // Values, meaningful only for Ok(): the bits read (01, 02) or written (05:
    // one, 0F); the registers read (03, 04, 17) or written (06: one, 10).
    TBitValues Bits;
    TRegValues Registers;
    TByteString ResponseData; // a custom transaction's reply data

    bool Completed() const noexcept { return Status == wsCompleted; }
    bool TimedOut() const noexcept { return Status == wsTimedOut; }
    // Completed with a normal reply.
    bool Ok() const noexcept { return Status == wsCompleted && Info.Reply == srNormalReply; }
};

// Issues requests to a remote server through a TModbusConnection.
//
// Every request checks its arguments, builds the whole frame, queues it on the
// connection and returns the transaction ID at once; the line is never waited
// for. The outcome arrives later on the main thread: the command's event, then
// OnTransactionProcessed, then, when due, OnConsecutiveTimeoutLimitExceed.
// A request to ServerAddress 0 is a broadcast: it is sent and no event fires
// for it (a custom transaction is awaited even there).
//
// Main thread only. Requests raise EQuorvelError for a bad argument or "There
// is no active connection", and then leave nothing behind.
class QUORVEL_API TModbusClient : public TComponent {
public:
    explicit TModbusClient(TComponent* AOwner = nullptr);
    // Sets Connection to none first (unregistering).
    ~TModbusClient() override;

    // The connection requests go through. Setting it unregisters from the old
    // one and registers with the new; requests queued on the old one still run
    // but are no longer handed back.
    TModbusConnection* Connection() const noexcept { return FConnection; }
    void SetConnection(TModbusConnection* Value);
    // Address of the remote server that requests go to; 0 is the broadcast
    // address. A change drops this client's queued requests without events, and
    // one already on the line completes without reaching the client (under the
    // connection's CompleteDroppedTransactions both complete as cancelled).
    std::uint8_t ServerAddress() const noexcept { return FServerAddress; }
    void SetServerAddress(std::uint8_t Value);
    // The address the next request goes to: a TServerAddressScope's while one
    // lives, ServerAddress otherwise.
    std::uint8_t RequestAddress() const noexcept { return FScopeAddress.value_or(FServerAddress); }
    // Threshold of OnConsecutiveTimeoutLimitExceed; -1 (the default) switches the
    // accounting off. Values below -1 become -1; a change resets the counter.
    std::int32_t MaxConsecutiveTimeouts() const noexcept { return FMaxConsecutiveTimeouts; }
    void SetMaxConsecutiveTimeouts(std::int32_t Value);
    // Failed attempts counted since the last answered transaction.
    std::uint32_t ConsecutiveTimeoutCount() const noexcept { return FConsecutiveTimeoutCount; }

    // Raises "There is no active connection" unless the connection is open.
    void CheckConnected() const;
    // Raises "Client must be disconnected" while the connection is open.
    void CheckDisconnected() const;
    void ClearConsecutiveTimeoutCounter() noexcept { FConsecutiveTimeoutCount = 0; }

    // Completes a finished transaction: decodes the reply and fires the events.
    // Called by the connection on the main thread; the caller frees it.
    void DoneTransaction(TModbusTransaction& Transaction);

    // The text of an exception code: the default text, as OnTranslateExceptionCode leaves it.
    std::string ExceptionCodeToStr(std::uint8_t ExceptionCode);

    // Sends any function code with 0 to 252 bytes of data; completes through
    // OnCustomTransactionComplete with the raw reply data. A promiscuous one takes
    // the first valid frame from any address as its reply.
    std::uint32_t InitCustomTransaction(std::uint8_t Command, const TByteString& RequestData,
                                        bool PromiscuousMode, void* UserData);

    // Bit and register commands (function codes 01 to 06, 0F, 10, 16, 17).
    std::uint32_t ReadCoils(std::uint16_t StartBit, std::uint16_t BitCount, void* UserData);
    std::uint32_t ReadDiscreteInputs(std::uint16_t StartBit, std::uint16_t BitCount, void* UserData);
    std::uint32_t ReadHoldingRegisters(std::uint16_t StartReg, std::uint16_t RegCount, void* UserData);
    std::uint32_t ReadInputRegisters(std::uint16_t StartReg, std::uint16_t RegCount, void* UserData);
    std::uint32_t WriteSingleCoil(std::uint16_t BitAddr, bool BitValue, void* UserData);
    std::uint32_t WriteSingleRegister(std::uint16_t RegAddr, std::uint16_t RegValue, void* UserData);
    std::uint32_t WriteMultipleCoils(std::uint16_t StartBit, const TBitValues& BitValues, void* UserData);
    std::uint32_t WriteMultipleRegisters(std::uint16_t StartReg, const TRegValues& RegValues, void* UserData);
    std::uint32_t MaskWriteSingleRegister(std::uint16_t RegAddr, std::uint16_t AndMask, std::uint16_t OrMask,
                                          void* UserData);
    std::uint32_t ReadWriteMultipleRegisters(std::uint16_t StartRegToRead, std::uint16_t RegCountToRead,
                                             std::uint16_t StartRegToWrite,
                                             const TRegValues& RegValuesToWrite, void* UserData);

    // Diagnostics (08) with one of the predefined sub-functions; Read Exception
    // Status (07); Report Server ID (11 hex).
    std::uint32_t Diagnostics(TDiagnosticAction Action, void* UserData);
    std::uint32_t ReadExceptionStatus(void* UserData);
    std::uint32_t ReportServerID(void* UserData);

    // Read File Record (14 hex) and Write File Record (15 hex). The request copies
    // what it needs: the list may be changed or freed on return. Raise "File
    // record list is empty or invalid" for an empty list, or when the request or
    // the expected reply would exceed the 253-byte PDU.
    std::uint32_t ReadFileRecord(const TModbusFileRecordList& FileRecList, void* UserData);
    std::uint32_t WriteFileRecord(const TModbusFileRecordList& FileRecList, void* UserData);

    // --- The synchronous path ------------------------------------------------

    // Waits for this client's transaction ID (the value a request returned) by
    // pumping the main-thread queue (ProcessMessages) until it completes, the
    // connection drops it, or Limit passes. Everything queued is handled on the
    // way, in order, as ProcessMessages would: the application's handlers,
    // also those of the awaited transaction, fire as usual and once; the
    // result repeats what its events carried.
    //  - Completed (Status wsCompleted): a reply, silence or damage after all
    //    attempts (Info.Reply), or, with the connection's
    //    CompleteDroppedTransactions on, a cancellation (Info.Cancelled).
    //  - Dropped (wsDropped), with CompleteDroppedTransactions off: the
    //    connection closed (crClosed), lost its port (crPortLost) or discarded
    //    the transaction (crDiscarded) during the wait; it never completes.
    //    A client without an open connection returns at once so.
    //  - Timed out (wsTimedOut): nothing is cancelled; the transaction
    //    completes later through the events, whenever the queue is pumped next.
    // Only a completion handled during the wait counts: an ID whose completion
    // was handled before, that is not this client's, or of a broadcast (which
    // never completes) waits out Limit. An error raised by a handler of the
    // transaction still ends the wait (the error goes to the exception display
    // as usual). The client must outlive the wait.
    // May be called from an event handler: the wait then pumps the queue
    // nested (later completions, of any client, are handled inside it).
    // Raises EQuorvelError, before waiting, when called on another thread than
    // the main thread ("The library is called from a thread other than its
    // main thread"), when the client's connection is in server mode ("A
    // transaction cannot be waited for in server mode": its queue is never
    // executed there), and for the transaction whose completion is running
    // ("A transaction cannot be waited for from its own completion").
    TTransactionResult WaitFor(std::uint32_t ID, std::chrono::milliseconds Limit);

    // Blocking requests: the request, then WaitFor(its ID, Limit). They raise
    // what the request raises (and nothing is sent then), and what WaitFor
    // raises, before anything is sent; at RequestAddress 0 they raise "A
    // broadcast has no reply to wait for".
    TTransactionResult ReadCoilsSync(std::uint16_t StartBit, std::uint16_t BitCount,
                                     std::chrono::milliseconds Limit);
    TTransactionResult ReadDiscreteInputsSync(std::uint16_t StartBit, std::uint16_t BitCount,
                                              std::chrono::milliseconds Limit);
    TTransactionResult ReadHoldingRegistersSync(std::uint16_t StartReg, std::uint16_t RegCount,
                                                std::chrono::milliseconds Limit);
    TTransactionResult ReadInputRegistersSync(std::uint16_t StartReg, std::uint16_t RegCount,
                                              std::chrono::milliseconds Limit);
    TTransactionResult WriteSingleCoilSync(std::uint16_t BitAddr, bool BitValue,
                                           std::chrono::milliseconds Limit);
    TTransactionResult WriteSingleRegisterSync(std::uint16_t RegAddr, std::uint16_t RegValue,
                                               std::chrono::milliseconds Limit);
    TTransactionResult WriteMultipleCoilsSync(std::uint16_t StartBit, const TBitValues& BitValues,
                                              std::chrono::milliseconds Limit);
    TTransactionResult WriteMultipleRegistersSync(std::uint16_t StartReg, const TRegValues& RegValues,
                                                  std::chrono::milliseconds Limit);

    // Events, fired on the main thread.
    TMultipleBitsAccessEvent OnCoilsRead;
    TModbusClientNotifyEvent OnConsecutiveTimeoutLimitExceed;
    TCustomTransactionCompleteEvent OnCustomTransactionComplete;
    TDiagnosticsEvent OnDiagnostics;
    TMultipleBitsAccessEvent OnDiscreteInputsRead;
    TExceptionStatusReadEvent OnExceptionStatusRead;
    TFileRecordAccessEvent OnFileRecordRead;
    TFileRecordAccessEvent OnFileRecordWrite;
    TMultipleRegistersAccessEvent OnHoldingRegistersRead;
    TMultipleRegistersAccessEvent OnInputRegistersRead;
    TMultipleBitsAccessEvent OnMultipleCoilsWrite;
    TMultipleRegistersReadWriteEvent OnMultipleRegistersReadWrite;
    TMultipleRegistersAccessEvent OnMultipleRegistersWrite;
    TServerIdentificationReportEvent OnServerIdentificationReport;
    TSingleCoilWriteEvent OnSingleCoilWrite;
    TSingleRegisterMaskWriteEvent OnSingleRegisterMaskWrite;
    TSingleRegisterWriteEvent OnSingleRegisterWrite;
    TTransactionProcessedEvent OnTransactionProcessed;
    TTranslateExceptionCodeEvent OnTranslateExceptionCode;

protected:
    void Notification(TComponent* AComponent, TOperation Operation) override;

    // Event dispatchers: each calls its handler, when assigned, with the client as Sender.
    virtual void DoCoilsRead(const TTransactionInfo& Info, std::uint16_t StartBit, std::uint16_t BitCount,
                             const TBitValues& BitValues);
    virtual void DoConsecutiveTimeoutLimitExceed();
    virtual void DoCustomTransactionComplete(const TTransactionInfo& Info, std::uint8_t Command,
                                             const TByteString& RequestData, const TByteString& ResponseData);
    virtual void DoDiagnostics(const TTransactionInfo& Info, TDiagnosticAction Action, std::uint16_t Result);
    virtual void DoExceptionStatusRead(const TTransactionInfo& Info,
                                       const TExceptionStatusValues& StatusValues);
    virtual void DoFileRecordRead(const TTransactionInfo& Info, TModbusFileRecordList& FileRecList);
    virtual void DoFileRecordWrite(const TTransactionInfo& Info, TModbusFileRecordList& FileRecList);
    virtual void DoServerIdentificationReport(const TTransactionInfo& Info, std::int32_t Count,
                                              const TServerIdentificationData& Data);
    virtual void DoDiscreteInputsRead(const TTransactionInfo& Info, std::uint16_t StartBit,
                                      std::uint16_t BitCount, const TBitValues& BitValues);
    virtual void DoHoldingRegistersRead(const TTransactionInfo& Info, std::uint16_t StartReg,
                                        std::uint16_t RegCount, const TRegValues& RegValues);
    virtual void DoInputRegistersRead(const TTransactionInfo& Info, std::uint16_t StartReg,
                                      std::uint16_t RegCount, const TRegValues& RegValues);
    virtual void DoMultipleCoilsWrite(const TTransactionInfo& Info, std::uint16_t StartBit,
                                      std::uint16_t BitCount, const TBitValues& BitValues);
    virtual void DoMultipleRegistersReadWrite(const TTransactionInfo& Info, std::uint16_t StartRegToRead,
                                              std::uint16_t RegCountToRead, const TRegValues& RegValuesToRead,
                                              std::uint16_t StartRegToWrite, std::uint16_t RegCountToWrite,
                                              const TRegValues& RegValuesToWrite);
    virtual void DoMultipleRegistersWrite(const TTransactionInfo& Info, std::uint16_t StartReg,
                                          std::uint16_t RegCount, const TRegValues& RegValues);
    virtual void DoSingleCoilWrite(const TTransactionInfo& Info, std::uint16_t BitAddr, bool BitValue);
    virtual void DoSingleRegisterMaskWrite(const TTransactionInfo& Info, std::uint16_t RegAddr,
                                           std::uint16_t AndMask, std::uint16_t OrMask);
    virtual void DoSingleRegisterWrite(const TTransactionInfo& Info, std::uint16_t RegAddr,
                                       std::uint16_t RegValue);
    virtual void DoTransactionProcessed(const TTransactionInfo& Info, std::uint8_t Command, bool Custom);
    virtual void DoTranslateExceptionCode(std::uint8_t ExceptionCode, std::string& Description);

private:
    // The common request path: a transaction with the header and function code
    // written, its Info filled; the caller adds the data and hands it to Send.
    std::unique_ptr<TModbusTransaction> NewTransaction(std::uint8_t Command, void* UserData);
    // Appends the error check, queues the transaction and returns its ID.
    std::uint32_t Send(std::unique_ptr<TModbusTransaction> Transaction);

    void DoneStandardTransaction(TModbusTransaction& Transaction, std::uint8_t Command);
    void DoneCustomTransaction(TModbusTransaction& Transaction, std::uint8_t Command);
    void DoneReadBits(TModbusTransaction& Transaction, std::uint8_t Command);
    void DoneReadRegisters(TModbusTransaction& Transaction, std::uint8_t Command);
    void DoneWriteSingleCoil(TModbusTransaction& Transaction);
    void DoneWriteSingleRegister(TModbusTransaction& Transaction);
    void DoneWriteMultipleCoils(TModbusTransaction& Transaction);
    void DoneWriteMultipleRegisters(TModbusTransaction& Transaction);
    void DoneMaskWriteSingleRegister(TModbusTransaction& Transaction);
    void DoneReadWriteMultipleRegisters(TModbusTransaction& Transaction);
    void DoneDiagnostics(TModbusTransaction& Transaction);
    void DoneReadExceptionStatus(TModbusTransaction& Transaction);
    void DoneReportServerID(TModbusTransaction& Transaction);
    void DoneReadFileRecord(TModbusTransaction& Transaction);
    void DoneWriteFileRecord(TModbusTransaction& Transaction);
    void UpdateConsecutiveTimeouts(const TTransactionInfo& Info);

    // One WaitFor in progress (they nest: a handler may wait too).
    struct TWait {
        std::uint32_t ID;
        TTransactionResult* Result;
        bool Ended = false;
    };
    // The wait for ID, or none.
    TWait* FindWait(std::uint32_t ID) const noexcept;
    // The completion of a cancelled transaction: OnTransactionProcessed only.
    void DoneCancelledTransaction(TModbusTransaction& Transaction);
    // The connection dropped a transaction of this client without completion.
    void TransactionDropped(const TTransactionInfo& Info, TCancelReason Reason) noexcept;
    // Values for the result of a wait on Info.ID, if there is one.
    void KeepBits(const TTransactionInfo& Info, const TBitValues& Bits);
    void KeepRegisters(const TTransactionInfo& Info, const TRegValues& Registers);
    // Raises unless a wait may start here (main thread, not server mode).
    void CheckWaitAllowed() const;
    // CheckWaitAllowed, and a blocking request must not be a broadcast.
    void CheckSyncRequest() const;
    // The IDs whose completion is running (nested completions stack up).
    struct TCompleting {
        std::vector<std::uint32_t>& IDs;
        TCompleting(std::vector<std::uint32_t>& AIDs, std::uint32_t ID) : IDs(AIDs) { IDs.push_back(ID); }
        ~TCompleting() { IDs.pop_back(); }
    };
    std::vector<std::uint32_t> FCompleting;

    std::vector<TWait*> FWaits; // innermost last
    TModbusConnection* FConnection = nullptr;
    std::uint32_t FConsecutiveTimeoutCount = 0;
    std::int32_t FMaxConsecutiveTimeouts = -1;
    std::uint8_t FServerAddress = 1;
    std::optional<std::uint8_t> FScopeAddress; // set by a TServerAddressScope

    friend class TServerAddressScope;
    friend class TModbusConnection;
};

// While it lives, Client's requests go to Address instead of its ServerAddress,
// so that one client can ask several servers without changing ServerAddress
// (which would drop its queued requests). ServerAddress, the queue and the
// events stay as they are: the replies reach Client's events like any other,
// also after the scope has ended or ServerAddress has changed; a change of
// ServerAddress still drops such requests while they are queued. Address 0 is
// a broadcast. Scopes may nest; the innermost counts. Main thread only.
class TServerAddressScope {
public:
    TServerAddressScope(TModbusClient& Client, std::uint8_t Address) noexcept
        : FClient(Client), FPrevious(Client.FScopeAddress) {
        Client.FScopeAddress = Address;
    }
    ~TServerAddressScope() { FClient.FScopeAddress = FPrevious; }

    TServerAddressScope(const TServerAddressScope&) = delete;
    TServerAddressScope& operator=(const TServerAddressScope&) = delete;

private:
    TModbusClient& FClient;
    std::optional<std::uint8_t> FPrevious;
};

} // namespace Quorvel
