/*
 * Test helpers for driving the demo main form without a user. TModalWatcher polls every 20 ms for
 * the active modal widget and logs each message box or input dialog. It closes message boxes with
 * Ok and answers input dialogs from a queue. TDataDir wraps a temporary directory for seeding and
 * reading data files. The free functions find form children by object name, read the log memo with
 * timestamps stripped or masked, save screenshots, and run an action once on the connection editor
 * dialog when it shows.
 */
#include "DemoFixture.h"

#include "ModbusConnectionEditor.h"
#include "QuorvelDemoMain.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include <stdexcept>

namespace QuorvelDemoTest {

TModalWatcher::TModalWatcher() {
    // A test helper may poll: it stands in for a user looking at the screen.
    FTimer.setInterval(20);
    // The timer starts in the constructor, so polling begins at once, but ticks only fire while an
    // event loop runs, such as a modal exec or QTest::qWait.
    connect(&FTimer, &QTimer::timeout, this, [this] { Poll(); });
    FTimer.start();
}

void TModalWatcher::Poll() {
    QWidget* Modal = QApplication::activeModalWidget();
    // A modal that is not yet visible is skipped; the next tick retries it.
    if (Modal == nullptr || !Modal->isVisible())
        return;
    if (auto* Box = qobject_cast<QMessageBox*>(Modal)) {
        FRecords.append({QStringLiteral("QMessageBox"), Box->windowTitle(), Box->text(), QString(),
                         static_cast<int>(Box->icon()), static_cast<int>(Box->standardButtons())});
        // Every message box is closed with Ok whatever buttons it offers, after its title, text,
        // icon and buttons are recorded.
        Box->done(QMessageBox::Ok);
    } else if (auto* Input = qobject_cast<QInputDialog*>(Modal)) {
        FRecords.append({QStringLiteral("QInputDialog"), Input->windowTitle(), Input->labelText(),
                         Input->textValue(), 0, 0});
        std::optional<QString> Answer;
        // Answers are used first in, first out, one per input dialog; with the queue empty the
        // dialog is rejected, which the code under test sees as a cancel.
        if (!FAnswers.empty()) {
            Answer = FAnswers.front();
            FAnswers.pop_front();
        }
        if (Answer) {
            Input->setTextValue(*Answer);
            Input->accept();
        } else {
            Input->reject();
        }
    }
}

QStringList TModalWatcher::MessageTexts() const {
    QStringList Texts;
    // Only message box records are kept, in the order they were shown.
    for (const TModalRecord& R : FRecords)
        if (R.Kind == QLatin1String("QMessageBox"))
            Texts << R.Text;
    return Texts;
}

TDataDir::TDataDir() {
    // Fails at construction so a test cannot run against a directory that does not exist.
    if (!FDir.isValid())
        throw std::runtime_error("no temporary directory");
}

void TDataDir::Write(const QString& Name, const QByteArray& Bytes) const {
    QFile F(File(Name));
    // A short write counts as a failure, just like a failed open.
    if (!F.open(QIODevice::WriteOnly | QIODevice::Truncate) || F.write(Bytes) != Bytes.size())
        throw std::runtime_error("cannot write test file");
}

QByteArray TDataDir::Read(const QString& Name) const {
    QFile F(File(Name));
    // A missing or unreadable file gives an empty array, the same as an empty file.
    if (!F.open(QIODevice::ReadOnly))
        return QByteArray();
    return F.readAll();
}

bool TDataDir::Exists(const QString& Name) const {
    return QFile::exists(File(Name));
}

void TDataDir::WriteSettings(const QStringList& Lines) const {
    // Every line ends in a newline, the last one included: {"a","b"} is written as "a\nb\n".
    Write(QStringLiteral("QuorvelDemo.dat"), (Lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
}

void TDataDir::CopyIntroduction() const {
    // The old file is removed first because QFile::copy does not overwrite an existing target.
    QFile::remove(File(QStringLiteral("Introduction.rtf")));
    if (!QFile::copy(QStringLiteral(QUORVEL_DEMO_INTRODUCTION), File(QStringLiteral("Introduction.rtf"))))
        throw std::runtime_error("cannot copy the introduction");
}

namespace {

const QRegularExpression& TimestampPattern() {
    // Anchored at the start: "[12:34:56.789] Connected" matches its first 15 characters, so
    // stripping leaves "Connected".
    static const QRegularExpression Pattern(QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d\\] "));
    return Pattern;
}

} // namespace

QStringList LogLines(const TQuorvelDemoMainForm& Form) {
    auto* Memo = Form.findChild<QPlainTextEdit*>(QStringLiteral("LogMemo"));
    // A trailing newline in the memo yields an empty last element.
    return Memo->toPlainText().split(QLatin1Char('\n'));
}

QString StripTimestamp(const QString& Line, bool* Stamped) {
    const auto Match = TimestampPattern().match(Line);
    if (Stamped != nullptr)
        *Stamped = Match.hasMatch();
    return Match.hasMatch() ? Line.mid(Match.capturedLength()) : Line;
}

QStringList LogTexts(const TQuorvelDemoMainForm& Form) {
    QStringList Texts;
    for (const QString& Line : LogLines(Form))
        Texts << StripTimestamp(Line);
    return Texts;
}

qsizetype CountLogTexts(const TQuorvelDemoMainForm& Form, const QString& Prefix) {
    qsizetype N = 0;
    for (const QString& Text : LogTexts(Form))
        N += Text.startsWith(Prefix) ? 1 : 0;
    return N;
}

QByteArray MaskTimestamps(const QByteArray& Bytes) {
    QString Text = QString::fromUtf8(Bytes);
    // This pattern is not anchored, so every stamp in the text becomes "[T] ", which lets saved
    // logs be compared byte for byte.
    Text.replace(QRegularExpression(QStringLiteral("\\[\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d\\] ")),
                 QStringLiteral("[T] "));
    return Text.toUtf8();
}

QString StatusPanel(const TQuorvelDemoMainForm& Form, int Index) {
    auto* Panel = Form.findChild<QLabel*>(QStringLiteral("StatusBar1Panel%1").arg(Index));
    // Returns a placeholder instead of failing, so a missing panel shows up as a readable
    // mismatch.
    return Panel == nullptr ? QStringLiteral("<no panel>") : Panel->text();
}

QAction* MenuItem(const TQuorvelDemoMainForm& Form, const char* Name) {
    return Form.findChild<QAction*>(QLatin1String(Name));
}

QWidget* Control(const TQuorvelDemoMainForm& Form, const char* Name) {
    return Form.findChild<QWidget*>(QLatin1String(Name));
}

bool TabVisible(const TQuorvelDemoMainForm& Form, const char* PageName) {
    auto* Pages = Form.findChild<QTabWidget*>(QStringLiteral("PageControl1"));
    return Pages->isTabVisible(Pages->indexOf(Control(Form, PageName)));
}

void SaveScreenshot(QWidget& Window, const QString& Name) {
    QDir().mkpath(QStringLiteral(QUORVEL_DEMO_SCREENSHOT_DIR));
    Window.show();
    (void)QTest::qWaitForWindowExposed(&Window); // offscreen windows are exposed at once
    QTest::qWait(50);
    Window.grab().save(QStringLiteral(QUORVEL_DEMO_SCREENSHOT_DIR "/") + Name);
}

void WhenDialogShown(std::function<void(TModbusConnectionEditForm&)> Action) {
    // The timer has no parent and deletes itself after its one action; if the dialog never
    // appears, it keeps polling.
    auto* Timer = new QTimer;
    Timer->setInterval(10);
    QObject::connect(Timer, &QTimer::timeout, [Timer, Action] {
        auto* Dialog = qobject_cast<TModbusConnectionEditForm*>(QApplication::activeModalWidget());
        if (Dialog == nullptr || !Dialog->isVisible())
            return;
        // Stopping before Action keeps a nested event loop inside Action from running this lambda
        // again.
        Timer->stop();
        Timer->deleteLater();
        Action(*Dialog);
        // If Action left the dialog open, rejecting it lets the code under test return from its
        // modal call.
        if (Dialog->isVisible())
            Dialog->reject();
    });
    Timer->start();
}

} // namespace QuorvelDemoTest
