// Quorvel: the Modbus server (slave) component.
#pragma once

#include "ModbusBuffer.h"
#include "ModbusTransaction.h"
#include "QuorvelExport.h"
#include "QuorvelPlatform.h"

#include <cstdint>
#include <functional>
#include <initializer_list>

namespace Quorvel {

class TModbusConnection;
namespace detail {
struct TConnectionAccess;
} // namespace detail

// The answer of a write-permission event.
enum TItemWriteStatus : std::uint8_t { iwsIllegalAddress, iwsIllegalValue, iwsAllowWrite };

// Server events. Sender is the server. An in/out parameter starts at the
// refusing default (false, 0, iwsIllegalAddress), so an unassigned event refuses.
using TAcceptCommandEvent = std::function<void(TComponent* Sender, std::uint8_t Command, bool& Accept)>;
using TCanReadDiscreteBitEvent = std::function<void(TComponent* Sender, std::uint16_t BitAddr, bool& Allow)>;
using TCanReadRegisterEvent = std::function<void(TComponent* Sender, std::uint16_t RegAddr, bool& Allow)>;
using TCanWriteCoilEvent =
    std::function<void(TComponent* Sender, std::uint16_t BitAddr, bool BitValue, TItemWriteStatus& Status)>;
using TCanWriteRegisterEvent = std::function<void(TComponent* Sender, std::uint16_t RegAddr,
                                                  std::uint16_t RegValue, TItemWriteStatus& Status)>;
using TGetDiscreteBitValueEvent =
    std::function<void(TComponent* Sender, std::uint16_t BitAddr, bool& BitValue)>;
using TGetRegisterValueEvent =
    std::function<void(TComponent* Sender, std::uint16_t RegAddr, std::uint16_t& RegValue)>;
using TSetCoilValueEvent = std::function<void(TComponent* Sender, std::uint16_t BitAddr, bool BitValue)>;
using TSetRegisterValueEvent =
    std::function<void(TComponent* Sender, std::uint16_t RegAddr, std::uint16_t RegValue)>;
using TCommandHandlerExceptionEvent = std::function<void(
    TComponent* Sender, std::uint8_t Command, TServerException Exception, std::uint8_t ExceptionCode)>;

// Events of the extra functions. OnGetExceptionStatus and
// OnGetServerIdentification answer for the server: while unassigned the query
// is refused with exception 01; assigned, the handler fills in the answer
// (StatusValues starts as eight false bits, element i being bit i; ServerID
// and AdditionalData start empty, RunIndicator false: OFF) or calls
// EmitExceptionReply. The file record events work like the item events, once
// per sub-request of a query: every permission first, then the values
// (Values starts as RecordLength zeros).
using TGetExceptionStatusEvent =
    std::function<void(TComponent* Sender, TExceptionStatusValues& StatusValues)>;
using TGetServerIdentificationEvent =
    std::function<void(TComponent* Sender, TServerIdentificationData& ServerID, bool& RunIndicator,
                       TServerIdentificationData& AdditionalData)>;
using TCanReadFileRecordEvent =
    std::function<void(TComponent* Sender, std::uint16_t FileNumber, std::uint16_t RecordNumber,
                       std::uint16_t RecordLength, bool& Allow)>;
using TGetFileRecordEvent = std::function<void(TComponent* Sender, std::uint16_t FileNumber,
                                               std::uint16_t RecordNumber, TRegValues& Values)>;
using TCanWriteFileRecordEvent =
    std::function<void(TComponent* Sender, std::uint16_t FileNumber, std::uint16_t RecordNumber,
                       const TRegValues& Values, TItemWriteStatus& Status)>;
using TSetFileRecordEvent = std::function<void(TComponent* Sender, std::uint16_t FileNumber,
                                               std::uint16_t RecordNumber, const TRegValues& Values)>;

// The functions a server serves beyond the eight it always serves; each is
// off until the application turns it on (TModbusServer::SetExtraFunctions).
enum TServerFunction {
    sfReadExceptionStatus,        // 07
    sfDiagnostics,                // 08
    sfReportServerID,             // 11 hex
    sfReadFileRecord,             // 14 hex
    sfWriteFileRecord,            // 15 hex
    sfMaskWriteRegister,          // 16 hex
    sfReadWriteMultipleRegisters, // 17 hex
};

// A set of extra functions.
class TServerFunctions {
public:
    constexpr TServerFunctions() noexcept = default;
    constexpr TServerFunctions(std::initializer_list<TServerFunction> Functions) noexcept {
        for (TServerFunction F : Functions)
            FBits |= Bit(F);
    }
    // Every extra function.
    static constexpr TServerFunctions All() noexcept {
        return {sfReadExceptionStatus,
                sfDiagnostics,
                sfReportServerID,
                sfReadFileRecord,
                sfWriteFileRecord,
                sfMaskWriteRegister,
                sfReadWriteMultipleRegisters};
    }

