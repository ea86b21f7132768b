/*
 * Polls one block of addresses through a host and shows the replies as a table, an optional trend
 * chart and an optional CSV log. The definition controls feed fSettings through DefinitionEdited,
 * which rebuilds the rows for a new block. Tick sends a poll only while polling, unblocked and
 * with none outstanding. PollDone counts the reply and, for the current block, refreshes values,
 * trend points and the CSV line. Every settings change ends in Changed, which hands the window to
 * the host, while moves, resizes and splitter drags are batched through a single-shot save timer.
 */
#include "PollWindow.h"

#include "PageLayout.h"
#include "QuorvelDemoApplication.h"
#include "TransactionLog.h"

#include <QApplication>
#include <QChart>
#include <QChartView>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QDateTimeAxis>
#include <QFileDialog>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLineSeries>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QShortcut>
#include <QSpinBox>
#include <QSplitter>
#include <QTableWidget>
#include <QVBoxLayout>
#include <QValueAxis>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

using namespace Quorvel;

namespace {

// The table's columns.
constexpr int AddressColumn = 0;
constexpr int ValueColumn = 1;
constexpr int FormatColumn = 2;
constexpr int TrendColumn = 3;

// A row whose value changed at the last poll: the cell's role says so, its
// background shows it.
constexpr int ChangedRole = Qt::UserRole + 1;
// Background of a value cell marked changed; an unmarked cell gets an empty brush instead.
const QColor ChangedColour(255, 226, 120);

// A poll not answered in this time is taken as lost: the next one may go.
constexpr qint64 LostPollAge = 60000;
// Milliseconds of quiet after the last move, resize or splitter drag before the settings go to the
// host: each new event restarts the single-shot timer, so one drag saves once.
constexpr int SaveDelay = 1000;

// Drops a leading "FAILURE: " from a reply text so the last error and the CSV result read without
// it; any other text comes back unchanged.
QString Stripped(const QString& ReplyText) {
    const QString Prefix = QStringLiteral("FAILURE: ");
    return ReplyText.startsWith(Prefix) ? ReplyText.mid(Prefix.size()) : ReplyText;
}

// An error's time as the last error shows it.
QString ErrorTime(qint64 Time) {
    return QDateTime::fromMSecsSinceEpoch(Time).toString(QStringLiteral("hh:mm:ss"));
}

} // namespace

TPollWindow::TPollWindow(TPollHost& Host, int Number, const TPollSettings& Settings, QWidget* Parent)
    : QWidget(Parent, Qt::Window), fHost(Host), fNumber(Number), fSettings(Settings) {
    setObjectName(QStringLiteral("PollWindow%1").arg(Number));
    // Widgets are built first, because ShowDefinition and RebuildRows fill the controls made
    // there.
    BuildControls();
    SetReadingTabOrder(this);
    ShowDefinition();
    RebuildRows();
    // A geometry that is not valid, such as an empty rectangle in fresh settings, falls back to a
    // fixed 640 by 640 size.
    if (fSettings.Geometry.isValid())
        setGeometry(fSettings.Geometry);
    else
        resize(640, 640);
    // Given as pixels; the splitter shares out the height it has in the same proportion.
    if (fSettings.SplitterSizes.size() == 2)
        fSplitter->setSizes(fSettings.SplitterSizes);

    // Each timeout runs Tick, which sends only when nothing blocks it and no poll is outstanding,
    // so a slow reply delays the next poll rather than stacking them.
    fTimer.setInterval(fSettings.Interval);
    connect(&fTimer, &QTimer::timeout, this, [this] { Tick(); });
    // Moves, resizes and splitter drags restart this single-shot timer, so Changed runs once,
    // SaveDelay after the last of them.
    fSaveTimer.setSingleShot(true);
    fSaveTimer.setInterval(SaveDelay);
    connect(&fSaveTimer, &QTimer::timeout, this, [this] { Changed(); });
    if (fSettings.Polling)
        fTimer.start();
    ShowStatus();
    ShowCounts();
    // The first poll goes once the window's owner is ready.
    QTimer::singleShot(0, this, [this] { Tick(); });
}

TPollWindow::~TPollWindow() {
    // From here on Tick and Changed return at once.
    fClosing = true;
}

