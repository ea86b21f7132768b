#include "QuorvelDemoMain.h"

#include "FileAccess.h"
#include "IniFile.h"
#include "IntegerConversion.h"
#include "ModbusConnectionEditor.h"
#include "NetworkAddress.h"
#include "PageLayout.h"
#include "QuorvelAboutBox.h"
#include "QuorvelDemoApplication.h"
#include "RtfReader.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFrame>
#include <QGuiApplication>
#include <QInputDialog>
#include <QLabel>
#include <QPainter>
#include <QProxyStyle>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QShortcut>
#include <QSplitter>
#include <QStatusBar>
#include <QStyle>
#include <QStyleOption>
#include <QTabBar>
#include <QTcpSocket>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <system_error>
#include <utility>

using namespace Quorvel;

namespace {

// Mode names by TConnectionMode.
const char* const ConnectionModeNames[] = {"CLIENT", "SERVER"};

constexpr int HintPause = 20000;

// The application's style with less room beside each tab's caption.
class TCompactTabStyle : public QProxyStyle {
public:
    explicit TCompactTabStyle(QObject* Parent) : QProxyStyle() { setParent(Parent); }

    int pixelMetric(PixelMetric Metric, const QStyleOption* Option, const QWidget* Widget) const override {
        const int Value = QProxyStyle::pixelMetric(Metric, Option, Widget);
        return Metric == PM_TabBarTabHSpace ? Value / 2 : Value;
    }
};

// The application's style, with the frame of a read-only text view drawn in
// the highlight colour while the view has the focus: the style marks the
// focus of edits and buttons, not of such views, and Tab seemed to go nowhere.
class TFocusFrameStyle : public QProxyStyle {
public:
    explicit TFocusFrameStyle(QObject* Parent) : QProxyStyle() { setParent(Parent); }

    void drawPrimitive(PrimitiveElement Element, const QStyleOption* Option, QPainter* Painter,
                       const QWidget* Widget) const override {
        QProxyStyle::drawPrimitive(Element, Option, Painter, Widget);
        if (Element != PE_Frame || !(Option->state & State_HasFocus))
            return;
        const auto* Frame = qobject_cast<const QFrame*>(Widget);
        const int Width = std::max(1, Frame != nullptr ? Frame->frameWidth() : 1);
        Painter->save();
        Painter->setPen(QPen(Option->palette.color(QPalette::Highlight), 0));
        Painter->setBrush(Qt::NoBrush);
        for (int I = 0; I < Width; ++I)
            Painter->drawRect(Option->rect.adjusted(I, I, -1 - I, -1 - I));
        Painter->restore();
    }
};

// Runs an action once, when a widget is first shown: its layout has given it
// its size by then.
class TFirstShowHook : public QObject {
public:
    TFirstShowHook(QWidget* Target, std::function<void()> Action)
        : QObject(Target), fAction(std::move(Action)) {
        Target->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* Watched, QEvent* Event) override {
        if (Event->type() == QEvent::Show && fAction) {
            Watched->removeEventFilter(this);
            std::exchange(fAction, nullptr)();
        }
        return false;
    }

private:
    std::function<void()> fAction;
};

// A status bar panel that shows as much of its text as fits, eliding the
// middle (where a long port path differs least), with the whole text as its
// hint. text() stays the whole text.
class TElidedLabel : public QLabel {
public:
    TElidedLabel(QWidget* Parent, int MinimumWidth) : QLabel(Parent), fMinimumWidth(MinimumWidth) {}

    QSize minimumSizeHint() const override {
        return QSize(fMinimumWidth, QLabel::minimumSizeHint().height());
    }
    QSize sizeHint() const override {
        const QSize Hint = QLabel::sizeHint();
        return QSize(std::max(fMinimumWidth, Hint.width()), Hint.height());
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter Painter(this);
        const QRect Area = contentsRect();
        const QString Shown = fontMetrics().elidedText(text(), Qt::ElideMiddle, Area.width());
        style()->drawItemText(&Painter, Area, QStyle::visualAlignment(layoutDirection(), alignment()),
                              palette(), isEnabled(), Shown, foregroundRole());
    }

private:
    int fMinimumWidth;
};

// Makes a list's first row current when the list gets the focus without one.
class TListFocusFilter : public QObject {
public:
    explicit TListFocusFilter(QAbstractItemView* List) : QObject(List) { List->installEventFilter(this); }

protected:
    bool eventFilter(QObject* Watched, QEvent* Event) override {
        // A list that gets the focus without a current row makes its first
        // row current, so that the keys act on a row the user can see.
        if (Event->type() == QEvent::FocusIn) {
            auto* List = static_cast<QAbstractItemView*>(Watched);
            QAbstractItemModel* Model = List->model();
            if (Model != nullptr && !List->currentIndex().isValid() && Model->rowCount() > 0)
                List->setCurrentIndex(Model->index(0, 0));
        }
        return false;
    }
};

constexpr int MinAddress = 1;
constexpr int MaxAddress = 247;

QString ErrorText(std::exception_ptr Error) {
    return QString::fromStdString(ExceptionMessage(Error));
}

} // namespace

// --- Start-up and shut-down ---------------------------------------------------------------