    constexpr bool Contains(TServerFunction F) const noexcept { return (FBits & Bit(F)) != 0; }
    constexpr bool Empty() const noexcept { return FBits == 0; }
    constexpr TServerFunctions& Include(TServerFunction F) noexcept {
        FBits |= Bit(F);
        return *this;
    }
    constexpr TServerFunctions& Exclude(TServerFunction F) noexcept {
        FBits &= ~Bit(F);
        return *this;
    }
    friend constexpr bool operator==(const TServerFunctions&, const TServerFunctions&) noexcept = default;

private:
    static constexpr std::uint32_t Bit(TServerFunction F) noexcept { return 1u << F; }
    std::uint32_t FBits = 0;
};

// The function code of an extra function (sfMaskWriteRegister: 0x16).
QUORVEL_API std::uint8_t ServerFunctionCode(TServerFunction Function) noexcept;
// The extra function with function code Code; false when Code names none.
QUORVEL_API bool ServerFunctionFromCode(std::uint8_t Code, TServerFunction& Function) noexcept;

// Makes the application a Modbus server station on a server-mode connection.
//
// The server keeps no process image: every item lives in the application and
// is reached through the events. It answers Read Coils, Read Discrete Inputs,
// Read Holding and Input Registers, Write Single Coil and Register and Write
// Multiple Coils and Registers (01 to 06, 0F, 10); every other function code
// gets exception 01. A broadcast (address 0) is processed but never answered.
//
// ExtraFunctions turns on more: Mask Write Register (16 hex) and Read/Write
// Multiple Registers (17 hex) through the holding register events; Read
// Exception Status (07) and Report Server ID (11 hex) through events of their
// own, which refuse with exception 01 while unassigned; Read and Write File
// Record (14, 15 hex) through the file record events; Diagnostics (08) from the
// connection's diagnostic counters. Each is put to OnAcceptCommand like the
// eight. Their exception replies are composed only for an addressed query.
//
// Main thread only: the connection's worker hands each received query to the
// main thread and waits while ProcessTransaction runs.
class QUORVEL_API TModbusServer : public TComponent {
public:
    explicit TModbusServer(TComponent* AOwner = nullptr);
    // Sets Connection to none first (unregistering).
    ~TModbusServer() override;

    // The station address, 1..247; another value raises "Value must be between
    // 1 and 247" and leaves the address unchanged.
    std::uint8_t Address() const noexcept { return FAddress; }
    void SetAddress(std::uint8_t Value);
    // The connection the server answers on; setting it unregisters from the old
    // one and registers with the new.
    TModbusConnection* Connection() const noexcept { return FConnection; }
    void SetConnection(TModbusConnection* Value);
    // The functions served beyond the eight; none by default. May be changed
    // at any time; takes effect for the next query.
    TServerFunctions ExtraFunctions() const noexcept { return FExtraFunctions; }
    void SetExtraFunctions(TServerFunctions Value) noexcept { FExtraFunctions = Value; }
    // True when the server serves Command: one of the eight, or an extra
    // function turned on. OnAcceptCommand still has the last word.
    bool Serves(std::uint8_t Command) const noexcept;

    // Raises "There is no active connection" unless the connection is open.
    void CheckConnected() const;
    // Raises "There is no active transaction" outside ProcessTransaction.
    void CheckActiveTransaction() const;
    // From inside any server event while a query is processed: answer with this
    // exception instead (for example seServerBusy). The remaining events of the
    // query still fire; the normal reply is then not composed.
    void EmitExceptionReply(TServerException Exception);

    TAcceptCommandEvent OnAcceptCommand;
    TCanReadDiscreteBitEvent OnCanReadCoil;
    TCanReadDiscreteBitEvent OnCanReadDiscreteInput;
    TCanReadRegisterEvent OnCanReadHoldingRegister;
    TCanReadRegisterEvent OnCanReadInputRegister;
    TCanWriteCoilEvent OnCanWriteCoil;
    TCanWriteRegisterEvent OnCanWriteHoldingRegister;
    TCommandHandlerExceptionEvent OnCommandHandlerException;
    TGetDiscreteBitValueEvent OnGetCoilValue;
    TGetDiscreteBitValueEvent OnGetDiscreteInputValue;
    TGetRegisterValueEvent OnGetHoldingRegisterValue;
    TGetRegisterValueEvent OnGetInputRegisterValue;
    TSetCoilValueEvent OnSetCoilValue;
    TSetRegisterValueEvent OnSetHoldingRegisterValue;
    // Extra functions (ExtraFunctions).
    TGetExceptionStatusEvent OnGetExceptionStatus;
    TGetServerIdentificationEvent OnGetServerIdentification;
    TCanReadFileRecordEvent OnCanReadFileRecord;
    TCanWriteFileRecordEvent OnCanWriteFileRecord;
    TGetFileRecordEvent OnGetFileRecord;
    TSetFileRecordEvent OnSetFileRecord;

protected:
    void Notification(TComponent* AComponent, TOperation Operation) override;

