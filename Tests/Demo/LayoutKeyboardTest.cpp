// The demo as a desktop program: nothing overlaps or is clipped at the usual
// window sizes with the fonts at hand, Tab and the other keys reach every
// control, an open failure names the port and the system's reason, and the
// program prints its help without a display. Screenshots of every page go to
// the build tree for a person to look at.

#include "DemoFixture.h"
#include "DemoSuites.h"

#include "Support/PtyPair.h"

#include "IniFile.h"
#include "ModbusConnectionEditor.h"
#include "QuorvelAboutBox.h"
#include "QuorvelDemoApplication.h"
#include "QuorvelDemoMain.h"
#include "ServerItem.h"
#include "ServerItemEditor.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractScrollArea>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QFontInfo>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStyle>
#include <QStyleOption>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <QTextEdit>
#include <QTreeWidget>
#include <QWheelEvent>

#include <algorithm>
#include <memory>

#include <unistd.h>

using namespace QuorvelDemoTest;
using namespace Quorvel;

namespace {

// The designed size and the screens people use.
const QSize WindowSizes[] = {{834, 542}, {800, 600}, {1024, 768}, {1920, 1080}};

// The text a control shows: "&" marks a mnemonic and is not drawn, "&&" is one "&".
QString Shown(QString Text) {
    Text.replace(QStringLiteral("&&"), QStringLiteral("\x01"));
    Text.remove(QLatin1Char('&'));
    Text.replace(QLatin1Char('\x01'), QLatin1Char('&'));
    return Text;
}

QString NameOf(const QWidget* W) {
    return W->objectName().isEmpty() ? QString::fromLatin1(W->metaObject()->className()) : W->objectName();
}

// The room a control's text needs beside its own furniture, from the font.
int TextWidth(const QWidget* W, const QString& Text) {
    return W->fontMetrics().horizontalAdvance(Shown(Text));
}

// What is wrong with the visible controls of Root as laid out now: siblings
// that overlap, controls outside their parent, and texts wider or taller than
// the control that shows them (measured with the control's font). A label
// whose hint is its whole text may elide it.
QStringList LayoutProblems(QWidget* Root) {
    QStringList Problems;
    const auto Visible = [Root](const QWidget* W) {
        return W == Root || (W->isVisibleTo(Root) && !W->isWindow());
    };
    QList<QWidget*> All = Root->findChildren<QWidget*>();
    All.prepend(Root);
    for (QWidget* W : All) {
        if (!Visible(W))
            continue;
        // Overlaps and overhangs among the direct children.
        QList<QWidget*> Kids;
        for (QObject* O : W->children())
            if (auto* K = qobject_cast<QWidget*>(O); K != nullptr && Visible(K))
                Kids << K;
        // A scroll area's content may be longer than its viewport: that is
        // what scrolls. A page's content must not be wider, or its controls
        // are cut at the side.
        const auto* Area = qobject_cast<const QAbstractScrollArea*>(W->parentWidget());
        const bool Viewport = Area != nullptr && Area->viewport() == W;
        for (qsizetype I = 0; I < Kids.size(); ++I) {
            const QRect Kid = Kids[I]->geometry();
            const bool Inside = Viewport && !qobject_cast<const QAbstractItemView*>(Area)
                                    ? Kid.left() >= 0 && Kid.right() < W->width()
                                    : W->rect().contains(Kid);
            if (!Inside && !(Viewport && qobject_cast<const QAbstractItemView*>(Area)))
                Problems << QStringLiteral("%1 reaches outside %2 (%3,%4 %5x%6 in %7x%8)")
                                .arg(NameOf(Kids[I]), NameOf(W))
                                .arg(Kid.x())
                                .arg(Kid.y())
                                .arg(Kid.width())
                                .arg(Kid.height())
                                .arg(W->width())
                                .arg(W->height());
            for (qsizetype J = I + 1; J < Kids.size(); ++J)
                if (Kids[I]->geometry().intersects(Kids[J]->geometry()))
                    Problems << QStringLiteral("%1 overlaps %2").arg(NameOf(Kids[I]), NameOf(Kids[J]));
        }

        const QFontMetrics Fm = W->fontMetrics();
        const auto Need = [&](int Width, int Have, const QString& What) {
            if (Have < Width)
                Problems
                    << QStringLiteral("%1 clips \"%2\" (%3 < %4)").arg(NameOf(W), What).arg(Have).arg(Width);
        };
        if (auto* L = qobject_cast<QLabel*>(W)) {
            if (L->text().isEmpty() || L->toolTip() == L->text() || Qt::mightBeRichText(L->text()))
                continue;
            const QRect Area = L->contentsRect();
            if (L->wordWrap())
                Need(L->heightForWidth(L->width()), L->height(), L->text());
            else
                Need(TextWidth(L, L->text()), Area.width(), L->text());
            Need(Fm.height(), Area.height(), L->text());
        } else if (auto* R = qobject_cast<QRadioButton*>(W)) {
            Need(TextWidth(R, R->text()) + R->style()->pixelMetric(QStyle::PM_ExclusiveIndicatorWidth),
                 R->width(), R->text());
            Need(Fm.height(), R->height(), R->text());
        } else if (auto* C = qobject_cast<QCheckBox*>(W)) {
            Need(TextWidth(C, C->text()) + C->style()->pixelMetric(QStyle::PM_IndicatorWidth), C->width(),
                 C->text());
            Need(Fm.height(), C->height(), C->text());
        } else if (auto* B = qobject_cast<QPushButton*>(W)) {
            Need(TextWidth(B, B->text()) + (B->icon().isNull() ? 0 : B->iconSize().width()) + 8, B->width(),
                 B->text());
            Need(Fm.height(), B->height(), B->text());
        } else if (auto* G = qobject_cast<QGroupBox*>(W)) {
            Need(TextWidth(G, G->title()) + 8, G->width(), G->title());
        } else if (auto* E = qobject_cast<QLineEdit*>(W)) {
            Need(TextWidth(E, E->text()) + 4, E->width(), E->text());
            Need(Fm.height(), E->height(), E->text());
        } else if (auto* Bar = qobject_cast<QTabBar*>(W)) {
            for (int I = 0; I < Bar->count(); ++I) {
                if (!Bar->isTabVisible(I))
                    continue;
                const QRect Tab = Bar->tabRect(I);
                if (!Bar->rect().contains(Tab))
                    Problems << QStringLiteral("tab \"%1\" is not in view").arg(Bar->tabText(I));
                Need(TextWidth(Bar, Bar->tabText(I)), Tab.width(), Bar->tabText(I));
            }
        } else if (auto* Header = qobject_cast<QHeaderView*>(W)) {
            QAbstractItemModel* Model = Header->model();
            for (int I = 0; Model != nullptr && I < Header->count(); ++I) {
                if (Header->isSectionHidden(I))
                    continue;
                const QString Caption = Model->headerData(I, Header->orientation()).toString();
                Need(TextWidth(Header, Caption), Header->sectionSize(I), Caption);
            }
        } else if (auto* Tree = qobject_cast<QTreeWidget*>(W)) {
            for (int Row = 0; Row < Tree->topLevelItemCount(); ++Row)
                for (int Column = 0; Column < Tree->columnCount(); ++Column) {
                    const QString Text = Tree->topLevelItem(Row)->text(Column);
                    Need(Tree->fontMetrics().horizontalAdvance(Text), Tree->columnWidth(Column), Text);
                }
        }
    }
    return Problems;
}

// Lays Window out at its current size as it would be on the screen.
void Settle(QWidget& Window) {
    Window.show();
    (void)QTest::qWaitForWindowExposed(&Window);
    QApplication::processEvents();
    QTest::qWait(10);
}

QTabWidget* Pages(const TQuorvelDemoMainForm& Form) {
    return Form.findChild<QTabWidget*>(QStringLiteral("PageControl1"));
}

QList<QWidget*> VisiblePages(const TQuorvelDemoMainForm& Form) {
    QList<QWidget*> List;
    QTabWidget* Tabs = Pages(Form);
    for (int I = 0; I < Tabs->count(); ++I)
        if (Tabs->isTabVisible(I))
            List << Tabs->widget(I);
    return List;
}

// A window that stays off the machine's serial ports, in the given mode, with
// items of every kind in its map.
std::unique_ptr<TQuorvelDemoMainForm> StartOffline(const TDataDir& Dir, TConnectionMode Mode) {
    Dir.CopyIntroduction();
    Dir.WriteSettings({QStringLiteral("[ModbusConnection1]"), QStringLiteral("Port=") + Dir.MissingPort(),
                       QStringLiteral("ConnectionMode=%1").arg(int(Mode))});
    QByteArray Map;
    for (const TServerItem& Item :
         {TServerItem{1, ikCoil, 1, 0, 1, true}, TServerItem{65535, ikDiscreteInput, 0, 0, 1, false},
          TServerItem{40000, ikHoldingRegister, 65535, 0, 65535, true},
          TServerItem{30000, ikInputRegister, 12345, 100, 60000, false}}) {
        const TServerItemRecord Record = EncodeServerItem(Item);
        Map += QByteArray(reinterpret_cast<const char*>(Record.data()), ServerItemSize);
    }
    Dir.Write(QStringLiteral("ServerItems.dat"), Map);
    return std::make_unique<TQuorvelDemoMainForm>(nullptr, Dir.Path(), QString(),
                                                  std::optional<TConnectionMode>(Mode));
}

// The controls on Page that Tab can reach now. A group of radio buttons is
// one stop, its checked button; the arrows move within it.
QList<QWidget*> TabStops(QWidget* Page) {
    QList<QWidget*> Stops;
    for (QWidget* W : Page->findChildren<QWidget*>()) {
        if (auto* Radio = qobject_cast<QRadioButton*>(W); Radio != nullptr && !Radio->isChecked())
            continue;
        if ((W->focusPolicy() & Qt::TabFocus) == Qt::TabFocus && W->isVisibleTo(Page->window()) &&
            W->isEnabled())
            Stops << W;
    }
    return Stops;
}

// Whether B comes after A as one reads the page: further right on the same
// line, or on a later line.
bool ReadsAfter(const QWidget* A, const QWidget* B) {
    const QWidget* Page = A->window();
    const QRect RA(A->mapTo(Page, QPoint()), A->size());
    const QRect RB(B->mapTo(Page, QPoint()), B->size());
    const bool SameLine = RB.top() < RA.bottom() && RA.top() < RB.bottom();
    return SameLine ? RB.left() > RA.left() : RB.top() >= RA.bottom() - 2;
}

} // namespace