void TPollWindow::BuildControls() {
    // From top to bottom: the definition grid, the format and trend row, the splitter holding
    // table and chart, then the status, counts and last-error labels.
    auto* Layout = new QVBoxLayout(this);

    // What is read, and how often.
    auto* Definition = new QGridLayout;
    // The caption goes to grid column Column*2 and its field to the next one, so field column 1
    // lands in grid columns 2 and 3; the buddy lets the caption's & key focus the field.
    const auto AddField = [&](int Row, int Column, const QString& Caption, QWidget* Field) {
        auto* Label = new QLabel(Caption, this);
        Label->setBuddy(Field);
        Definition->addWidget(Label, Row, Column * 2);
        Definition->addWidget(Field, Row, Column * 2 + 1);
    };
    fFunctionCombo = new QComboBox(this);
    fFunctionCombo->setObjectName(QStringLiteral("FunctionCombo"));
    for (int F = 0; F < PollFunctionCount; ++F)
        fFunctionCombo->addItem(PollFunctionName(static_cast<TPollFunction>(F)));
    fAddressSpin = new QSpinBox(this);
    fAddressSpin->setObjectName(QStringLiteral("ServerAddressSpin"));
    fAddressSpin->setRange(1, 247);
    fStartSpin = new QSpinBox(this);
    fStartSpin->setObjectName(QStringLiteral("StartSpin"));
    fStartSpin->setRange(0, 65535);
    fCountSpin = new QSpinBox(this);
    fCountSpin->setObjectName(QStringLiteral("CountSpin"));
    fIntervalSpin = new QSpinBox(this);
    fIntervalSpin->setObjectName(QStringLiteral("IntervalSpin"));
    fIntervalSpin->setRange(MinPollInterval, MaxPollInterval);
    fIntervalSpin->setSuffix(QStringLiteral(" ms"));
    for (QSpinBox* Spin : {fAddressSpin, fStartSpin, fCountSpin, fIntervalSpin})
        Spin->setKeyboardTracking(false); // a typed number counts once it is entered
    AddField(0, 0, QStringLiteral("&Function:"), fFunctionCombo);
    AddField(0, 1, QStringLiteral("Server &address:"), fAddressSpin);
    AddField(1, 0, QStringLiteral("S&tart address:"), fStartSpin);
    AddField(1, 1, QStringLiteral("&Count:"), fCountSpin);
    AddField(2, 0, QStringLiteral("&Interval:"), fIntervalSpin);
    fStartStopButton = new QPushButton(this);
    fStartStopButton->setObjectName(QStringLiteral("StartStopButton"));
    fStartStopButton->setAutoDefault(true);
    fLogPollsCheck = new QCheckBox(QStringLiteral("&Log polls"), this);
    fLogPollsCheck->setObjectName(QStringLiteral("LogPollsCheckBox"));
    fLogPollsCheck->setToolTip(
        QStringLiteral("Writes every poll to the transaction log. Off, the log keeps only the other "
                       "transactions, and the writes made here."));
    auto* Buttons = new QHBoxLayout;
    Buttons->addWidget(fStartStopButton);
    Buttons->addWidget(fLogPollsCheck);
    Buttons->addStretch();
    // The start/stop button and the check box share row 2 with the interval, spanning grid columns
    // 2 and 3.
    Definition->addLayout(Buttons, 2, 2, 1, 2);
    // Only the field columns stretch; the caption columns keep their natural width.
    Definition->setColumnStretch(1, 1);
    Definition->setColumnStretch(3, 1);
    Layout->addLayout(Definition);

    // How the rows are shown, charted and logged.
    auto* Shown = new QHBoxLayout;
    fFormatCombo = new QComboBox(this);
    fFormatCombo->setObjectName(QStringLiteral("FormatCombo"));
    for (const TRowFormat& Format : PollFormats())
        fFormatCombo->addItem(RowFormatCaption(Format));
    fFormatCombo->setToolTip(QStringLiteral("The display format of the selected rows."));
    auto* FormatLabel = new QLabel(QStringLiteral("F&ormat:"), this);
    FormatLabel->setBuddy(fFormatCombo);
    fTrendWindowSpin = new QSpinBox(this);
    fTrendWindowSpin->setObjectName(QStringLiteral("TrendWindowSpin"));
    fTrendWindowSpin->setRange(MinTrendWindow, MaxTrendWindow);
    fTrendWindowSpin->setSuffix(QStringLiteral(" s"));
    fTrendWindowSpin->setKeyboardTracking(false);
    fTrendWindowSpin->setToolTip(QStringLiteral("How much time the trend chart shows."));
    auto* WindowLabel = new QLabel(QStringLiteral("T&rend window:"), this);
    WindowLabel->setBuddy(fTrendWindowSpin);
    fCsvButton = new QPushButton(QStringLiteral("Log to C&SV..."), this);
    fCsvButton->setObjectName(QStringLiteral("CsvButton"));
    fCsvButton->setAutoDefault(true);
    Shown->addWidget(FormatLabel);
    Shown->addWidget(fFormatCombo, 1);
    Shown->addWidget(WindowLabel);
    Shown->addWidget(fTrendWindowSpin);
    Shown->addWidget(fCsvButton);
    Layout->addLayout(Shown);

    fTable = new QTableWidget(0, 4, this);
    fTable->setObjectName(QStringLiteral("PollTable"));
    fTable->setHorizontalHeaderLabels({QStringLiteral("Address"), QStringLiteral("Value"),
                                       QStringLiteral("Format"), QStringLiteral("Trend")});
    fTable->verticalHeader()->hide();
    // Cells are never edited in place: writes go through the dialogs of RowDoubleClicked, and the
    // Trend check box still toggles because its item is made user-checkable.
    fTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    fTable->setSelectionBehavior(QAbstractItemView::SelectItems);
    // Tab leaves the table instead of stepping through cells, so the window's tab order keeps
    // working.
    fTable->setTabKeyNavigation(false);
    fTable->setContextMenuPolicy(Qt::CustomContextMenu);
    fTable->horizontalHeader()->setSectionResizeMode(ValueColumn, QHeaderView::Stretch);
    fTable->setToolTip(
        QStringLiteral("Double-click (or Enter on) a holding register or a coil to write it."));

    fChart = new QChart;
    fChart->legend()->setAlignment(Qt::AlignBottom);
    fTimeAxis = new QDateTimeAxis;
    fTimeAxis->setFormat(QStringLiteral("hh:mm:ss"));
    fTimeAxis->setTickCount(5);
    fTimeAxis->setTitleText(QStringLiteral("Time"));
    fValueAxis = new QValueAxis;
    fValueAxis->setLabelFormat(QStringLiteral("%g"));
    fChart->addAxis(fTimeAxis, Qt::AlignBottom);
    fChart->addAxis(fValueAxis, Qt::AlignLeft);
    fChartView = new QChartView(fChart, this);
    fChartView->setObjectName(QStringLiteral("TrendChart"));
    fChartView->setRenderHint(QPainter::Antialiasing);
    // Small enough that the table can take most of the window when dragged to.
    fChartView->setMinimumHeight(160);
    fSplitter = new QSplitter(Qt::Vertical, this);
    fSplitter->addWidget(fTable);
    fSplitter->addWidget(fChartView);
    // Neither pane can be dragged to nothing; with stretch factors 1 and 2 the chart takes two
    // thirds of any height the window gains.
    fSplitter->setChildrenCollapsible(false);
    fSplitter->setStretchFactor(0, 1);
    fSplitter->setStretchFactor(1, 2);
    fSplitter->setObjectName(QStringLiteral("TableChartSplitter"));
    Layout->addWidget(fSplitter, 1);

    fStatusLabel = new QLabel(this);
    fStatusLabel->setObjectName(QStringLiteral("StatusLabel"));
    fCountsLabel = new QLabel(this);
    fCountsLabel->setObjectName(QStringLiteral("CountsLabel"));
    fLastErrorLabel = new QLabel(this);
    fLastErrorLabel->setObjectName(QStringLiteral("LastErrorLabel"));
    fLastErrorLabel->setWordWrap(true);
    for (QLabel* Label : {fStatusLabel, fCountsLabel, fLastErrorLabel}) {
        Label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        Layout->addWidget(Label);
    }

    // Run turns a handler into a slot that calls RunHandler with it, so each slot made this way
    // goes through RunHandler.
    const auto Run = [this](auto Handler) { return [this, Handler] { RunHandler(this, Handler); }; };
    connect(fFunctionCombo, &QComboBox::activated, this, Run([this] { DefinitionEdited(); }));
    for (QSpinBox* Spin : {fAddressSpin, fStartSpin, fCountSpin, fIntervalSpin})
        connect(Spin, &QSpinBox::valueChanged, this, Run([this] { DefinitionEdited(); }));
    // The button's caption follows fSettings.Polling through ShowStatus, so one click toggles.
    connect(fStartStopButton, &QPushButton::clicked, this, Run([this] {
                if (fSettings.Polling)
                    StopPolling();
                else
                    StartPolling();
            }));
    // toggled fires on setChecked as well; ShowDefinition blocks it there, so only a user's click
    // reaches this.
    connect(fLogPollsCheck, &QCheckBox::toggled, this, [this](bool Checked) {
        fSettings.LogPolls = Checked;
        Changed();
    });
    // activated fires only for a user's choice, not for setCurrentIndex, so syncing the combo on a
    // row change reformats nothing.
    connect(fFormatCombo, &QComboBox::activated, this,
            [this](int Index) { RunHandler(this, [&] { FormatSelected(Index); }); });
    // The chart is redrawn at once, so a shorter window drops old points straight away.
    connect(fTrendWindowSpin, &QSpinBox::valueChanged, this, [this](int Seconds) {
        fSettings.TrendWindow = Seconds;
        UpdateChart();
        Changed();
    });
    connect(fCsvButton, &QPushButton::clicked, this, Run([this] {
                // One button toggles the log: an open file is closed, otherwise a file is asked
                // for.
                if (fCsv.isOpen()) {
                    StopCsvLog();
                    return;
                }
                // The dialog adds the extension before it asks about an
                // existing file; CsvFileName covers a dialog that does not.
                QFileDialog Dialog(this, QStringLiteral("Log Polls to CSV"), QString(),
                                   QStringLiteral("CSV files (*.csv)"));
                Dialog.setAcceptMode(QFileDialog::AcceptSave);
                Dialog.setDefaultSuffix(QStringLiteral("csv"));
                // A cancelled dialog, or one with no file, leaves the log off.
                if (Dialog.exec() != QDialog::Accepted || Dialog.selectedFiles().isEmpty())
                    return;
                // An empty name from CsvFileName starts no log.
                const QString FileName = CsvFileName(Dialog.selectedFiles().constFirst());
                if (!FileName.isEmpty())
                    StartCsvLog(FileName);
            }));
    // splitterMoved comes only from a user's drag; the sizes are kept at once and saved after the
    // save delay.
    connect(fSplitter, &QSplitter::splitterMoved, this, [this] {
        fSettings.SplitterSizes = fSplitter->sizes();
        fSaveTimer.start();
    });
    // A double-click anywhere on a row writes it (the view's own signal needs
    // the press on the same cell first).
    fTable->viewport()->installEventFilter(this);
    // itemChanged fires for every text and check change; fFilling screens out those made while
    // rows are filled, and only the Trend column's check state is acted on.
    connect(fTable, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* Item) {
        if (!fFilling && Item->column() == TrendColumn)
            RunHandler(this, [&] { TrendItemChanged(Item->row(), Item->checkState() == Qt::Checked); });
    });
    // Moving to another row shows that row's format in the combo; bit functions have no formats
    // and leave the combo as it is.
    connect(fTable, &QTableWidget::currentCellChanged, this, [this](int Row, int, int, int) {
        if (Row >= 0 && Row < static_cast<int>(fSettings.Formats.size()) &&
            !IsBitFunction(Request().Function)) {
            const auto& Formats = PollFormats();
            const auto At = std::find(Formats.begin(), Formats.end(), fSettings.Formats[Row]);
            fFormatCombo->setCurrentIndex(static_cast<int>(At - Formats.begin()));
        }
    });
    connect(fTable, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& Pos) { ShowContextMenu(Pos); });
    // As a widget shortcut, the copy key acts only while the table has focus.
    auto* Copy = new QShortcut(QKeySequence::Copy, fTable, nullptr, nullptr, Qt::WidgetShortcut);
    connect(Copy, &QShortcut::activated, this, [this] { CopySelection(); });
    // Return and Enter both write the current row, the keyboard counterpart of a double-click.
    for (const auto Key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* Write = new QShortcut(QKeySequence(Key), fTable, nullptr, nullptr, Qt::WidgetShortcut);
        connect(Write, &QShortcut::activated, this, [this] {
            if (fTable->currentRow() >= 0)
                RunHandler(this, [this] { RowDoubleClicked(fTable->currentRow()); });
        });
    }
}

