// The demo's item map file through the code it shares with the quorvel tool
// (Common/ItemMap.h): a map that was read only in part (a damaged record, a
// trailing part) is shown as far as it is sound and is never written over; a
// sound one is saved as the rows hold it.

#include "DemoFixture.h"
#include "DemoSuites.h"

#include "QuorvelDemoMain.h"
#include "ServerItem.h"

#include <QTest>
#include <QTreeWidget>

#include <stdexcept>

using namespace QuorvelDemoTest;

namespace {

const QString MapFile = QStringLiteral("ServerItems.dat");

QByteArray Records(std::initializer_list<TServerItem> Items) {
    QByteArray Bytes;
    for (const TServerItem& I : Items) {
        const TServerItemRecord R = EncodeServerItem(I);
        Bytes += QByteArray(reinterpret_cast<const char*>(R.data()), ServerItemSize);
    }
    return Bytes;
}

int MapRows(const TQuorvelDemoMainForm& Form) {
    return Form.findChild<QTreeWidget*>(QStringLiteral("ServerItemsListView"))->topLevelItemCount();
}

// The message SaveServerItems raises, or an empty text when it saves.
QString SaveError(TQuorvelDemoMainForm& Form) {
    try {
        Form.SaveServerItems(Form.ServerItemsFileName());
    } catch (const std::exception& E) {
        return QString::fromStdString(E.what());
    }
    return QString();
}

} // namespace

class ServerItemFileTest : public QObject {
    Q_OBJECT

private slots:
    void AMapReadInPartIsNeverWrittenOver_data() {
        QTest::addColumn<QByteArray>("Map");
        QTest::addColumn<int>("Rows");
        QTest::addColumn<QString>("Note");
        const QByteArray Sound =
            Records({{100, ikHoldingRegister, 1234, 0, 2000, true}, {3, ikCoil, 1, 0, 0, false}});
        QTest::newRow("a damaged record") << Sound + QByteArray::fromHex("0500090000000000ff01") << 2
                                          << QStringLiteral("record 3 of \"%1\" is damaged (unknown kind 9)");
        QTest::newRow("a trailing part") << Sound + QByteArray("\x01\x02\x03", 3) << 2
                                         << QStringLiteral("the last 3 bytes of \"%1\" are no whole record");
        QTest::newRow("no item map") << QByteArray("a text file, not a map\n") << 0
                                     << QStringLiteral("record 1 of \"%1\" is damaged");
    }
    void AMapReadInPartIsNeverWrittenOver() {
        QFETCH(QByteArray, Map);
        QFETCH(int, Rows);
        QFETCH(QString, Note);
        TDataDir Dir;
        Dir.WriteSettings(
            {QStringLiteral("[ModbusConnection1]"), QStringLiteral("Port=") + Dir.MissingPort()});
        Dir.Write(MapFile, Map);
        TModalWatcher Watcher; // answers the box of the port that does not open
        TQuorvelDemoMainForm Form(nullptr, Dir.Path());
        QCOMPARE(MapRows(Form), Rows);
        const QString Expected = Note.arg(Form.ServerItemsFileName());
        QVERIFY2(!LogTexts(Form).filter(Expected).isEmpty(), qPrintable(LogTexts(Form).join('\n')));

        QCOMPARE(
            SaveError(Form),
            QStringLiteral("The item map \"%1\" could not be read at start-up, so it is not written over. "
                           "The change is kept in this window only.")
                .arg(Form.ServerItemsFileName()));
        QCOMPARE(Dir.Read(MapFile), Map);
    }

    void ASoundMapIsSavedAsTheRowsHoldIt() {
        TDataDir Dir;
        Dir.WriteSettings(
            {QStringLiteral("[ModbusConnection1]"), QStringLiteral("Port=") + Dir.MissingPort()});
        // Unsorted, with a duplicate: loaded, sorted stably and written back whole.
        const TServerItem A{7, ikCoil, 1, 0, 65535, true};
        const TServerItem B{7, ikCoil, 0, 0, 65535, false};
        const TServerItem C{1, ikInputRegister, 5, 0, 65535, false};
        const TServerItem D{2, ikCoil, 0, 0, 65535, true};
        Dir.Write(MapFile, Records({A, C, B, D}));
        TModalWatcher Watcher;
        TQuorvelDemoMainForm Form(nullptr, Dir.Path());
        QCOMPARE(MapRows(Form), 4);
        QCOMPARE(SaveError(Form), QString());
        QCOMPARE(Dir.Read(MapFile), Records({D, A, B, C}));
    }
};

QUORVEL_DEMO_SUITE(ServerItemFileTest);

#include "ServerItemFileTest.moc"