class LayoutKeyboardTest : public QObject {
    Q_OBJECT

private slots:
    // The check itself sees what it is for: a cut label and overlapping controls.
    void LayoutCheckSeesFaults() {
        QWidget Window;
        Window.resize(300, 100);
        auto* Cut = new QLabel(QStringLiteral("A caption much wider than its label"), &Window);
        Cut->setObjectName(QStringLiteral("Cut"));
        Cut->setGeometry(0, 0, 40, 20);
        auto* Over = new QPushButton(QStringLiteral("OK"), &Window);
        Over->setObjectName(QStringLiteral("Over"));
        Over->setGeometry(20, 10, 80, 30);
        Settle(Window);
        const QString Problems = LayoutProblems(&Window).join(QLatin1Char('|'));
        QVERIFY2(Problems.contains(QStringLiteral("Cut clips")), qPrintable(Problems));
        QVERIFY2(Problems.contains(QStringLiteral("Cut overlaps Over")), qPrintable(Problems));
        // Elided with the whole text as its hint is fine.
        Cut->setToolTip(Cut->text());
        Over->move(100, 10);
        QCOMPARE(LayoutProblems(&Window), QStringList());
    }

    void MainWindowAtEverySize_data() {
        QTest::addColumn<int>("Mode");
        QTest::newRow("client") << int(cmClient);
        QTest::newRow("server") << int(cmServer);
    }
    void MainWindowAtEverySize() {
        QFETCH(int, Mode);
        TDataDir Dir;
        const auto Form = StartOffline(Dir, static_cast<TConnectionMode>(Mode));
        QVERIFY(LogTexts(*Form).filter(QStringLiteral("Item map")).isEmpty());
        Settle(*Form);
        Form->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(Form.get()));
        // A long count makes the value lists longer than the window.
        for (const char* Edit : {"WriteBitCountEdit", "WriteRegCountEdit"}) {
            auto* Line = Form->findChild<QLineEdit*>(QLatin1String(Edit));
            Line->setText(QStringLiteral("40"));
            Line->setFocus();
        }
        Form->findChild<QLineEdit*>(QStringLiteral("ReadStartBitEdit"))->setFocus();
        for (const QSize& Size : WindowSizes) {
            Form->resize(Size);
            for (QWidget* Page : VisiblePages(*Form)) {
                Pages(*Form)->setCurrentWidget(Page);
                Settle(*Form);
                const QStringList Problems = LayoutProblems(Form.get());
                QVERIFY2(Problems.isEmpty(), qPrintable(QStringLiteral("%1 at %2x%3: %4")
                                                            .arg(Page->objectName())
                                                            .arg(Size.width())
                                                            .arg(Size.height())
                                                            .arg(Problems.join(QStringLiteral("; ")))));
                if (Size.width() == 800 || Size.width() == 1920)
                    SaveScreenshot(*Form, QStringLiteral("%1-%2x%3.png")
                                              .arg(Page->objectName())
                                              .arg(Size.width())
                                              .arg(Size.height()));
            }
            // The left pane grows with the window.
            QVERIFY(Pages(*Form)->width() >= 393);
        }
        QVERIFY(Pages(*Form)->width() > 600); // at full HD
    }

    // Without a saved size the window opens as large as the tallest page and
    // the log's lines need, on the screen: every page whole where the screen
    // has room, and the window as tall as the screen where it has not. Each
    // screen size runs in a child process with an offscreen screen of it.
    void MainWindowFirstSize_data() {
        QTest::addColumn<QSize>("Screen");
        QTest::newRow("800x600") << QSize(800, 600);
        QTest::newRow("1366x768") << QSize(1366, 768);
        QTest::newRow("1920x1080") << QSize(1920, 1080);
    }
    void MainWindowFirstSize() {
        QFETCH(QSize, Screen);
        if (!qEnvironmentVariableIsSet("QUORVEL_DEMO_SCREEN_RUN")) {
            QTemporaryDir Temp;
            QFile Config(Temp.filePath(QStringLiteral("screen.json")));
            QVERIFY(Config.open(QIODevice::WriteOnly));
            Config.write(QStringLiteral("{\"screens\": [{\"name\": \"Screen\", \"x\": 0, \"y\": 0, "
                                        "\"width\": %1, \"height\": %2}]}")
                             .arg(Screen.width())
                             .arg(Screen.height())
                             .toUtf8());
            Config.close();
            QProcessEnvironment Env = QProcessEnvironment::systemEnvironment();
            Env.insert(QStringLiteral("QT_QPA_PLATFORM"),
                       QStringLiteral("offscreen:configfile=") + Config.fileName());
            Env.insert(QStringLiteral("QUORVEL_DEMO_SCREEN_RUN"), QStringLiteral("1"));
            QProcess Child;
            Child.setProcessEnvironment(Env);
            Child.setProcessChannelMode(QProcess::MergedChannels);
            Child.start(QCoreApplication::applicationFilePath(),
                        {QStringLiteral("LayoutKeyboardTest"),
                         QStringLiteral("MainWindowFirstSize:") + QLatin1String(QTest::currentDataTag())});
            QVERIFY(Child.waitForFinished(90000));
            const QByteArray Output = Child.readAll();
            QVERIFY2(Child.exitStatus() == QProcess::NormalExit && Child.exitCode() == 0, Output.constData());
            QVERIFY2(Output.contains("PASS   : LayoutKeyboardTest::MainWindowFirstSize"), Output.constData());
            return;
        }
        QCOMPARE(QGuiApplication::primaryScreen()->geometry().size(), Screen);
        TDataDir Dir;
        const auto Form = StartOffline(Dir, cmClient);
        Settle(*Form);
        const QRect Available = Form->screen()->availableGeometry();
        const QRect Frame = Form->frameGeometry();
        QVERIFY2(Available.contains(Frame), qPrintable(QStringLiteral("%1,%2 %3x%4")
                                                           .arg(Frame.x())
                                                           .arg(Frame.y())
                                                           .arg(Frame.width())
                                                           .arg(Frame.height())));
        // The designed size is the least, where it fits.
        QVERIFY(Form->width() >= std::min(834, Available.width() - 64));
        QVERIFY(Form->height() >= std::min(542, Available.height() - 64));
        const bool Tallest = Frame.height() >= Available.height() - 64;
        const bool Widest = Frame.width() >= Available.width() - 64;
        if (Screen.height() >= 1000)
            QVERIFY2(!Tallest, "the pages fit a full HD screen with room to spare");
        SaveScreenshot(
            *Form, QStringLiteral("MainWindow-FirstSize-%1x%2.png").arg(Screen.width()).arg(Screen.height()));

        for (const char* Name : {"DiscreteAccessTabSheet", "RegisterAccessTabSheet", "DiagnosticsTabSheet"}) {
            QWidget* Page = Control(*Form, Name);
            Pages(*Form)->setCurrentWidget(Page);
            Settle(*Form);
            const QStringList Problems = LayoutProblems(Form.get());
            QVERIFY2(Problems.isEmpty(), qPrintable(Problems.join(QStringLiteral("; "))));
            auto* Scroll = Page->findChild<QScrollArea*>();
            QVERIFY(Scroll != nullptr);
            QVERIFY2(Tallest || Scroll->verticalScrollBar()->maximum() == 0,
                     qPrintable(QStringLiteral("%1 scrolls in a window of %2 on a screen of %3")
                                    .arg(QLatin1String(Name))
                                    .arg(Frame.height())
                                    .arg(Available.height())));
            if (qstrcmp(Name, "DiagnosticsTabSheet") == 0 && !Tallest) {
                // The last button is in view without scrolling.
                QWidget* Report = Control(*Form, "ReportServerIDButton");
                const QRect InView(Report->mapTo(Scroll->viewport(), QPoint()), Report->size());
                QVERIFY(Scroll->viewport()->rect().contains(InView));
            }
        }
        // The log's lines are whole, unless the screen is too narrow for them.
        auto* Log = Form->findChild<QPlainTextEdit*>(QStringLiteral("LogMemo"));
        QVERIFY(Widest || Log->horizontalScrollBar()->maximum() == 0);
    }

    void DialogsFitTheirText() {
        TModbusConnection Connection(nullptr);
        TModbusConnectionEditForm Options;
        Options.LoadFromConnection(Connection);
        auto* OptionPages = Options.findChild<QTabWidget*>();
        QVERIFY(OptionPages != nullptr);
        for (int I = 0; I < OptionPages->count(); ++I) {
            OptionPages->setCurrentIndex(I);
            Settle(Options);
            const QStringList Problems = LayoutProblems(&Options);
            QVERIFY2(Problems.isEmpty(), qPrintable(Problems.join(QStringLiteral("; "))));
        }
        Options.hide();

        for (int Kind = ikCoil; Kind <= ikInputRegister; ++Kind) {
            TServerItem Item{40000, static_cast<TItemKind>(Kind), 1, 0, 65535, true};
            TServerItemEditorForm Editor(&Item, true);
            Settle(Editor);
            const QStringList Problems = LayoutProblems(&Editor);
            QVERIFY2(Problems.isEmpty(), qPrintable(Editor.windowTitle() + QStringLiteral(": ") +
                                                    Problems.join(QStringLiteral("; "))));
            // The caption has room in the title bar.
            QVERIFY(Editor.width() >=
                    QFontMetrics(QApplication::font()).horizontalAdvance(Editor.windowTitle()));
            // Also where the window manager draws it bold and a size larger,
            // beside its buttons ("New Hol…Register" was cut so).
            QFont TitleFont = QApplication::font();
            TitleFont.setBold(true);
            TitleFont.setPointSizeF(QFontInfo(TitleFont).pointSizeF() * 1.2);
            const QFontMetrics Title(TitleFont);
            QVERIFY2(Editor.width() >= Title.horizontalAdvance(Editor.windowTitle()) + 3 * 2 * Title.height(),
                     qPrintable(QStringLiteral("%1: %2").arg(Editor.windowTitle()).arg(Editor.width())));
            if (Kind == ikHoldingRegister)
                SaveScreenshot(Editor, QStringLiteral("ItemEditorHoldingRegister.png"));
        }

        TQuorvelAboutForm About;
        About.VersionLabel->setText(QStringLiteral("Version %1").arg(QLatin1String(QuorvelVersion)));
        Settle(About);
        QVERIFY2(LayoutProblems(&About).isEmpty(),
                 qPrintable(LayoutProblems(&About).join(QStringLiteral("; "))));
        QVERIFY(About.width() >= 320 && About.height() >= 336);
    }

    // Tab from a page's first control visits every control that can take the
    // focus once, in reading order, and then leaves the page.
    void TabVisitsEveryControlOnce_data() {
        QTest::addColumn<int>("Mode");
        QTest::newRow("client") << int(cmClient);
        QTest::newRow("server") << int(cmServer);
    }
    void TabVisitsEveryControlOnce() {
        QFETCH(int, Mode);
        TDataDir Dir;
        TModalWatcher Watcher; // an edit left with a bad value would show its error
        const auto Form = StartOffline(Dir, static_cast<TConnectionMode>(Mode));
        Form->resize(800, 600);
        Settle(*Form);
        Form->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(Form.get()));
        for (QWidget* Page : VisiblePages(*Form)) {
            Pages(*Form)->setCurrentWidget(Page);
            QApplication::processEvents();
            const QList<QWidget*> Stops = TabStops(Page);
            QVERIFY2(!Stops.isEmpty(), qPrintable(Page->objectName()));
            // The first control as one reads the page.
            QWidget* First = Stops.front();
            for (QWidget* W : Stops)
                if (ReadsAfter(W, First))
                    First = W;
            First->setFocus(Qt::TabFocusReason);
            QList<QWidget*> Seen{QApplication::focusWidget()};
            for (int I = 0; I < 3 * Stops.size(); ++I) {
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
                QWidget* Now = QApplication::focusWidget();
                if (Now == nullptr || !Page->isAncestorOf(Now))
                    break;
                QVERIFY2(!Seen.contains(Now), qPrintable(Page->objectName() + QStringLiteral(": ") +
                                                         NameOf(Now) + QStringLiteral(" visited twice")));
                QVERIFY2(ReadsAfter(Seen.back(), Now),
                         qPrintable(NameOf(Seen.back()) + QStringLiteral(" -> ") + NameOf(Now)));
                Seen << Now;
            }
            QStringList Missing;
            for (QWidget* W : Stops)
                if (!Seen.contains(W))
                    Missing << NameOf(W);
            QVERIFY2(Missing.isEmpty(), qPrintable(Page->objectName() + QStringLiteral(" misses ") +
                                                   Missing.join(QStringLiteral(", "))));
        }
        QCOMPARE(Watcher.MessageTexts(), QStringList());
    }

    void MenusFromTheKeyboard() {
        TDataDir Dir;
        const auto Form = StartOffline(Dir, cmClient);
        Settle(*Form);
        Form->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(Form.get()));
        auto* File = Form->findChild<QMenu*>(QStringLiteral("FileMenu"));
        auto* Tools = Form->findChild<QMenu*>(QStringLiteral("ToolsMenu"));

        // Alt+T in an edit opens the Tools menu and types nothing.
        Pages(*Form)->setCurrentWidget(Control(*Form, "DiscreteAccessTabSheet"));
        auto* Edit = Form->findChild<QLineEdit*>(QStringLiteral("ReadStartBitEdit"));
        Edit->setFocus();
        QTest::keyClick(Edit, Qt::Key_T, Qt::AltModifier);
        QTRY_VERIFY(Tools->isVisible());
        QCOMPARE(Edit->text(), QStringLiteral("0"));
        // Its items have mnemonics of their own.
        QCOMPARE(QKeySequence::mnemonic(MenuItem(*Form, "ToolsClearTransactionLogItem")->text()),
                 QKeySequence(Qt::ALT | Qt::Key_E));
        Tools->close();
        QTRY_VERIFY(!Tools->isVisible());

        // F10 opens the first menu.
        Edit->setFocus();
        QTest::keyClick(Edit, Qt::Key_F10);
        QTRY_VERIFY(File->isVisible());
        File->close();
    }

    void ValueListsAndButtonsFromTheKeyboard() {
        TDataDir Dir;
        TModalWatcher Watcher;
        const auto Form = StartOffline(Dir, cmClient);
        Form->resize(800, 600);
        Settle(*Form);
        Form->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(Form.get()));

        // The register list: three rows; Tab into it makes the first row current.
        Pages(*Form)->setCurrentWidget(Control(*Form, "RegisterAccessTabSheet"));
        auto* Count = Form->findChild<QLineEdit*>(QStringLiteral("WriteRegCountEdit"));
        auto* Registers = Form->findChild<QTableWidget*>(QStringLiteral("RegisterListView"));
        Count->setFocus();
        Count->selectAll();
        QTest::keyClicks(Count, QStringLiteral("3"));
        while (QApplication::focusWidget() != Registers) {
            QWidget* Before = QApplication::focusWidget();
            QTest::keyClick(Before, Qt::Key_Tab);
            QVERIFY2(QApplication::focusWidget() != Before, "Tab does not move");
        }
        QCOMPARE(Registers->rowCount(), 3);
        QCOMPARE(Registers->currentRow(), 0);
        // Down moves a row; Enter edits the current row's value.
        QTest::keyClick(Registers, Qt::Key_Down);
        QCOMPARE(Registers->currentRow(), 1);
        QTest::keyClick(Registers, Qt::Key_Return);
        QTRY_VERIFY(QApplication::focusWidget() != Registers);
        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("70000"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QTRY_COMPARE(Registers->item(1, 0)->text(), QStringLiteral("4464"));
        // F2 edits too; so does typing on the current row.
        QTest::keyClick(Registers, Qt::Key_Down);
        QTest::keyClick(Registers, Qt::Key_F2);
        QTRY_VERIFY(QApplication::focusWidget() != Registers);
        auto* Editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
        QVERIFY(Editor != nullptr);
        Editor->selectAll();
        QTest::keyClicks(Editor, QStringLiteral("12"));
        QTest::keyClick(Editor, Qt::Key_Return);
        QTRY_COMPARE(Registers->item(2, 0)->text(), QStringLiteral("12"));
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(Registers));
        QTest::keyClick(Registers, Qt::Key_Up);
        QTest::keyClicks(Registers, QStringLiteral("9"));
        QTRY_VERIFY(QApplication::focusWidget() != Registers);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QTRY_COMPARE(Registers->item(1, 0)->text(), QStringLiteral("9"));
        // Tab leaves the list at once: one Tab stop.
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(Registers));
        QTest::keyClick(Registers, Qt::Key_Tab);
        QVERIFY(QApplication::focusWidget() != Registers);
        QVERIFY(!Registers->isAncestorOf(QApplication::focusWidget()));

        // The coil list: Enter and F2 toggle the current coil, as Space does.
        Pages(*Form)->setCurrentWidget(Control(*Form, "DiscreteAccessTabSheet"));
        auto* Coils = Form->findChild<QTableWidget*>(QStringLiteral("DiscreteListView"));
        Coils->setFocus(Qt::TabFocusReason);
        QCOMPARE(Coils->currentRow(), 0);
        QTest::keyClick(Coils, Qt::Key_Return);
        QCOMPARE(Coils->item(0, 0)->checkState(), Qt::Checked);
        QTest::keyClick(Coils, Qt::Key_F2);
        QCOMPARE(Coils->item(0, 0)->checkState(), Qt::Unchecked);
        QTest::keyClick(Coils, Qt::Key_Space);
        QCOMPARE(Coils->item(0, 0)->checkState(), Qt::Checked);

        // The diagnostic actions: the arrows move between them.
        Pages(*Form)->setCurrentWidget(Control(*Form, "DiagnosticsTabSheet"));
        auto* First = Form->findChild<QRadioButton*>(QStringLiteral("DiagnosticActionRadioButton0"));
        First->setFocus(Qt::TabFocusReason);
        QTest::keyClick(First, Qt::Key_Down);
        QVERIFY(Form->findChild<QRadioButton*>(QStringLiteral("DiagnosticActionRadioButton1"))->isChecked());

        // Enter presses a focused button (here it fails: the port is not open).
        auto* Read = Form->findChild<QPushButton*>(QStringLiteral("ReadCoilsButton"));
        QSignalSpy Clicked(Read, &QAbstractButton::clicked);
        Read->setFocus(Qt::TabFocusReason);
        QTest::keyClick(Read, Qt::Key_Return);
        QTRY_COMPARE(Clicked.count(), 1);
        QTRY_COMPARE(Watcher.MessageTexts().size(), 1);

        // The item map in server mode: its first row is current with the focus.
        const auto Server = StartOffline(Dir, cmServer);
        Settle(*Server);
        Server->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(Server.get()));
        Pages(*Server)->setCurrentWidget(Control(*Server, "ServerMapTabSheet"));
        auto* Map = Server->findChild<QTreeWidget*>(QStringLiteral("ServerItemsListView"));
        Map->setFocus(Qt::TabFocusReason);
        QVERIFY(Map->currentItem() != nullptr);
        QCOMPARE(Map->indexOfTopLevelItem(Map->currentItem()), 0);
        QVERIFY(Map->currentItem()->isSelected());
    }

    // A poll window fits its texts at its first size, with and without its
    // chart, and Tab goes through its controls in reading order.
    void PollWindowFitsAndTabsInReadingOrder() {
        TDataDir Dir;
        TModalWatcher Watcher;
        const auto Form = StartOffline(Dir, cmClient);
        Settle(*Form);
        TPollWindow& Window = *Form->NewPollWindow(Form->NewPollSettings());
        for (const bool Chart : {false, true}) {
            Window.SetTrendRow(0, Chart);
            Settle(Window);
            const QStringList Problems = LayoutProblems(&Window);
            QVERIFY2(Problems.isEmpty(), qPrintable(Problems.join(QStringLiteral("; "))));
        }
        Window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&Window));
        QWidget* First = Window.findChild<QWidget*>(QStringLiteral("FunctionCombo"));
        First->setFocus(Qt::TabFocusReason);
        QStringList Seen{NameOf(First)};
        for (int I = 0; I < 20; ++I) {
            QWidget* Before = QApplication::focusWidget();
            QTest::keyClick(Before, Qt::Key_Tab);
            QWidget* Now = QApplication::focusWidget();
            if (Now == First)
                break;
            QVERIFY2(ReadsAfter(Before, Now),
                     qPrintable(NameOf(Before) + QStringLiteral(" -> ") + NameOf(Now)));
            Seen << NameOf(Now);
        }
        const QStringList Expected = {QStringLiteral("FunctionCombo"),    QStringLiteral("ServerAddressSpin"),
                                      QStringLiteral("StartSpin"),        QStringLiteral("CountSpin"),
                                      QStringLiteral("IntervalSpin"),     QStringLiteral("StartStopButton"),
                                      QStringLiteral("LogPollsCheckBox"), QStringLiteral("FormatCombo"),
                                      QStringLiteral("TrendWindowSpin"),  QStringLiteral("CsvButton"),
                                      QStringLiteral("PollTable"),        QStringLiteral("TrendChart")};
        QCOMPARE(Seen, Expected);
        QCOMPARE(Watcher.MessageTexts(), QStringList());
    }

    // The read-only introduction and the log show when they have the focus,
    // as the other controls do: their frame takes the highlight colour.
    void ReadOnlyViewsShowTheFocus() {
        TDataDir Dir;
        const auto Form = StartOffline(Dir, cmClient);
        Form->resize(800, 600);
        Settle(*Form);
        Form->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(Form.get()));
        auto* Intro = Form->findChild<QTextEdit*>(QStringLiteral("IntroductionRichEdit"));
        auto* Log = Form->findChild<QPlainTextEdit*>(QStringLiteral("LogMemo"));
        const auto Edge = [](QWidget* View) {
            return View->grab().toImage().pixelColor(0, View->height() / 2);
        };
        for (QAbstractScrollArea* View :
             {static_cast<QAbstractScrollArea*>(Intro), static_cast<QAbstractScrollArea*>(Log)}) {
            const QColor Highlight = View->palette().color(QPalette::Highlight);
            Form->findChild<QLineEdit*>(QStringLiteral("ReadStartBitEdit"))->setFocus(Qt::TabFocusReason);
            QVERIFY(!View->hasFocus());
            QVERIFY2(Edge(View) != Highlight, qPrintable(View->objectName()));
            View->setFocus(Qt::TabFocusReason);
            QVERIFY(View->hasFocus());
            QCOMPARE(Edge(View), Highlight);
        }
        // Tab from the introduction goes on to the log: both are stops.
        Pages(*Form)->setCurrentWidget(Control(*Form, "IntroductionTabSheet"));
        Intro->setFocus(Qt::TabFocusReason);
        QTest::keyClick(Intro, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(Log));
    }

    void LogZoom() {
        TDataDir Dir;
        const auto Form = StartOffline(Dir, cmClient);
        Settle(*Form);
        Form->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(Form.get()));
        auto* Log = Form->findChild<QPlainTextEdit*>(QStringLiteral("LogMemo"));
        QCOMPARE(Log->font().pointSize(), 7);
        Log->setFocus();
        QTest::keyClick(Log, Qt::Key_Plus, Qt::ControlModifier);
        QTest::keyClick(Log, Qt::Key_Plus, Qt::ControlModifier);
        QCOMPARE(Log->font().pointSize(), 9);
        QTest::keyClick(Log, Qt::Key_Minus, Qt::ControlModifier);
        QCOMPARE(Log->font().pointSize(), 8);
        QWheelEvent Wheel(QPointF(10, 10), Log->viewport()->mapToGlobal(QPointF(10, 10)), QPoint(),
                          QPoint(0, 120), Qt::NoButton, Qt::ControlModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(Log->viewport(), &Wheel);
        QCOMPARE(Log->font().pointSize(), 9);
        QTest::keyClick(Log, Qt::Key_0, Qt::ControlModifier);
        QCOMPARE(Log->font().pointSize(), 7);
        QCOMPARE(Log->font().family(), QStringLiteral("Verdana"));
    }

    // The status bar names the whole port however long its path: the panel
    // grows to it, and its hint holds it whole where it has to elide.
    void StatusBarShowsTheWholePort() {
        QuorvelTest::TPtyPair Line;
        QTemporaryDir Links;
        QVERIFY(Links.isValid());
        // The name is padded until the panel's text is wider than an
        // 800-pixel window yet fits beside the other panels at 1920, whatever
        // the font and wherever the temporary directory lies.
        QString Name = QStringLiteral("usb-a-serial-adapter-with-a-rather-long-name-by-id-");
        const QFontMetrics Metrics(QApplication::font());
        while (Metrics.horizontalAdvance(
                   QStringLiteral("Modbus connection: Opened [%1-port0]").arg(Links.filePath(Name))) < 1100)
            Name += QLatin1Char('x');
        const QString Port = Links.filePath(Name + QStringLiteral("-port0"));
        QVERIFY(QFile::link(QString::fromStdString(Line.SlavePath()), Port));
        TDataDir Dir;
        Dir.CopyIntroduction();
        Dir.WriteSettings({QStringLiteral("[ModbusConnection1]"), QStringLiteral("Parity=0"),
                           QStringLiteral("Port=") + Port});
        TModalWatcher Watcher;
        TQuorvelDemoMainForm Form(nullptr, Dir.Path());
        QVERIFY(Form.ModbusConnection1->Active());
        const QString Text = QStringLiteral("Modbus connection: Opened [%1]").arg(Port);
        auto* Panel = Form.findChild<QLabel*>(QStringLiteral("StatusBar1Panel0"));
        QCOMPARE(Panel->text(), Text);
        QCOMPARE(Panel->toolTip(), Text);
        Form.resize(1920, 1080);
        Settle(Form);
        QTRY_VERIFY(Panel->contentsRect().width() >= Panel->fontMetrics().horizontalAdvance(Text));
        Form.resize(800, 600);
        Settle(Form);
        // Too long for the panel here: it elides, its hint holds the whole text.
        QTRY_VERIFY(Panel->width() < Panel->fontMetrics().horizontalAdvance(Text));
        QVERIFY(Panel->width() >= 190);
        QVERIFY(LayoutProblems(&Form).isEmpty());
        QCOMPARE(Watcher.MessageTexts(), QStringList());
    }

    // The open failure keeps the library's text and adds the device and the
    // system's reason: in the log at once, in the error box once the window is up.
    void OpenFailureNamesPortAndReason_data() {
        QTest::addColumn<QString>("Name");
        QTest::addColumn<QString>("Library");
        QTest::addColumn<QString>("Reason");
        QTest::newRow("missing") << "NoSuchPort"
                                 << "Could not open serial port"
                                 << "No such file or directory";
        QTest::newRow("no terminal") << "PlainFile"
                                     << "Failed to initialize communication timeouts"
                                     << "not a serial port";
    }
    void OpenFailureNamesPortAndReason() {
        QFETCH(QString, Name);
        QFETCH(QString, Library);
        QFETCH(QString, Reason);
        TDataDir Dir;
        Dir.CopyIntroduction();
        Dir.Write(QStringLiteral("PlainFile"), "not a terminal");
        const QString Port = Dir.File(Name);
        Dir.WriteSettings({QStringLiteral("[ModbusConnection1]"), QStringLiteral("Port=") + Port});
        TModalWatcher Watcher;
        TQuorvelDemoMainForm Form(nullptr, Dir.Path());
        QVERIFY(!Form.ModbusConnection1->Active());
        QCOMPARE(Watcher.MessageTexts(), QStringList());

        const QString Message = QStringLiteral("%1 (%2: %3)").arg(Library, Port, Reason);
        const QStringList Texts = LogTexts(Form);
        QCOMPARE(Texts[15], QStringLiteral("Opening Modbus connection on %1...").arg(Port));
        QCOMPARE(Texts[16], QStringLiteral("Failed to open Modbus connection. ") + Message);
        QCOMPARE(Texts[17], QString());

        Form.show();
        Form.ShowStartupOpenError();
        QCOMPARE(Watcher.MessageTexts(), QStringList({ErrorBoxText(Message)}));
        QCOMPARE(Watcher.Records().front().Title, QStringLiteral("Quorvel Demo"));
        Form.ShowStartupOpenError(); // once
        QCOMPARE(Watcher.MessageTexts().size(), 1);
    }

    // --mode runs the session in another mode and leaves the saved one alone.
    void SessionModeIsNotSaved() {
        TDataDir Dir;
        TModalWatcher Watcher;
        const auto Form = StartOffline(Dir, cmServer); // writes ConnectionMode=1, then runs as a server
        QCOMPARE(Form->ModbusConnection1->ConnectionMode(), cmServer);
        const auto Client = std::make_unique<TQuorvelDemoMainForm>(nullptr, Dir.Path(), QString(),
                                                                   std::optional<TConnectionMode>(cmClient));
        QCOMPARE(Client->ModbusConnection1->ConnectionMode(), cmClient);
        QCOMPARE(Client->windowTitle(), QStringLiteral("Quorvel Demo [LOCAL CLIENT MODE]"));
        // A saved change keeps the file's mode.
        Watcher.Answer(QStringLiteral("5"));
        MenuItem(*Client, "ToolsClientOptionsItem")->trigger();
        TIniFile Settings(Dir.File(QStringLiteral("QuorvelDemo.dat")));
        QCOMPARE(Settings.ReadInteger(QStringLiteral("ModbusClient1"), QStringLiteral("ServerAddress"), 0),
                 5);
        QCOMPARE(
            Settings.ReadInteger(QStringLiteral("ModbusConnection1"), QStringLiteral("ConnectionMode"), 7),
            1);
    }

    // --help and --version need no display; without one the program says what
    // to do in one line.
    void CommandLineWithoutADisplay() {
        QProcessEnvironment Env = QProcessEnvironment::systemEnvironment();
        for (const char* Name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            Env.remove(QLatin1String(Name));
        const auto Run = [&Env](const QStringList& Arguments, QByteArray* Out, QByteArray* Err) {
            QProcess Program;
            Program.setProcessEnvironment(Env);
            Program.start(QStringLiteral(QUORVEL_DEMO_PROGRAM), Arguments);
            if (!Program.waitForFinished(30000))
                return -1;
            *Out = Program.readAllStandardOutput();
            *Err = Program.readAllStandardError();
            return Program.exitStatus() == QProcess::NormalExit ? Program.exitCode() : -2;
        };
        QByteArray Out, Err;
        QCOMPARE(Run({QStringLiteral("--help")}, &Out, &Err), 0);
        QVERIFY2(Out.contains("--port <NAME>") && Out.contains("--mode <MODE>") && Out.contains("--version"),
                 Out.constData());
        QCOMPARE(Run({QStringLiteral("--version")}, &Out, &Err), 0);
        QCOMPARE(Out.trimmed(), QByteArray("Quorvel Demo 2.20 (February 26, 2010)"));

        QCOMPARE(Run({}, &Out, &Err), 1);
        QCOMPARE(Err.count('\n'), 1);
        QVERIFY2(Err.contains("no display") && Err.contains("QT_QPA_PLATFORM=offscreen") &&
                     Err.contains("quorvel"),
                 Err.constData());
        QVERIFY(!Err.contains("Aborted"));
    }
};

QUORVEL_DEMO_SUITE(LayoutKeyboardTest);

#include "LayoutKeyboardTest.moc"
