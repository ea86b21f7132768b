// The termios serial device, over pty pairs: the device opens the slave by its
// path, the test drives the master end.

#include "detail/SerialDevice.h"

#include "Platform/LineRateProbe.h"
#include "Support/PtyPair.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace Quorvel;
using namespace Quorvel::detail;
using namespace std::chrono_literals;
using QuorvelTest::TPtyPair;
using TBytes = std::vector<std::uint8_t>;
using TClock = std::chrono::steady_clock;

// Milliseconds on the steady clock since Start, truncated toward zero, so 49.9 ms counts as 49;
// every timing check below compares against this value.
long long MsSince(TClock::time_point Start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - Start).count();
}

// Read holding registers 0..9 of server 1, CRC C5 CD (a common textbook frame).
const TBytes ReadRegistersFrame{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD};

// Each test gets its own Pty, so settings, exclusive flags and queued bytes left by one test never
// reach the next.
class SerialDeviceTest : public ::testing::Test {
protected:
    // Opens the slave the way the connection does: by name, then each opening step.
    std::unique_ptr<TSerialDevice> OpenConfigured(const TLineSettings& Settings = {}) {
        // A null device is recorded as a failure and passed back as null, so the caller's
        // ASSERT_TRUE is what stops the test.
        auto Device = OpenSerialDevice(Pty.SlavePath());
        if (!Device) {
            ADD_FAILURE() << "cannot open " << Pty.SlavePath();
            return nullptr;
        }
        // EXPECT rather than ASSERT: a failing step is recorded, but the device is still returned
        // so the later checks can run on it.
        EXPECT_TRUE(Device->SetupBuffers(4096, 4096));
        EXPECT_TRUE(Device->SetTimeouts());
        EXPECT_TRUE(Device->SetEventMask());
        EXPECT_TRUE(Device->Configure(Settings));
        return Device;
    }

    // The tty's settings, as every descriptor of the slave sees them.
    termios LineState() {
        // Zero-initialised so that a failed tcgetattr, already reported by EXPECT_EQ, leaves every
        // flag clear rather than undefined.
        termios T{};
        EXPECT_EQ(tcgetattr(Pty.SlaveFd(), &T), 0);
        return T;
    }

    // Collects Count bytes from the device, waiting for each as the connection does.
    TBytes ReadFromDevice(TSerialDevice& Device, std::size_t Count, std::int32_t Max = 256) {
        // Waits at most 100 ms at a time and about 2 s overall, so missing bytes give a short
        // vector and a failed comparison instead of a hang. Chunk holds 256 bytes, so Max must not
        // exceed 256.
        TBytes Bytes;
        const auto Start = TClock::now();
        while (Bytes.size() < Count && MsSince(Start) < 2000) {
            // A timeout or any other wait result just goes round again; only the 2 s deadline ends
            // the loop early.
            if (Device.WaitReadable(100, nullptr) != wrReadable)
                continue;
            std::uint8_t Chunk[256];
            // With Max 4 and ten bytes queued, the reads return at most 4, 4 and 2, and EXPECT_LE
            // checks that the cap holds.
            const std::int32_t N = Device.Read(Chunk, Max);
            EXPECT_LE(N, Max);
            Bytes.insert(Bytes.end(), Chunk, Chunk + N);
        }
        return Bytes;
    }

    TPtyPair Pty;
};