// --- Definition -------------------------------------------------------------------------------

void TPollWindow::ShowDefinition() {
    const TPollRequest& R = fSettings.Request;
    // Without the blockers each setValue would fire valueChanged and run DefinitionEdited again
    // while the other controls still hold old values.
    const QSignalBlocker B1(fFunctionCombo), B2(fAddressSpin), B3(fStartSpin), B4(fCountSpin),
        B5(fIntervalSpin), B6(fLogPollsCheck), B7(fTrendWindowSpin);
    fFunctionCombo->setCurrentIndex(R.Function);
    fAddressSpin->setValue(R.ServerAddress);
    fStartSpin->setValue(R.Start);
    // The range is set before the value, so a saved count above the function's limit is clamped by
    // the spin box.
    fCountSpin->setRange(1, MaxPollCount(R.Function));
    fCountSpin->setValue(R.Count);
    fIntervalSpin->setValue(fSettings.Interval);
    fLogPollsCheck->setChecked(fSettings.LogPolls);
    fTrendWindowSpin->setValue(fSettings.TrendWindow);
    // Bit functions have no formats, so the format combo is off for them.
    fFormatCombo->setEnabled(!IsBitFunction(R.Function));
    // The title shows the first and last address: start 100 with count 10 reads "100..109".
    setWindowTitle(QStringLiteral("Poll %1: %2 %3..%4, server %5")
                       .arg(fNumber)
                       .arg(PollFunctionName(R.Function))
                       .arg(R.Start)
                       .arg(R.Start + R.Count - 1)
                       .arg(R.ServerAddress));
}

