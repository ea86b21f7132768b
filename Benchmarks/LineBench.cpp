// Line benchmarks: the library against libmodbus and pymodbus on pty pairs, each
// peer started here. Prints one Markdown table row per figure on stdout and the
// raw figures on stderr.
//
//   QuorvelLineBench [--quick]          every benchmark
//   QuorvelLineBench serve-tcp tcp://HOST:PORT
//                                        a library Modbus TCP server (the same map)
//   QuorvelLineBench serve rtu|ascii PORT BAUD [length|silence GAP]
//                                        a library server (unit 1, holding register
//                                        i = 1000 + i) for the other benchmarks
//   QuorvelLineBench client PORT BAUD COUNT RESULTS length|silence
//                                        a library RTU client writing one cycle (or
//                                        "error") a line, as the peers' clients do
//
// Figures are medians with their p99. A pty moves bytes at memory speed whatever
// rate the port is set to; the rate still sets the real silent interval, so
// "line time" on a pty is only the pty's own transfer, which is counted in the
// overhead (the nominal time at the set rate is printed beside it).

#include <Quorvel.h>

#include "Support/PeerProcess.h"
#include "Support/PtyBridge.h"
#include "Support/PtyPair.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <random>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Quorvel;
using namespace std::chrono_literals;
using QuorvelTest::TPeerProcess;
using QuorvelTest::TPtyBridge;
using QuorvelTest::TPtyPair;
using TClock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t NoLimit = 0xFFFFFFFFu;
bool Quick = false;

double Us(TClock::duration D) {
    return std::chrono::duration<double, std::micro>(D).count();
}

struct TStats {
    double Median = NAN;
    double P99 = NAN;
    std::size_t Count = 0;
    std::size_t Errors = 0;
};

TStats Stats(std::vector<double> V, std::size_t Errors = 0) {
    TStats S;
    S.Count = V.size();
    S.Errors = Errors;
    if (V.empty())
        return S;
    std::sort(V.begin(), V.end());
    S.Median = V.size() % 2 ? V[V.size() / 2] : (V[V.size() / 2 - 1] + V[V.size() / 2]) / 2;
    // Nearest rank.
    const std::size_t Rank = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(V.size())));
    S.P99 = V[std::max<std::size_t>(Rank, 1) - 1];
    return S;
}

std::string Fmt(double V, int Digits = 3) {
    if (std::isnan(V))
        return "—";
    char B[64];
    std::snprintf(B, sizeof B, "%.*f", Digits, V);
    return B;
}

std::string Ratio(double Ours, double Peer) {
    if (std::isnan(Ours) || std::isnan(Peer) || Peer == 0)
        return "—";
    char B[64];
    std::snprintf(B, sizeof B, "%.2f", Ours / Peer);
    return B;
}

// ms figures as "median (p99 x)".
std::string Ms(const TStats& S) {
    if (S.Count == 0)
        return "—";
    std::string T = Fmt(S.Median / 1000) + " (p99 " + Fmt(S.P99 / 1000) + ")";
    if (S.Errors)
        T += " " + std::to_string(S.Errors) + " failed";
    return T;
}

std::string Tps(const TStats& S) {
    return S.Count == 0 ? "—" : Fmt(1e6 / S.Median, 0);
}

void Row(const std::string& Metric, const std::string& Ours, const std::string& Peer, const std::string& R,
         const std::string& Target) {
    std::cout << "| " << Metric << " | " << Ours << " | " << Peer << " | " << R << " | " << Target << " |"
              << std::endl;
}

void Note(const std::string& Text) {
    std::cerr << "  " << Text << std::endl;
}

std::string SelfPath() {
    char B[4096];
    const ssize_t N = readlink("/proc/self/exe", B, sizeof B - 1);
    if (N <= 0)
        throw std::runtime_error("cannot find own executable");
    return std::string(B, static_cast<std::size_t>(N));
}

TBaudRate BaudCode(std::uint32_t Baud) {
    switch (Baud) {
    case 9600:
        return br9600;
    case 19200:
        return br19200;
    case 38400:
        return br38400;
    case 57600:
        return br57600;
    case 115200:
        return br115200;
    default:
        return brCustom;
    }
}

void SetLine(TModbusConnection& C, const std::string& Port, TTransmissionMode Mode, std::uint32_t Baud) {
    C.SetPort(Port);
    // A pty keeps no parity; the peers (pyserial above all) must be asked for none.
    C.SetParity(psNone);
    C.SetBaudRate(BaudCode(Baud));
    if (BaudCode(Baud) == brCustom)
        C.SetCustomBaudRate(Baud);
    C.SetTransmissionMode(Mode);
}

bool PumpUntil(const std::function<bool()>& Done, std::chrono::milliseconds Timeout) {
    const auto Deadline = TClock::now() + Timeout;
    while (!Done()) {
        if (TClock::now() >= Deadline)
            return false;
        WaitForMessages(50);
        ProcessMessages();
    }
    return true;
}

// --- The library's server, as a separate process -------------------------------

// Serves unit 1 on Connection (holding register i = 1000 + i, 0..99) until
// SIGTERM ends the process.
[[noreturn]] void ServeMap(TModbusConnection& Connection) {
    TModbusServer Server;
    Server.SetAddress(1);
    Server.SetConnection(&Connection);
    Server.OnAcceptCommand = [](TComponent*, std::uint8_t, bool& Accept) { Accept = true; };
    Server.OnCanReadHoldingRegister = [](TComponent*, std::uint16_t Addr, bool& Allow) {
        Allow = Addr < 100;
    };
    Server.OnGetHoldingRegisterValue = [](TComponent*, std::uint16_t Addr, std::uint16_t& V) {
        V = static_cast<std::uint16_t>(1000 + Addr);
    };
    Connection.Open();
    std::cout << "READY" << std::endl;
    for (;;) {
        WaitForMessages(NoLimit);
        ProcessMessages();
    }
}

[[noreturn]] void Serve(const std::string& ModeText, const std::string& Port, std::uint32_t Baud,
                        TFrameEnd End = feSilence, std::uint32_t SilentInterval = 4) {
    TModbusConnection Connection;
    SetLine(Connection, Port, ModeText == "ascii" ? tmASCII : tmRTU, Baud);
    Connection.SetConnectionMode(cmServer);
    Connection.SetFrameEnd(End);
    Connection.SetSilentInterval(SilentInterval);
    ServeMap(Connection);
}

std::unique_ptr<TPeerProcess> StartOwnServer(const std::string& Mode, const std::string& Port,
                                             std::uint32_t Baud, TFrameEnd End = feSilence,
                                             std::uint32_t SilentInterval = 4) {
    return std::make_unique<TPeerProcess>(std::vector<std::string>{
        SelfPath(), "serve", Mode, Port, std::to_string(Baud), End == feExpectedLength ? "length" : "silence",
        std::to_string(SilentInterval)});
}

std::unique_ptr<TPeerProcess> StartLibmodbusServer(const std::string& Port, std::uint32_t Baud) {
    return std::make_unique<TPeerProcess>(
        std::vector<std::string>{QUORVEL_BENCH_LIBMODBUS, "server", Port, std::to_string(Baud)});
}

std::unique_ptr<TPeerProcess> StartPymodbusServer(const std::string& Port) {
    return std::make_unique<TPeerProcess>(
        std::vector<std::string>{QUORVEL_PYTHON, QUORVEL_PYMODBUS_SERVER, "ascii", Port, "1"});
}