TQuorvelDemoMainForm::TQuorvelDemoMainForm(QWidget* AOwner, const QString& DataDirectory, const QString& Port,
                                           std::optional<TConnectionMode> SessionMode)
    : QMainWindow(AOwner) {
    // The window, its controls and its components; the connection is closed
    // with every property at its default.
    setupUi(this);
    fDataDirectory = DataDirectory.isEmpty() ? QCoreApplication::applicationDirPath() : DataDirectory;
    if (!fDataDirectory.endsWith(QLatin1Char('/')))
        fDataDirectory += QLatin1Char('/');
    fLog = std::make_unique<TTransactionLog>(LogMemo, LogFileName());

    // Four tabs share 393 pixels: tighter tab padding keeps them all in view.
    // The window owns the style, so it outlives the tab bar that uses it.
    PageControl1->tabBar()->setStyle(new TCompactTabStyle(this));

    QPalette IntroPalette = IntroductionRichEdit->palette();
    IntroPalette.setColor(QPalette::Base, IntroPalette.color(QPalette::ToolTipBase));
    IntroPalette.setColor(QPalette::Text, IntroPalette.color(QPalette::ToolTipText));
    IntroductionRichEdit->setPalette(IntroPalette);
    // The two read-only views show the focus as the controls do.
    auto* FocusStyle = new TFocusFrameStyle(this);
    IntroductionRichEdit->setStyle(FocusStyle);
    LogMemo->setStyle(FocusStyle);

    // The first two panels start at their designed widths and grow to show
    // their whole text; the first, which holds the port, elides when the
    // window is too narrow. The third takes the rest.
    static const int PanelWidths[] = {190, 150, 0};
    for (int I = 0; I < 3; ++I) {
        fStatusPanels[I] = I == 0 ? new TElidedLabel(StatusBar1, PanelWidths[0]) : new QLabel(StatusBar1);
        fStatusPanels[I]->setObjectName(QStringLiteral("StatusBar1Panel%1").arg(I));
        if (PanelWidths[I] > 0) {
            fStatusPanels[I]->setMinimumWidth(PanelWidths[I]);
            StatusBar1->addWidget(fStatusPanels[I]);
        } else {
            StatusBar1->addWidget(fStatusPanels[I], 1);
        }
    }
    PrepareKeyboardAndLayout();

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(250);
    connect(Timer1, &QTimer::timeout, this, [this] { RunHandler(this, [this] { Timer1Timer(); }); });
    Timer1->start();
    fReopenTimer = new QTimer(this);
    fReopenTimer->setObjectName(QStringLiteral("ReopenTimer"));
    fReopenTimer->setInterval(1000);
    connect(fReopenTimer, &QTimer::timeout, this,
            [this] { RunHandler(this, [this] { ReopenTimerTimer(); }); });

    ModbusConnection1 = std::make_unique<TModbusConnection>(nullptr);
    ModbusConnection1->SetName("ModbusConnection1");
    ModbusClient1 = std::make_unique<TModbusClient>(nullptr);
    ModbusClient1->SetName("ModbusClient1");
    ModbusClient1->SetConnection(ModbusConnection1.get());
    ModbusServer1 = std::make_unique<TModbusServer>(nullptr);
    ModbusServer1->SetName("ModbusServer1");
    ModbusServer1->SetConnection(ModbusConnection1.get());

    ModbusConnection1->OnBeforeOpen = [this](TComponent* Sender) { ModbusConnection1BeforeOpen(Sender); };
    ModbusConnection1->OnAfterOpen = [this](TComponent* Sender) { ModbusConnection1AfterOpen(Sender); };
    ModbusConnection1->OnBeforeClose = [this](TComponent* Sender) { ModbusConnection1BeforeClose(Sender); };
    ModbusConnection1->OnAfterClose = [this](TComponent* Sender) { ModbusConnection1AfterClose(Sender); };
    ModbusConnection1->OnPortLost = [this](TComponent* Sender, const std::string& LostPort,
                                           const std::string& Reason) {
        ModbusConnection1PortLost(Sender, LostPort, Reason);
    };
    ModbusConnection1->OnFrameSend = [this](TComponent* Sender, const TFrameData& Data) {
        ModbusConnection1FrameSend(Sender, Data);
    };
    ModbusConnection1->OnFrameReceive = [this](TComponent* Sender, const TFrameData& Data) {
        ModbusConnection1FrameReceive(Sender, Data);
    };
    ConnectClientPanels();
    ConnectServerItemMap();

    const auto OnTriggered = [this](QAction* Item, void (TQuorvelDemoMainForm::*Handler)()) {
        connect(Item, &QAction::triggered, this,
                [this, Handler] { RunHandler(this, [this, Handler] { (this->*Handler)(); }); });
    };
    OnTriggered(FileExitItem, &TQuorvelDemoMainForm::FileExitItemClick);
    OnTriggered(ToolsConnectionOptionsItem, &TQuorvelDemoMainForm::ToolsConnectionOptionsItemClick);
    OnTriggered(ToolsClientOptionsItem, &TQuorvelDemoMainForm::ToolsClientOptionsItemClick);
    OnTriggered(ToolsServerOptionsItem, &TQuorvelDemoMainForm::ToolsServerOptionsItemClick);
    OnTriggered(ToolsDiscardPendingTransactionsItem,
                &TQuorvelDemoMainForm::ToolsDiscardPendingTransactionsItemClick);
    OnTriggered(ToolsClearTransactionLogItem, &TQuorvelDemoMainForm::ToolsClearTransactionLogItemClick);
    OnTriggered(ToolsLogTransactionsToFileItem, &TQuorvelDemoMainForm::ToolsLogTransactionsToFileItemClick);
    OnTriggered(HelpAboutItem, &TQuorvelDemoMainForm::HelpAboutItemClick);
    // Poll windows: a client's tool, in a group of its own above the queue commands.
    ToolsNewPollWindowItem = new QAction(QStringLiteral("&New Poll Window…"), this);
    ToolsNewPollWindowItem->setObjectName(QStringLiteral("ToolsNewPollWindowItem"));
    ToolsMenu->insertAction(ToolsDiscardPendingTransactionsItem, ToolsNewPollWindowItem);
    ToolsMenu->insertSeparator(ToolsDiscardPendingTransactionsItem);
    OnTriggered(ToolsNewPollWindowItem, &TQuorvelDemoMainForm::ToolsNewPollWindowItemClick);
    ToolsConnectionOptionsItem->setEnabled(ConnectionEditorAvailable);

    // The start-up sequence. Errors of its steps are shown without a parent
    // (the window is not on the screen yet), and start-up goes on. The port of
    // this run decides which key gives the transmission mode.
    fPortOverride = Port;
    RunHandler(nullptr, [this] { LoadSettingsFile(); });
    // The closed connection takes any name; nothing writes it to the file here.
    if (!Port.isEmpty())
        ModbusConnection1->SetPort(Port.toStdString());
    if (SessionMode) {
        fSavedConnectionMode = ModbusConnection1->ConnectionMode();
        ModbusConnection1->SetConnectionMode(*SessionMode);
    }
    ToolsLogTransactionsToFileItem->setChecked(fLog->LogTransactionsToFile());
    WriteWelcomeLines();
    RunHandler(nullptr, [this] {
        fServerItemsLoadFailed = true; // until the map has loaded
        LoadServerItems(ServerItemsFileName());
        fServerItemsLoadFailed = false;
    });
    OpenConnection();
    UpdateModeView();
    UpdateStatusBar();
    SetHintHidePause(HintPause);
    PageControl1->setCurrentWidget(IntroductionTabSheet);
    RunHandler(nullptr, [this] { PrepareClientPanels(); });
    RunHandler(nullptr, [this] { LoadIntroduction(); });
    RunHandler(nullptr, [this] { RestorePollWindows(); });
    PlaceWindow();
    new TFirstShowHook(Splitter1, [this] {
        if (!fPendingSplit.isEmpty())
            Splitter1->setSizes(std::exchange(fPendingSplit, {}));
    });
}