void TPollWindow::DefinitionEdited() {
    TPollRequest R;
    R.Function =
        static_cast<TPollFunction>(std::clamp(fFunctionCombo->currentIndex(), 0, PollFunctionCount - 1));
    R.ServerAddress = static_cast<std::uint8_t>(fAddressSpin->value());
    R.Start = static_cast<std::uint16_t>(fStartSpin->value());
    // The count follows the function's limit and stops at the last address.
    R.Count = static_cast<std::uint16_t>(
        std::min({fCountSpin->value(), MaxPollCount(R.Function), 65536 - fStartSpin->value()}));
    // Any field of the request, the server address too, makes a new block; an interval change
    // alone keeps the rows and values.
    const bool NewBlock = !(R == fSettings.Request);
    fSettings.Request = R;
    fSettings.Interval = fIntervalSpin->value();
    fTimer.setInterval(fSettings.Interval);
    // Writes the clamped values back into the controls: with start 65530 and count 10 the count
    // becomes min(10, limit, 6) = 6, and the spin box shows 6.
    ShowDefinition();
    if (NewBlock) {
        // Old values and marks belong to another block.
        fHaveValues = false;
        fTexts.clear();
        // The header is written again because the CSV columns follow the rows.
        RebuildRows();
        if (fCsv.isOpen())
            WriteCsvHeader();
    }
    Changed();
    // A poll goes at once for the new block if allowed; a reply to the old block still arrives
    // but, since PollDone compares requests, it is counted and not shown.
    Tick();
}

void TPollWindow::RebuildRows() {
    const TPollRequest& R = fSettings.Request;
    // One format per row: a larger count adds default formats, a smaller one drops the tail, and
    // trend rows past the new end are removed.
    fSettings.Formats.resize(R.Count);
    std::erase_if(fSettings.TrendRows, [&](int Row) { return Row >= R.Count; });
    // While fFilling is set, the setCheckState calls below do not run TrendItemChanged through
    // itemChanged.
    fFilling = true;
    fTable->setRowCount(R.Count);
    for (int Row = 0; Row < R.Count; ++Row) {
        for (int Column = 0; Column < 4; ++Column) {
            // Items are made only where missing, so rows that remain keep their items; setRowCount
            // has already removed rows past the end.
            if (fTable->item(Row, Column) == nullptr) {
                auto* Item = new QTableWidgetItem;
                Item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
                fTable->setItem(Row, Column, Item);
            }
        }
        fTable->item(Row, AddressColumn)->setText(RowAddressText(R, Row));
        QTableWidgetItem* Trend = fTable->item(Row, TrendColumn);
        Trend->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
        const bool Shown = std::find(fSettings.TrendRows.begin(), fSettings.TrendRows.end(), Row) !=
                           fSettings.TrendRows.end();
        Trend->setCheckState(Shown ? Qt::Checked : Qt::Unchecked);
    }
    fFilling = false;
    // The chart keeps only rows that still exist, and starts again for a new block.
    for (QLineSeries* Series : std::as_const(fSeries)) {
        fChart->removeSeries(Series);
        delete Series;
    }
    fSeries.clear();
    fFilling = true;
    // Loops over a copy, because TrendItemChanged may push onto fSettings.TrendRows and that would
    // invalidate iterators into the same vector.
    for (const int Row : std::vector<int>(fSettings.TrendRows))
        TrendItemChanged(Row, true);
    fFilling = false;
    // One changed mark per row, all cleared.
    fChanged.assign(R.Count, false);
    // Shown without marks; after a new block fHaveValues is false, so the value cells are blank
    // until the first good reply.
    ShowValues(false);
    UpdateChart();
}

// --- Values ---------------------------------------------------------------------------------------

void TPollWindow::ShowValues(bool MarkChanges) {
    const TPollRequest& R = fSettings.Request;
    const bool Bits = IsBitFunction(R.Function);
    // Without values Texts is empty, and every row gets an empty value.
    const QStringList Texts =
        fHaveValues ? RowTexts(R.Function, fSettings.Formats, fBits, fRegisters) : QStringList();
    // Bits have no formats: rows a register window left behind cover nothing.
    const std::vector<bool> Covered =
        Bits ? std::vector<bool>(R.Count, false) : CoveredRows(fSettings.Formats, R.Count);
    fChanged.assign(R.Count, false);
    fFilling = true;
    for (int Row = 0; Row < fTable->rowCount(); ++Row) {
        const QString Text = Row < Texts.size() ? Texts[Row] : QString();
        // A row is marked only when marking is asked for and its text differs from the last one
        // shown; rows beyond the previous texts are never marked.
        const bool Changed = MarkChanges && Row < fTexts.size() && fTexts[Row] != Text;
        fChanged[Row] = Changed;
        QTableWidgetItem* Value = fTable->item(Row, ValueColumn);
        Value->setText(Text);
        // The mark is kept both in ChangedRole, for readers of the model, and as the cell's
        // background.
        Value->setData(ChangedRole, Changed);
        Value->setBackground(Changed ? QBrush(ChangedColour) : QBrush());
        Value->setToolTip(Covered[Row] ? QStringLiteral("The second register of the value above.")
                                       : QString());
        fTable->item(Row, FormatColumn)
            ->setText(Bits ? QString()
                           : (Covered[Row] ? QStringLiteral("(second word)")
                                           : RowFormatCaption(fSettings.Formats[Row])));
    }
    fFilling = false;
    // The texts are kept even when unmarked: they are the base of the next comparison and what the
    // trend and the CSV read.
    fTexts = Texts;
}

