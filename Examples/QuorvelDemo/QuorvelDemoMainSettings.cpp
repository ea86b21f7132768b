// The main window's settings file "QuorvelDemo.dat": the file-logging switch,
// the connection's properties and the two addresses, in a fixed key order.
// The network's keys (NetworkProtocol, ConnectTimeout) follow them once used.
// Loaded once at start-up; saved whole after every change, never at exit.
// Beside them, the section "MainWindow": the window's place, size and split,
// read at start-up and written when the window closes.

#include "QuorvelDemoMain.h"

#include "IniFile.h"
#include "QuorvelDemoApplication.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <stdexcept>

using namespace Quorvel;

namespace {

const QString GeneralSection = QStringLiteral("General");
const QString ConnectionSection = QStringLiteral("ModbusConnection1");
const QString ClientSection = QStringLiteral("ModbusClient1");
const QString ServerSection = QStringLiteral("ModbusServer1");
const QString WindowSection = QStringLiteral("MainWindow");

// The file holds signed 32-bit integers; the connection's numbers are 32-bit
// unsigned. Both directions keep the 32 bits, so -1 in the file is 4294967295
// and 4294967295 is stored as -1.
std::uint32_t FromFileInteger(std::int32_t Value) {
    return static_cast<std::uint32_t>(Value);
}

std::int32_t ToFileInteger(std::uint32_t Value) {
    return static_cast<std::int32_t>(Value);
}

// The key NetworkProtocol: 0 Modbus TCP, 1 RTU over TCP, 2 ASCII over TCP, as
// the connection options dialog lists them.
const TTransmissionMode NetworkProtocolModes[] = {tmTCP, tmRTU, tmASCII};

[[noreturn]] void RaiseOrdinalOutOfRange(int Count) {
    throw EQuorvelError(qmValueOutOfRange, {0, Count - 1});
}

// Reads one key and hands it to its target. A value the target refuses (a
// setter's check, an ordinal outside its enumeration, an address outside a
// byte) leaves the setting at its default; Reject is told the key and why.
class TSettingsReader {
public:
    using TReject = std::function<void(const QString& Section, const QString& Key, const QString& Reason)>;

    TSettingsReader(const TIniFile& IniFile, TReject Reject)
        : FIniFile(IniFile), FReject(std::move(Reject)) {}

    template <typename F>
    void Integer(const QString& Section, const QString& Key, std::int32_t Default, F&& Assign) {
        const std::int32_t Value = FIniFile.ReadInteger(Section, Key, Default);
        try {
            Assign(Value);
        } catch (const std::exception& Error) {
            FReject(Section, Key, QString::fromStdString(Error.what()));
        }
    }

    // An enumerated connection property: ordinal 0 .. Count - 1.
    template <typename TEnum>
    void Ordinal(const QString& Key, TEnum Default, int Count, void (TModbusConnection::*Setter)(TEnum),
                 TModbusConnection& Connection) {
        Integer(ConnectionSection, Key, static_cast<std::int32_t>(Default), [&](std::int32_t Value) {
            if (Value < 0 || Value >= Count)
                RaiseOrdinalOutOfRange(Count);
            (Connection.*Setter)(static_cast<TEnum>(Value));
        });
    }

    void Unsigned(const QString& Key, std::uint32_t Default, void (TModbusConnection::*Setter)(std::uint32_t),
                  TModbusConnection& Connection) {
        Integer(ConnectionSection, Key, ToFileInteger(Default),
                [&](std::int32_t Value) { (Connection.*Setter)(FromFileInteger(Value)); });
    }

    void Boolean(const QString& Key, bool Default, void (TModbusConnection::*Setter)(bool),
                 TModbusConnection& Connection) {
        (Connection.*Setter)(FIniFile.ReadBool(ConnectionSection, Key, Default));
    }

    // An address stored as an integer that must fit a byte.
    template <typename F>
    void Address(const QString& Section, const QString& Key, F&& Assign) {
        Integer(Section, Key, 1, [&](std::int32_t Value) {
            if (Value < 0 || Value > 255)
                throw std::range_error("Range check error");
            Assign(static_cast<std::uint8_t>(Value));
        });
    }

private:
    const TIniFile& FIniFile;
    TReject FReject;
};

} // namespace