TQuorvelDemoMainForm::~TQuorvelDemoMainForm() {
    // The close handlers stay silent from here on. The components go in
    // reverse order of creation; the connection closes as it goes. The log
    // outlives them, so nothing they still do can reach a freed log.
    fDestroying = true;
    Timer1->stop();
    // The poll windows go first; their sections stay in the settings file.
    for (TPollWindow* Window : std::exchange(fPollWindows, {}))
        delete Window;
    ModbusServer1.reset();
    ModbusClient1.reset();
    ModbusConnection1.reset();
    fLog.reset();
}

QString TQuorvelDemoMainForm::SettingsFileName() const {
    return fDataDirectory + QStringLiteral("QuorvelDemo.dat");
}

QString TQuorvelDemoMainForm::ServerItemsFileName() const {
    return fDataDirectory + QStringLiteral("ServerItems.dat");
}

QString TQuorvelDemoMainForm::LogFileName() const {
    return fDataDirectory + QStringLiteral("TransactionLog.txt");
}

QString TQuorvelDemoMainForm::IntroductionFileName() const {
    return fDataDirectory + QStringLiteral("Introduction.rtf");
}

void TQuorvelDemoMainForm::LoadSettingsFile() {
    TIniFile IniFile(SettingsFileName());
    LoadSettings(IniFile);
}

void TQuorvelDemoMainForm::SaveSettingsFile() {
    TIniFile IniFile(SettingsFileName());
    SaveSettings(IniFile);
}

void TQuorvelDemoMainForm::WriteWelcomeLines() {
    const QString Lines[] = {
        QString(),
        fLog->LogTransactionsToFile()
            ? QStringLiteral("*** Transactions are now being logged to both screen and file.")
            : QStringLiteral("*** Transactions are now being logged to screen only."),
        QString(),
        QStringLiteral("*** Welcome to Quorvel VCL Demo!"),
        QStringLiteral("*** Running on Quorvel version %1").arg(QLatin1String(QuorvelVersion)),
        QString(),
        QStringLiteral("*** To specify in which connection mode to operate:"),
        QStringLiteral("*** [1] Select 'Tools -> Modbus Connection Options...' from the menu."),
        QStringLiteral("*** [2] A dialog will appear."),
        QStringLiteral("*** [3] Go to 'Modbus Transaction Management' page."),
        QStringLiteral("*** [4] Locate 'Connection Mode' group box."),
        QStringLiteral("*** [5] Select 'Client' radio button to operate as local client."),
        QStringLiteral("*** [6] Select 'Server' radio button to operate as local server."),
        QStringLiteral("*** [7] Click OK button to close the dialog and apply the changes."),
        QString(),
    };
    // Every line reaches the view even when the log file fails; its error is
    // shown once.
    std::exception_ptr FirstError;
    for (const QString& Line : Lines) {
        try {
            AddLogLine(Line);
        } catch (...) {
            if (!FirstError)
                FirstError = std::current_exception();
        }
    }
    if (FirstError)
        HandleException(FirstError, nullptr);
}