void TPollWindow::SetRowFormat(const std::vector<int>& Rows, const TRowFormat& Format) {
    if (IsBitFunction(Request().Function))
        return;
    bool NewFormat = false;
    for (const int Row : Rows) {
        if (Row >= 0 && Row < static_cast<int>(fSettings.Formats.size())) {
            // NewFormat becomes true only if some row really gets a different format, so choosing
            // the same format again leaves the CSV header alone.
            NewFormat = NewFormat || !(fSettings.Formats[Row] == Format);
            fSettings.Formats[Row] = Format;
        }
    }
    // Shown again without marks: a new format is no new value. The chart
    // starts again for the rows whose numbers now mean something else.
    ShowValues(false);
    // A row's series is cleared even when its format did not change.
    for (const int Row : Rows) {
        if (QLineSeries* Series = fSeries.value(Row))
            Series->clear();
    }
    UpdateChart();
    // The lines from here on are in the new formats: the header says so again.
    if (fCsv.isOpen() && NewFormat)
        WriteCsvHeader();
    Changed();
}

void TPollWindow::FormatSelected(int Index) {
    // An index outside PollFormats, such as -1, is ignored.
    if (Index < 0 || Index >= static_cast<int>(PollFormats().size()))
        return;
    SetRowFormat(SelectedRows(), PollFormats()[Index]);
}

// selectedIndexes gives one index per cell, so a row with three selected cells comes three times;
// sort and unique leave each row once, ascending, and with no selection the current row is used.
std::vector<int> TPollWindow::SelectedRows() const {
    std::vector<int> Rows;
    for (const QModelIndex& Index : fTable->selectionModel()->selectedIndexes())
        Rows.push_back(Index.row());
    if (Rows.empty() && fTable->currentRow() >= 0)
        Rows.push_back(fTable->currentRow());
    std::sort(Rows.begin(), Rows.end());
    Rows.erase(std::unique(Rows.begin(), Rows.end()), Rows.end());
    return Rows;
}

int TPollWindow::RowCount() const {
    return fTable->rowCount();
}

QString TPollWindow::RowText(int Row) const {
    const QTableWidgetItem* Item = fTable->item(Row, ValueColumn);
    // A row outside the table reads as an empty text.
    return Item != nullptr ? Item->text() : QString();
}

bool TPollWindow::RowChanged(int Row) const {
    // A row outside the marks counts as unchanged.
    return Row >= 0 && Row < static_cast<int>(fChanged.size()) && fChanged[Row];
}

// --- Polling -----------------------------------------------------------------------------------------

void TPollWindow::StartPolling() {
    fSettings.Polling = true;
    // Starting with an interval restarts the timer, and Tick polls at once rather than one
    // interval later.
    fTimer.start(fSettings.Interval);
    Changed();
    Tick();
}

void TPollWindow::StopPolling() {
    // An outstanding poll is kept: its reply still reaches PollDone and is counted.
    fSettings.Polling = false;
    fTimer.stop();
    ShowStatus();
    Changed();
}

void TPollWindow::HostStateChanged() {
    // Rechecks the host's blocker and polls at once if the host now allows it.
    Tick();
}

void TPollWindow::ConnectionLost(const QString& Port, const QString& Reason) {
    // Only the last error changes; polling goes on, and the next Tick asks the host for a blocker
    // again.
    fLastError = QStringLiteral("Connection lost (port %1: %2) at %3")
                     .arg(Port, Reason, ErrorTime(QDateTime::currentMSecsSinceEpoch()));
    ShowCounts();
}

void TPollWindow::ForgetOutstandingPoll() {
    // Frees the slot, so the next Tick can send even though no reply came.
    fOutstandingID.reset();
    ShowStatus();
}

void TPollWindow::Tick() {
    if (fClosing)
        return;
    // The host is asked for a reason not to poll only while polling; stopped, the blocker is empty
    // and the status just says Stopped.
    fBlocker = fSettings.Polling ? fHost.PollBlocker() : QString();
    const qint64 Now = QDateTime::currentMSecsSinceEpoch();
    // A poll sent at t=0 and never answered blocks every tick; the first tick after t=60000 ms
    // drops it, and the same tick sends a new one.
    if (fOutstandingID && Now - fOutstandingSince > LostPollAge)
        fOutstandingID.reset();
    // At most one poll per window is outstanding at any time.
    if (fSettings.Polling && fBlocker.isEmpty() && !fOutstandingID) {
        try {
            fOutstandingID = fHost.SendPoll(*this, fSettings.Request, fSettings.LogPolls);
            fOutstandingSince = Now;
            ++fCounts.Polls;
        } catch (const std::exception& Error) {
            fBlocker = QString::fromStdString(Error.what());
        }
    }
    ShowStatus();
    ShowCounts();
}

void TPollWindow::PollDone(const TTransactionInfo& Info, const TPollRequest& Request, const TBitValues& Bits,
                           const TRegValues& Registers, const QString& ExceptionText) {
    // Only the reply to the outstanding poll frees the slot; a late reply to a forgotten poll is
    // counted but leaves a newer poll outstanding.
    if (fOutstandingID == Info.ID)
        fOutstandingID.reset();
    const qint64 Now = QDateTime::currentMSecsSinceEpoch();
    const QString Time = ErrorTime(Now);
    QString Result;
    // Every reply lands in exactly one counter; replies not named here count as errors.
    switch (Info.Reply) {
    case srNormalReply:
        ++fCounts.Good;
        break;
    case srNone:
        ++fCounts.Timeouts;
        break;
    case srExceptionReply:
        ++fCounts.Exceptions;
        break;
    default:
        ++fCounts.Errors;
        break;
    }
    // A normal reply leaves Result empty, so the last error is kept; an exception reply adds its
    // exception text.
    if (Info.Reply != srNormalReply) {
        Result = Stripped(TTransactionLog::ReplyText(Info.Reply));
        if (Info.Reply == srExceptionReply)
            Result += QStringLiteral(" (%1)").arg(ExceptionText);
    }
    if (!Result.isEmpty())
        fLastError = QStringLiteral("%1 at %2").arg(Result, Time);
    // A reply to the block asked for before an edit is counted, not shown.
    const bool Current = Request == fSettings.Request;
    // Values come only from a normal reply to the block asked for now.
    const bool Good = Info.Reply == srNormalReply && Current;
    if (Good) {
        // The first good reply after a new block has fHaveValues false, so it shows values
        // unmarked; later replies mark the rows whose text changed.
        const bool MarkChanges = fHaveValues;
        fBits = Bits;
        fRegisters = Registers;
        fHaveValues = true;
        ShowValues(MarkChanges);
        AddTrendPoints(Now);
    }
    // Every reply to the current block gives a CSV line; a failure has empty value fields and the
    // failure text as its result.
    if (Current)
        LogCsv(Now, Good, Good ? QStringLiteral("OK") : Result);
    ShowStatus();
    ShowCounts();
}

