// TQuorvelDemoMainForm: the demo's main window. It owns one connection, one
// client and one server on it, shows the client's operation pages or the
// local server's item map by the connection mode, and logs every transaction,
// frame and connection event.
//
// The window's code is spread over files by subject:
//   QuorvelDemoMain.cpp          start-up and shut-down, mode view, status bar,
//                                connection events, menu commands
//   QuorvelDemoMainSettings.cpp  the settings file "QuorvelDemo.dat", the
//                                window's place and size in it
//   QuorvelDemoMainClient.cpp    the client operation pages and their reports
//   QuorvelDemoMainServer.cpp    the local server's item map and its events
//   TransactionLog.*             the log itself, used through the Log section below
#pragma once

#include "PollWindow.h"
#include "ServerItem.h"
#include "TransactionLog.h"
#include "ui_QuorvelDemoMain.h"

#include <Quorvel.h>

#include <QElapsedTimer>
#include <QList>
#include <QMainWindow>
#include <QPointer>
#include <QRect>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

// The longest run of printable ASCII characters in Bytes, when it is at least
// MinPrintableRun long; empty otherwise. A server's identification shown as text.
inline constexpr std::size_t MinPrintableRun = 3;
QString PrintableRun(const std::vector<std::uint8_t>& Bytes);
// The title of a client command in the log's request and completion lines
// ("Read Holding Registers (code $03)"); empty for a code the pages do not send.
QString CommandTitle(std::uint8_t FunctionCode);

class QLabel;
class QLineEdit;
class QPoint;
class QTcpSocket;
class QTimer;
class TIniFile;

class TQuorvelDemoMainForm : public QMainWindow, private Ui::TQuorvelDemoMainForm, private TPollHost {
    Q_OBJECT

public:
    // Builds the window and runs the start-up sequence: settings, welcome
    // lines, item map, opening the connection, introduction. Errors of the
    // steps that can fail are shown in the standard error box, and start-up
    // goes on. DataDirectory holds the settings, item map, log and
    // introduction files; empty means the executable's directory. A Port
    // that is not empty replaces the settings' port for this run (until a
    // change of settings saves it). A SessionMode replaces the settings'
    // connection mode for this run; the settings file keeps its own mode until
    // the user changes the mode in the connection options.
    //
    // An open failure of the start-up is logged at once; its error box waits
    // for ShowStartupOpenError, so that it appears over the window.
    explicit TQuorvelDemoMainForm(QWidget* AOwner = nullptr, const QString& DataDirectory = QString(),
                                  const QString& Port = QString(),
                                  std::optional<Quorvel::TConnectionMode> SessionMode = std::nullopt);
    // Closes the connection without logging it; saves nothing.
    ~TQuorvelDemoMainForm() override;

    // The settings file's keys, from and to aIniFile.
    void LoadSettings(TIniFile& aIniFile);
    void SaveSettings(TIniFile& aIniFile);
    // Replaces the item map with the file's items; a damaged record is
    // skipped with a log line.
    void LoadServerItems(const QString& aFileName);
    // Writes the map, in list order, to a new file that replaces aFileName
    // only once it is complete.
    void SaveServerItems(const QString& aFileName);

    // Shows the start-up's open failure, if there was one, in the standard
    // error box over this window; once.
    void ShowStartupOpenError();
    // The open failure's text: the error's message, and for a port that does
    // not open, the device path and the system's reason after it.
    QString OpenErrorText(std::exception_ptr Error) const;

    // The files beside the executable (or in the data directory).
    QString SettingsFileName() const;
    QString ServerItemsFileName() const;
    QString LogFileName() const;
    QString IntroductionFileName() const;

    // The window's components, created with it; the client and the server work
    // through the connection.
    std::unique_ptr<Quorvel::TModbusConnection> ModbusConnection1;
    std::unique_ptr<Quorvel::TModbusClient> ModbusClient1;
    std::unique_ptr<Quorvel::TModbusServer> ModbusServer1;

    // The open poll windows, in the order of their sections in the settings
    // file. NewPollWindow opens one (as "Tools -> New Poll Window..." does).
    const std::vector<TPollWindow*>& PollWindows() const noexcept { return fPollWindows; }
    TPollWindow* NewPollWindow(const TPollSettings& Settings);
    TPollSettings NewPollSettings() const;

protected:
    void showEvent(QShowEvent* Event) override;
    // Saves the window's place and size (the section "MainWindow").
    void closeEvent(QCloseEvent* Event) override;

private:
    // --- Mode view and status bar ------------------------------------------------
    void UpdateModeView();
    void UpdateStatusBar();