QString TQuorvelDemoMainForm::OpenErrorText(std::exception_ptr Error) const {
    const QString Text = ErrorText(Error);
    QString Message = Text; // the library's message, without the port it names
    try {
        std::rethrow_exception(Error);
    } catch (const EQuorvelError& E) {
        // The errors of opening and setting up the device; a path that is no
        // terminal opens, and fails at its first terminal setting.
        const int Id = E.Id();
        if (Id != qmOpenPortFailed && Id != qmInitIOBuffersFailed && Id != qmInitCommTimeoutsFailed &&
            Id != qmInitEventMaskFailed)
            return Text;
        if (dynamic_cast<const EQuorvelOpenError*>(&E) != nullptr)
            Message = QString::fromUtf8(QuorvelMessageText(Id));
    } catch (...) {
        return Text;
    }
    const TModbusConnection& C = *ModbusConnection1;
    // A network port has no device to ask: the library's reason is the
    // system's, except for a name it cannot take, where the demo says what is
    // wrong with it.
    if (C.IsTcp()) {
        const QString Port = QString::fromStdString(C.Port());
        const QString Problem = TcpPortNameProblem(Port);
        return Problem.isEmpty() ? Text : QStringLiteral("%1 (%2: %3)").arg(Message, Port, Problem);
    }
    // A listening open of the same device asks the system why, so that a path
    // that is no terminal reads "not a serial port". It sends nothing and
    // closes at once.
    const std::string Path = SerialPortPath(C.Port());
    try {
        TSerialListener Probe(C.Port(), 19200, C.DataBits(), C.Parity(), C.StopBits());
        return Text; // it opens now: the library's text is all there is to say
    } catch (const std::system_error& E) {
        const QString Reason = E.code() == std::errc::inappropriate_io_control_operation
                                   ? QStringLiteral("not a serial port")
                                   : QString::fromLocal8Bit(std::strerror(E.code().value()));
        return QStringLiteral("%1 (%2: %3)").arg(Message, QString::fromStdString(Path), Reason);
    } catch (...) {
        return Text;
    }
}

void TQuorvelDemoMainForm::LogOpenFailure(std::exception_ptr Error) {
    const QString Text = OpenErrorText(Error);
    RunHandler(this, [&] { AddLogLine(QStringLiteral("Failed to open Modbus connection. %1\n").arg(Text)); });
}

void TQuorvelDemoMainForm::OpenConnection() {
    try {
        ModbusConnection1->Open();
    } catch (...) {
        const std::exception_ptr Error = std::current_exception();
        LogOpenFailure(Error);
        try {
            std::rethrow_exception(Error);
        } catch (const EAbort&) {
            return; // the silent error shows no box
        } catch (...) {
        }
        fStartupOpenError = OpenErrorText(Error);
    }
}

void TQuorvelDemoMainForm::ShowStartupOpenError() {
    if (fStartupOpenError.isEmpty())
        return;
    const QString Text = std::exchange(fStartupOpenError, QString());
    ShowErrorBox(Text, this);
}

void TQuorvelDemoMainForm::LoadIntroduction() {
    const QString FileName = IntroductionFileName();
    const std::optional<QByteArray> Rtf = ReadFileIfExists(FileName);
    if (!Rtf)
        throw std::runtime_error(CannotOpenFileText(FileName, ErrnoText(ENOENT)));
    ReadRtf(*Rtf, *IntroductionRichEdit->document());
    IntroductionRichEdit->moveCursor(QTextCursor::Start);
}