TEST_F(SerialDeviceTest, OpensAndReconfiguresWithTheDefaultEvenParity) {
    // Linux drops PARENB on a pty and refuses the repeated request, so the
    // second open and the repeated Configure calls are the ones that matter.
    for (int Open = 0; Open < 2; ++Open) {
        // Each pass opens, configures and destroys its own device, so the second pass starts on a
        // tty that the first one left configured.
        auto Device = OpenConfigured();
        ASSERT_TRUE(Device);
        for (int Again = 0; Again < 3; ++Again)
            EXPECT_TRUE(Device->Configure(TLineSettings{})) << "open " << Open << ", again " << Again;
    }
    // Read after the last device is gone, these show the raw mode staying on the tty: no canonical
    // input, echo, signals or output processing, receiver on, modem lines ignored, and VMIN and
    // VTIME both zero.
    const termios T = LineState();
    EXPECT_EQ(T.c_cflag & PARENB, 0u) << "a pty is never asked for parity";
    EXPECT_EQ(T.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(T.c_oflag & OPOST, 0u);
    EXPECT_EQ(T.c_iflag & (ICRNL | IXON | IXOFF | ISTRIP), 0u);
    EXPECT_EQ(T.c_cflag & (CREAD | CLOCAL), tcflag_t(CREAD | CLOCAL));
    EXPECT_EQ(T.c_cc[VMIN], 0);
    EXPECT_EQ(T.c_cc[VTIME], 0);
    // The default settings give 19200 bit/s, read back through the probe's output rate.
    EXPECT_EQ(QuorvelTest::OutputBitRate(Pty.SlaveFd()), 19200u);
}

TEST_F(SerialDeviceTest, ConfiguresEveryLineShape) {
    auto Device = OpenConfigured();
    ASSERT_TRUE(Device);
    // 14400, 56000 and 12345 have no Bnnn code and go through BOTHER.
    const std::uint32_t Rates[] = {110, 9600, 14400, 19200, 56000, 115200, 12345, 250000};
    const TParityScheme Parities[] = {psNone, psOdd, psEven};
    const TStopBits Stops[] = {sb1, sb2};
    const TFlowControl Flows[] = {fcNone, fcRtsToggle, fcRtsCts, fcDtrDsr};
    // 8 rates × 3 parities × 2 data sizes × 2 stop settings × 4 flows give 384 Configure calls on
    // one open device, each checked at once.
    for (std::uint32_t Rate : Rates)
        for (TParityScheme Parity : Parities)
            for (int DataBits : {7, 8})
                for (TStopBits Stop : Stops)
                    for (TFlowControl Flow : Flows) {
                        TLineSettings S;
                        S.BaudRate = Rate;
                        S.Parity = Parity;
                        S.DataBits = DataBits;
                        S.StopBits = Stop;
                        S.FlowControl = Flow;
                        // RTS alternates with the rate: 110 and 9600 raise it, 12345 lowers it.
                        // DTR is lowered only with DTR/DSR flow. Neither level is asserted below.
                        S.RTSRaised = Rate % 2 == 0;
                        S.DTRRaised = Flow != fcDtrDsr;
                        // The enums print as integers, so a failure names the exact combination
                        // that broke.
                        const std::string Case = std::to_string(Rate) + " parity " + std::to_string(Parity) +
                                                 " data " + std::to_string(DataBits) + " stop " +
                                                 std::to_string(Stop) + " flow " + std::to_string(Flow);
                        ASSERT_TRUE(Device->Configure(S)) << Case;
                        const termios T = LineState();
                        EXPECT_EQ(QuorvelTest::OutputBitRate(Pty.SlaveFd()), Rate) << Case;
                        EXPECT_EQ((T.c_cflag & CSTOPB) != 0, Stop == sb2) << Case;
                        EXPECT_EQ((T.c_cflag & CRTSCTS) != 0, Flow == fcRtsCts) << Case;
                        // Parity and software flow control are expected off in every case,
                        // whatever Parity holds.
                        EXPECT_EQ(T.c_cflag & PARENB, 0u) << Case;
                        EXPECT_EQ(T.c_iflag & (IXON | IXOFF), 0u) << Case;
                        EXPECT_EQ(T.c_cc[VSTART], 0x11) << Case;
                        EXPECT_EQ(T.c_cc[VSTOP], 0x13) << Case;
                        // The data bits are not checked: a pty always reports CS8.
                    }
}

TEST_F(SerialDeviceTest, RefusesSettingsNoLineCanHave) {
    auto Device = OpenConfigured();
    ASSERT_TRUE(Device);
    struct TCase {
        const char* Name;
        std::uint32_t BaudRate;
        int DataBits;
    };
    // Each case must be refused and leave the rate at the 19200 set by OpenConfigured, so
    // Configure has to reject these before it changes the tty.
    const TCase Cases[] = {
        {"rate 0 (would hang up the line)", 0, 8}, {"6 data bits", 19200, 6}, {"9 data bits", 19200, 9}};
    for (const TCase& C : Cases) {
        TLineSettings S;
        S.BaudRate = C.BaudRate;
        S.DataBits = C.DataBits;
        EXPECT_FALSE(Device->Configure(S)) << C.Name;
        EXPECT_EQ(QuorvelTest::OutputBitRate(Pty.SlaveFd()), 19200u) << C.Name << ": the line is unchanged";
    }
}

TEST(SerialDevice, ResolvesPortNames) {
    // Matching of COMn is case-insensitive and accepts leading zeros: COM007 gives 7 and maps to
    // ttyS6. COM0, a bare COM, a trailing letter and an over-long number all fall back to /dev/
    // plus the name unchanged. An empty name stays empty.
    const std::pair<const char*, const char*> Cases[] = {
        {"COM1", "/dev/ttyS0"},
        {"COM10", "/dev/ttyS9"},
        {"com3", "/dev/ttyS2"},
        {"COM007", "/dev/ttyS6"},
        {"COM0", "/dev/COM0"},
        {"COM", "/dev/COM"},
        {"COM1a", "/dev/COM1a"},
        {"COM99999999999999", "/dev/COM99999999999999"},
        {"ttyUSB0", "/dev/ttyUSB0"},
        // A name with a '/' is a path as typed, relative ones too.
        {"serial/by-id/usb-X", "serial/by-id/usb-X"},
        {"./b", "./b"},
        {"links/b", "links/b"},
        {"../COM1", "../COM1"},
        {"/dev/pts/3", "/dev/pts/3"},
        {"/dev/serial/by-id/usb-FTDI_X-if00-port0", "/dev/serial/by-id/usb-FTDI_X-if00-port0"},
        {"", ""},
    };
    for (const auto& [Port, Path] : Cases)
        EXPECT_EQ(ResolvePortName(Port), Path) << '"' << Port << '"';
}

TEST(SerialDevice, GivesNoDeviceForWhatCannotBeOpened) {
    EXPECT_EQ(OpenSerialDevice("/dev/ttyQuorvelNoSuchPort0"), nullptr);
    EXPECT_EQ(OpenSerialDevice("/nonexistent-dir/ttyS0"), nullptr);
    EXPECT_EQ(OpenSerialDevice(""), nullptr);
    EXPECT_EQ(HookSerialDevice(-1), nullptr);

    // Both ends are closed at once, so Pipe[0] refers to no open descriptor when it is hooked.
    int Pipe[2];
    ASSERT_EQ(pipe(Pipe), 0);
    ASSERT_EQ(close(Pipe[0]), 0);
    ASSERT_EQ(close(Pipe[1]), 0);
    EXPECT_EQ(HookSerialDevice(Pipe[0]), nullptr) << "a closed descriptor";
}

TEST(SerialDevice, RefusesLineSetupOnSomethingThatIsNoTty) {
    int Pipe[2];
    ASSERT_EQ(pipe(Pipe), 0);
    {
        // A pipe end is a valid descriptor but not a tty. The event mask still succeeds, while
        // timeouts and line configuration, which need terminal attributes, are refused.
        auto Device = HookSerialDevice(Pipe[0]);
        ASSERT_TRUE(Device);
        EXPECT_TRUE(Device->SetEventMask());
        EXPECT_FALSE(Device->SetTimeouts());
        EXPECT_FALSE(Device->Configure(TLineSettings{}));
        std::uint8_t Byte;
        EXPECT_EQ(Device->Read(&Byte, 1), 0) << "the hooked descriptor no longer blocks";
    }
    // The device is destroyed by now. Closing Pipe[0] only succeeds if the hooked descriptor was
    // left open by the device.
    EXPECT_EQ(close(Pipe[0]), 0);
    EXPECT_EQ(close(Pipe[1]), 0);
}

// Whether a user other than root could open Path now. Root (CAP_SYS_ADMIN)
// passes TIOCEXCL, so as root the attempt runs in a child that has become
// "nobody"; nullopt when that is not possible here.
std::optional<bool> OthersCanOpen(const std::string& Path) {
    // When not running as root, the current user already stands for any other user. The device is
    // opened and destroyed within the expression.
    if (geteuid() != 0)
        return OpenSerialDevice(Path) != nullptr;
    const pid_t Pid = fork();
    if (Pid < 0)
        return std::nullopt;
    if (Pid == 0) {
        // The group is dropped before the user because, after setuid, the process could no longer
        // change its group. Exit code 3 marks that failure.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(3);
        // The device is scoped so that it closes before _exit, which runs no destructors.
        bool Opened;
        {
            auto Device = OpenSerialDevice(Path);
            Opened = Device != nullptr;
        }
        _exit(Opened ? 0 : 1);
    }
    int Status = 0;
    // Only exit codes 0 and 1 are answers. A failed waitpid, a signal or code 3 gives nullopt.
    if (waitpid(Pid, &Status, 0) != Pid || !WIFEXITED(Status) || WEXITSTATUS(Status) > 1)
        return std::nullopt;
    return WEXITSTATUS(Status) == 0;
}

TEST_F(SerialDeviceTest, OpensThePortExclusively) {
    ASSERT_EQ(fchmod(Pty.SlaveFd(), 0666), 0) << "so that nobody may open it at all";
    // Before any device holds the slave, another user must be able to open it, or the later
    // refusal would prove nothing.
    const auto Before = OthersCanOpen(Pty.SlavePath());
    if (!Before)
        GTEST_SKIP() << "cannot open the port as another user here";
    EXPECT_TRUE(*Before) << "the port can be opened while no device holds it";
    {
        auto Device = OpenConfigured();
        ASSERT_TRUE(Device);
        // Comparing the optional with false also fails when the probe returns nullopt.
        EXPECT_EQ(OthersCanOpen(Pty.SlavePath()), false) << "refused while the device is open";
    }
    // A pty's tty lives as long as its master, and with it the exclusive flag,
    // unless the device releases it when it closes.
    EXPECT_EQ(OthersCanOpen(Pty.SlavePath()), true) << "free again after the device closed";
}

TEST_F(SerialDeviceTest, ReadReturnsAtOnceWithWhatHasArrived) {
    auto Device = OpenConfigured();
    ASSERT_TRUE(Device);
    std::uint8_t Buffer[16];
    const auto Start = TClock::now();
    // VMIN and VTIME of zero let this read return 0 straight away on an empty line.
    EXPECT_EQ(Device->Read(Buffer, sizeof Buffer), 0);
    EXPECT_LT(MsSince(Start), 500) << "a read with nothing there does not wait";

    const TBytes Sent{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    Pty.Write(Sent);
    ASSERT_EQ(Device->WaitReadable(2000, nullptr), wrReadable);
    // Nothing to read into, or no room: nothing is taken from the line.
    EXPECT_EQ(Device->Read(Buffer, 0), 0);
    EXPECT_EQ(Device->Read(Buffer, -1), 0);
    EXPECT_EQ(Device->Read(nullptr, 4), 0);
    // Ten bytes with Max 4 take at least three reads and must come out complete and in order.
    EXPECT_EQ(ReadFromDevice(*Device, Sent.size(), 4), Sent) << "at most Max bytes per read, in order";
}

TEST_F(SerialDeviceTest, WriteHandsAFrameToTheLine) {
    auto Device = OpenConfigured();
    ASSERT_TRUE(Device);
    EXPECT_TRUE(
        Device->Write(ReadRegistersFrame.data(), static_cast<std::int32_t>(ReadRegistersFrame.size()), 1000));
    Device->Drain();
    EXPECT_EQ(Pty.Read(ReadRegistersFrame.size(), 2000ms), ReadRegistersFrame);

    // A null buffer with length 0 counts as success and a negative length as failure; the 50 ms
    // read on the master then confirms that neither call sent any bytes.
    EXPECT_TRUE(Device->Write(nullptr, 0, 1000)) << "nothing to write";
    EXPECT_FALSE(Device->Write(ReadRegistersFrame.data(), -1, 1000));
    EXPECT_TRUE(Pty.Read(1, 50ms).empty()) << "neither put anything on the line";
}

TEST_F(SerialDeviceTest, WriteWaitsWhileTheLineTakesALargeBlock) {
    auto Device = OpenConfigured();
    ASSERT_TRUE(Device);
    // Far more than a pty buffers, so the write must wait for room repeatedly.
    TBytes Block(256 * 1024);
    for (std::size_t I = 0; I < Block.size(); ++I)
        Block[I] = static_cast<std::uint8_t>(I * 7 + I / 251);
    TBytes Received;
    // The master is drained on another thread at the same time; without it the pty fills and Write
    // would run out of time.
    std::thread Reader([&] { Received = Pty.Read(Block.size(), 10s); });
    EXPECT_TRUE(Device->Write(Block.data(), static_cast<std::int32_t>(Block.size()), 10000));
    Reader.join();
    EXPECT_TRUE(Received == Block) << "received " << Received.size() << " of " << Block.size() << " bytes";
}

TEST_F(SerialDeviceTest, WriteGivesUpWhenTheLineTakesNothingInTime) {
    auto Device = OpenConfigured();
    ASSERT_TRUE(Device);
    const TBytes Block(1024 * 1024, 0x55); // the master never reads: the pty fills up
    const auto Start = TClock::now();
    // The elapsed time must reach the 50 ms budget yet stay far below 2 s, so Write neither gives
    // up early nor waits long past it.
    EXPECT_FALSE(Device->Write(Block.data(), static_cast<std::int32_t>(Block.size()), 50));
    const auto Elapsed = MsSince(Start);
    EXPECT_GE(Elapsed, 49);
    EXPECT_LT(Elapsed, 2000);
}

TEST_F(SerialDeviceTest, WaitReadableTimesOutNoEarlierThanAsked) {
    auto Device = OpenConfigured();
    ASSERT_TRUE(Device);
    TEvent Break(false);
    // Runs without a break event and with an unset one. For 0, 20 and 50 ms, each wait must time
    // out no sooner than asked and within 500 ms more.
    for (TEvent* B : {static_cast<TEvent*>(nullptr), &Break})
        for (std::uint32_t Timeout : {0u, 20u, 50u}) {
            const auto Start = TClock::now();
            EXPECT_EQ(Device->WaitReadable(Timeout, B), wrTimeout) << Timeout << " ms";
            const auto Elapsed = MsSince(Start);
            EXPECT_GE(Elapsed, static_cast<long long>(Timeout)) << Timeout << " ms";
            EXPECT_LT(Elapsed, static_cast<long long>(Timeout) + 500) << Timeout << " ms";
        }
}

TEST_F(SerialDeviceTest, WaitReadableWakesWhenAByteArrives) {
    auto Device = OpenConfigured();
    ASSERT_TRUE(Device);
    const auto Start = TClock::now();
    // The byte arrives about 30 ms in, so a wake before 29 ms would mean the wait returned without
    // data.
    std::thread Peer([&] {
        std::this_thread::sleep_for(30ms);
        Pty.Write({0x42});
    });
    const TWaitResult Result = Device->WaitReadable(5000, nullptr);
    const auto Elapsed = MsSince(Start);
    Peer.join();
    EXPECT_EQ(Result, wrReadable);
    EXPECT_GE(Elapsed, 29);
    EXPECT_LT(Elapsed, 2000);
    std::uint8_t Byte = 0;
    // Waking did not consume the byte; it is still there to read.
    EXPECT_EQ(Device->Read(&Byte, 1), 1);
    EXPECT_EQ(Byte, 0x42);
}

TEST_F(SerialDeviceTest, BreakWakesAnInfiniteWait) {
    auto Device = OpenConfigured();
    ASSERT_TRUE(Device);
    TEvent Break(false);
    const auto Start = TClock::now();
    std::thread Closer([&] {
        std::this_thread::sleep_for(50ms);
        Break.Set();
    });
    // With an infinite timeout, only the break set after 50 ms can end this wait.
    const TWaitResult Result = Device->WaitReadable(InfiniteTimeout, &Break);
    const auto Elapsed = MsSince(Start);
    Closer.join();
    EXPECT_EQ(Result, wrBreak);
    EXPECT_GE(Elapsed, 49);
    EXPECT_LT(Elapsed, 2000);
    EXPECT_EQ(Device->WaitReadable(20, &Break), wrTimeout) << "an auto-reset break is consumed";

    TEvent Held(true);
    Held.Set();
    EXPECT_EQ(Device->WaitReadable(1000, &Held), wrBreak);
    EXPECT_EQ(Device->WaitReadable(1000, &Held), wrBreak) << "a manual-reset break stays signalled";
    // After Reset the manual event no longer counts, and the wait times out again.
    Held.Reset();
    EXPECT_EQ(Device->WaitReadable(20, &Held), wrTimeout);
}

TEST_F(SerialDeviceTest, BreakComesBeforeAReadablePort) {
    auto Device = OpenConfigured();
    ASSERT_TRUE(Device);
    Pty.Write({0x42});
    ASSERT_EQ(Device->WaitReadable(2000, nullptr), wrReadable);
    TEvent Break(false);
    Break.Set();
    // The break is reported ahead of the queued byte. The auto-reset event is consumed by this
    // wait, so the next wait sees the byte.
    EXPECT_EQ(Device->WaitReadable(1000, &Break), wrBreak);
    EXPECT_EQ(Device->WaitReadable(1000, &Break), wrReadable) << "the byte is still there";
}

TEST_F(SerialDeviceTest, AHungUpLineFailsAtOnce) {
    auto Device = OpenConfigured();
    ASSERT_TRUE(Device);
    TEvent Break(false);
    Pty.CloseMaster();
    // A slave whose master is gone reports POLLHUP constantly: every wait fails
    // at once, so the caller can pace itself.
    for (TEvent* B : {static_cast<TEvent*>(nullptr), &Break, static_cast<TEvent*>(nullptr)}) {
        const auto Start = TClock::now();
        EXPECT_EQ(Device->WaitReadable(2000, B), wrFailed);
        EXPECT_LT(MsSince(Start), 500);
    }
    // Read, Write with a 2 s budget and Drain are timed together against a single 500 ms bound.
    const auto Start = TClock::now();
    std::uint8_t Byte;
    EXPECT_EQ(Device->Read(&Byte, 1), 0);
    EXPECT_FALSE(
        Device->Write(ReadRegistersFrame.data(), static_cast<std::int32_t>(ReadRegistersFrame.size()), 2000));
    Device->Drain();
    EXPECT_LT(MsSince(Start), 500) << "read, write and drain return at once";
}

TEST_F(SerialDeviceTest, PurgeDropsOnlyTheQueuesAskedFor) {
    auto Device = OpenConfigured();
    ASSERT_TRUE(Device);
    struct TCase {
        bool Receive;
        bool Transmit;
        bool InputDropped;
    };
    // InputDropped is true exactly when Receive is; purging only the transmit side leaves the
    // three received bytes readable.
    const TCase Cases[] = {
        {true, false, true}, {false, true, false}, {true, true, true}, {false, false, false}};
    for (const TCase& C : Cases) {
        const std::string Name = std::string("receive ") + (C.Receive ? "yes" : "no") + ", transmit " +
                                 (C.Transmit ? "yes" : "no");
        // Each case first queues three bytes and waits until the device sees them, so the purge
        // acts on data already waiting on the slave side.
        Pty.Write({0x11, 0x22, 0x33});
        ASSERT_EQ(Device->WaitReadable(2000, nullptr), wrReadable) << Name;
        Device->Purge(C.Receive, C.Transmit);
        if (C.InputDropped) {
            std::uint8_t Buffer[8];
            EXPECT_EQ(Device->Read(Buffer, sizeof Buffer), 0) << Name;
            // Neither an immediate read nor a 20 ms wait finds anything left after the purge.
            EXPECT_EQ(Device->WaitReadable(20, nullptr), wrTimeout) << Name;
        } else {
            EXPECT_EQ(ReadFromDevice(*Device, 3), (TBytes{0x11, 0x22, 0x33})) << Name;
        }
    }
    // One last byte after all the cases shows that the receive side still works after the purges.
    Pty.Write({0x44});
    EXPECT_EQ(ReadFromDevice(*Device, 1), TBytes{0x44}) << "input after a purge arrives";
}

TEST_F(SerialDeviceTest, AHookedDescriptorStaysTheApplications) {
    const int Fd = Pty.SlaveFd();
    const int Flags = fcntl(Fd, F_GETFL);
    ASSERT_NE(Flags, -1);
    ASSERT_EQ(Flags & O_NONBLOCK, 0) << "the pair's own slave descriptor blocks";
    {
        // The pair's own slave descriptor is hooked. The device must use it as its handle, make it
        // non-blocking while hooked, and, when destroyed, leave it open with its original flags.
        auto Device = HookSerialDevice(Fd);
        ASSERT_TRUE(Device);
        EXPECT_EQ(Device->Handle(), Fd);
        EXPECT_TRUE(Device->SetTimeouts());
        EXPECT_TRUE(Device->SetEventMask());
        EXPECT_TRUE(Device->Configure(TLineSettings{}));
        EXPECT_TRUE(Device->Write(ReadRegistersFrame.data(),
                                  static_cast<std::int32_t>(ReadRegistersFrame.size()), 1000));
        EXPECT_EQ(Pty.Read(ReadRegistersFrame.size(), 2000ms), ReadRegistersFrame);
        std::uint8_t Byte;
        EXPECT_EQ(Device->Read(&Byte, 1), 0) << "a hooked descriptor does not block either";
    }
    EXPECT_EQ(fcntl(Fd, F_GETFL), Flags) << "still open, with its own flags back";

    // By contrast, OpenConfigured opens a descriptor of its own, which must stop being valid once
    // the device is reset.
    auto Owned = OpenConfigured();
    ASSERT_TRUE(Owned);
    const int OwnedFd = Owned->Handle();
    EXPECT_NE(fcntl(OwnedFd, F_GETFD), -1);
    Owned.reset();
    // errno is cleared first so that the EBADF check reflects only this fcntl call.
    errno = 0;
    EXPECT_EQ(fcntl(OwnedFd, F_GETFD), -1) << "an owned descriptor is closed with its device";
    EXPECT_EQ(errno, EBADF);
}

} // namespace
