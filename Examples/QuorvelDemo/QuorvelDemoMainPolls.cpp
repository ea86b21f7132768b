// The main window's poll windows: opening them, sending their reads through
// ModbusClient1 (each to its own server, sharing the client's queue), handing
// the outcomes back, keeping unlogged polls out of the log, and their sections
// "PollWindow1", "PollWindow2", ... in the settings file.

#include "QuorvelDemoMain.h"

#include "IniFile.h"
#include "QuorvelDemoApplication.h"

#include <algorithm>

using namespace Quorvel;

namespace {

// Sections are looked for up to here, when they are read and when those past
// the last window are erased (a file edited by hand may skip numbers).
constexpr int MaxPollSections = 64;

} // namespace

TPollSettings TQuorvelDemoMainForm::NewPollSettings() const {
    TPollSettings Settings;
    Settings.Request.ServerAddress = std::clamp<std::uint8_t>(ModbusClient1->ServerAddress(), 1, 247);
    return Settings;
}

TPollWindow* TQuorvelDemoMainForm::NewPollWindow(const TPollSettings& Settings) {
    // Numbers are not reused while the demo runs, so two windows never share one.
    int Number = 1;
    for (const TPollWindow* Open : fPollWindows)
        Number = std::max(Number, Open->Number() + 1);
    auto* Window = new TPollWindow(*this, Number, Settings, this);
    fPollWindows.push_back(Window);
    if (isVisible())
        Window->show();
    return Window;
}

void TQuorvelDemoMainForm::ToolsNewPollWindowItemClick() {
    TPollWindow* Window = NewPollWindow(NewPollSettings());
    Window->show();
    Window->raise();
    Window->activateWindow();
    SavePollWindows();
}

void TQuorvelDemoMainForm::showEvent(QShowEvent* Event) {
    QMainWindow::showEvent(Event);
    fKeepPollWindows = false; // shown again: the program goes on
    // Windows restored at start-up appear with the main window.
    if (!fPollWindowsShown) {
        fPollWindowsShown = true;
        for (TPollWindow* Window : fPollWindows)
            Window->show();
    }
}

// --- Requests and outcomes ----------------------------------------------------------------------

QString TQuorvelDemoMainForm::PollBlocker() const {
    if (ModbusConnection1->ConnectionMode() == cmServer)
        return QStringLiteral("the connection is in server mode (polls go out in client mode).");
    if (!ModbusConnection1->Active())
        return QStringLiteral("the connection is closed.");
    return QString();
}

std::uint32_t TQuorvelDemoMainForm::SendPoll(TPollWindow& Window, const TPollRequest& R, bool Logged) {
    // Pending polls of closed windows, or that never came back (a discard
    // raced them), are let go here.
    std::erase_if(fPendingPolls, [](const auto& Entry) { return Entry.second.Window.isNull(); });
    std::uint32_t ID = 0;
    {
        const TServerAddressScope Scope(*ModbusClient1, R.ServerAddress);
        switch (R.Function) {
        case pfCoils:
            ID = ModbusClient1->ReadCoils(R.Start, R.Count, nullptr);
            break;
        case pfDiscreteInputs:
            ID = ModbusClient1->ReadDiscreteInputs(R.Start, R.Count, nullptr);
            break;
        case pfHoldingRegisters:
            ID = ModbusClient1->ReadHoldingRegisters(R.Start, R.Count, nullptr);
            break;
        case pfInputRegisters:
            ID = ModbusClient1->ReadInputRegisters(R.Start, R.Count, nullptr);
            break;
        }
    }
    fPendingPolls[ID] =
        TPendingPoll{&Window, R, Logged, PollQueryLine(ModbusConnection1->TransmissionMode(), R)};
    if (Logged)
        LogInit(ID, CommandTitle(PollFunctionCode(R.Function)));
    return ID;
}

bool TQuorvelDemoMainForm::RoutePollReply(const TTransactionInfo& Info, const TBitValues& Bits,
                                          const TRegValues& Registers) {
    const auto It = fPendingPolls.find(Info.ID);
    if (It == fPendingPolls.end())
        return true;
    const TPendingPoll Poll = It->second;
    fPendingPolls.erase(It);
    if (Poll.Window) {
        const QString ExceptionText =
            Info.Reply == srExceptionReply
                ? QString::fromStdString(ModbusClient1->ExceptionCodeToStr(Info.ExceptionCode))
                : QString();
        Poll.Window->PollDone(Info, Poll.Request, Bits, Registers, ExceptionText);
    }
    return Poll.Logged;
}