// --- Client cycles -----------------------------------------------------------

struct TClientRun {
    TStats Cycle;                    // microseconds per transaction
    std::uint32_t ClientSilence = 0; // the client's real silent interval, ms
    TStats ToQuery;                  // request call -> query's first chunk at the relay
    TStats Turnaround;               // query at the relay -> reply's first chunk at the relay
    TStats AfterReply;               // reply at the relay -> completion event, less the silence
};

// When the relay between the two pty pairs saw each direction's first chunk of
// a cycle: where a cycle's time goes.
struct TRelayClock {
    std::mutex Lock;
    TClock::time_point Query{};
    TClock::time_point Reply{};
    void Reset() {
        std::lock_guard L(Lock);
        Query = Reply = {};
    }
    TPtyBridge::TChunkFilter Filter() {
        return [this](TPtyBridge::TDirection D, TPtyBridge::TBytes&) {
            const auto Now = TClock::now();
            std::lock_guard L(Lock);
            auto& T = D == TPtyBridge::dirAtoB ? Query : Reply;
            if (T == TClock::time_point{})
                T = Now;
        };
    }
};

// Points Client at unit 1 on Connection. Each read's completion sets Done, and
// Good when it brought holding registers 0..9 with their values 1000..1009.
void WatchReads(TModbusClient& Client, TModbusConnection& Connection, bool& Done, bool& Good) {
    Client.SetConnection(&Connection);
    Client.SetServerAddress(1);
    Client.OnHoldingRegistersRead = [&Done, &Good](TComponent*, const TTransactionInfo& Info, std::uint16_t,
                                                   std::uint16_t, const TRegValues& V) {
        Good = Info.Reply == srNormalReply && V.size() == 10;
        for (std::size_t k = 0; Good && k < V.size(); ++k)
            Good = V[k] == 1000 + k;
        Done = true;
    };
}

// The library's client: Count reads of holding registers 0..9, one after the
// other, each timed from the request to its completion event.
TClientRun RunOwnClient(const std::string& Port, TTransmissionMode Mode, std::uint32_t Baud, int Count,
                        TRelayClock* Relay = nullptr, TFrameEnd End = feSilence,
                        std::uint32_t SilentInterval = 4) {
    TModbusConnection Connection;
    SetLine(Connection, Port, Mode, Baud);
    Connection.SetFrameEnd(End);
    Connection.SetSilentInterval(SilentInterval);
    Connection.SetReceiveTimeout(1000);
    TModbusClient Client;
    bool Done = false;
    bool Good = false;
    WatchReads(Client, Connection, Done, Good);
    Connection.Open();
    TClientRun Run;
    Run.ClientSilence = Connection.RealSilentInterval();
    std::vector<double> Cycles;
    std::vector<double> ToQuery;
    std::vector<double> Turnaround;
    std::vector<double> AfterReply;
    std::size_t Errors = 0;
    const int Warmup = 5;
    for (int i = 0; i < Count + Warmup; ++i) {
        Done = Good = false;
        if (Relay != nullptr)
            Relay->Reset();
        const auto T0 = TClock::now();
        Client.ReadHoldingRegisters(0, 10, nullptr);
        PumpUntil([&] { return Done; }, 5s);
        const auto T1 = TClock::now();
        if (i < Warmup)
            continue;
        if (Good) {
            Cycles.push_back(Us(T1 - T0));
            if (Relay != nullptr) {
                std::lock_guard L(Relay->Lock);
                ToQuery.push_back(Us(Relay->Query - T0));
                Turnaround.push_back(Us(Relay->Reply - Relay->Query));
                AfterReply.push_back(Us(T1 - Relay->Reply) - Run.ClientSilence * 1000.0);
            }
        } else {
            ++Errors;
        }
    }
    Connection.Close();
    Run.Cycle = Stats(Cycles, Errors);
    Run.ToQuery = Stats(ToQuery);
    Run.Turnaround = Stats(Turnaround);
    Run.AfterReply = Stats(AfterReply);
    return Run;
}

TStats ReadResults(const std::string& Path) {
    std::ifstream In(Path);
    std::vector<double> V;
    std::size_t Errors = 0;
    std::string Line;
    int Index = 0;
    while (std::getline(In, Line)) {
        if (Index++ < 5)
            continue; // warm-up
        if (Line == "error")
            ++Errors;
        else if (!Line.empty())
            V.push_back(std::stod(Line));
    }
    return Stats(V, Errors);
}

// A peer client program that writes one cycle per line to a results file.
TStats RunPeerClient(std::vector<std::string> Argv, const std::string& Results,
                     std::chrono::milliseconds Limit) {
    std::remove(Results.c_str());
    TPeerProcess Peer(std::move(Argv));
    const auto Deadline = TClock::now() + Limit;
    while (Peer.Running() && TClock::now() < Deadline)
        std::this_thread::sleep_for(20ms);
    if (Peer.Running())
        Note("peer client did not finish in time: " + Peer.CommandLine());
    Peer.Stop();
    return ReadResults(Results);
}

std::string TempPath(const std::string& Name) {
    return "/tmp/quorvel-bench-" + std::to_string(getpid()) + "-" + Name;
}

TStats Minus(const TStats& S, double Us) {
    TStats R = S;
    R.Median -= Us;
    R.P99 -= Us;
    return R;
}

void RtuCycles(std::uint32_t Baud) {
    const int Count = Quick ? 40 : (Baud == 19200 ? 300 : 300);
    // Nominal line time of the exchange at the set rate, 10 bits a character
    // (8N1): an 8-byte query and a 25-byte reply.
    const double Nominal = 33.0 * 10 * 1000 / Baud;
    const std::string B = std::to_string(Baud);
    for (const bool OwnServer : {false, true}) {
        TRelayClock Relay;
        TPtyBridge Bridge(Relay.Filter());
        auto Server = OwnServer ? StartOwnServer("rtu", Bridge.SlavePathB(), Baud)
                                : StartLibmodbusServer(Bridge.SlavePathB(), Baud);
        const TClientRun Ours = RunOwnClient(Bridge.SlavePathA(), tmRTU, Baud, Count, &Relay);
        const TStats Peer = RunPeerClient({QUORVEL_BENCH_LIBMODBUS, "client", Bridge.SlavePathA(), B,
                                           std::to_string(Count + 5), TempPath("lm-client")},
                                          TempPath("lm-client"), 120s);
        Server.reset();
        // The mandated silence: the client's own after the reply; the library's
        // server waits its silent interval after the query too (libmodbus
        // counts bytes instead and waits for none).
        const double ServerSilence = OwnServer ? Ours.ClientSilence * 1000.0 : 0;
        const double ClientSilence = Ours.ClientSilence * 1000.0;
        const std::string With = OwnServer ? "library server" : "libmodbus server";
        Row("RTU " + B + ", " + With + ": transactions/s", Tps(Ours.Cycle), Tps(Peer) + " (libmodbus client)",
            Ratio(Peer.Median, Ours.Cycle.Median), "—");
        const TStats OursOver = Minus(Ours.Cycle, ClientSilence + ServerSilence);
        const TStats PeerOver = Minus(Peer, ServerSilence);
        Row("RTU " + B + ", " + With + ": overhead beyond line and silence, ms", Ms(OursOver),
            Ms(PeerOver) + " (libmodbus client)", Ratio(OursOver.Median, PeerOver.Median),
            "≤ 0.5 median, ≤ 2 p99");
        Note("RTU " + B + " " + With + ": cycle " + Ms(Ours.Cycle) + " ms, libmodbus client " + Ms(Peer) +
             " ms; silences client " + Fmt(ClientSilence / 1000, 0) + " ms + server " +
             Fmt(ServerSilence / 1000, 0) + " ms; nominal line time " + Fmt(Nominal, 2) +
             " ms (not spent on a pty)");
        Note("  where the cycle goes (at the relay): request to query " + Ms(Ours.ToQuery) +
             " ms; query to reply " + Ms(Ours.Turnaround) + " ms; reply to completion less the silence " +
             Ms(Ours.AfterReply) + " ms");
    }
}

