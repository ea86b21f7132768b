// QuorvelDemo: the Modbus serial-line test tool, a client or a server on one
// serial port.

#include "QuorvelDemoApplication.h"
#include "QuorvelDemoMain.h"

#include <QApplication>
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace {

struct TDemoOptions {
    QCommandLineOption Port{
        QStringLiteral("port"),
        QStringLiteral("Opens the connection on port NAME (\"COM1\", a device path such as /dev/pts/3, "
                       "a name under /dev, or a network address tcp://HOST:PORT) instead of the port in "
                       "the settings. The settings file keeps its port until the settings are changed."),
        QStringLiteral("NAME")};
    QCommandLineOption Mode{
        QStringLiteral("mode"),
        QStringLiteral("Runs this session as a local client or server (MODE is \"client\" or \"server\") "
                       "instead of the mode in the settings. The settings file keeps its mode unless it "
                       "is changed in the connection options."),
        QStringLiteral("MODE")};
};

void SetUpParser(QCommandLineParser& Parser, const TDemoOptions& Options) {
    Parser.setApplicationDescription(
        QStringLiteral("The Modbus serial-line test tool: a client or a server on one serial port.\n"
                       "Its settings, item map and log are kept beside the program."));
    Parser.addHelpOption();
    Parser.addVersionOption();
    Parser.addOption(Options.Port);
    Parser.addOption(Options.Mode);
}

// Whether the command line asks only for the help or the version, which are
// printed without a window (and so without a display).
bool AsksForTextOnly(int argc, char* argv[]) {
    for (int I = 1; I < argc; ++I) {
        const char* A = argv[I];
        for (const char* Text : {"-h", "-?", "--help", "--help-all", "-v", "--version"})
            if (std::strcmp(A, Text) == 0)
                return true;
    }
    return false;
}

bool HasEnv(const char* Name) {
    const char* Value = std::getenv(Name);
    return Value != nullptr && *Value != '\0';
}

// Without a display Qt aborts with a long plugin message; say what to do instead.
bool DisplayAvailable() {
    return HasEnv("QT_QPA_PLATFORM") || HasEnv("DISPLAY") || HasEnv("WAYLAND_DISPLAY");
}

} // namespace

int main(int argc, char* argv[]) {
    const TDemoOptions Options;
    QCommandLineParser Parser;
    SetUpParser(Parser, Options);

    if (AsksForTextOnly(argc, argv)) {
        // A core application needs no display; process() prints and ends the program.
        QCoreApplication Text(argc, argv);
        InitializeDemoApplicationName();
        Parser.process(Text);
        return 0;
    }
    if (!DisplayAvailable()) {
        std::fputs("QuorvelDemo: no display (DISPLAY and WAYLAND_DISPLAY are unset): run it on a desktop, "
                   "or with QT_QPA_PLATFORM=offscreen, or use the quorvel command-line tool instead.\n",
                   stderr);
        return 1;
    }

    QApplication Application(argc, argv);
    InitializeDemoApplication();
    // Prints a usage error and ends the program where asked.
    Parser.process(Application);

    std::optional<Quorvel::TConnectionMode> SessionMode;
    if (Parser.isSet(Options.Mode)) {
        const QString Mode = Parser.value(Options.Mode).toLower();
        if (Mode == QLatin1String("client")) {
            SessionMode = Quorvel::cmClient;
        } else if (Mode == QLatin1String("server")) {
            SessionMode = Quorvel::cmServer;
        } else {
            std::fprintf(stderr, "QuorvelDemo: --mode takes \"client\" or \"server\", not '%s'.\n",
                         qPrintable(Parser.value(Options.Mode)));
            return 2;
        }
    }

    TQuorvelDemoMainForm MainForm(nullptr, QString(), Parser.value(Options.Port), SessionMode);
    MainForm.show();
    // An open failure of the start-up is shown over the window, once it is up.
    QTimer::singleShot(0, &MainForm, [&MainForm] { MainForm.ShowStartupOpenError(); });
    return Application.exec();
}