    // Event dispatchers: each starts from the refusing default, calls the
    // handler when assigned, and returns what it left.
    virtual bool DoAcceptCommand(std::uint8_t Command);
    virtual bool DoCanReadCoil(std::uint16_t BitAddr);
    virtual bool DoCanReadDiscreteInput(std::uint16_t BitAddr);
    virtual bool DoCanReadHoldingRegister(std::uint16_t RegAddr);
    virtual bool DoCanReadInputRegister(std::uint16_t RegAddr);
    virtual TItemWriteStatus DoCanWriteCoil(std::uint16_t BitAddr, bool BitValue);
    virtual TItemWriteStatus DoCanWriteHoldingRegister(std::uint16_t RegAddr, std::uint16_t RegValue);
    virtual void DoCommandHandlerException(std::uint8_t Command, TServerException Exception,
                                           std::uint8_t ExceptionCode);
    virtual bool DoGetCoilValue(std::uint16_t BitAddr);
    virtual bool DoGetDiscreteInputValue(std::uint16_t BitAddr);
    virtual std::uint16_t DoGetHoldingRegisterValue(std::uint16_t RegAddr);
    virtual std::uint16_t DoGetInputRegisterValue(std::uint16_t RegAddr);
    virtual void DoSetCoilValue(std::uint16_t BitAddr, bool BitValue);
    virtual void DoSetHoldingRegisterValue(std::uint16_t RegAddr, std::uint16_t RegValue);
    // The extra functions' dispatchers. The two that answer for the server
    // return false while their event is unassigned (the query is then refused
    // with exception 01); a derived class that answers returns true.
    virtual bool DoGetExceptionStatus(TExceptionStatusValues& StatusValues);
    virtual bool DoGetServerIdentification(TServerIdentificationData& ServerID, bool& RunIndicator,
                                           TServerIdentificationData& AdditionalData);
    virtual bool DoCanReadFileRecord(std::uint16_t FileNumber, std::uint16_t RecordNumber,
                                     std::uint16_t RecordLength);
    virtual TItemWriteStatus DoCanWriteFileRecord(std::uint16_t FileNumber, std::uint16_t RecordNumber,
                                                  const TRegValues& Values);
    // Values comes and goes with the record's length: a handler that resizes
    // it has its values cut or padded with zeros.
    virtual void DoGetFileRecord(std::uint16_t FileNumber, std::uint16_t RecordNumber, TRegValues& Values);
    virtual void DoSetFileRecord(std::uint16_t FileNumber, std::uint16_t RecordNumber,
                                 const TRegValues& Values);

private:
    friend class TModbusConnection;
    friend struct detail::TConnectionAccess;

    // Internal: reads the query in Transaction.QueryBuffer and leaves the reply
    // frame in Transaction.ReplyBuffer (empty when there is nothing to send).
    // Called by the connection on the main thread (tests reach it through
    // detail::TConnectionAccess).
    void ProcessTransaction(TModbusTransaction& Transaction);

    void ComposeExceptionReply(TModbusBuffer& Buffer, std::uint8_t Command, TServerException Exception);
    // A write handler's exception reply: composed only for an addressed query.
    void FailWrite(TModbusTransaction& T, std::uint8_t Command, TServerException Exception);
    // The shared shapes of the two reads, the two single writes and the two multiple writes.
    void HandleRead(TModbusTransaction& T, std::uint8_t Command);
    void HandleWriteSingle(TModbusTransaction& T, std::uint8_t Command);
    void HandleWriteMultiple(TModbusTransaction& T, std::uint8_t Command);
    void HandleReadBits(TModbusTransaction& T, bool Coils);
    void HandleReadRegisters(TModbusTransaction& T, bool Holding);
    void HandleWriteSingleCoil(TModbusTransaction& T);
    void HandleWriteSingleRegister(TModbusTransaction& T);
    void HandleWriteMultipleCoils(TModbusTransaction& T);
    void HandleWriteMultipleRegisters(TModbusTransaction& T);
    void HandleMaskWriteRegister(TModbusTransaction& T);
    void HandleReadWriteMultipleRegisters(TModbusTransaction& T);
    void HandleReadExceptionStatus(TModbusTransaction& T);
    void HandleReportServerID(TModbusTransaction& T);
    void HandleDiagnostics(TModbusTransaction& T);
    void HandleReadFileRecord(TModbusTransaction& T);
    void HandleWriteFileRecord(TModbusTransaction& T);
    // Starts the normal reply of an addressed query into an empty reply
    // buffer: the address and Command. False (nothing written) for a
    // broadcast, or when an event composed an exception reply of its own.
    bool BeginReply(TModbusTransaction& T, std::uint8_t Command);

    TModbusTransaction* FActiveTransaction = nullptr;
    std::uint8_t FAddress = 1;
    TModbusConnection* FConnection = nullptr;
    TServerFunctions FExtraFunctions;
};

} // namespace Quorvel