// --- A line paced like a wire ----------------------------------------------------
//
// The relay holds each chunk for its bytes' time on a wire before it passes it
// on, one direction at a time as on a two-wire bus; a pty alone moves bytes at
// memory speed. A character is 10 bits, as the ports are set (8N1: a pty keeps
// no parity). Read 10 holding registers: an 8-byte query and a 25-byte reply,
// 33 characters of wire time.

constexpr int PacedBits = 10;
constexpr std::uint32_t DefaultGap = 4; // the default SilentInterval, in characters

std::string PeerRatio(double Ours, double Floor, const char* Of) {
    return std::isnan(Ours) ? "—" : Ratio(Ours, Floor) + " " + Of;
}

void PacedCycles(std::uint32_t Baud) {
    const int Count = Quick ? 20 : 100;
    const int PyCount = Quick ? 20 : 60;
    const double CharUs = PacedBits * 1e6 / Baud;
    const double WireMs = 33 * CharUs / 1000;
    // The floor that keeps the gaps: the wire time and the default gap (4
    // characters, covering the standard's 3.5) before each of the two frames.
    const double GapFloorMs = WireMs + 2 * DefaultGap * CharUs / 1000;
    const std::string B = std::to_string(Baud);
    struct TServerCase {
        const char* Name;
        bool Own;
        TFrameEnd End;
        std::uint32_t SilentInterval;
    };
    const TServerCase Servers[] = {
        {"libmodbus server", false, feSilence, 4},
        {"library server by silence", true, feSilence, 4},
        {"library server by length", true, feExpectedLength, 4},
        {"library server by length, gap 0", true, feExpectedLength, 0},
    };
    double LibmodbusBoth = NAN; // libmodbus client and server: the relay's own latency shows here
    for (const TServerCase& S : Servers) {
        TPtyBridge Bridge([CharUs](TPtyBridge::TDirection, TPtyBridge::TBytes& Chunk) {
            std::this_thread::sleep_for(
                std::chrono::microseconds(static_cast<long long>(CharUs * Chunk.size())));
        });
        auto Server = S.Own ? StartOwnServer("rtu", Bridge.SlavePathB(), Baud, S.End, S.SilentInterval)
                            : StartLibmodbusServer(Bridge.SlavePathB(), Baud);
        const TClientRun Length =
            RunOwnClient(Bridge.SlavePathA(), tmRTU, Baud, Count, nullptr, feExpectedLength);
        const TClientRun Length0 =
            RunOwnClient(Bridge.SlavePathA(), tmRTU, Baud, Count, nullptr, feExpectedLength, 0);
        const TClientRun Silence = RunOwnClient(Bridge.SlavePathA(), tmRTU, Baud, Count);
        const TStats Peer = RunPeerClient({QUORVEL_BENCH_LIBMODBUS, "client", Bridge.SlavePathA(), B,
                                           std::to_string(Count + 5), TempPath("lm-paced")},
                                          TempPath("lm-paced"), 120s);
        const TStats Py =
            RunPeerClient({QUORVEL_PYTHON, QUORVEL_BENCH_PYMODBUS_CLIENT, "rtu", Bridge.SlavePathA(),
                           std::to_string(PyCount + 5), TempPath("py-paced"), B},
                          TempPath("py-paced"), 180s);
        Server.reset();
        if (!S.Own)
            LibmodbusBoth = Peer.Median;
        // By length with the default gap against the floor that keeps the gaps;
        // with gap 0 against libmodbus: its client here, or its client and
        // server where both ends are the library's.
        std::string Ratios = "—";
        std::string Target = "—";
        if (S.Own && S.SilentInterval == 0) {
            Ratios = PeerRatio(Length0.Cycle.Median, LibmodbusBoth, "gap 0 ÷ libmodbus both ends");
            Target = "≤ 1.05";
        } else if (!S.Own || S.End == feExpectedLength) {
            Ratios = PeerRatio(Length.Cycle.Median / 1000, GapFloorMs, "by length ÷ floor with gaps");
            Target = Baud >= 115200 ? "≤ 1.10" : "≤ 1.05";
            if (!S.Own) {
                Ratios += "; " + PeerRatio(Length0.Cycle.Median, Peer.Median, "gap 0 ÷ libmodbus");
                Target += "; ≤ 1.03";
            }
        }
        Row("Paced RTU " + B + " (wire " + Fmt(WireMs, 1) + " ms, with gaps " + Fmt(GapFloorMs, 1) + "), " +
                S.Name + ": cycle ms, library client by length / length gap 0 / silence",
            Ms(Length.Cycle) + " / " + Ms(Length0.Cycle) + " / " + Ms(Silence.Cycle),
            Ms(Peer) + " (libmodbus client) / " + Ms(Py) + " (pymodbus client)", Ratios, Target);
        // The relay and the ptys take their own time in every cycle, whoever
        // the ends are: libmodbus at both ends, waiting for no gap, shows it.
        if (!S.Own)
            Note("Paced RTU " + B + ": libmodbus client and server " + Fmt(Peer.Median / 1000) +
                 " ms against wire " + Fmt(WireMs) + " ms: the relay and ptys add " +
                 Fmt(Peer.Median / 1000 - WireMs) + " ms a transaction");
        if (S.Own && S.End == feExpectedLength && S.SilentInterval != 0)
            Note("Paced RTU " + B +
                 ", library client and server by length: " + Fmt(Length.Cycle.Median / 1000) +
                 " ms, less the relay's own " + Fmt(LibmodbusBoth / 1000 - WireMs) +
                 " ms: " + Ratio(Length.Cycle.Median / 1000 - (LibmodbusBoth / 1000 - WireMs), GapFloorMs) +
                 " of the floor with gaps " + Fmt(GapFloorMs) + " ms");
    }
}

// --- A line that stalls, as USB serial adapters do ------------------------------
//
// The relay passes each chunk in bursts of 1 to 16 bytes, each held for its
// wire time, and before a quarter of the bursts it stalls 1 to 16 ms (an
// adapter's latency timer): a frame may pause in the middle for as long as the
// 16 ms silence. Every client reads holding registers 0..9 and checks the
// values; a transaction without the right values in time is lost or damaged.
// The cases run side by side, each on its own relay and server.

struct TStallCase {
    std::string Client; // "length", "silence", "libmodbus", "pymodbus"
    std::string Server; // "libmodbus", "length", "silence"
};

std::string StallClientName(const std::string& C) {
    if (C == "length" || C == "silence")
        return "library client by " + C;
    return C + " client";
}

std::string StallServerName(const std::string& S) {
    return S == "libmodbus" ? "libmodbus server" : "library server by " + S;
}