QString TPollWindow::StatusText() const {
    return fStatusLabel->text();
}

QString TPollWindow::LastErrorText() const {
    return fLastErrorLabel->text();
}

void TPollWindow::ShowStatus() {
    // The status checks stopped first, then a blocker, then reports the interval.
    QString Text;
    if (!fSettings.Polling)
        Text = QStringLiteral("Stopped.");
    else if (!fBlocker.isEmpty())
        Text = QStringLiteral("Not polling: %1").arg(fBlocker);
    else
        Text = QStringLiteral("Polling every %1 ms.").arg(fSettings.Interval);
    fStatusLabel->setText(Text);
    fStartStopButton->setText(fSettings.Polling ? QStringLiteral("St&op") : QStringLiteral("&Start"));
}

void TPollWindow::ShowCounts() {
    fCountsLabel->setText(QStringLiteral("Polls: %1   Good: %2   Timeouts: %3   Exceptions: %4   Errors: %5")
                              .arg(fCounts.Polls)
                              .arg(fCounts.Good)
                              .arg(fCounts.Timeouts)
                              .arg(fCounts.Exceptions)
                              .arg(fCounts.Errors));
    fLastErrorLabel->setText(
        QStringLiteral("Last error: %1").arg(fLastError.isEmpty() ? QStringLiteral("none") : fLastError));
}

// --- Writes ----------------------------------------------------------------------------------------------

void TPollWindow::RowDoubleClicked(int Row) {
    const TPollRequest& R = fSettings.Request;
    // Only coil and holding-register rows inside the block are written.
    if (!IsWritableFunction(R.Function) || Row < 0 || Row >= R.Count)
        return;
    // The second register of a 32-bit value writes the value it belongs to.
    if (R.Function == pfHoldingRegisters && CoveredRows(fSettings.Formats, R.Count)[Row])
        --Row;
    const int Address = R.Start + Row;
    bool Ok = false;
    QString Text;
    if (R.Function == pfCoils) {
        // Index 1 is "0": a coil showing 1 offers 0 and any other text offers 1, so accepting the
        // default toggles the coil.
        const QStringList Choices = {QStringLiteral("1"), QStringLiteral("0")};
        Text = QInputDialog::getItem(
            this, QStringLiteral("Write Coil"),
            QStringLiteral("Value of coil %1 at server %2:").arg(Address).arg(R.ServerAddress), Choices,
            RowText(Row) == QLatin1String("1") ? 1 : 0, false, &Ok);
    } else {
        // The dialog starts with the shown text, in the row's format, so a value can be edited
        // rather than retyped.
        Text = QInputDialog::getText(this, QStringLiteral("Write Holding Register"),
                                     QStringLiteral("Value of register %1 at server %2 (%3):")
                                         .arg(Address)
                                         .arg(R.ServerAddress)
                                         .arg(RowFormatCaption(fSettings.Formats[Row])),
                                     QLineEdit::Normal, RowText(Row), &Ok);
    }
    // A cancelled dialog writes nothing; WriteRow's exceptions pass up to the caller, which runs
    // this inside RunHandler.
    if (Ok)
        WriteRow(Row, Text);
}

void TPollWindow::WriteRow(int Row, const QString& Text) {
    const TPollRequest& R = fSettings.Request;
    // The checks of RowDoubleClicked are repeated here, because WriteRow can be reached directly.
    if (!IsWritableFunction(R.Function) || Row < 0 || Row >= R.Count)
        throw std::runtime_error("Only the rows of coils and holding registers can be written.");
    const auto Address = static_cast<std::uint16_t>(R.Start + Row);
    try {
        if (R.Function == pfCoils) {
            // The trimmed text must parse to exactly one bit.
            const TBitValues Bits = QuorvelCommon::BitsFromText({Text.trimmed().toStdString()});
            if (Bits.size() != 1)
                throw QuorvelCommon::EValueError("bad coil value '" + Text.toStdString() + "' (0 or 1)");
            fHost.WriteCoil(R.ServerAddress, Address, Bits[0]);
        } else {
            const TRowFormat& Format = fSettings.Formats[Row];
            const TRegValues Values =
                QuorvelCommon::RegistersFromText({Text.trimmed().toStdString()}, Format.Format, Format.Order);
            // The number of registers must be what one value of the row's format takes, so a list
            // of several values is refused.
            if (Values.size() != static_cast<std::size_t>(QuorvelCommon::RegistersPerValue(Format.Format)))
                throw QuorvelCommon::EValueError("one value, please: '" + Text.toStdString() + "'");
            // A two-register value at address 65535 gives 65535 + 2 = 65537, more than 65536, and
            // is refused before anything is sent.
            if (Address + Values.size() > 65536)
                throw QuorvelCommon::EValueError("the value's second register is past address 65535");
            fHost.WriteRegisters(R.ServerAddress, Address, Values);
        }
    } catch (const QuorvelCommon::EValueError& Error) {
        // The shared parsers speak in the tool's lower case; a box starts with a capital.
        QString Message = QString::fromStdString(Error.what());
        if (!Message.isEmpty())
            Message[0] = Message[0].toUpper();
        // Value errors become runtime errors with the capital; other exceptions, from the host's
        // write calls, pass through unchanged.
        throw std::runtime_error(Message.toStdString());
    }
}