void TQuorvelDemoMainForm::PrepareKeyboardAndLayout() {
    // The operation pages scroll when the window is smaller than their
    // controls; the item map's list shrinks instead.
    for (QWidget* Page :
         {static_cast<QWidget*>(DiscreteAccessTabSheet), static_cast<QWidget*>(RegisterAccessTabSheet),
          static_cast<QWidget*>(DiagnosticsTabSheet)})
        MakeScrollable(Page);
    for (QWidget* Page :
         {static_cast<QWidget*>(DiscreteAccessTabSheet), static_cast<QWidget*>(RegisterAccessTabSheet),
          static_cast<QWidget*>(DiagnosticsTabSheet), static_cast<QWidget*>(ServerMapTabSheet)}) {
        SetReadingTabOrder(Page);
        // Enter presses a focused button, as Space does.
        for (QPushButton* Button : Page->findChildren<QPushButton*>())
            Button->setAutoDefault(true);
    }
    // A value list is one Tab stop: the arrows move between its rows.
    for (QAbstractItemView* List :
         {static_cast<QAbstractItemView*>(DiscreteAccessTabSheet->DiscreteListView),
          static_cast<QAbstractItemView*>(RegisterAccessTabSheet->RegisterListView),
          static_cast<QAbstractItemView*>(ServerMapTabSheet->ServerItemsListView)}) {
        List->setTabKeyNavigation(false);
        new TListFocusFilter(List);
    }

    // F10 opens the first menu, as on other desktops.
    auto* MenuKey = new QShortcut(QKeySequence(Qt::Key_F10), this);
    MenuKey->setObjectName(QStringLiteral("MenuKeyShortcut"));
    connect(MenuKey, &QShortcut::activated, this, [this] {
        const QList<QAction*> Menus = MainMenu1->actions();
        if (!Menus.isEmpty()) {
            MainMenu1->setFocus(Qt::ShortcutFocusReason);
            MainMenu1->setActiveAction(Menus.front());
        }
    });

    // The log's text size: Ctrl++ and Ctrl+- (Ctrl+wheel is the view's own),
    // Ctrl+0 back to the size it started with.
    const QFont LogFont = LogMemo->font();
    const auto AddZoom = [this](const QList<QKeySequence>& Keys, auto Action) {
        for (const QKeySequence& Key : Keys) {
            auto* Shortcut = new QShortcut(Key, this);
            connect(Shortcut, &QShortcut::activated, this, Action);
        }
    };
    AddZoom({QKeySequence::ZoomIn, QKeySequence(Qt::CTRL | Qt::Key_Equal)}, [this] { LogMemo->zoomIn(1); });
    AddZoom({QKeySequence::ZoomOut}, [this] { LogMemo->zoomOut(1); });
    AddZoom({QKeySequence(Qt::CTRL | Qt::Key_0)}, [this, LogFont] { LogMemo->setFont(LogFont); });
}

// --- Mode view and status bar ------------------------------------------------------------

void TQuorvelDemoMainForm::UpdateModeView() {
    const TConnectionMode Mode = ModbusConnection1->ConnectionMode();
    const bool Client = Mode == cmClient;
    setWindowTitle(QStringLiteral("%1 [LOCAL %2 MODE]")
                       .arg(ApplicationTitle(), QLatin1String(ConnectionModeNames[Mode])));

    ToolsClientOptionsItem->setVisible(Client);
    ToolsServerOptionsItem->setVisible(!Client);
    ToolsDiscardPendingTransactionsItem->setVisible(Client);
    if (ToolsNewPollWindowItem != nullptr)
        ToolsNewPollWindowItem->setVisible(Client);
    PageControl1->setTabVisible(PageControl1->indexOf(RegisterAccessTabSheet), Client);
    PageControl1->setTabVisible(PageControl1->indexOf(DiscreteAccessTabSheet), Client);
    PageControl1->setTabVisible(PageControl1->indexOf(DiagnosticsTabSheet), Client);
    PageControl1->setTabVisible(PageControl1->indexOf(ServerMapTabSheet), !Client);
}

void TQuorvelDemoMainForm::UpdateStatusBar() {
    const QString Port = QString::fromStdString(ModbusConnection1->Port());
    if (ModbusConnection1->Active())
        fStatusPanels[0]->setText(QStringLiteral("Modbus connection: Opened [%1]").arg(Port));
    else if (fReopenTimer->isActive()) // a lost port, reopened once it is back
        fStatusPanels[0]->setText(
            QStringLiteral("Modbus connection: Waiting for %1 to come back…").arg(Port));
    else
        fStatusPanels[0]->setText(QStringLiteral("Modbus connection: Closed"));
    // A long port path may not fit the panel; its hint shows all of it.
    fStatusPanels[0]->setToolTip(fStatusPanels[0]->text());
    fStatusPanels[1]->setText(
        ModbusConnection1->ConnectionMode() == cmServer
            ? QStringLiteral("Local server address: %1").arg(ModbusServer1->Address())
            : QStringLiteral("Remote server address: %1").arg(ModbusClient1->ServerAddress()));
}

void TQuorvelDemoMainForm::Timer1Timer() {
    if (ModbusConnection1->ConnectionMode() == cmServer) {
        fStatusPanels[2]->clear();
        return;
    }
    const std::int32_t Count = ModbusConnection1->CountPendingTransactions(nullptr);
    if (Count >= 2)
        fStatusPanels[2]->setText(QStringLiteral("There are %1 pending transactions.").arg(Count));
    else if (Count == 1)
        fStatusPanels[2]->setText(QStringLiteral("There is 1 pending transaction."));
    else
        fStatusPanels[2]->setText(QStringLiteral("Transaction queue is empty."));
}

// --- The window's place and size ----------------------------------------------------------

QSize TQuorvelDemoMainForm::FrameAllowance() const {
    if (isVisible())
        return frameGeometry().size() - geometry().size();
    // A title bar and thin borders, as most window managers draw them.
    constexpr int Border = 4;
    return QSize(2 * Border, style()->pixelMetric(QStyle::PM_TitleBarHeight) + 2 * Border);
}