void StallingRelay() {
    const std::uint32_t Baud = 115200;
    // Framing by silence fails often enough to show in fewer transactions, and
    // each one costs it the 16 ms silence and more.
    const int Count = Quick ? 300 : 10000;
    const int SilenceCount = Quick ? 300 : 2000;
    const double CharUs = PacedBits * 1e6 / Baud;
    const std::vector<TStallCase> Cases = {
        {"length", "libmodbus"},   {"silence", "libmodbus"}, {"libmodbus", "libmodbus"},
        {"pymodbus", "libmodbus"}, {"length", "length"},     {"silence", "silence"},
        {"libmodbus", "length"},
    };
    struct TRun {
        std::unique_ptr<TPtyBridge> Bridge;
        std::unique_ptr<TPeerProcess> Server;
        std::unique_ptr<TPeerProcess> Client;
        std::string Results;
    };
    std::vector<TRun> Runs;
    const auto Started = TClock::now();
    std::uint32_t Seed = 1;
    for (const TStallCase& C : Cases) {
        TRun R;
        std::mt19937 Rng(Seed++);
        R.Bridge = std::make_unique<TPtyBridge>(
            TPtyBridge::TChunkFilter{}, [Rng, CharUs](TPtyBridge::TDirection, std::size_t Left) mutable {
                const std::size_t Burst =
                    std::uniform_int_distribution<std::size_t>(1, std::min<std::size_t>(Left, 16))(Rng);
                auto Hold =
                    std::chrono::microseconds(static_cast<long long>(CharUs * static_cast<double>(Burst)));
                if (std::uniform_int_distribution<int>(0, 3)(Rng) == 0)
                    Hold += std::chrono::microseconds(std::uniform_int_distribution<int>(1000, 16000)(Rng));
                std::this_thread::sleep_for(Hold);
                return Burst;
            });
        const std::string A = R.Bridge->SlavePathA();
        const std::string Bp = R.Bridge->SlavePathB();
        R.Server = C.Server == "libmodbus"
                       ? StartLibmodbusServer(Bp, Baud)
                       : StartOwnServer("rtu", Bp, Baud, C.Server == "length" ? feExpectedLength : feSilence);
        R.Results = TempPath("stall-" + std::to_string(Runs.size()));
        std::remove(R.Results.c_str());
        const std::string N = std::to_string((C.Client == "silence" ? SilenceCount : Count) + 5);
        const std::string Rate = std::to_string(Baud);
        if (C.Client == "libmodbus")
            R.Client = std::make_unique<TPeerProcess>(
                std::vector<std::string>{QUORVEL_BENCH_LIBMODBUS, "client", A, Rate, N, R.Results});
        else if (C.Client == "pymodbus")
            R.Client = std::make_unique<TPeerProcess>(std::vector<std::string>{
                QUORVEL_PYTHON, QUORVEL_BENCH_PYMODBUS_CLIENT, "rtu", A, N, R.Results, Rate});
        else
            R.Client = std::make_unique<TPeerProcess>(
                std::vector<std::string>{SelfPath(), "client", A, Rate, N, R.Results, C.Client});
        Runs.push_back(std::move(R));
    }
    const auto Deadline = Started + (Quick ? 120s : 900s);
    for (TRun& R : Runs) {
        while (R.Client->Running() && TClock::now() < Deadline)
            std::this_thread::sleep_for(100ms);
        if (R.Client->Running())
            Note("stalling relay: client did not finish in time: " + R.Client->CommandLine());
        R.Client->Stop();
    }
    for (std::size_t i = 0; i < Cases.size(); ++i) {
        Runs[i].Server.reset();
        const TStats S = ReadResults(Runs[i].Results);
        std::remove(Runs[i].Results.c_str());
        const std::size_t Done = S.Count + S.Errors;
        const bool Ours = Cases[i].Client == "length" || Cases[i].Client == "silence";
        const bool Target = Cases[i].Client == "length" || Cases[i].Server == "length";
        Row("Stalling relay, RTU " + std::to_string(Baud) + ", " + StallServerName(Cases[i].Server) + ", " +
                StallClientName(Cases[i].Client) + ": lost or damaged / transactions",
            Ours ? std::to_string(S.Errors) + " / " + std::to_string(Done) : "—",
            Ours ? "—" : std::to_string(S.Errors) + " / " + std::to_string(Done), "—",
            Target ? "0 / " + std::to_string(Done) : "—");
        Note("stalling relay, " + StallServerName(Cases[i].Server) + ", " + StallClientName(Cases[i].Client) +
             ": cycle, ms " + Ms(S));
    }
    Note("stalling relay: all cases side by side in " +
         Fmt(std::chrono::duration<double>(TClock::now() - Started).count(), 0) + " s");
}

// The library's client as a program of its own, as the peers' clients are, so
// several can run side by side: Count reads of holding registers 0..9, one line
// per transaction in Results (the cycle in microseconds, or "error").
[[noreturn]] void ClientProcess(const std::string& Port, std::uint32_t Baud, int Count,
                                const std::string& Results, TFrameEnd End) {
    TModbusConnection Connection;
    SetLine(Connection, Port, tmRTU, Baud);
    Connection.SetFrameEnd(End);
    // A lost reply costs this much; a stall is never longer than 16 ms.
    Connection.SetReceiveTimeout(250);
    TModbusClient Client;
    bool Done = false;
    bool Good = false;
    WatchReads(Client, Connection, Done, Good);
    Connection.Open();
    std::ofstream Out(Results);
    std::cout << "READY" << std::endl;
    for (int i = 0; i < Count; ++i) {
        Done = Good = false;
        const auto T0 = TClock::now();
        Client.ReadHoldingRegisters(0, 10, nullptr);
        const bool Ended = PumpUntil([&] { return Done; }, 5s);
        const auto T1 = TClock::now();
        if (Ended && Good)
            Out << Fmt(Us(T1 - T0), 1) << '\n';
        else
            Out << "error\n";
    }
    Out.close();
    Connection.Close();
    std::exit(0);
}

void AsciiCycles() {
    const int OwnCount = Quick ? 100 : 2000;
    const int PyCount = Quick ? 30 : 300;
    TStats Own[2];
    TStats Py[2];
    for (const bool OwnServer : {true, false}) {
        TPtyBridge Bridge;
        auto Server = OwnServer ? StartOwnServer("ascii", Bridge.SlavePathB(), 19200)
                                : StartPymodbusServer(Bridge.SlavePathB());
        Own[OwnServer] =
            RunOwnClient(Bridge.SlavePathA(), tmASCII, 19200, OwnServer ? OwnCount : PyCount).Cycle;
        Py[OwnServer] =
            RunPeerClient({QUORVEL_PYTHON, QUORVEL_BENCH_PYMODBUS_CLIENT, "ascii", Bridge.SlavePathA(),
                           std::to_string(PyCount + 5), TempPath("py-client")},
                          TempPath("py-client"), 180s);
        Server.reset();
    }
    Row("ASCII, library server: transactions/s", Tps(Own[1]), Tps(Py[1]) + " (pymodbus client)",
        Ratio(Py[1].Median, Own[1].Median), "≥ 1000, ahead of pymodbus");
    Row("ASCII, library server: cycle, ms", Ms(Own[1]), Ms(Py[1]) + " (pymodbus client)",
        Ratio(Own[1].Median, Py[1].Median), "—");
    Row("ASCII, pymodbus server: transactions/s", Tps(Own[0]), Tps(Py[0]) + " (pymodbus client)",
        Ratio(Py[0].Median, Own[0].Median), "—");
    Row("ASCII, pymodbus server: cycle, ms", Ms(Own[0]), Ms(Py[0]) + " (pymodbus client)",
        Ratio(Own[0].Median, Py[0].Median), "—");
}