// --- Trend chart ---------------------------------------------------------------------------------------

void TPollWindow::SetTrendRow(int Row, bool Shown) {
    if (Row < 0 || Row >= fTable->rowCount())
        return;
    // Only the check box is set: itemChanged then runs TrendItemChanged, which adds or removes the
    // row's series.
    fTable->item(Row, TrendColumn)->setCheckState(Shown ? Qt::Checked : Qt::Unchecked);
}

void TPollWindow::TrendItemChanged(int Row, bool Checked) {
    auto& Rows = fSettings.TrendRows;
    if (Checked) {
        // A row already in the list is not added twice.
        if (std::find(Rows.begin(), Rows.end(), Row) == Rows.end())
            Rows.push_back(Row);
        // One series per row, found by row number; attaching both axes puts it on the chart's
        // shared time and value ranges.
        if (!fSeries.contains(Row)) {
            auto* Series = new QLineSeries;
            Series->setName(QStringLiteral("Address %1").arg(RowAddressText(Request(), Row)));
            fChart->addSeries(Series);
            Series->attachAxis(fTimeAxis);
            Series->attachAxis(fValueAxis);
            fSeries.insert(Row, Series);
        }
    } else {
        std::erase(Rows, Row);
        // take removes the row from fSeries, so the deleted series is no longer reachable there.
        if (QLineSeries* Series = fSeries.take(Row)) {
            fChart->removeSeries(Series);
            delete Series;
        }
    }
    // While rows are filled, the chart is redrawn and saved once by the caller instead of once per
    // row.
    if (!fFilling) {
        UpdateChart();
        Changed();
    }
}

int TPollWindow::TrendPointCount(int Row) const {
    const QLineSeries* Series = fSeries.value(Row);
    // -1 tells a row without a series from one whose series is still empty.
    return Series != nullptr ? static_cast<int>(Series->count()) : -1;
}

void TPollWindow::AddTrendPoints(qint64 Now) {
    const TPollRequest& R = fSettings.Request;
    for (auto It = fSeries.begin(); It != fSeries.end(); ++It) {
        const int Row = It.key();
        // Rows with no text yet, as before the first good reply, are skipped.
        if (Row >= fTexts.size())
            continue;
        // Bit rows are read with a default format.
        const TRowFormat Format = IsBitFunction(R.Function) ? TRowFormat{} : fSettings.Formats[Row];
        // A text that gives no number adds no point; x is the reply time in milliseconds since the
        // epoch.
        if (const std::optional<double> Value = RowNumber(Format, fTexts[Row]))
            It.value()->append(static_cast<qreal>(Now), *Value);
    }
    UpdateChart();
}

void TPollWindow::UpdateChart() {
    // The chart is hidden when no row is trended; Settings then keeps the last split seen with it.
    fChartView->setVisible(!fSeries.isEmpty());
    const qint64 Now = QDateTime::currentMSecsSinceEpoch();
    // A 60 s window gives From = Now - 60000.
    const qint64 From = Now - qint64{fSettings.TrendWindow} * 1000;
    double Low = std::numeric_limits<double>::max();
    double High = std::numeric_limits<double>::lowest();
    for (QLineSeries* Series : std::as_const(fSeries)) {
        // Points that scrolled out are dropped, all but the last one before
        // the window, so the line still enters from the left edge.
        int Old = 0;
        // With points at From-3000, From-2000 and From+500, Old stops at 1, so only the first
        // point is removed.
        while (Old + 1 < Series->count() && Series->at(Old + 1).x() < From)
            ++Old;
        if (Old > 0)
            Series->removePoints(0, Old);
        for (const QPointF& Point : Series->points()) {
            Low = std::min(Low, Point.y());
            High = std::max(High, Point.y());
        }
    }
    fTimeAxis->setRange(QDateTime::fromMSecsSinceEpoch(From), QDateTime::fromMSecsSinceEpoch(Now));
    // With no points at all the value axis shows 0 to 1.
    if (Low > High) {
        Low = 0;
        High = 1;
    }
    // A range 0..100 gets a margin of 5 and shows -5..105; a flat line at 5 gets max(1, 0.25) = 1
    // and shows 4..6.
    const double Margin = High > Low ? (High - Low) * 0.05 : std::max(1.0, std::abs(High) * 0.05);
    fValueAxis->setRange(Low - Margin, High + Margin);
    fValueAxis->applyNiceNumbers();
    fValueAxis->setTitleText(TrendValueTitle(Request().Function, fSettings.Formats, fSettings.TrendRows));
}

// --- CSV and clipboard -------------------------------------------------------------------------------