void TQuorvelDemoMainForm::MoveInto(const QRect& Available, QPoint FramePos, QSize Size) {
    const QSize Allowance = FrameAllowance();
    Size = Size.boundedTo(Available.size() - Allowance).expandedTo(minimumSize());
    const QSize Frame = Size + Allowance;
    // The frame as a whole on the screen: a window that was at the edge, or
    // on a bigger screen, comes back whole.
    const int X = std::clamp(FramePos.x(), Available.left(),
                             std::max(Available.left(), Available.right() + 1 - Frame.width()));
    const int Y = std::clamp(FramePos.y(), Available.top(),
                             std::max(Available.top(), Available.bottom() + 1 - Frame.height()));
    resize(Size);
    move(X, Y);
}

void TQuorvelDemoMainForm::PlaceWindow() {
    const std::optional<TWindowPlacement> Saved = LoadWindowPlacement();
    if (!Saved) {
        PlaceWindowFirst();
        return;
    }
    // The screen that holds most of the window. A place off every screen (a
    // screen unplugged since, a file edited by hand) is the middle of the
    // primary screen.
    const QRect Frame(Saved->Geometry.topLeft(), Saved->Geometry.size() + FrameAllowance());
    QScreen* Screen = nullptr;
    qint64 Most = 0;
    for (QScreen* Candidate : QGuiApplication::screens()) {
        const QRect Shared = Candidate->availableGeometry().intersected(Frame);
        const qint64 Area = Shared.isEmpty() ? 0 : qint64(Shared.width()) * Shared.height();
        if (Area > Most) {
            Screen = Candidate;
            Most = Area;
        }
    }
    QPoint Pos = Frame.topLeft();
    if (Screen == nullptr) {
        Screen = QGuiApplication::primaryScreen();
        if (Screen == nullptr)
            return;
        const QRect Available = Screen->availableGeometry();
        const QSize Size = Frame.size().boundedTo(Available.size());
        Pos = Available.center() - QPoint(Size.width() / 2, Size.height() / 2);
    }
    MoveInto(Screen->availableGeometry(), Pos, Saved->Geometry.size());
    if (Saved->Maximized)
        setWindowState(windowState() | Qt::WindowMaximized);
    fPendingSplit = Saved->Split;
}

void TQuorvelDemoMainForm::PlaceWindowFirst() {
    const QScreen* Screen = screen();
    if (Screen == nullptr)
        return;
    const QRect Available = Screen->availableGeometry();
    ensurePolished();
    // The window's hint counts the pages of the mode shown now; those of the
    // other mode may need more, and the mode can change while it runs.
    QSize AllPages, ShownPages;
    for (int I = 0; I < PageControl1->count(); ++I) {
        const QSize Hint = PageControl1->widget(I)->sizeHint();
        AllPages = AllPages.expandedTo(Hint);
        if (PageControl1->isTabVisible(I))
            ShownPages = ShownPages.expandedTo(Hint);
    }
    const QSize Beyond = (AllPages - ShownPages).expandedTo(QSize(0, 0));
    const int PagesWidth = PageControl1->sizeHint().width() + Beyond.width();
    const int Height = sizeHint().height() + Beyond.height();

    // The log as wide as its longest line now (the welcome lines, the open).
    int LogLine = 0;
    const QFontMetrics LogMetrics(LogMemo->font());
    for (QTextBlock Block = LogMemo->document()->begin(); Block.isValid(); Block = Block.next())
        LogLine = std::max(LogLine, LogMetrics.horizontalAdvance(Block.text()));
    const int LogWidth =
        LogLine + LogMemo->verticalScrollBar()->sizeHint().width() + 2 * LogMemo->frameWidth() +
        2 * static_cast<int>(LogMemo->document()->documentMargin()) + LogMetrics.averageCharWidth();

    // The designed size is the least.
    const QSize Size(std::max(width(), PagesWidth + Splitter1->handleWidth() + LogWidth),
                     std::max(height(), Height));
    const QSize Frame = Size.boundedTo(Available.size() - FrameAllowance()) + FrameAllowance();
    MoveInto(Available, Available.center() - QPoint(Frame.width() / 2, Frame.height() / 2), Size);
    fPendingSplit = {PagesWidth, std::max(1, width() - PagesWidth - Splitter1->handleWidth())};
}

void TQuorvelDemoMainForm::closeEvent(QCloseEvent* Event) {
    TWindowPlacement Placement;
    Placement.Maximized = isMaximized();
    // A maximized window keeps the place it comes back to when restored.
    const QRect Client = Placement.Maximized ? normalGeometry() : geometry();
    const QPoint FrameOffset = geometry().topLeft() - pos();
    Placement.Geometry = QRect(Client.topLeft() - FrameOffset, Client.size());
    Placement.Split = Splitter1->sizes();
    RunHandler(this, [&] { SaveWindowPlacement(Placement); });
    KeepPollWindows();
    QMainWindow::closeEvent(Event);
}

// --- Connection events ----------------------------------------------------------------------
//
// A log file that fails must not stop the connection from opening or closing:
// its error is shown and the open or close goes on.

void TQuorvelDemoMainForm::ModbusConnection1BeforeOpen(TComponent*) {
    RunHandler(this, [this] {
        AddLogLine(QStringLiteral("Opening Modbus connection on %1...")
                       .arg(QString::fromStdString(ModbusConnection1->Port())));
    });
}