// --- Server reply latency ------------------------------------------------------

std::vector<std::uint8_t> RtuQuery() {
    TModbusBuffer B(16);
    const std::uint8_t Body[] = {1, 3, 0, 0, 0, 10};
    B.PutBlock(Body, sizeof Body);
    B.PutWordLoHi(B.CRC16());
    return {B.StartPtr(), B.StartPtr() + B.Size()};
}

std::vector<std::uint8_t> AsciiQuery() {
    TModbusBuffer B(16);
    const std::uint8_t Body[] = {1, 3, 0, 0, 0, 10};
    B.PutBlock(Body, sizeof Body);
    const std::uint8_t Lrc = B.LRC8();
    static const char* Hex = "0123456789ABCDEF";
    std::vector<std::uint8_t> Q{':'};
    auto Put = [&](std::uint8_t V) {
        Q.push_back(static_cast<std::uint8_t>(Hex[V >> 4]));
        Q.push_back(static_cast<std::uint8_t>(Hex[V & 15]));
    };
    for (auto V : Body)
        Put(V);
    Put(Lrc);
    Q.push_back('\r');
    Q.push_back('\n');
    return Q;
}

// The time from the query's last byte written to the reply's first byte, on the
// master end of a pty whose slave the server holds.
TStats ReplyLatency(TPtyPair& Pty, const std::vector<std::uint8_t>& Query, std::size_t ReplySize, int Count) {
    std::vector<double> V;
    std::size_t Errors = 0;
    const int Warmup = 5;
    for (int i = 0; i < Count + Warmup; ++i) {
        Pty.Write(Query);
        const auto T0 = TClock::now();
        pollfd P{Pty.MasterFd(), POLLIN, 0};
        const int R = poll(&P, 1, 2000);
        const auto T1 = TClock::now();
        const auto Reply = R > 0 ? Pty.Read(ReplySize, 500ms) : std::vector<std::uint8_t>{};
        if (i >= Warmup) {
            if (Reply.size() == ReplySize)
                V.push_back(Us(T1 - T0));
            else
                ++Errors;
        }
        // Whatever is left of a bad reply must not count for the next query.
        Pty.ReadUntilQuiet(2ms);
    }
    return Stats(V, Errors);
}

void Latencies() {
    const int Count = Quick ? 30 : 300;
    // RTU at 19200: the library's server against libmodbus's.
    TStats Own;
    TStats Lm;
    std::uint32_t Silence = 0;
    {
        TModbusConnection Probe; // the silent interval the server computes for its settings
        TPtyPair Pty;
        SetLine(Probe, Pty.SlavePath(), tmRTU, 19200);
        Probe.Open();
        Silence = Probe.RealSilentInterval();
        Probe.Close();
    }
    {
        TPtyPair Pty;
        auto Server = StartOwnServer("rtu", Pty.SlavePath(), 19200);
        Own = Minus(ReplyLatency(Pty, RtuQuery(), 25, Count), Silence * 1000.0);
    }
    {
        TPtyPair Pty;
        auto Server = StartLibmodbusServer(Pty.SlavePath(), 19200);
        Lm = ReplyLatency(Pty, RtuQuery(), 25, Count);
    }
    Row("RTU 19200 server reply latency beyond the silent interval (" + std::to_string(Silence) + " ms), ms",
        Ms(Own), Ms(Lm) + " (libmodbus server, no silence)", Ratio(Own.Median, Lm.Median),
        "≤ 0.3 median, ≤ 1 p99");
    // ASCII: nothing to wait for after the LF.
    TStats OwnA;
    TStats PyA;
    {
        TPtyPair Pty;
        auto Server = StartOwnServer("ascii", Pty.SlavePath(), 19200);
        OwnA = ReplyLatency(Pty, AsciiQuery(), 51, Count);
    }
    {
        TPtyPair Pty;
        auto Server = StartPymodbusServer(Pty.SlavePath());
        PyA = ReplyLatency(Pty, AsciiQuery(), 51, Quick ? 20 : 100);
    }
    Row("ASCII server reply latency, ms", Ms(OwnA), Ms(PyA) + " (pymodbus server)",
        Ratio(OwnA.Median, PyA.Median), "≤ 0.3 median, ≤ 1 p99");
}

// --- Idle cost -------------------------------------------------------------------

struct TCpu {
    long long Ticks = 0;    // utime + stime, clock ticks
    long long Switches = 0; // voluntary + involuntary context switches
};

TCpu ReadTask(const std::string& Dir) {
    TCpu C;
    std::ifstream Stat(Dir + "/stat");
    std::string S((std::istreambuf_iterator<char>(Stat)), std::istreambuf_iterator<char>());
    const auto Close = S.rfind(')');
    if (Close != std::string::npos) {
        std::istringstream F(S.substr(Close + 2));
        std::vector<std::string> Fields;
        std::string W;
        while (F >> W)
            Fields.push_back(W);
        // Fields from "state" (field 3): utime is field 14, stime 15.
        if (Fields.size() > 12)
            C.Ticks = std::stoll(Fields[11]) + std::stoll(Fields[12]);
    }
    std::ifstream Status(Dir + "/status");
    std::string Line;
    while (std::getline(Status, Line)) {
        if (Line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
            Line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
            C.Switches += std::stoll(Line.substr(Line.find(':') + 1));
    }
    return C;
}

// Every thread of a process but the one given (the caller's own main thread).
TCpu ReadThreads(pid_t Pid, pid_t Except) {
    TCpu Sum;
    const std::string Base = "/proc/" + std::to_string(Pid) + "/task";
    DIR* D = opendir(Base.c_str());
    if (D == nullptr)
        return Sum;
    while (dirent* E = readdir(D)) {
        if (E->d_name[0] == '.' || std::atoi(E->d_name) == Except)
            continue;
        const TCpu C = ReadTask(Base + "/" + E->d_name);
        Sum.Ticks += C.Ticks;
        Sum.Switches += C.Switches;
    }
    closedir(D);
    return Sum;
}

void Idle() {
    const auto Span = Quick ? 2s : 10s;
    const std::string Secs = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(Span).count());
    for (const bool ServerMode : {false, true}) {
        TPtyPair Pty;
        TPtyPair PeerPty;
        TModbusConnection Connection;
        SetLine(Connection, Pty.SlavePath(), tmRTU, 19200);
        Connection.SetConnectionMode(ServerMode ? cmServer : cmClient);
        TModbusServer Server;
        if (ServerMode)
            Server.SetConnection(&Connection);
        // The peer idles beside it: libmodbus's server beside the client mode
        // (libmodbus has no idle client), pymodbus's beside the server mode.
        auto Peer = ServerMode ? StartPymodbusServer(PeerPty.SlavePath())
                               : StartLibmodbusServer(PeerPty.SlavePath(), 19200);
        Connection.Open();
        std::this_thread::sleep_for(200ms); // let start-up settle
        const TCpu A = ReadThreads(getpid(), getpid());
        const TCpu PA = ReadThreads(Peer->Pid(), 0);
        std::this_thread::sleep_for(Span);
        const TCpu B = ReadThreads(getpid(), getpid());
        const TCpu PB = ReadThreads(Peer->Pid(), 0);
        Connection.Close();
        const std::string Mode = ServerMode ? "server" : "client";
        const std::string PeerName = ServerMode ? "pymodbus server" : "libmodbus server";
        Row("Idle " + Mode + " mode, " + Secs + " s: CPU ticks / wake-ups",
            std::to_string(B.Ticks - A.Ticks) + " / " + std::to_string(B.Switches - A.Switches),
            std::to_string(PB.Ticks - PA.Ticks) + " / " + std::to_string(PB.Switches - PA.Switches) + " (" +
                PeerName + ")",
            "—", "0 / 0");
    }
}