void TPollWindow::StartCsvLog(const QString& FileName) {
    // Any open log is closed first, so starting again moves the log to the new file.
    StopCsvLog();
    fCsv.setFileName(FileName);
    // Truncate overwrites an existing file; a file that cannot be opened throws with its error
    // string, and the button stays as it was.
    if (!fCsv.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        throw std::runtime_error(
            QStringLiteral("Cannot open file \"%1\". %2").arg(FileName, fCsv.errorString()).toStdString());
    WriteCsvHeader();
    fCsvButton->setText(QStringLiteral("Stop C&SV Log"));
    fCsvButton->setToolTip(FileName);
}

void TPollWindow::StopCsvLog() {
    // Closing is skipped when no file is open, so a second call only resets the button.
    if (fCsv.isOpen())
        fCsv.close();
    fCsvButton->setText(QStringLiteral("Log to C&SV..."));
    fCsvButton->setToolTip(QStringLiteral("Writes every poll to a CSV file: the time, then a column a row."));
}

QString TPollWindow::CsvLogFileName() const {
    // Empty while no log is open.
    return fCsv.isOpen() ? fCsv.fileName() : QString();
}

void TPollWindow::WriteCsvHeader() {
    // The header is flushed at once, so it is on disk before the first line.
    fCsv.write((CsvLine(CsvHeader(Request(), fSettings.Formats)) + QLatin1Char('\n')).toUtf8());
    fCsv.flush();
}

void TPollWindow::LogCsv(qint64 Now, bool Good, const QString& Result) {
    if (!fCsv.isOpen())
        return;
    // With a count of 3 a line has five fields: the time, three values and the result.
    QStringList Fields{
        QDateTime::fromMSecsSinceEpoch(Now).toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"))};
    for (int Row = 0; Row < Request().Count; ++Row)
        Fields << (Good && Row < fTexts.size() ? fTexts[Row] : QString());
    Fields << Result;
    // A file that fails (a full disk) stops the log instead of failing every poll.
    if (fCsv.write((CsvLine(Fields) + QLatin1Char('\n')).toUtf8()) < 0 || !fCsv.flush()) {
        const QString Error = fCsv.errorString();
        StopCsvLog();
        // The message shows with the next ShowCounts, which PollDone runs right after this.
        fLastError = QStringLiteral("the CSV log stopped: %1").arg(Error);
    }
}

QString TPollWindow::SelectionText() const {
    QModelIndexList Indexes = fTable->selectionModel()->selectedIndexes();
    // Sorted by row, then column, so cells come in reading order whatever order they were selected
    // in.
    std::sort(Indexes.begin(), Indexes.end(), [](const QModelIndex& A, const QModelIndex& B) {
        return A.row() != B.row() ? A.row() < B.row() : A.column() < B.column();
    });
    QStringList Lines;
    int LastRow = -1;
    for (const QModelIndex& Index : Indexes) {
        const QString Cell =
            Index.column() == TrendColumn
                ? (fTable->item(Index.row(), TrendColumn)->checkState() == Qt::Checked ? QStringLiteral("yes")
                                                                                       : QString())
                : fTable->item(Index.row(), Index.column())->text();
        if (Index.row() != LastRow) {
            Lines << Cell;
            LastRow = Index.row();
        } else {
            Lines.back() += QLatin1Char('\t') + Cell;
        }
    }
    // Selecting cells (0,0), (0,1) and (2,1) gives "a\tb\nc\n": tabs within a row, a newline
    // ending each row, and an empty text for no selection.
    return Lines.isEmpty() ? QString() : Lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

void TPollWindow::CopySelection() {
    const QString Text = SelectionText();
    // An empty selection leaves the clipboard as it was.
    if (!Text.isEmpty())
        QApplication::clipboard()->setText(Text);
}

void TPollWindow::ShowContextMenu(const QPoint& Pos) {
    QMenu Menu(this);
    Menu.addAction(QStringLiteral("&Copy"), QKeySequence::Copy, this, [this] { CopySelection(); });
    // The format submenu is left out for bit functions.
    if (!IsBitFunction(Request().Function)) {
        QMenu* Formats = Menu.addMenu(QStringLiteral("&Format"));
        for (std::size_t I = 0; I < PollFormats().size(); ++I)
            Formats->addAction(RowFormatCaption(PollFormats()[I]), this,
                               [this, I] { RunHandler(this, [&] { FormatSelected(static_cast<int>(I)); }); });
    }
    // The rows are taken once, when the menu opens, and both trend actions use that list.
    const std::vector<int> Rows = SelectedRows();
    Menu.addAction(QStringLiteral("Show in &Trend"), this, [this, Rows] {
        for (const int Row : Rows)
            SetTrendRow(Row, true);
    });
    Menu.addAction(QStringLiteral("&Hide from Trend"), this, [this, Rows] {
        for (const int Row : Rows)
            SetTrendRow(Row, false);
    });
    Menu.exec(fTable->viewport()->mapToGlobal(Pos));
}

// --- Settings and closing ---------------------------------------------------------------------

TPollSettings TPollWindow::Settings() const {
    TPollSettings S = fSettings;
    // The copy gets the live geometry, which fSettings does not track.
    S.Geometry = geometry();
    // The split as it stands after a resize; while the chart is hidden its
    // pane has no height, and the split last seen with it is kept.
    const QList<int> Sizes = fSplitter->sizes();
    // Sizes are taken only while the chart shows and both panes have height; otherwise the split
    // last kept in fSettings stays.
    if (fChartView->isVisible() && Sizes.size() == 2 && Sizes[0] > 0 && Sizes[1] > 0)
        S.SplitterSizes = Sizes;
    return S;
}

void TPollWindow::Changed() {
    // A settings file that cannot be written is reported; the window goes on.
    if (!fClosing)
        RunHandler(this, [this] { fHost.PollWindowChanged(*this); });
}

void TPollWindow::moveEvent(QMoveEvent* Event) {
    QWidget::moveEvent(Event);
    // Events before the window shows, such as the constructor's setGeometry, start no save.
    if (isVisible())
        fSaveTimer.start();
}

void TPollWindow::resizeEvent(QResizeEvent* Event) {
    QWidget::resizeEvent(Event);
    if (isVisible())
        fSaveTimer.start();
}

bool TPollWindow::eventFilter(QObject* Watched, QEvent* Event) {
    // Any cell of the row counts, unlike the view's own double-click signal.
    if (Watched == fTable->viewport() && Event->type() == QEvent::MouseButtonDblClick) {
        const QPoint Pos = static_cast<QMouseEvent*>(Event)->position().toPoint();
        if (const QTableWidgetItem* Item = fTable->itemAt(Pos)) {
            const int Row = Item->row();
            RunHandler(this, [&] { RowDoubleClicked(Row); });
            // Returning true consumes the event, so the view's own double-click handling does not
            // run as well; a double-click on empty space falls through.
            return true;
        }
    }
    return QWidget::eventFilter(Watched, Event);
}

void TPollWindow::closeEvent(QCloseEvent* Event) {
    // fClosing is set first so no Tick or Changed runs while the window shuts down; the timers
    // stop, the CSV file closes, and the host is told last.
    fClosing = true;
    fTimer.stop();
    fSaveTimer.stop();
    StopCsvLog();
    Event->accept();
    fHost.PollWindowClosed(*this);
}