    // --- The window's place and size ---------------------------------------------
    struct TWindowPlacement {
        QRect Geometry; // the frame's top left corner, the client area's size
        bool Maximized = false;
        QList<int> Split; // the widths of the pages and of the log
    };
    // Start-up: the place, size and split of the last run, kept on a screen;
    // without them, the first size.
    void PlaceWindow();
    // The first size: room for the tallest page and for the log's lines, as
    // far as the available geometry of the window's screen allows.
    void PlaceWindowFirst();
    // Puts the frame of a window of this client size inside Available.
    void MoveInto(const QRect& Available, QPoint FramePos, QSize Size);
    // What the window manager adds around the client area; before the window
    // is shown, an estimate.
    QSize FrameAllowance() const;
    // The section "MainWindow" of the settings file (QuorvelDemoMainSettings.cpp);
    // none when it is absent or holds no usable size.
    std::optional<TWindowPlacement> LoadWindowPlacement() const;
    void SaveWindowPlacement(const TWindowPlacement& Placement);
    // Keyboard and layout set-up of the window's pages, lists and buttons.
    void PrepareKeyboardAndLayout();
    void Timer1Timer();

    // --- Connection events ----------------------------------------------------------
    void ModbusConnection1BeforeOpen(Quorvel::TComponent* Sender);
    void ModbusConnection1AfterOpen(Quorvel::TComponent* Sender);
    void ModbusConnection1BeforeClose(Quorvel::TComponent* Sender);
    void ModbusConnection1AfterClose(Quorvel::TComponent* Sender);
    // The port went away: logged, and reopened by ReopenTimer once it is back.
    void ModbusConnection1PortLost(Quorvel::TComponent* Sender, const std::string& Port,
                                   const std::string& Reason);
    void ReopenTimerTimer();
    // Whether the server of a lost network port accepts connections again,
    // asked without waiting: each call looks at the probe connection the
    // last one started, and starts one where there is none.
    bool NetworkPortBack();
    void DropReopenProbe();
    void ModbusConnection1FrameSend(Quorvel::TComponent* Sender, const Quorvel::TFrameData& Data);
    void ModbusConnection1FrameReceive(Quorvel::TComponent* Sender, const Quorvel::TFrameData& Data);

    // --- Menu commands ------------------------------------------------------------------
    void FileExitItemClick();
    void ToolsConnectionOptionsItemClick();
    void ToolsClientOptionsItemClick();
    void ToolsServerOptionsItemClick();
    void ToolsDiscardPendingTransactionsItemClick();
    void ToolsClearTransactionLogItemClick();
    void ToolsLogTransactionsToFileItemClick();
    void HelpAboutItemClick();
    // The address prompts: the number entered, or none after Cancel. Raises
    // for a text that is no integer or a number outside 1..247.
    std::optional<std::uint8_t> QueryAddress(const QString& Caption, const QString& Prompt,
                                             std::uint8_t Current);

    // --- Start-up helpers -------------------------------------------------------------------
    void WriteWelcomeLines();
    void OpenConnection();
    void LoadIntroduction();
    // Opens the settings file for one load or save.
    void LoadSettingsFile();
    void SaveSettingsFile();
    // Writes the failure line of an open (or of the options command) for Error.
    void LogOpenFailure(std::exception_ptr Error);

    // --- Log (TransactionLog.h) ------------------------------------------------------
    void AddLogLine(const QString& Text) { fLog->AddLogLine(Text); }
    void ClearTransactionLog() { fLog->ClearTransactionLog(); }
    void LogFrame(const Quorvel::TFrameData& Frame, bool Sent) { fLog->LogFrame(Frame, Sent); }
    void LogHexDump(const std::vector<std::uint8_t>& Bytes) { fLog->LogHexDump(Bytes); }
    void LogInit(std::uint32_t ID, const QString& Title) { fLog->LogInit(ID, Title); }
    void LogDone(std::uint32_t ID, const QString& Title) { fLog->LogDone(ID, Title); }
    // The outcome line(s), with the client's text for an exception code.
    void LogReply(const Quorvel::TTransactionInfo& Info);
    void LogBroadcastNote() { fLog->LogBroadcastNote(); }
    void LogBitCount(int Count, TLogItemKind Kind) { fLog->LogBitCount(Count, Kind); }
    void LogRegisterCount(int Count, TLogItemKind Kind) { fLog->LogRegisterCount(Count, Kind); }
    void LogBitValue(int Addr, bool Value, TLogItemKind Kind) { fLog->LogBitValue(Addr, Value, Kind); }
    void LogRegisterValue(int Addr, std::uint16_t Value, TLogItemKind Kind) {
        fLog->LogRegisterValue(Addr, Value, Kind);
    }
    void LogExceptionStatusBit(int Index, bool State) { fLog->LogExceptionStatusBit(Index, State); }