// --- Queue scaling ---------------------------------------------------------------

long RssKb() {
    std::ifstream In("/proc/self/status");
    std::string Line;
    while (std::getline(In, Line)) {
        if (Line.rfind("VmRSS:", 0) == 0)
            return std::stol(Line.substr(6));
    }
    return -1;
}

void QueueScaling() {
    const int Count = Quick ? 1000 : 10000;
    const int Slice = Count / 10;
    TPtyBridge Bridge;
    auto Server = StartOwnServer("ascii", Bridge.SlavePathB(), 19200);
    TModbusConnection Connection;
    SetLine(Connection, Bridge.SlavePathA(), tmASCII, 19200);
    Connection.SetReceiveTimeout(1000);
    TModbusClient Client;
    Client.SetConnection(&Connection);
    Client.SetServerAddress(1);
    std::vector<TClock::time_point> Times;
    std::vector<long> Rss;
    std::size_t Bad = 0;
    std::size_t OutOfOrder = 0;
    std::uintptr_t Expected = 0;
    Times.reserve(static_cast<std::size_t>(Count));
    Client.OnHoldingRegistersRead = [&](TComponent*, const TTransactionInfo& Info, std::uint16_t,
                                        std::uint16_t, const TRegValues& V) {
        if (Info.Reply != srNormalReply || V.size() != 10)
            ++Bad;
        if (reinterpret_cast<std::uintptr_t>(Info.UserData) != Expected)
            ++OutOfOrder;
        ++Expected;
        Times.push_back(TClock::now());
        if (Times.size() % static_cast<std::size_t>(Slice) == 0)
            Rss.push_back(RssKb());
    };
    Connection.Open();
    const long RssBefore = RssKb();
    const auto T0 = TClock::now();
    for (int i = 0; i < Count; ++i)
        Client.ReadHoldingRegisters(0, 10, reinterpret_cast<void*>(static_cast<std::uintptr_t>(i)));
    const auto Queued = TClock::now();
    const long RssQueued = RssKb();
    PumpUntil([&] { return Times.size() >= static_cast<std::size_t>(Count); }, 600s);
    Connection.Close();
    Server.reset();
    // Time per transaction in the first and the last slice.
    auto SliceStats = [&](std::size_t From) {
        std::vector<double> V;
        for (std::size_t i = std::max<std::size_t>(From, 1);
             i < From + static_cast<std::size_t>(Slice) && i < Times.size(); ++i)
            V.push_back(Us(Times[i] - Times[i - 1]));
        return Stats(V);
    };
    const TStats First = SliceStats(0);
    const TStats Last =
        SliceStats(Times.size() >= static_cast<std::size_t>(Slice) ? Times.size() - Slice : 0);
    std::string RssText;
    for (long R : Rss)
        RssText += (RssText.empty() ? "" : ", ") + std::to_string(R / 1024);
    Row("Queue " + std::to_string(Count) + " ASCII reads queued at once: ms per transaction, first / last " +
            std::to_string(Slice),
        Ms(First) + " / " + Ms(Last), "—", Ratio(Last.Median, First.Median), "flat (ratio ≈ 1)");
    Row("Queue " + std::to_string(Count) + ": completed, in order, failed",
        std::to_string(Times.size()) + ", " +
            (OutOfOrder == 0 ? "yes" : std::to_string(OutOfOrder) + " out of order") + ", " +
            std::to_string(Bad),
        "—", "—", "all, in order");
    Row("Queue " + std::to_string(Count) + ": RSS MiB before / queued / each tenth done",
        std::to_string(RssBefore / 1024) + " / " + std::to_string(RssQueued / 1024) + " / " + RssText, "—",
        "—", "flat");
    Note("queueing " + std::to_string(Count) + " took " + Fmt(Us(Queued - T0) / 1000, 1) +
         " ms; all done in " + Fmt(Us(Times.empty() ? TClock::duration{} : Times.back() - T0) / 1e6, 2) +
         " s");
}

// --- Timing precision ----------------------------------------------------------

void SleepPrecisely(TClock::time_point Until) {
    // Sleep to just short of the moment, then spin: the pause must not overrun
    // by the scheduler's wake-up delay. The spin is kept short: a real-time
    // thread spinning holds one of the machine's cores away from the receiver.
    const auto Coarse = Until - 300us;
    if (TClock::now() < Coarse)
        std::this_thread::sleep_until(Coarse);
    while (TClock::now() < Until) {
    }
}