void TQuorvelDemoMainForm::ModbusConnection1AfterOpen(TComponent*) {
    // Whoever opened it, a lost port is no longer waited for.
    fReopenTimer->stop();
    DropReopenProbe();
    RunHandler(this,
               [this] { AddLogLine(QStringLiteral("Modbus connection has been successfully opened.\n")); });
    // The poll windows start once the open has finished.
    QTimer::singleShot(0, this, [this] {
        if (!fDestroying)
            UpdatePollWindows();
    });
}

void TQuorvelDemoMainForm::ModbusConnection1BeforeClose(TComponent*) {
    if (fDestroying)
        return;
    RunHandler(this, [this] { AddLogLine(QStringLiteral("Closing Modbus connection...")); });
}

void TQuorvelDemoMainForm::ModbusConnection1AfterClose(TComponent*) {
    if (fDestroying)
        return;
    RunHandler(this, [this] { AddLogLine(QStringLiteral("Modbus Connection has been closed.\n")); });
    // Nothing that was queued completes after a close; the windows hear of
    // it once the connection reads as closed, after this handler.
    ForgetPendingPolls();
    QTimer::singleShot(0, this, [this] {
        if (!fDestroying)
            UpdatePollWindows();
    });
}

void TQuorvelDemoMainForm::ModbusConnection1PortLost(TComponent*, const std::string& LostPort,
                                                     const std::string& Reason) {
    if (fDestroying)
        return;
    RunHandler(this, [&] {
        AddLogLine(
            QStringLiteral("The port %1 is gone (%2). The connection will be reopened when it is back.")
                .arg(QString::fromStdString(LostPort), QString::fromStdString(Reason)));
    });
    fReopenTimer->start();
    // Closed here rather than by the library after this returns, so that the
    // status bar shows it at once.
    RunHandler(this, [this] { ModbusConnection1->Close(); });
    PollWindowsPortLost(LostPort, Reason);
    UpdateStatusBar();
}

void TQuorvelDemoMainForm::ReopenTimerTimer() {
    if (ModbusConnection1->Active()) {
        fReopenTimer->stop();
        DropReopenProbe();
        return;
    }
    // Tried only once the device is there again, so the log does not fill
    // with an open attempt every second. A network client asks the server
    // first, without waiting for it: an open would hold the window for up to
    // the connect timeout. A network server only listens, which never waits.
    if (ModbusConnection1->IsTcp()) {
        if (ModbusConnection1->ConnectionMode() == cmClient && !NetworkPortBack())
            return;
    } else {
        std::error_code Error;
        if (!std::filesystem::exists(SerialPortPath(ModbusConnection1->Port()), Error))
            return;
    }
    try {
        ModbusConnection1->Open();
    } catch (...) {
        return; // not back yet; the next tick tries again
    }
    AddLogLine(QStringLiteral("The port %1 is back; the connection was reopened.\n")
                   .arg(QString::fromStdString(ModbusConnection1->Port())));
    UpdateModeView();
    UpdateStatusBar();
}

bool TQuorvelDemoMainForm::NetworkPortBack() {
    const std::string Port = ModbusConnection1->Port();
    if (fReopenProbe != nullptr) {
        if (fReopenProbePort == Port && fReopenProbe->state() == QAbstractSocket::ConnectedState) {
            DropReopenProbe();
            return true;
        }
        // A probe that failed, that has waited as long as an open would, or
        // that tries a port the connection no longer has, makes way for a new one.
        const bool Waiting = fReopenProbe->state() != QAbstractSocket::UnconnectedState &&
                             !fReopenProbeClock.hasExpired(ModbusConnection1->ConnectTimeout());
        if (fReopenProbePort == Port && Waiting)
            return false;
        DropReopenProbe();
    }
    const TNetworkAddress Address = SplitTcpPortName(QString::fromStdString(Port));
    if (!TcpPortNameProblem(QString::fromStdString(Port)).isEmpty())
        return true; // no name to probe: the open says what is wrong with it
    fReopenProbe = new QTcpSocket(this);
    fReopenProbe->setObjectName(QStringLiteral("ReopenProbe"));
    fReopenProbePort = Port;
    fReopenProbeClock.start();
    // Its connection is the sign: the open follows at once, not a tick later.
    connect(fReopenProbe, &QTcpSocket::connected, this,
            [this] { RunHandler(this, [this] { ReopenTimerTimer(); }); });
    fReopenProbe->connectToHost(Address.Host, static_cast<quint16>(Address.Port.toUInt()));
    return false;
}

void TQuorvelDemoMainForm::DropReopenProbe() {
    if (fReopenProbe == nullptr)
        return;
    // Closed without a word to the server, and freed once its signal (which
    // may be running now) has returned.
    fReopenProbe->abort();
    fReopenProbe->deleteLater();
    fReopenProbe = nullptr;
}

void TQuorvelDemoMainForm::ModbusConnection1FrameSend(TComponent*, const TFrameData& Data) {
    // An unlogged poll's query, and what comes back until the next query,
    // stay out of the log.
    fQuietFrames = ModbusConnection1->ConnectionMode() == cmClient && IsQuietPollQuery(Data);
    if (!fQuietFrames)
        LogFrame(Data, true);
}

void TQuorvelDemoMainForm::ModbusConnection1FrameReceive(TComponent*, const TFrameData& Data) {
    if (!fQuietFrames)
        LogFrame(Data, false);
}