    // --- Client operation pages (QuorvelDemoMainClient.cpp) ---------------------------
    // Assigns the client's completion events and the pages' handlers; called
    // once while the window is built.
    void ConnectClientPanels();
    // Start-up: puts the register list's columns in order and builds the coil
    // and register lists from their edits.
    void PrepareClientPanels();

    // The edit's text as a whole number (decimal, or hexadecimal after "$",
    // "0x" or "x"). Raises, after giving the edit the focus, for a text that
    // does not convert or a number outside MinValue..MaxValue.
    std::int64_t CheckEditValue(QLineEdit* Edit, std::int64_t MinValue, std::int64_t MaxValue);
    void CheckReadBitEdits();
    void CheckWriteBitEdits();
    void CheckReadRegEdits();
    void CheckWriteRegEdits();
    void CheckMaskWriteEdits();
    // Resize and relabel the write lists from their start and count edits.
    void UpdateCoilList();
    void UpdateRegisterList();

    void ReadCoilsButtonClick();
    void ReadDiscreteInputsButtonClick();
    void WriteSingleCoilButtonClick();
    void WriteMultipleCoilsButtonClick();
    void ReadHoldingRegistersButtonClick();
    void ReadInputRegistersButtonClick();
    void WriteSingleRegisterButtonClick();
    void WriteMultipleRegistersButtonClick();
    void MaskWriteSingleRegisterButtonClick();
    void ReadWriteMultipleRegistersButtonClick();
    void DiagnosticsButtonClick();
    void ReadExceptionStatusButtonClick();
    void ReportServerIDButtonClick();
    void WriteStartBitEditExit();
    void WriteBitCountEditExit();
    void WriteStartRegEditExit();
    void WriteRegCountEditExit();
    // True when the key was used (Enter starts editing the selected value).
    bool RegisterListViewKeyDown(int Key);
    // Enter and F2 toggle the current coil; true when the key was used.
    bool DiscreteListViewKeyDown(int Key);
    // Pos in the list's viewport.
    void RegisterListViewDblClick(const QPoint& Pos);
    void RegisterListViewEdited(int Row, QString& S);

    void ModbusClient1CoilsRead(Quorvel::TComponent* Sender, const Quorvel::TTransactionInfo& Info,
                                std::uint16_t StartBit, std::uint16_t BitCount,
                                const Quorvel::TBitValues& BitValues);
    void ModbusClient1DiscreteInputsRead(Quorvel::TComponent* Sender, const Quorvel::TTransactionInfo& Info,
                                         std::uint16_t StartBit, std::uint16_t BitCount,
                                         const Quorvel::TBitValues& BitValues);
    void ModbusClient1SingleCoilWrite(Quorvel::TComponent* Sender, const Quorvel::TTransactionInfo& Info,
                                      std::uint16_t BitAddr, bool BitValue);
    void ModbusClient1MultipleCoilsWrite(Quorvel::TComponent* Sender, const Quorvel::TTransactionInfo& Info,
                                         std::uint16_t StartBit, std::uint16_t BitCount,
                                         const Quorvel::TBitValues& BitValues);
    void ModbusClient1HoldingRegistersRead(Quorvel::TComponent* Sender, const Quorvel::TTransactionInfo& Info,
                                           std::uint16_t StartReg, std::uint16_t RegCount,
                                           const Quorvel::TRegValues& RegValues);
    void ModbusClient1InputRegistersRead(Quorvel::TComponent* Sender, const Quorvel::TTransactionInfo& Info,
                                         std::uint16_t StartReg, std::uint16_t RegCount,
                                         const Quorvel::TRegValues& RegValues);
    void ModbusClient1SingleRegisterWrite(Quorvel::TComponent* Sender, const Quorvel::TTransactionInfo& Info,
                                          std::uint16_t RegAddr, std::uint16_t RegValue);
    void ModbusClient1MultipleRegistersWrite(Quorvel::TComponent* Sender,
                                             const Quorvel::TTransactionInfo& Info, std::uint16_t StartReg,
                                             std::uint16_t RegCount, const Quorvel::TRegValues& RegValues);
    void ModbusClient1SingleRegisterMaskWrite(Quorvel::TComponent* Sender,
                                              const Quorvel::TTransactionInfo& Info, std::uint16_t RegAddr,
                                              std::uint16_t AndMask, std::uint16_t OrMask);
    void ModbusClient1MultipleRegistersReadWrite(Quorvel::TComponent* Sender,
                                                 const Quorvel::TTransactionInfo& Info,
                                                 std::uint16_t StartRegToRead, std::uint16_t RegCountToRead,
                                                 const Quorvel::TRegValues& RegValuesToRead,
                                                 std::uint16_t StartRegToWrite, std::uint16_t RegCountToWrite,
                                                 const Quorvel::TRegValues& RegValuesToWrite);
    void ModbusClient1Diagnostics(Quorvel::TComponent* Sender, const Quorvel::TTransactionInfo& Info,
                                  Quorvel::TDiagnosticAction Action, std::uint16_t Result);
    void ModbusClient1ExceptionStatusRead(Quorvel::TComponent* Sender, const Quorvel::TTransactionInfo& Info,
                                          const Quorvel::TExceptionStatusValues& StatusValues);
    void ModbusClient1ServerIdentificationReport(Quorvel::TComponent* Sender,
                                                 const Quorvel::TTransactionInfo& Info, std::int32_t Count,
                                                 const Quorvel::TServerIdentificationData& Data);

