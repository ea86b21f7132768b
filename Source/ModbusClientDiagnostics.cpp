// TModbusClient: diagnostics, exception status, server identification and file
// records, with their reply decoders.

#include "ModbusClient.h"

#include "ModbusConnection.h"
#include "ModbusProtocol.h"
#include "QuorvelErrors.h"
#include "detail/FrameReader.h"

#include <cstring>

namespace Quorvel {

using namespace Protocol;
using detail::DecodeNormalReply;
using detail::ReplyUnmatched;
using detail::TFrameReader;

namespace {

struct TDiagnosticRow {
    std::uint16_t Code;
    std::uint16_t Data; // the request's data word
    bool Echo;          // the reply must echo it; otherwise the reply's word is the result
};

// Indexed by TDiagnosticAction.
constexpr TDiagnosticRow DiagnosticTable[] = {
    {DiagReturnQueryData, 0xA537, true},
    {DiagRestartCommunications, RestartKeepLog, true},
    {DiagRestartCommunications, RestartClearLog, true}, // and clear the event log
    {DiagReturnDiagnosticRegister, 0x0000, false},
    {DiagForceListenOnly, 0x0000, false},
    {DiagClearCounters, 0x0000, true},
    {DiagBusMessageCount, 0x0000, false},
    {DiagBusCommErrorCount, 0x0000, false},
    {DiagBusExceptionErrorCount, 0x0000, false},
    {DiagServerMessageCount, 0x0000, false},
    {DiagServerNoResponseCount, 0x0000, false},
    {DiagServerNakCount, 0x0000, false},
    {DiagServerBusyCount, 0x0000, false},
    {DiagBusCharOverrunCount, 0x0000, false},
    {DiagClearOverrunCounter, 0x0000, true},
};

} // namespace

// Scans the table in order and returns the index of the first row with Code. This relies on the
// table rows following the TDiagnosticAction order, so rows 1 and 2, which share sub-function 1,
// always yield daRestartCommsOption. DoneDiagnostics tells them apart afterwards by the data word.
TDiagnosticAction DiagnosticCodeToAction(std::uint16_t Code) {
    for (std::size_t I = 0; I < std::size(DiagnosticTable); ++I) {
        if (DiagnosticTable[I].Code == Code)
            return static_cast<TDiagnosticAction>(I);
    }
    throw EQuorvelError(qmDiagnosticActionUnknown);
}

// Indexes the table directly, so Action must be one of the declared enumerators; there is no
// lookup and no error path.
std::uint16_t DiagnosticActionCode(TDiagnosticAction Action) noexcept {
    return DiagnosticTable[Action].Code;
}

// --- Requests ------------------------------------------------------------------------

std::uint32_t TModbusClient::Diagnostics(TDiagnosticAction Action, void* UserData) {
    // The connection is checked before any transaction exists, so a raise here leaves nothing
    // queued.
    CheckConnected();
    auto T = NewTransaction(FnDiagnostics, UserData);
    // The request data is the row's sub-function code followed by its fixed data word. For the
    // echo rows, that word is what the reply is later compared against.
    T->QueryBuffer().PutWordHiLo(DiagnosticTable[Action].Code);
    T->QueryBuffer().PutWordHiLo(DiagnosticTable[Action].Data);
    return Send(std::move(T));
}

std::uint32_t TModbusClient::ReadExceptionStatus(void* UserData) {
    CheckConnected();
    // Read Exception Status and Report Server ID carry no data after the function code.
    return Send(NewTransaction(FnReadExceptionStatus, UserData));
}

std::uint32_t TModbusClient::ReportServerID(void* UserData) {
    CheckConnected();
    return Send(NewTransaction(FnReportServerID, UserData));
}

std::uint32_t TModbusClient::ReadFileRecord(const TModbusFileRecordList& FileRecList, void* UserData) {
    CheckConnected();
    // The request and the reply it asks for must both fit the 253-byte PDU.
    std::int64_t ReplySize = 2;
    // Each sub-response in the reply takes a length byte, a reference-type byte and two bytes per
    // register. With the function code and byte count, two records of 10 registers give 2 + 22 +
    // 22 = 46 bytes.
    for (std::int32_t I = 0; I < FileRecList.Count(); ++I)
        ReplySize += 2 * std::int64_t{FileRecList.Items(I).RegCount()} + 2;
    // The request holds the function code, the byte count and 7 bytes per sub-request. 64-bit sums
    // keep large counts from wrapping before the comparison.
    const std::int64_t RequestSize = 2 + 7 * std::int64_t{FileRecList.Count()};
    // An empty list passes the size checks (RequestSize 2), so it needs the explicit Count test.
    if (FileRecList.Count() < 1 || RequestSize > MaxPduSize || ReplySize > MaxPduSize)
        throw EQuorvelError(qmFileRecordListInvalid);
    auto T = NewTransaction(FnReadFileRecord, UserData);
    auto& Q = T->QueryBuffer();
    // The byte count is 7 per sub-request. The RequestSize check above keeps it within MaxPduSize,
    // so the cast keeps the whole value.
    Q.PutByte(static_cast<std::uint8_t>(7 * FileRecList.Count()));
    for (std::int32_t I = 0; I < FileRecList.Count(); ++I) {
        const auto& R = FileRecList.Items(I);
        Q.PutByte(FileReferenceType);
        Q.PutWordHiLo(R.FileID());
        Q.PutWordHiLo(R.StartReg());
        Q.PutWordHiLo(static_cast<std::uint16_t>(R.RegCount()));
    }
    return Send(std::move(T));
}

std::uint32_t TModbusClient::WriteFileRecord(const TModbusFileRecordList& FileRecList, void* UserData) {
    CheckConnected();
    std::int64_t DataLength = 0;
    for (std::int32_t I = 0; I < FileRecList.Count(); ++I)
        DataLength += 2 * std::int64_t{FileRecList.Items(I).RegCount()} + 7;
    if (FileRecList.Count() < 1 || 2 + DataLength > MaxPduSize)
        throw EQuorvelError(qmFileRecordListInvalid);
    auto T = NewTransaction(FnWriteFileRecord, UserData);
    auto& Q = T->QueryBuffer();
    Q.PutByte(static_cast<std::uint8_t>(DataLength));
    for (std::int32_t I = 0; I < FileRecList.Count(); ++I) {
        const auto& R = FileRecList.Items(I);
        Q.PutByte(FileReferenceType);
        Q.PutWordHiLo(R.FileID());
        Q.PutWordHiLo(R.StartReg());
        Q.PutWordHiLo(static_cast<std::uint16_t>(R.RegCount()));
        // Writes the record's RegCount values after its header, in index order.
        for (std::int32_t J = 0; J < R.RegCount(); ++J)
            Q.PutWordHiLo(R.RegValues(J));
    }
    return Send(std::move(T));
}

// --- Decoders --------------------------------------------------------------------------

void TModbusClient::DoneDiagnostics(TModbusTransaction& Transaction) {
    // The decoders read the request back from the transaction's own query buffer, so action and
    // data are exactly what was sent.
    const std::int32_t Check = FConnection->ErrorCheckSize();
    TFrameReader Query(Transaction.QueryBuffer(), Check);
    const std::uint16_t Code = Query.Word();
    const std::uint16_t Data = Query.Word();
    // The code comes from a request built from the table, so it is always found. Sub-function 1
    // with RestartClearLog becomes the clear-log action.
    TDiagnosticAction Action = DiagnosticCodeToAction(Code);
    if (Action == daRestartCommsOption && Data == RestartClearLog)
        Action = daRestartCommsOptionAndClearEventLog;
    // Stays 0 for echo actions and whenever the reply is not a normal one.
    std::uint16_t Result = 0;
    DecodeNormalReply(Transaction, [&] {
        TFrameReader Reply(Transaction.ReplyBuffer(), Check);
        // A reply carrying a different sub-function than the request does not answer it.
        if (Reply.Word() != Code)
            ReplyUnmatched();
        const std::uint16_t Word = Reply.Word();
        // Echo rows must return the data word unchanged; for example, ReturnQueryData sends 0xA537
        // and expects 0xA537. The other rows report the returned word as Result.
        if (DiagnosticTable[Action].Echo) {
            if (Word != Data)
                ReplyUnmatched();
        } else {
            Result = Word;
        }
    });
    DoDiagnostics(Transaction.Info, Action, Result);
}

void TModbusClient::DoneReadExceptionStatus(TModbusTransaction& Transaction) {
    // Eight status flags, left all false unless a normal reply fills them.
    TExceptionStatusValues Status(8, false);
    DecodeNormalReply(Transaction, [&] {
        TFrameReader Reply(Transaction.ReplyBuffer(), FConnection->ErrorCheckSize());
        Reply.Bits(Status);
    });
    DoExceptionStatusRead(Transaction.Info, Status);
}

void TModbusClient::DoneReportServerID(TModbusTransaction& Transaction) {
    std::int32_t Count = 0;
    TServerIdentificationData Data;
    DecodeNormalReply(Transaction, [&] {
        TFrameReader Reply(Transaction.ReplyBuffer(), FConnection->ErrorCheckSize());
        // The server's own byte count sizes Data. Count is reported to the handler as read, even
        // when the reply turns out not to answer the request.
        Count = Reply.Byte();
        Data.assign(static_cast<std::size_t>(Count), 0);
        // A count that runs past the frame keeps the bytes that are there,
        // zeros after them, and the reply does not answer the request.
        for (auto& B : Data)
            B = Reply.Byte();
    });
    DoServerIdentificationReport(Transaction.Info, Count, Data);
}

void TModbusClient::DoneReadFileRecord(TModbusTransaction& Transaction) {
    const std::int32_t Check = FConnection->ErrorCheckSize();
    TModbusFileRecordList List;
    TFrameReader Query(Transaction.QueryBuffer(), Check);
    // The list is rebuilt from the query rather than taken from the caller, since the caller may
    // have changed or freed it after the request. A byte count of 14 gives 2 sub-requests.
    const std::int32_t SubRequests = Query.Byte() / 7;
    std::int32_t Expected = 0;
    for (std::int32_t I = 0; I < SubRequests; ++I) {
        Query.Skip(1); // reference type
        const std::uint16_t File = Query.Word();
        const std::uint16_t Start = Query.Word();
        const std::uint16_t Length = Query.Word();
        List.Add(File, Start, Length);
        // Expected is the reply byte count those sub-requests call for. For lengths 3 and 1 it is
        // (6 + 2) + (2 + 2) = 12, matching ReplySize minus 2 in ReadFileRecord.
        Expected += 2 * Length + 2;
    }
    DecodeNormalReply(Transaction, [&] {
        TFrameReader Reply(Transaction.ReplyBuffer(), Check);
        if (Reply.Byte() != Expected)
            ReplyUnmatched();
        for (std::int32_t I = 0; I < List.Count(); ++I) {
            auto& R = List.Items(I);
            // A sub-response length byte counts the reference type plus the data, so it is 2N + 1.
            // When the length is wrong, the reference-type byte is not read.
            if (Reply.Byte() != 2 * R.RegCount() + 1 || Reply.Byte() != FileReferenceType)
                ReplyUnmatched();
            for (std::int32_t J = 0; J < R.RegCount(); ++J)
                R.SetRegValues(J, Reply.Word());
        }
    });
    DoFileRecordRead(Transaction.Info, List);
}

void TModbusClient::DoneWriteFileRecord(TModbusTransaction& Transaction) {
    const std::int32_t Check = FConnection->ErrorCheckSize();
    TModbusFileRecordList List;
    auto& QueryBuffer = Transaction.QueryBuffer();
    TFrameReader Query(QueryBuffer, Check);
    const std::int32_t DataLength = Query.Byte();
    // End marks where the request data stops. Parsing stops once fewer than 7 header bytes remain
    // before it.
    const std::int32_t End = QueryBuffer.Position() + DataLength;
    while (QueryBuffer.Position() + 7 <= End) {
        Query.Skip(1); // reference type
        const std::uint16_t File = Query.Word();
        const std::uint16_t Start = Query.Word();
        const std::uint16_t Length = Query.Word();
        auto& R = List.Add(File, Start, Length);
        // Reads back the values that were written; the handler receives the written data, not data
        // from the reply.
        for (std::int32_t J = 0; J < Length; ++J)
            R.SetRegValues(J, Query.Word());
    }
    // The reply is an exact copy of the request, check bytes included.
    if (Transaction.Info.Reply == srNormalReply) {
        const auto& Reply = Transaction.ReplyBuffer();
        // Any difference in size or in any byte, check bytes included, changes Info.Reply to
        // srUnmatchedReply before the event sees it.
        if (Reply.Size() != QueryBuffer.Size() || std::memcmp(Reply.StartPtr(), QueryBuffer.StartPtr(),
                                                              static_cast<std::size_t>(Reply.Size())) != 0)
            Transaction.Info.Reply = srUnmatchedReply;
    }
    // Fires for every outcome; the list holds the request's values either way.
    DoFileRecordWrite(Transaction.Info, List);
}

// --- Event dispatchers ---------------------------------------------------------------------

void TModbusClient::DoDiagnostics(const TTransactionInfo& Info, TDiagnosticAction Action,
                                  std::uint16_t Result) {
    if (OnDiagnostics)
        OnDiagnostics(this, Info, Action, Result);
}

void TModbusClient::DoExceptionStatusRead(const TTransactionInfo& Info,
                                          const TExceptionStatusValues& StatusValues) {
    if (OnExceptionStatusRead)
        OnExceptionStatusRead(this, Info, StatusValues);
}

void TModbusClient::DoFileRecordRead(const TTransactionInfo& Info, TModbusFileRecordList& FileRecList) {
    if (OnFileRecordRead)
        OnFileRecordRead(this, Info, FileRecList);
}

void TModbusClient::DoFileRecordWrite(const TTransactionInfo& Info, TModbusFileRecordList& FileRecList) {
    if (OnFileRecordWrite)
        OnFileRecordWrite(this, Info, FileRecList);
}

void TModbusClient::DoServerIdentificationReport(const TTransactionInfo& Info, std::int32_t Count,
                                                 const TServerIdentificationData& Data) {
    if (OnServerIdentificationReport)
        OnServerIdentificationReport(this, Info, Count, Data);
}

} // namespace Quorvel