void TQuorvelDemoMainForm::LoadSettings(TIniFile& aIniFile) {
    TModbusConnection& C = *ModbusConnection1;
    // A hand-edited file may hold values the components refuse: each such
    // setting keeps its default and one log line names it.
    TSettingsReader Read(aIniFile, [&](const QString& Section, const QString& Key, const QString& Reason) {
        const QString Stored = aIniFile.ReadString(Section, Key, QString());
        RunHandler(nullptr, [&] {
            AddLogLine(
                QStringLiteral("Setting %1 in [%2] has the invalid value '%3' (%4); its default is used.")
                    .arg(Key, Section, Stored, Reason));
        });
    });

    fLog->SetLogTransactionsToFile(
        aIniFile.ReadBool(GeneralSection, QStringLiteral("LogTransactionsToFile"), false));

    Read.Ordinal(QStringLiteral("BaudRate"), br19200, brCustom + 1, &TModbusConnection::SetBaudRate, C);
    if (C.BaudRate() == brCustom)
        Read.Unsigned(QStringLiteral("CustomBaudRate"), 19200, &TModbusConnection::SetCustomBaudRate, C);
    Read.Ordinal(QStringLiteral("ConnectionMode"), cmClient, cmServer + 1,
                 &TModbusConnection::SetConnectionMode, C);
    Read.Ordinal(QStringLiteral("DataBits"), db8, db8 + 1, &TModbusConnection::SetDataBits, C);
    Read.Boolean(QStringLiteral("DTREnabled"), true, &TModbusConnection::SetDTREnabled, C);
    Read.Boolean(QStringLiteral("EchoQueryBeforeReply"), false, &TModbusConnection::SetEchoQueryBeforeReply,
                 C);
    Read.Ordinal(QStringLiteral("FlowControl"), fcNone, fcDtrDsr + 1, &TModbusConnection::SetFlowControl, C);
    // How RTU frames end; a file without the key ends them by silence.
    Read.Ordinal(QStringLiteral("FrameEnd"), feSilence, feExpectedLength + 1, &TModbusConnection::SetFrameEnd,
                 C);
    Read.Unsigned(QStringLiteral("MaxRetries"), 1, &TModbusConnection::SetMaxRetries, C);
    Read.Ordinal(QStringLiteral("Parity"), psEven, psEven + 1, &TModbusConnection::SetParity, C);
    C.SetPort(
        aIniFile.ReadString(ConnectionSection, QStringLiteral("Port"), QStringLiteral("COM1")).toStdString());
    Read.Unsigned(QStringLiteral("ReceiveTimeout"), 1000, &TModbusConnection::SetReceiveTimeout, C);
    Read.Unsigned(QStringLiteral("RefetchDelay"), 0, &TModbusConnection::SetRefetchDelay, C);
    Read.Boolean(QStringLiteral("RTSEnabled"), true, &TModbusConnection::SetRTSEnabled, C);
    Read.Unsigned(QStringLiteral("SendTimeout"), 1000, &TModbusConnection::SetSendTimeout, C);
    Read.Unsigned(QStringLiteral("SilentInterval"), 4, &TModbusConnection::SetSilentInterval, C);
    Read.Ordinal(QStringLiteral("StopBits"), sb1, sb2 + 1, &TModbusConnection::SetStopBits, C);
    Read.Ordinal(QStringLiteral("ThreadPriority"), tpNormal, tpTimeCritical + 1,
                 &TModbusConnection::SetThreadPriority, C);
    Read.Ordinal(QStringLiteral("TransmissionMode"), tmRTU, tmASCII + 1,
                 &TModbusConnection::SetTransmissionMode, C);
    // A network port takes its protocol from a key of its own, Modbus TCP
    // when the file has none; TransmissionMode keeps the serial framing, 0
    // or 1, as every reader of the file knows it.
    if (IsTcpPort(fPortOverride.isEmpty() ? C.Port() : fPortOverride.toStdString())) {
        C.SetTransmissionMode(tmTCP);
        Read.Integer(ConnectionSection, QStringLiteral("NetworkProtocol"), 0, [&](std::int32_t Value) {
            if (Value < 0 || Value > 2)
                RaiseOrdinalOutOfRange(3);
            C.SetTransmissionMode(NetworkProtocolModes[Value]);
        });
    }
    Read.Unsigned(QStringLiteral("ConnectTimeout"), 3000, &TModbusConnection::SetConnectTimeout, C);
    Read.Unsigned(QStringLiteral("TurnaroundDelay"), 100, &TModbusConnection::SetTurnaroundDelay, C);

    Read.Address(ClientSection, QStringLiteral("ServerAddress"),
                 [this](std::uint8_t Value) { ModbusClient1->SetServerAddress(Value); });
    Read.Address(ServerSection, QStringLiteral("Address"),
                 [this](std::uint8_t Value) { ModbusServer1->SetAddress(Value); });
}