    // --- Poll windows (QuorvelDemoMainPolls.cpp) -----------------------------------------
    // Whether a completion should be logged: true for a transaction of no
    // poll window and for a poll whose window logs polls. A poll's outcome
    // goes to its window first.
    bool RoutePollReply(const Quorvel::TTransactionInfo& Info, const Quorvel::TBitValues& Bits,
                        const Quorvel::TRegValues& Registers);
    // Whether a frame sent now is an unlogged poll's query (it and its reply
    // stay out of the log).
    bool IsQuietPollQuery(const Quorvel::TFrameData& Data) const;
    // Queued polls were dropped without completing (a discard, a new server
    // address): their windows may poll again.
    void ForgetQueuedPolls();
    // The connection closed: no poll on the way will complete.
    void ForgetPendingPolls();
    // Tells every poll window that the connection or the mode changed.
    void UpdatePollWindows();
    void RestorePollWindows();
    void SavePollWindows();
    // The program ends (the main window closes): the windows' sections are
    // saved as they stand, and they stay when the windows close with it.
    void KeepPollWindows();
    // The port went away: every window shows it as its last error.
    void PollWindowsPortLost(const std::string& Port, const std::string& Reason);
    void ToolsNewPollWindowItemClick();

    // TPollHost
    QString PollBlocker() const override;
    std::uint32_t SendPoll(TPollWindow& Window, const TPollRequest& Request, bool Logged) override;
    void WriteCoil(std::uint8_t ServerAddress, std::uint16_t Coil, bool Value) override;
    void WriteRegisters(std::uint8_t ServerAddress, std::uint16_t Start,
                        const Quorvel::TRegValues& Values) override;
    void PollWindowChanged(TPollWindow& Window) override;
    void PollWindowClosed(TPollWindow& Window) override;