bool TQuorvelDemoMainForm::IsQuietPollQuery(const TFrameData& Data) const {
    return std::any_of(fPendingPolls.begin(), fPendingPolls.end(),
                       [&](const auto& Entry) { return !Entry.second.Logged && Entry.second.Query == Data; });
}

void TQuorvelDemoMainForm::WriteCoil(std::uint8_t ServerAddress, std::uint16_t Coil, bool Value) {
    const TServerAddressScope Scope(*ModbusClient1, ServerAddress);
    LogInit(ModbusClient1->WriteSingleCoil(Coil, Value, nullptr), CommandTitle(Protocol::FnWriteSingleCoil));
}

void TQuorvelDemoMainForm::WriteRegisters(std::uint8_t ServerAddress, std::uint16_t Start,
                                          const TRegValues& Values) {
    const TServerAddressScope Scope(*ModbusClient1, ServerAddress);
    if (Values.size() == 1)
        LogInit(ModbusClient1->WriteSingleRegister(Start, Values[0], nullptr),
                CommandTitle(Protocol::FnWriteSingleRegister));
    else
        LogInit(ModbusClient1->WriteMultipleRegisters(Start, Values, nullptr),
                CommandTitle(Protocol::FnWriteMultipleRegisters));
}

void TQuorvelDemoMainForm::ForgetQueuedPolls() {
    // Which of them was on the line (and will still complete) cannot be
    // told: every window may send again, and a late outcome is still taken.
    for (TPollWindow* Window : fPollWindows)
        Window->ForgetOutstandingPoll();
}

void TQuorvelDemoMainForm::ForgetPendingPolls() {
    fPendingPolls.clear();
    fQuietFrames = false;
    ForgetQueuedPolls();
}

void TQuorvelDemoMainForm::UpdatePollWindows() {
    for (TPollWindow* Window : fPollWindows)
        Window->HostStateChanged();
}

void TQuorvelDemoMainForm::PollWindowsPortLost(const std::string& Port, const std::string& Reason) {
    for (TPollWindow* Window : fPollWindows)
        Window->ConnectionLost(QString::fromStdString(Port), QString::fromStdString(Reason));
}

// --- Settings file ------------------------------------------------------------------------------

void TQuorvelDemoMainForm::RestorePollWindows() {
    std::optional<TIniFile> IniFile;
    try {
        IniFile.emplace(SettingsFileName());
    } catch (...) {
        return; // a file that cannot be read was reported when the settings were loaded
    }
    // A file edited by hand may skip numbers: every section comes back, in order.
    for (int Index = 1; Index <= MaxPollSections; ++Index) {
        if (const std::optional<TPollSettings> Settings = ReadPollSettings(*IniFile, PollSectionName(Index)))
            NewPollWindow(*Settings);
    }
}

void TQuorvelDemoMainForm::SavePollWindows() {
    TIniFile IniFile(SettingsFileName());
    // The file is written once, at EndUpdate; the steps before only change
    // the lines held.
    IniFile.BeginUpdate();
    // Numbered again from 1, so a closed window leaves no gap.
    for (int Index = static_cast<int>(fPollWindows.size()) + 1; Index <= MaxPollSections; ++Index)
        IniFile.EraseSection(PollSectionName(Index));
    for (std::size_t I = 0; I < fPollWindows.size(); ++I)
        WritePollSettings(IniFile, PollSectionName(static_cast<int>(I) + 1), fPollWindows[I]->Settings());
    IniFile.EndUpdate();
}

void TQuorvelDemoMainForm::PollWindowChanged(TPollWindow& Window) {
    if (std::find(fPollWindows.begin(), fPollWindows.end(), &Window) == fPollWindows.end())
        return; // still being made
    SavePollWindows();
}

void TQuorvelDemoMainForm::KeepPollWindows() {
    // The application's quit closes every window after the main one; those
    // closes are the program ending, not the user's.
    fKeepPollWindows = true;
    RunHandler(this, [this] { SavePollWindows(); });
}

void TQuorvelDemoMainForm::PollWindowClosed(TPollWindow& Window) {
    if (fKeepPollWindows)
        return; // its section stays; the window goes with the main window
    std::erase(fPollWindows, &Window);
    Window.deleteLater();
    RunHandler(this, [this] { SavePollWindows(); });
}