// Once with the worker at the default priority, once time-critical: on a loaded
// machine a late wake-up of the worker stretches the silence it sees.
void Precision(TThreadPriority Priority) {
    const int Trials = Quick ? 50 : 1000;
    const std::string PriorityName = Priority == tpNormal ? "normal" : "time-critical";
    TPtyPair Pty;
    TModbusConnection Connection;
    SetLine(Connection, Pty.SlavePath(), tmRTU, 19200);
    Connection.SetReceiveTimeout(500);
    Connection.SetThreadPriority(Priority);
    TModbusClient Client;
    Client.SetConnection(&Connection);
    Client.SetServerAddress(1);
    TServerReply Verdict = srNone;
    bool Done = false;
    Client.OnHoldingRegistersRead = [&](TComponent*, const TTransactionInfo& Info, std::uint16_t,
                                        std::uint16_t, const TRegValues&) {
        Verdict = Info.Reply;
        Done = true;
    };
    Connection.Open();
    const std::uint32_t Silence = Connection.RealSilentInterval();
    // The reply to the query: 01 03 14 + ten registers + CRC, split after 12 bytes.
    TModbusBuffer B(32);
    B.PutByte(1);
    B.PutByte(3);
    B.PutByte(20);
    for (int i = 0; i < 10; ++i)
        B.PutWordHiLo(static_cast<std::uint16_t>(1000 + i));
    B.PutWordLoHi(B.CRC16());
    const std::vector<std::uint8_t> Reply(B.StartPtr(), B.StartPtr() + B.Size());
    const std::vector<std::uint8_t> Head(Reply.begin(), Reply.begin() + 12);
    const std::vector<std::uint8_t> Tail(Reply.begin() + 12, Reply.end());

    for (const int Delta : {-2, +2}) {
        const auto Pause = std::chrono::milliseconds(static_cast<int>(Silence) + Delta);
        std::atomic<int> PeerDone{0};
        std::vector<double> Gaps(static_cast<std::size_t>(Trials));
        std::thread Peer([&] {
            // The peer is the measuring instrument: real-time, so that its own
            // pauses hold under load (without the privilege it stays as it is).
            sched_param Param{};
            Param.sched_priority = sched_get_priority_min(SCHED_FIFO);
            (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &Param);
            for (int i = 0; i < Trials; ++i) {
                if (Pty.Read(8, 3000ms).size() != 8)
                    break;
                Pty.Write(Head);
                const auto T0 = TClock::now();
                SleepPrecisely(T0 + Pause);
                Pty.Write(Tail);
                Gaps[static_cast<std::size_t>(i)] = Us(TClock::now() - T0);
                PeerDone.store(i + 1);
            }
        });
        int Whole = 0;
        int Split = 0;
        int Other = 0;
        std::vector<int> Misses;
        int LatePeer = 0; // misses where the peer's own pause overran
        for (int i = 0; i < Trials; ++i) {
            Done = false;
            Client.ReadHoldingRegisters(0, 10, nullptr);
            PumpUntil([&] { return Done; }, 3s);
            // The tail of a split reply must have arrived before the next query,
            // whose purge clears it.
            const auto Deadline = TClock::now() + 3s;
            while (PeerDone.load() < i + 1 && TClock::now() < Deadline)
                std::this_thread::sleep_for(1ms);
            std::this_thread::sleep_for(2ms);
            if (Verdict == srNormalReply)
                ++Whole;
            else if (Verdict == srInvalidFrame)
                ++Split;
            else
                ++Other;
            const bool Right = Delta < 0 ? Verdict == srNormalReply : Verdict == srInvalidFrame;
            if (!Right) {
                Misses.push_back(i);
                if (Gaps[static_cast<std::size_t>(i)] > Us(Pause) + 300)
                    ++LatePeer;
            }
        }
        Peer.join();
        const int RightCount = Delta < 0 ? Whole : Split;
        std::string MissText;
        for (std::size_t K = 0; K < Misses.size() && K < 10; ++K) {
            const int M = Misses[K];
            MissText +=
                " #" + std::to_string(M) + " gap " + Fmt(Gaps[static_cast<std::size_t>(M)] / 1000, 3) + " ms";
        }
        if (Misses.size() > 10)
            MissText += " ...";
        const TStats G = Stats(Gaps);
        Row(std::string("RTU pause inside a frame, silent interval ") + (Delta < 0 ? "− 2" : "+ 2") +
                " ms (" + std::to_string(Silence + static_cast<std::uint32_t>(Delta)) + " ms), worker " +
                PriorityName + ": " + (Delta < 0 ? "frames kept whole" : "frames split"),
            std::to_string(RightCount) + " / " + std::to_string(Trials), "—", "—", "≥ 999 / 1000");
        Note(PriorityName + " worker, pause " + Fmt(static_cast<double>(Pause.count()), 0) + " ms: whole " +
             std::to_string(Whole) + ", split " + std::to_string(Split) + ", other " + std::to_string(Other) +
             "; measured gap median " + Fmt(G.Median / 1000) + " ms, p99 " + Fmt(G.P99 / 1000) + " ms" +
             (MissText.empty()
                  ? ""
                  : "; " + std::to_string(Misses.size()) + " misses, " + std::to_string(LatePeer) +
                        " of them with the peer's own pause over by more than 0.3 ms:" + MissText));
    }
    Connection.Close();
}

// --- Modbus TCP on loopback ----------------------------------------------------------