    // --- Local server's item map (QuorvelDemoMainServer.cpp) --------------------------
    // Assigns the server's item events and the map page's handlers; called once
    // while the window is built.
    void ConnectServerItemMap();
    // The record of the first row with this address and kind, or none.
    PServerItem FindServerItem(std::uint16_t Addr, TItemKind Kind) const;
    TServerItemRow* FindServerItemRow(std::uint16_t Addr, TItemKind Kind) const;
    TServerItemRow* SelectedServerItemRow() const;
    void ShowServerItem(TServerItemRow* Row);
    void EditSelectedServerItem();
    void LogReadRequestError(TItemKind Kind, std::uint16_t Addr);
    void LogWriteRequestError(TItemKind Kind, std::uint16_t Addr, Quorvel::TItemWriteStatus Status,
                              std::uint16_t Value);
    // A log line written from a server event: an error of the log file is
    // shown once the query has been answered, not raised into the server.
    void LogServerLine(const QString& Text);
    void AddButtonClick();
    void AddServerItemClick(QAction* Sender);
    void EditButtonClick();
    void RemoveButtonClick();
    void RemoveAllButtonClick();
    void ServerItemsListViewDblClick(QTreeWidgetItem* Row);
    // Enter or F2 on a selected row edits it; true when the key was used.
    bool ServerItemsListViewKeyDown(int Key);
    // Asks Question with Yes and No; true for Yes.
    bool ConfirmServerMapChange(const QString& Question);
    void ModbusServer1AcceptCommand(Quorvel::TComponent* Sender, std::uint8_t Command, bool& Accept);
    void ModbusServer1CanReadCoil(Quorvel::TComponent* Sender, std::uint16_t BitAddr, bool& Allow);
    void ModbusServer1CanReadDiscreteInput(Quorvel::TComponent* Sender, std::uint16_t BitAddr, bool& Allow);
    void ModbusServer1CanReadHoldingRegister(Quorvel::TComponent* Sender, std::uint16_t RegAddr, bool& Allow);
    void ModbusServer1CanReadInputRegister(Quorvel::TComponent* Sender, std::uint16_t RegAddr, bool& Allow);
    void ModbusServer1CanWriteCoil(Quorvel::TComponent* Sender, std::uint16_t BitAddr, bool BitValue,
                                   Quorvel::TItemWriteStatus& Status);
    void ModbusServer1CanWriteHoldingRegister(Quorvel::TComponent* Sender, std::uint16_t RegAddr,
                                              std::uint16_t RegValue, Quorvel::TItemWriteStatus& Status);
    void ModbusServer1GetCoilValue(Quorvel::TComponent* Sender, std::uint16_t BitAddr, bool& BitValue);
    void ModbusServer1GetDiscreteInputValue(Quorvel::TComponent* Sender, std::uint16_t BitAddr,
                                            bool& BitValue);
    void ModbusServer1GetHoldingRegisterValue(Quorvel::TComponent* Sender, std::uint16_t RegAddr,
                                              std::uint16_t& RegValue);
    void ModbusServer1GetInputRegisterValue(Quorvel::TComponent* Sender, std::uint16_t RegAddr,
                                            std::uint16_t& RegValue);
    void ModbusServer1SetCoilValue(Quorvel::TComponent* Sender, std::uint16_t BitAddr, bool BitValue);
    void ModbusServer1SetHoldingRegisterValue(Quorvel::TComponent* Sender, std::uint16_t RegAddr,
                                              std::uint16_t RegValue);

    QString fDataDirectory;                // with its trailing separator
    std::unique_ptr<TTransactionLog> fLog; // made once LogMemo exists
    bool fDestroying = false;
    // Tries the lost port again once a second until it opens; stopped by any open.
    QTimer* fReopenTimer = nullptr;
    // A lost network port's probe connection, the port it tries and since when.
    QTcpSocket* fReopenProbe = nullptr;
    std::string fReopenProbePort;
    QElapsedTimer fReopenProbeClock;
    // The port given for this run, which replaces the settings' port.
    QString fPortOverride;
    // The start-up's open failure, until ShowStartupOpenError shows it.
    QString fStartupOpenError;
    // The mode the settings file holds while the session runs in another one
    // (--mode); none once the user has chosen a mode.
    std::optional<Quorvel::TConnectionMode> fSavedConnectionMode;
    bool fServerItemsLoadFailed = false; // the map file could not be read: never written over
    // The server's answers from the map.
    std::unique_ptr<QuorvelCommon::TItemMapAnswerer> fServerAnswers;
    QTimer* Timer1;
    QLabel* fStatusPanels[3];
    // The split between the pages and the log, set once the splitter has its
    // size (when it is first shown).
    QList<int> fPendingSplit;

    // Poll windows: the windows, their polls on the way, and whether the
    // frames on the line now belong to an unlogged poll.
    struct TPendingPoll {
        QPointer<TPollWindow> Window;
        TPollRequest Request;
        bool Logged = false;
        Quorvel::TFrameData Query; // the query's line bytes
    };
    QAction* ToolsNewPollWindowItem = nullptr;
    std::vector<TPollWindow*> fPollWindows;
    std::map<std::uint32_t, TPendingPoll> fPendingPolls;
    bool fQuietFrames = false;
    bool fPollWindowsShown = false;
    bool fKeepPollWindows = false; // set by KeepPollWindows
};