void TQuorvelDemoMainForm::SaveSettings(TIniFile& aIniFile) {
    const TModbusConnection& C = *ModbusConnection1;
    const auto Write = [&](const QString& Key, std::int32_t Value) {
        aIniFile.WriteInteger(ConnectionSection, Key, Value);
    };
    const auto WriteUnsigned = [&](const QString& Key, std::uint32_t Value) {
        Write(Key, ToFileInteger(Value));
    };

    aIniFile.WriteBool(GeneralSection, QStringLiteral("LogTransactionsToFile"),
                       fLog->LogTransactionsToFile());
    Write(QStringLiteral("BaudRate"), C.BaudRate());
    // A standard rate leaves an older custom rate in the file as it is.
    if (C.BaudRate() == brCustom)
        WriteUnsigned(QStringLiteral("CustomBaudRate"), C.CustomBaudRate());
    // A session run in another mode (--mode) keeps the user's own in the file.
    Write(QStringLiteral("ConnectionMode"), fSavedConnectionMode.value_or(C.ConnectionMode()));
    Write(QStringLiteral("DataBits"), C.DataBits());
    aIniFile.WriteBool(ConnectionSection, QStringLiteral("DTREnabled"), C.DTREnabled());
    aIniFile.WriteBool(ConnectionSection, QStringLiteral("EchoQueryBeforeReply"), C.EchoQueryBeforeReply());
    Write(QStringLiteral("FlowControl"), C.FlowControl());
    // Written once frames end by length, so that a file that never used it
    // stays as it was.
    if (C.FrameEnd() != feSilence || aIniFile.ValueExists(ConnectionSection, QStringLiteral("FrameEnd")))
        Write(QStringLiteral("FrameEnd"), C.FrameEnd());
    WriteUnsigned(QStringLiteral("MaxRetries"), C.MaxRetries());
    Write(QStringLiteral("Parity"), C.Parity());
    aIniFile.WriteString(ConnectionSection, QStringLiteral("Port"), QString::fromStdString(C.Port()));
    WriteUnsigned(QStringLiteral("ReceiveTimeout"), C.ReceiveTimeout());
    WriteUnsigned(QStringLiteral("RefetchDelay"), C.RefetchDelay());
    aIniFile.WriteBool(ConnectionSection, QStringLiteral("RTSEnabled"), C.RTSEnabled());
    WriteUnsigned(QStringLiteral("SendTimeout"), C.SendTimeout());
    WriteUnsigned(QStringLiteral("SilentInterval"), C.SilentInterval());
    Write(QStringLiteral("StopBits"), C.StopBits());
    Write(QStringLiteral("ThreadPriority"), C.ThreadPriority());
    // The serial framing: a network port, whose protocol has a key of its
    // own, leaves the one the file holds (RTU in a file without it).
    if (!C.IsTcp() && C.TransmissionMode() != tmTCP)
        Write(QStringLiteral("TransmissionMode"), C.TransmissionMode());
    else if (!aIniFile.ValueExists(ConnectionSection, QStringLiteral("TransmissionMode")))
        Write(QStringLiteral("TransmissionMode"), tmRTU);
    WriteUnsigned(QStringLiteral("TurnaroundDelay"), C.TurnaroundDelay());
    // The network's keys are written once they are used, so that a file that
    // never used them stays as it was. A serial port leaves the protocol the
    // file holds for the next network port.
    if (C.IsTcp()) {
        const auto Protocol =
            std::find(std::begin(NetworkProtocolModes), std::end(NetworkProtocolModes), C.TransmissionMode());
        Write(QStringLiteral("NetworkProtocol"),
              static_cast<std::int32_t>(Protocol - std::begin(NetworkProtocolModes)));
    }
    if (C.ConnectTimeout() != 3000 ||
        aIniFile.ValueExists(ConnectionSection, QStringLiteral("ConnectTimeout")))
        WriteUnsigned(QStringLiteral("ConnectTimeout"), C.ConnectTimeout());
    aIniFile.WriteInteger(ClientSection, QStringLiteral("ServerAddress"), ModbusClient1->ServerAddress());
    aIniFile.WriteInteger(ServerSection, QStringLiteral("Address"), ModbusServer1->Address());
}

std::optional<TQuorvelDemoMainForm::TWindowPlacement> TQuorvelDemoMainForm::LoadWindowPlacement() const {
    std::optional<TIniFile> IniFile;
    try {
        IniFile.emplace(SettingsFileName());
    } catch (...) {
        return std::nullopt; // a file that cannot be read was reported when the settings were loaded
    }
    const auto Read = [&](const char* Key) {
        return IniFile->ReadInteger(WindowSection, QLatin1String(Key), 0);
    };
    TWindowPlacement Placement;
    Placement.Geometry = QRect(Read("Left"), Read("Top"), Read("Width"), Read("Height"));
    if (Placement.Geometry.width() <= 0 || Placement.Geometry.height() <= 0)
        return std::nullopt;
    Placement.Maximized = IniFile->ReadBool(WindowSection, QStringLiteral("Maximized"), false);
    const int Pages = Read("PagesWidth");
    const int Log = Read("LogWidth");
    if (Pages > 0 && Log > 0)
        Placement.Split = {Pages, Log};
    return Placement;
}

void TQuorvelDemoMainForm::SaveWindowPlacement(const TWindowPlacement& Placement) {
    TIniFile IniFile(SettingsFileName());
    IniFile.BeginUpdate();
    const auto Write = [&](const char* Key, std::int32_t Value) {
        IniFile.WriteInteger(WindowSection, QLatin1String(Key), Value);
    };
    Write("Left", Placement.Geometry.x());
    Write("Top", Placement.Geometry.y());
    Write("Width", Placement.Geometry.width());
    Write("Height", Placement.Geometry.height());
    IniFile.WriteBool(WindowSection, QStringLiteral("Maximized"), Placement.Maximized);
    if (Placement.Split.size() == 2) {
        Write("PagesWidth", Placement.Split[0]);
        Write("LogWidth", Placement.Split[1]);
    }
    IniFile.EndUpdate();
}
