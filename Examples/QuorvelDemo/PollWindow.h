// TPollWindow: a window that reads one block of coils, inputs or registers
// again and again and shows it as a table, each row in its own format, with
// the rows that changed marked, a trend chart of chosen rows, counts of the
// outcomes, CSV logging and copying. Its requests go through the main window's
// client (TPollHost), one at a time.
#pragma once

#include "PollValues.h"

#include <Quorvel.h>

#include <QFile>
#include <QMap>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <optional>
#include <vector>

class QCheckBox;
class QChart;
class QChartView;
class QComboBox;
class QDateTimeAxis;
class QLabel;
class QLineSeries;
class QPushButton;
class QSpinBox;
class QSplitter;
class QTableWidget;
class QValueAxis;
class TPollWindow;

// What a poll window asks of the window that owns the client.
class TPollHost {
public:
    virtual ~TPollHost() = default;
    // Why no poll can go out now, as the end of "Not polling: ..."; empty when
    // one can.
    virtual QString PollBlocker() const = 0;
    // Queues Window's read through the client and returns its ID; the outcome
    // comes back through TPollWindow::PollDone. Logged: the request and its
    // outcome are written to the transaction log. Raises as the client does.
    virtual std::uint32_t SendPoll(TPollWindow& Window, const TPollRequest& Request, bool Logged) = 0;
    // Writes through the client, logged like any other write.
    virtual void WriteCoil(std::uint8_t ServerAddress, std::uint16_t Coil, bool Value) = 0;
    virtual void WriteRegisters(std::uint8_t ServerAddress, std::uint16_t Start,
                                const Quorvel::TRegValues& Values) = 0;
    // The window's settings changed: to be saved.
    virtual void PollWindowChanged(TPollWindow& Window) = 0;
    // The window closed: by the user (it is deleted after this), or with
    // the program (it stays until the host goes, to come back next time).
    virtual void PollWindowClosed(TPollWindow& Window) = 0;
};

// The outcome counts a poll window shows.
struct TPollCounts {
    int Polls = 0; // requests sent
    int Good = 0;
    int Timeouts = 0;
    int Exceptions = 0;
    int Errors = 0; // damaged, mistargeted or unmatched replies
};

class TPollWindow : public QWidget {
    Q_OBJECT

public:
    TPollWindow(TPollHost& Host, int Number, const TPollSettings& Settings, QWidget* Parent);
    ~TPollWindow() override;

    // The settings as they stand, the window's place included.
    TPollSettings Settings() const;
    const TPollRequest& Request() const noexcept { return fSettings.Request; }
    // The number in the window's title.
    int Number() const noexcept { return fNumber; }

    // Starts and stops polling; a running window polls whenever the host lets it.
    void StartPolling();
    void StopPolling();
    bool Polling() const noexcept { return fSettings.Polling; }

    // The outcome of a poll this window sent. Values are shown only when they
    // answer the read the window asks for now.
    void PollDone(const Quorvel::TTransactionInfo& Info, const TPollRequest& Request,
                  const Quorvel::TBitValues& Bits, const Quorvel::TRegValues& Registers,
                  const QString& ExceptionText);
    // The poll in flight will not complete (discarded, or the connection
    // closed): the next one may go.
    void ForgetOutstandingPoll();
    // The host's state changed (opened, closed, mode): say why nothing polls,
    // or poll.
    void HostStateChanged();
    // The connection's port went away (Port, and the system's reason): shown
    // as the last error, so an older one is not taken for the current state.
    void ConnectionLost(const QString& Port, const QString& Reason);

    // Rows: their shown texts, whether they changed at the last poll.
    int RowCount() const;
    QString RowText(int Row) const;
    bool RowChanged(int Row) const;
    // Sets Format on Rows (from 0) and shows them again.
    void SetRowFormat(const std::vector<int>& Rows, const TRowFormat& Format);
    // Puts a row into the trend chart or takes it out.
    void SetTrendRow(int Row, bool Shown);
    // Points in a row's trend series; -1 when the row is not in the chart.
    int TrendPointCount(int Row) const;
    const TPollCounts& Counts() const noexcept { return fCounts; }
    QString StatusText() const;
    QString LastErrorText() const;

    // Appends a line for every poll to FileName (created anew); raises when it
    // cannot be opened. StopCsvLog closes it.
    void StartCsvLog(const QString& FileName);
    void StopCsvLog();
    QString CsvLogFileName() const;
    // The selected cells as text: a line a row, cells parted by tabs; also
    // put on the clipboard by CopySelection.
    QString SelectionText() const;
    void CopySelection();
    // Writes Text (in the row's format) to a holding register row, or "1" or
    // "0" to a coil row, through the host. Raises for a text that is no value.
    void WriteRow(int Row, const QString& Text);

protected:
    bool eventFilter(QObject* Watched, QEvent* Event) override;
    void closeEvent(QCloseEvent* Event) override;
    void moveEvent(QMoveEvent* Event) override;
    void resizeEvent(QResizeEvent* Event) override;

private:
    void BuildControls();
    void ShowDefinition();
    // The function, address, start, count or interval was edited.
    void DefinitionEdited();
    void RebuildRows();
    void ShowValues(bool MarkChanges);
    void ShowStatus();
    void ShowCounts();
    void Tick();
    void Changed();
    void FormatSelected(int Index);
    void RowDoubleClicked(int Row);
    void TrendItemChanged(int Row, bool Checked);
    void UpdateChart();
    void AddTrendPoints(qint64 Now);
    void LogCsv(qint64 Now, bool Good, const QString& Result);
    void WriteCsvHeader();
    void ShowContextMenu(const QPoint& Pos);
    std::vector<int> SelectedRows() const;

    TPollHost& fHost;
    int fNumber;
    TPollSettings fSettings;
    QTimer fTimer;
    QTimer fSaveTimer; // a move or resize is saved once it has settled
    bool fClosing = false;
    bool fFilling = false; // the table is being filled, not edited

    // The poll in flight (IDs start at 0), and since when.
    std::optional<std::uint32_t> fOutstandingID;
    qint64 fOutstandingSince = 0;

    // The last normal reply's values, and the texts shown before it.
    bool fHaveValues = false;
    Quorvel::TBitValues fBits;
    Quorvel::TRegValues fRegisters;
    QStringList fTexts;
    std::vector<bool> fChanged;

    TPollCounts fCounts;
    QString fLastError;
    QString fBlocker;

    QFile fCsv;

    QComboBox* fFunctionCombo = nullptr;
    QSpinBox* fAddressSpin = nullptr;
    QSpinBox* fStartSpin = nullptr;
    QSpinBox* fCountSpin = nullptr;
    QSpinBox* fIntervalSpin = nullptr;
    QPushButton* fStartStopButton = nullptr;
    QCheckBox* fLogPollsCheck = nullptr;
    QComboBox* fFormatCombo = nullptr;
    QSpinBox* fTrendWindowSpin = nullptr;
    QPushButton* fCsvButton = nullptr;
    QTableWidget* fTable = nullptr;
    QSplitter* fSplitter = nullptr;
    QChartView* fChartView = nullptr;
    QChart* fChart = nullptr;
    QDateTimeAxis* fTimeAxis = nullptr;
    QValueAxis* fValueAxis = nullptr;
    QMap<int, QLineSeries*> fSeries; // by row
    QLabel* fStatusLabel = nullptr;
    QLabel* fCountsLabel = nullptr;
    QLabel* fLastErrorLabel = nullptr;
};