// A free TCP port on 127.0.0.1 (bound, read and released).
int FreeTcpPort() {
    const int Fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Len = sizeof A;
    if (Fd < 0 || bind(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 ||
        getsockname(Fd, reinterpret_cast<sockaddr*>(&A), &Len) != 0)
        throw std::runtime_error("no free TCP port");
    const int Port = ntohs(A.sin_port);
    close(Fd);
    return Port;
}

std::string TcpName(int Port) {
    return "tcp://127.0.0.1:" + std::to_string(Port);
}

// The library's Modbus TCP server (unit 1, holding register i = 1000 + i) in
// this process, until SIGTERM.
[[noreturn]] void ServeTcp(const std::string& Port) {
    TModbusConnection Connection;
    Connection.SetPort(Port);
    Connection.SetTransmissionMode(tmTCP);
    Connection.SetConnectionMode(cmServer);
    Connection.SetMaxClients(64);
    ServeMap(Connection);
}

std::unique_ptr<TPeerProcess> StartOwnTcpServer(int Port) {
    return std::make_unique<TPeerProcess>(std::vector<std::string>{SelfPath(), "serve-tcp", TcpName(Port)});
}

std::unique_ptr<TPeerProcess> StartLibmodbusTcpServer(int Port) {
    return std::make_unique<TPeerProcess>(
        std::vector<std::string>{QUORVEL_BENCH_LIBMODBUS, "tcp-server", std::to_string(Port)});
}

std::unique_ptr<TPeerProcess> StartPymodbusTcpServer(int Port) {
    return std::make_unique<TPeerProcess>(
        std::vector<std::string>{QUORVEL_PYTHON, QUORVEL_BENCH_PYMODBUS_TCP_SERVER, std::to_string(Port)});
}

TStats RunLibmodbusTcpClient(int Port, int Count) {
    const std::string Results = TempPath("tcp-client");
    return RunPeerClient(
        {QUORVEL_BENCH_LIBMODBUS, "tcp-client", std::to_string(Port), std::to_string(Count), Results},
        Results, 120s);
}

// The library's Modbus TCP clients: Count reads of holding registers 0..9 on
// each of Connections connections (one client each), InFlight requests on the
// way on each; every reply checked. Returns the per-request times (request to
// completion) and the aggregate rate in transactions per second.
struct TTcpRun {
    TStats Cycle;
    double Rate = NAN;
    std::size_t Errors = 0;
};

TTcpRun RunOwnTcpClients(int Port, int Connections, int Count, std::uint32_t InFlight) {
    struct TOne {
        TModbusConnection Connection;
        TModbusClient Client;
        int Sent = 0;
        int Done = 0;
        std::vector<TClock::time_point> Started;
    };
    std::vector<std::unique_ptr<TOne>> Ones;
    std::vector<double> Cycles;
    std::size_t Errors = 0;
    int Finished = 0;
    const int Warmup = 5;
    for (int i = 0; i < Connections; ++i) {
        auto One = std::make_unique<TOne>();
        One->Connection.SetPort(TcpName(Port));
        One->Connection.SetTransmissionMode(tmTCP);
        One->Connection.SetReceiveTimeout(1000);
        One->Connection.SetMaxRequestsInFlight(InFlight);
        One->Client.SetConnection(&One->Connection);
        One->Client.SetServerAddress(1);
        One->Started.resize(static_cast<std::size_t>(Count + Warmup));
        TOne* O = One.get();
        One->Client.OnHoldingRegistersRead = [&, O](TComponent*, const TTransactionInfo& Info, std::uint16_t,
                                                    std::uint16_t, const TRegValues& V) {
            bool Good = Info.Reply == srNormalReply && V.size() == 10;
            for (std::size_t k = 0; Good && k < V.size(); ++k)
                Good = V[k] == 1000 + k;
            const auto Index = reinterpret_cast<std::uintptr_t>(Info.UserData);
            if (Index >= static_cast<std::uintptr_t>(Warmup)) {
                if (Good)
                    Cycles.push_back(Us(TClock::now() - O->Started[Index]));
                else
                    ++Errors;
            }
            ++O->Done;
            if (O->Done == Count + Warmup)
                ++Finished;
        };
        One->Connection.Open();
        Ones.push_back(std::move(One));
    }
    // Keeps InFlight requests waiting on each connection until all are sent.
    auto Feed = [&] {
        for (auto& O : Ones) {
            while (O->Sent < Count + Warmup && O->Sent - O->Done < static_cast<int>(InFlight)) {
                O->Started[static_cast<std::size_t>(O->Sent)] = TClock::now();
                O->Client.ReadHoldingRegisters(0, 10,
                                               reinterpret_cast<void*>(static_cast<std::uintptr_t>(O->Sent)));
                ++O->Sent;
            }
        }
    };
    const auto T0 = TClock::now();
    const auto Deadline = T0 + 120s;
    while (Finished < Connections && TClock::now() < Deadline) {
        Feed();
        WaitForMessages(50);
        ProcessMessages();
    }
    const double Seconds = std::chrono::duration<double>(TClock::now() - T0).count();
    for (auto& O : Ones)
        O->Connection.Close();
    TTcpRun Run;
    Run.Errors = Errors + static_cast<std::size_t>((Connections - Finished) * Count);
    Run.Cycle = Stats(Cycles, Run.Errors);
    Run.Rate = Connections * (Count + Warmup) / Seconds;
    return Run;
}

void TcpCycles() {
    const int Count = Quick ? 200 : 5000;
    const int Port = FreeTcpPort();
    TTcpRun Ours, Piped;
    TStats Peer;
    {
        auto Server = StartLibmodbusTcpServer(Port);
        Ours = RunOwnTcpClients(Port, 1, Count, 1);
        Peer = RunLibmodbusTcpClient(Port, Count);
        Piped = RunOwnTcpClients(Port, 1, Count, 8);
    }
    Row("Modbus TCP loopback, libmodbus server: cycle, ms", Ms(Ours.Cycle), Ms(Peer) + " (libmodbus client)",
        Ratio(Ours.Cycle.Median, Peer.Median), "≤ 1.3");
    Row("Modbus TCP loopback, libmodbus server, 8 requests on the way: transactions/s",
        Fmt(Piped.Rate, 0) + (Piped.Errors ? " " + std::to_string(Piped.Errors) + " failed" : ""),
        Tps(Peer) + " (libmodbus client, one at a time)", Ratio(Piped.Rate, 1e6 / Peer.Median), "≥ 4");
    const int OwnPort = FreeTcpPort();
    TStats OwnServer;
    {
        auto Server = StartOwnTcpServer(OwnPort);
        OwnServer = RunLibmodbusTcpClient(OwnPort, Count);
    }
    Row("Modbus TCP loopback, library server: cycle, ms", Ms(OwnServer), Ms(Peer) + " (libmodbus server)",
        Ratio(OwnServer.Median, Peer.Median), "≤ 1.3");
    // 50 clients at once, each one request at a time.
    const int Clients = 50;
    const int Each = Quick ? 20 : 200;
    TTcpRun Many, PyMany;
    {
        auto Server = StartOwnTcpServer(OwnPort);
        Many = RunOwnTcpClients(OwnPort, Clients, Each, 1);
    }
    const int PyPort = FreeTcpPort();
    {
        auto Server = StartPymodbusTcpServer(PyPort);
        PyMany = RunOwnTcpClients(PyPort, Clients, Each, 1);
    }
    auto Failed = [](const TTcpRun& R) { return R.Errors ? " " + std::to_string(R.Errors) + " failed" : ""; };
    Row("Modbus TCP loopback, library server, 50 clients at once: transactions/s, all exact",
        Fmt(Many.Rate, 0) + Failed(Many), Fmt(PyMany.Rate, 0) + Failed(PyMany) + " (pymodbus server)",
        Ratio(Many.Rate, PyMany.Rate), "every reply exact");
}

void TcpIdle() {
    const auto Span = Quick ? 2s : 10s;
    const std::string Secs = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(Span).count());
    for (const bool ServerMode : {false, true}) {
        const int Port = FreeTcpPort();
        // Client mode: connected to libmodbus's server; server mode: a library
        // client connected to it from a process of its own is not needed, the
        // server here holds one idle connection of a raw socket.
        std::unique_ptr<TPeerProcess> Peer = ServerMode ? nullptr : StartLibmodbusTcpServer(Port);
        TModbusConnection Connection;
        Connection.SetPort(TcpName(Port));
        Connection.SetTransmissionMode(tmTCP);
        Connection.SetConnectionMode(ServerMode ? cmServer : cmClient);
        TModbusServer Server;
        if (ServerMode)
            Server.SetConnection(&Connection);
        Connection.Open();
        int Idler = -1;
        if (ServerMode) {
            Idler = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in A{};
            A.sin_family = AF_INET;
            A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            A.sin_port = htons(static_cast<std::uint16_t>(Port));
            if (connect(Idler, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0)
                Note("idle client could not connect");
        }
        std::this_thread::sleep_for(200ms);
        const TCpu A = ReadThreads(getpid(), getpid());
        std::this_thread::sleep_for(Span);
        const TCpu B = ReadThreads(getpid(), getpid());
        if (Idler >= 0)
            close(Idler);
        Connection.Close();
        Row(std::string("Idle Modbus TCP ") + (ServerMode ? "server with a client" : "client, connected") +
                ", " + Secs + " s: CPU ticks / wake-ups",
            std::to_string(B.Ticks - A.Ticks) + " / " + std::to_string(B.Switches - A.Switches), "—", "—",
            "0 / 0");
    }
}

} // namespace

int main(int argc, char** argv) {
    try {
        if (argc == 5 && std::string(argv[1]) == "serve")
            Serve(argv[2], argv[3], static_cast<std::uint32_t>(std::stoul(argv[4])));
        if (argc == 7 && std::string(argv[1]) == "client")
            ClientProcess(argv[2], static_cast<std::uint32_t>(std::stoul(argv[3])), std::stoi(argv[4]),
                          argv[5], std::string(argv[6]) == "length" ? feExpectedLength : feSilence);
        if (argc == 3 && std::string(argv[1]) == "serve-tcp")
            ServeTcp(argv[2]);
        if (argc == 7 && std::string(argv[1]) == "serve")
            Serve(argv[2], argv[3], static_cast<std::uint32_t>(std::stoul(argv[4])),
                  std::string(argv[5]) == "length" ? feExpectedLength : feSilence,
                  static_cast<std::uint32_t>(std::stoul(argv[6])));
        std::vector<std::string> Only;
        for (int i = 1; i < argc; ++i) {
            if (std::string(argv[i]) == "--quick")
                Quick = true;
            else
                Only.push_back(argv[i]);
        }
        auto Wanted = [&](const std::string& Name) {
            return Only.empty() || std::find(Only.begin(), Only.end(), Name) != Only.end();
        };
        if (Wanted("rtu")) {
            RtuCycles(19200);
            RtuCycles(115200);
        }
        if (Wanted("paced")) {
            PacedCycles(9600);
            PacedCycles(19200);
            PacedCycles(115200);
        }
        if (Wanted("stall"))
            StallingRelay();
        if (Wanted("ascii"))
            AsciiCycles();
        if (Wanted("latency"))
            Latencies();
        if (Wanted("idle"))
            Idle();
        if (Wanted("queue"))
            QueueScaling();
        if (Wanted("tcp")) {
            TcpCycles();
            TcpIdle();
        }
        if (Wanted("precision")) {
            Precision(tpNormal);
            Precision(tpTimeCritical);
        }
        return 0;
    } catch (const std::exception& E) {
        std::cerr << "QuorvelLineBench: " << E.what() << std::endl;
        return 1;
    }
}
