// The error of a failed open: the step's own message first, then the port's
// path and the system's reason, with the system's error code for programs.

#include <Quorvel.h>

#include "Support/PtyPair.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

using namespace Quorvel;
using QuorvelTest::TPtyPair;
namespace fs = std::filesystem;

namespace {

struct TOpenOutcome {
    bool Raised = false;
    int Id = 0;
    std::string Text;
    std::string Path;
    int Errno = 0;
    bool ClosedAfter = false;
};

// Opens Port in a fresh connection and catches the error as a program
// would: by the library's base class.
TOpenOutcome TryOpen(const std::string& Port) {
    TOpenOutcome R;
    TModbusConnection C;
    C.SetPort(Port);
    try {
        C.Open();
    } catch (const EQuorvelError& E) {
        R.Raised = true;
        R.Id = E.Id();
        R.Text = E.what();
        R.Errno = E.Code().value();
        if (const auto* Open = dynamic_cast<const EQuorvelOpenError*>(&E))
            R.Path = Open->Path();
    }
    R.ClosedAfter = !C.Active();
    return R;
}

class OpenError : public ::testing::Test {
protected:
    void SetUp() override {
        char Template[] = "/tmp/quorvel-open-error-XXXXXX";
        ASSERT_NE(mkdtemp(Template), nullptr);
        Dir = Template;
    }
    void TearDown() override {
        std::error_code Ignored;
        fs::remove_all(Dir, Ignored);
    }

    fs::path Dir;
};

} // namespace

// Each way a path fails: the text keeps the step's message first and names the
// path and the reason; Id() and Code() tell a program the same.
TEST_F(OpenError, NamesThePathAndTheSystemsReason) {
    const std::string Plain = (Dir / "plain-file").string();
    std::ofstream(Plain) << "not a terminal";
    struct TCase {
        std::string Port;
        TQuorvelMessage Id;
        std::errc Code;
    };
    const TCase Cases[] = {
        {"/dev/quorvel-no-such-port", qmOpenPortFailed, std::errc::no_such_file_or_directory},
        {Dir.string(), qmOpenPortFailed, std::errc::is_a_directory},
        // A file opens, and fails at its first terminal setting.
        {Plain, qmInitCommTimeoutsFailed, std::errc::inappropriate_io_control_operation},
        {"/dev/null", qmInitCommTimeoutsFailed, std::errc::inappropriate_io_control_operation},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Port);
        const TOpenOutcome R = TryOpen(Case.Port);
        ASSERT_TRUE(R.Raised);
        EXPECT_EQ(R.Id, Case.Id);
        EXPECT_EQ(R.Errno, std::make_error_code(Case.Code).value());
        EXPECT_EQ(R.Path, Case.Port);
        EXPECT_EQ(R.Text, std::string(QuorvelMessageText(Case.Id)) + " (" + Case.Port + ": " +
                              std::make_error_code(Case.Code).message() + ")");
        EXPECT_TRUE(R.ClosedAfter);
    }
    // The path is the device the name stands for.
    const TOpenOutcome Com = TryOpen("COM300");
    EXPECT_EQ(Com.Path, "/dev/ttyS299");
    EXPECT_EQ(Com.Text, "Could not open serial port (/dev/ttyS299: No such file or directory)");
}

// A refusal of the library's own has no system reason: its text is the
// message alone, as before, and Code() is empty.
TEST_F(OpenError, ARefusalWithoutASystemReasonKeepsItsText) {
    TPtyPair Pty;
    TModbusConnection C;
    C.SetPort(Pty.SlavePath());
    C.SetInputBufferSize(-1);
    try {
        C.Open();
        FAIL() << "opened";
    } catch (const EQuorvelOpenError& E) {
        EXPECT_STREQ(E.what(), "Failed to initialize serial I/O buffers");
        EXPECT_FALSE(E.Code());
        EXPECT_EQ(E.Path(), Pty.SlavePath());
    }
    // Errors that are not about opening keep their text and carry no path.
    C.SetInputBufferSize(1024);
    C.Open();
    try {
        C.SetTransmissionMode(tmASCII);
        FAIL() << "changed while open";
    } catch (const EQuorvelError& E) {
        EXPECT_EQ(dynamic_cast<const EQuorvelOpenError*>(&E), nullptr);
        EXPECT_STREQ(E.what(), "Connection must NOT be active for the requested action to be performed");
        EXPECT_FALSE(E.Code());
    }
}

// A device the user has no right to. Root may open anything, so as root the
// open is tried in a child that has become nobody.
TEST_F(OpenError, PermissionDenied) {
    TPtyPair Pty;
    const std::string Port = Pty.SlavePath();
    ASSERT_EQ(chmod(Port.c_str(), geteuid() == 0 ? 0600 : 0), 0);
    int Pipe[2];
    ASSERT_EQ(pipe(Pipe), 0);
    const pid_t Child = fork();
    ASSERT_GE(Child, 0);
    if (Child == 0) {
        close(Pipe[0]);
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
            _exit(3);
        const TOpenOutcome R = TryOpen(Port);
        const std::string Line = std::to_string(R.Id) + "|" + std::to_string(R.Errno) + "|" + R.Text;
        _exit(write(Pipe[1], Line.data(), Line.size()) == static_cast<ssize_t>(Line.size()) ? 0 : 4);
    }
    close(Pipe[1]);
    std::string Got;
    char Buffer[512];
    for (ssize_t N; (N = read(Pipe[0], Buffer, sizeof Buffer)) > 0;)
        Got.append(Buffer, static_cast<std::size_t>(N));
    close(Pipe[0]);
    int Status = 0;
    ASSERT_EQ(waitpid(Child, &Status, 0), Child);
    ASSERT_TRUE(WIFEXITED(Status));
    if (WEXITSTATUS(Status) == 3)
        GTEST_SKIP() << "cannot become nobody here";
    ASSERT_EQ(WEXITSTATUS(Status), 0);
    EXPECT_EQ(Got, std::to_string(qmOpenPortFailed) + "|" + std::to_string(EACCES) +
                       "|Could not open serial port (" + Port + ": Permission denied)");
}
