// BatchReader: reads several blocks of the server at address 1, one after another, each call waiting
// for its reply (the synchronous path: a blocking request pumps the main-thread queue while it waits).
//
//     BatchReader PORT
//
// Exit status 0 when every block was read, 1 otherwise.
#include <Quorvel.h>

#include <chrono>
#include <cstdio>
#include <exception>

using namespace Quorvel;

// Prints a block's values, or why there are none; false for the latter.
static bool Print(const char* Block, const TTransactionResult& R) {
    if (!R.Ok()) {
        std::printf("%s: %s\n", Block, R.TimedOut() ? "timed out" : ReplyText(R.Info).c_str());
        return false;
    }
    std::printf("%s:", Block);
    for (bool Bit : R.Bits) // bits for coils and discrete inputs, registers for the rest
        std::printf(" %d", Bit ? 1 : 0);
    for (std::uint16_t Value : R.Registers)
        std::printf(" %u", Value);
    std::printf("\n");
    return true;
}

int main(int argc, char* argv[]) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: BatchReader PORT\n");
        return 2;
    }
    try {
        TModbusConnection Connection;
        Connection.SetPort(argv[1]);
        Connection.SetBaudRate(br19200);
        Connection.SetParity(psNone); // 19200 baud, 8N1
        Connection.SetReceiveTimeout(500);
        // Fast framing, as in Poller.cpp (point to point; keep the defaults on a multi-drop bus with older
        // devices).
        Connection.SetFrameEnd(feExpectedLength);
        Connection.SetSilentInterval(0);
        TModbusClient Client;
        Client.SetConnection(&Connection);
        Client.SetServerAddress(1);
        Connection.Open(); // raises EQuorvelError when the port does not open

        // Each call sends its request and returns once it has completed (or the limit has passed). A port
        // that goes away ends the wait at once ("cancelled (port lost)"). The batch stops at the first
        // block that fails.
        const std::chrono::seconds Limit(2);
        const bool Ok = Print("holding registers 0..3", Client.ReadHoldingRegistersSync(0, 4, Limit)) &&
                        Print("holding register 100", Client.ReadHoldingRegistersSync(100, 1, Limit)) &&
                        Print("input registers 3..7", Client.ReadInputRegistersSync(3, 5, Limit)) &&
                        Print("coils 0..9", Client.ReadCoilsSync(0, 10, Limit));
        return Ok ? 0 : 1;
    } catch (const std::exception& E) {
        std::fprintf(stderr, "BatchReader: %s\n", E.what());
        return 1;
    }
}
