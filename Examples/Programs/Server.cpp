// Server: the server at address 1 with holding registers 0..9 and coils 0..7, which a client may read
// and write. Prints what it serves, until Ctrl+C (SIGINT) or SIGTERM, or until SECONDS have passed.
//
//     Server PORT [SECONDS]
//
// Exit status 0 when stopped, 1 when the port does not open or goes away.
#include <Quorvel.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

using namespace Quorvel;

namespace {
volatile std::sig_atomic_t StopRequested = 0;
}

int main(int argc, char* argv[]) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: Server PORT [SECONDS]\n");
        return 2;
    }
    const int Seconds = argc > 2 ? std::atoi(argv[2]) : 0; // 0: until stopped
    std::signal(SIGINT, [](int) { StopRequested = 1; });
    std::signal(SIGTERM, [](int) { StopRequested = 1; });
    std::setvbuf(stdout, nullptr, _IOLBF, 0); // a line at a time, also into a file or a pipe

    std::uint16_t Registers[10];
    for (std::uint16_t I = 0; I < 10; ++I)
        Registers[I] = static_cast<std::uint16_t>(100 + I);
    bool Coils[8] = {true, false, false, true, false, false, true, false};
    try {
        TModbusConnection Connection;
        Connection.SetPort(argv[1]);
        Connection.SetBaudRate(br19200);
        Connection.SetParity(psNone); // 19200 baud, 8N1
        Connection.SetConnectionMode(cmServer);
        // Fast framing, as in Poller.cpp: a request ends as soon as it is whole, and the reply goes out at
        // once (point to point). Keep the defaults on a multi-drop bus with older devices.
        Connection.SetFrameEnd(feExpectedLength);
        Connection.SetSilentInterval(0);
        bool PortLost = false;
        Connection.OnPortLost = [&](TComponent*, const std::string& Port, const std::string& Reason) {
            std::fprintf(stderr, "Server: port %s is gone: %s\n", Port.c_str(), Reason.c_str());
            PortLost = true;
        };

        // Every event starts from a refusal: what a handler does not allow is refused with the right
        // Modbus exception (02 for an address outside 0..9 or 0..7).
        TModbusServer Server;
        Server.SetAddress(1);
        Server.SetConnection(&Connection);
        Server.OnAcceptCommand = [](TComponent*, std::uint8_t, bool& Accept) { Accept = true; };
        Server.OnCanReadHoldingRegister = [](TComponent*, std::uint16_t Addr, bool& Allow) {
            Allow = Addr < 10;
        };
        Server.OnGetHoldingRegisterValue = [&](TComponent*, std::uint16_t Addr, std::uint16_t& Value) {
            Value = Registers[Addr];
            std::printf("holding register %u: %u\n", Addr, Value);
        };
        Server.OnCanWriteHoldingRegister = [](TComponent*, std::uint16_t Addr, std::uint16_t,
                                              TItemWriteStatus& Status) {
            if (Addr < 10)
                Status = iwsAllowWrite;
        };
        Server.OnSetHoldingRegisterValue = [&](TComponent*, std::uint16_t Addr, std::uint16_t Value) {
            Registers[Addr] = Value;
            std::printf("holding register %u set to %u\n", Addr, Value);
        };
        Server.OnCanReadCoil = [](TComponent*, std::uint16_t Addr, bool& Allow) { Allow = Addr < 8; };
        Server.OnGetCoilValue = [&](TComponent*, std::uint16_t Addr, bool& Value) {
            Value = Coils[Addr];
            std::printf("coil %u: %s\n", Addr, Value ? "on" : "off");
        };
        Server.OnCanWriteCoil = [](TComponent*, std::uint16_t Addr, bool, TItemWriteStatus& Status) {
            if (Addr < 8)
                Status = iwsAllowWrite;
        };
        Server.OnSetCoilValue = [&](TComponent*, std::uint16_t Addr, bool Value) {
            Coils[Addr] = Value;
            std::printf("coil %u set %s\n", Addr, Value ? "on" : "off");
        };

        Connection.Open(); // raises EQuorvelError when the port does not open
        std::printf("serving unit 1 on %s: holding registers 0..9, coils 0..7\n", argv[1]);
        // Each request is answered in ProcessMessages, on this thread, while the connection's worker waits:
        // keep pumping the queue.
        const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(Seconds);
        while (!StopRequested && !PortLost && (Seconds == 0 || std::chrono::steady_clock::now() < End)) {
            WaitForMessages(100);
            ProcessMessages();
        }
        return PortLost ? 1 : 0;
    } catch (const std::exception& E) {
        std::fprintf(stderr, "Server: %s\n", E.what());
        return 1;
    }
}
