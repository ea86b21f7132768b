// Internal to the Quorvel library; not part of its API.
// Reaches the connection's private line operations for the tests: what can
// only be tried on a connection (its port, its worker, its receive rules).
// Framing itself is the protocol's codec, tested without a connection.
#pragma once

#include "../ModbusClient.h"
#include "../ModbusConnection.h"
#include "../ModbusServer.h"
#include "SerialDevice.h"
#include "TransactionThread.h"

namespace Quorvel::detail {

struct TConnectionAccess {
    using TDeviceFactory = TModbusConnection::TDeviceFactory;

    static TTransactionThread* Thread(TModbusConnection& C) { return C.FThread.get(); }
    // Replaces how the connection opens a port by name (tests wrap or fake it).
    static void SetDeviceFactory(TModbusConnection& C, TDeviceFactory Factory) {
        C.FDeviceFactory = std::move(Factory);
    }

    static void PurgeLine(TModbusConnection& C, bool Receive, bool Transmit) {
        C.PurgeLine(Receive, Transmit);
    }
    static bool WriteFrame(TModbusConnection& C, const std::uint8_t* Data, std::int32_t Count,
                           std::uint32_t Timeout) {
        return C.WriteFrame(Data, Count, Timeout);
    }
    static std::int32_t ReceiveFrame(TModbusConnection& C, std::uint8_t* Dest, std::int32_t Max,
                                     std::uint32_t Timeout) {
        return C.ReceiveFrame(Dest, Max, Timeout);
    }

    // The line buffer a receive fills, and the shortest frame the connection's
    // mode and role take.
    static std::int32_t InterimBufferSize(const TModbusConnection& C) { return C.InterimBufferSize(); }
    static std::int32_t MinFrameSize(const TModbusConnection& C) { return C.MinFrameSize(); }

    // The internal steps of a request and of its completion, and of a server's
    // reply, for tests that build or judge frames by hand.
    static std::uint32_t GetNextUniqueID(TModbusConnection& C) { return C.GetNextUniqueID(); }
    static void EmitHeader(const TModbusConnection& C, const TModbusClient* Client, TModbusBuffer& Buffer) {
        C.EmitHeader(Client, Buffer);
    }
    static void EmitHeader(const TModbusConnection& C, const TModbusServer& Server, TModbusBuffer& Buffer) {
        C.EmitHeader(Server, Buffer);
    }
    static void EmitErrorCheck(const TModbusConnection& C, TModbusBuffer& Buffer) {
        C.EmitErrorCheck(Buffer);
    }
    static void ProcessRemoteTransaction(TModbusConnection& C, TModbusTransaction& Transaction) {
        C.ProcessRemoteTransaction(Transaction);
    }
    static void ProcessTransaction(TModbusServer& Server, TModbusTransaction& Transaction) {
        Server.ProcessTransaction(Transaction);
    }
    static void DoneTransaction(TModbusClient& Client, TModbusTransaction& Transaction) {
        Client.DoneTransaction(Transaction);
    }
};

} // namespace Quorvel::detail