void TQuorvelDemoMainForm::LogReply(const TTransactionInfo& Info) {
    fLog->LogReply(Info, Info.Reply == srExceptionReply
                             ? QString::fromStdString(ModbusClient1->ExceptionCodeToStr(Info.ExceptionCode))
                             : QString());
}

// --- Menu commands ---------------------------------------------------------------------------

void TQuorvelDemoMainForm::FileExitItemClick() {
    close();
}

void TQuorvelDemoMainForm::ToolsConnectionOptionsItemClick() {
    const TConnectionMode ModeBefore = ModbusConnection1->ConnectionMode();
    try {
        const bool Confirmed =
            EditModbusConnection(*ModbusConnection1, QStringLiteral("Modbus Connection Options"));
        // A mode chosen here is the user's: the session's mode stops standing in for it.
        if (ModbusConnection1->ConnectionMode() != ModeBefore)
            fSavedConnectionMode.reset();
        if (Confirmed) {
            SaveSettingsFile();
            ModbusConnection1->Open();
        }
    } catch (...) {
        // Whatever step failed, the failure line is logged before the error is shown.
        const std::exception_ptr Error = std::current_exception();
        LogOpenFailure(Error);
        UpdateModeView();
        UpdateStatusBar();
        const QString Text = OpenErrorText(Error);
        if (Text != ErrorText(Error))
            throw EQuorvelError(Text.toStdString());
        throw;
    }
    UpdateModeView();
    UpdateStatusBar();
}

std::optional<std::uint8_t> TQuorvelDemoMainForm::QueryAddress(const QString& Caption, const QString& Prompt,
                                                               std::uint8_t Current) {
    bool Ok = false;
    const QString Text =
        QInputDialog::getText(this, Caption, Prompt, QLineEdit::Normal, QString::number(Current), &Ok);
    if (!Ok)
        return std::nullopt;
    const std::optional<std::int32_t> Value = TextToInt32(Text);
    if (!Value)
        throw std::runtime_error(
            QStringLiteral("'%1' is not a valid server address.").arg(Text).toStdString());
    if (*Value < MinAddress || *Value > MaxAddress)
        throw std::runtime_error(
            QStringLiteral("Value must be between %1 and %2").arg(MinAddress).arg(MaxAddress).toStdString());
    return static_cast<std::uint8_t>(*Value);
}

void TQuorvelDemoMainForm::ToolsClientOptionsItemClick() {
    const auto Address = QueryAddress(
        QStringLiteral("Modbus Client Options"),
        QStringLiteral("Enter the address of a remote server (acceptable values are 1 through 247):"),
        ModbusClient1->ServerAddress());
    if (!Address)
        return;
    if (*Address != ModbusClient1->ServerAddress()) {
        ModbusClient1->SetServerAddress(*Address);
        ForgetQueuedPolls(); // the change dropped the client's queued requests
    }
    // The status bar shows the address in use, also when saving it fails.
    try {
        SaveSettingsFile();
    } catch (...) {
        UpdateStatusBar();
        throw;
    }
    UpdateStatusBar();
}

void TQuorvelDemoMainForm::ToolsServerOptionsItemClick() {
    const auto Address = QueryAddress(
        QStringLiteral("Modbus Server Options"),
        QStringLiteral("Enter the address of a local server (acceptable values are 1 through 247):"),
        ModbusServer1->Address());
    if (!Address)
        return;
    ModbusServer1->SetAddress(*Address);
    try {
        SaveSettingsFile();
    } catch (...) {
        UpdateStatusBar();
        throw;
    }
    UpdateStatusBar();
}

void TQuorvelDemoMainForm::ToolsDiscardPendingTransactionsItemClick() {
    ModbusConnection1->DiscardPendingTransactions(nullptr);
    ForgetQueuedPolls();
    AddLogLine(QString());
    AddLogLine(QStringLiteral("*** All pending transactions have been discarded."));
    AddLogLine(QString());
}

void TQuorvelDemoMainForm::ToolsClearTransactionLogItemClick() {
    ClearTransactionLog();
}

void TQuorvelDemoMainForm::ToolsLogTransactionsToFileItemClick() {
    // The switch always takes effect, even while the log file or the settings
    // file fails: otherwise a broken log file could never be switched off.
    // The first error is shown at the end.
    std::exception_ptr FirstError;
    const auto Guarded = [&FirstError](auto&& Step) {
        try {
            Step();
        } catch (...) {
            if (!FirstError)
                FirstError = std::current_exception();
        }
    };
    const auto LogLines = [&](const QString& Line) {
        for (const QString& Text : {QString(), Line, QString()})
            Guarded([&] { AddLogLine(Text); });
    };

    if (fLog->LogTransactionsToFile())
        LogLines(QStringLiteral("*** Transactions are now being logged to screen only."));
    fLog->SetLogTransactionsToFile(!fLog->LogTransactionsToFile());
    Guarded([this] { SaveSettingsFile(); });
    ToolsLogTransactionsToFileItem->setChecked(fLog->LogTransactionsToFile());
    if (fLog->LogTransactionsToFile())
        LogLines(QStringLiteral("*** Transactions are now being logged to both screen and file."));
    if (FirstError)
        std::rethrow_exception(FirstError);
}

void TQuorvelDemoMainForm::HelpAboutItemClick() {
    ShowAboutBox();
}
