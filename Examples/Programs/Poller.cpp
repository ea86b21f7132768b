// Poller: reads holding registers 0..3 of the server at address 1, a few times.
//
//     Poller PORT [COUNT]        COUNT reads, half a second apart (default 3)
//
// Exit status 0 when every read got its values, 1 otherwise.
#include <Quorvel.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

using namespace Quorvel;

int main(int argc, char* argv[]) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: Poller PORT [COUNT]\n");
        return 2;
    }
    const int Count = argc > 2 ? std::atoi(argv[2]) : 3;
    try {
        TModbusConnection Connection; // RTU, client mode
        Connection.SetPort(argv[1]);
        Connection.SetBaudRate(br19200);
        Connection.SetParity(psNone);      // 19200 baud, 8N1
        Connection.SetReceiveTimeout(500); // ms to wait for a reply
        // Fast framing, chosen here for the whole program: a reply ends as soon as its bytes make a whole
        // frame, and with one device on the line (point to point) a request goes out at once. Keep the
        // defaults (feSilence, SilentInterval 4) on a multi-drop bus with older devices or gateways that
        // pause in the middle of a frame: there only silence tells where a frame ends.
        Connection.SetFrameEnd(feExpectedLength);
        Connection.SetSilentInterval(0);

        // A port that goes away (a USB adapter pulled) closes the connection: the read on the line never
        // completes, and a request made after it raises "There is no active connection". Say so and stop.
        bool PortLost = false;
        Connection.OnPortLost = [&](TComponent*, const std::string& Port, const std::string& Reason) {
            std::fprintf(stderr, "Poller: port %s is gone: %s\n", Port.c_str(), Reason.c_str());
            PortLost = true;
        };

        TModbusClient Client;
        Client.SetConnection(&Connection);
        Client.SetServerAddress(1);
        bool Done = false;
        int Failed = 0;
        Client.OnHoldingRegistersRead = [&](TComponent*, const TTransactionInfo& Info, std::uint16_t Start,
                                            std::uint16_t, const TRegValues& Values) {
            if (Info.Reply == srNormalReply) {
                std::printf("holding registers from %u:", Start);
                for (std::uint16_t Value : Values)
                    std::printf(" %u", Value);
                std::printf("\n");
            } else if (Info.Reply == srExceptionReply) {
                std::printf("exception %u\n", Info.ExceptionCode);
                ++Failed;
            } else {
                std::printf("no reply\n");
                ++Failed;
            }
            Done = true;
        };

        Connection.Open(); // raises EQuorvelError when the port does not open
        for (int I = 0; I < Count && !PortLost; ++I) {
            if (I > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
            Done = false;
            Client.ReadHoldingRegisters(0, 4, nullptr); // returns at once; the reply comes as an event
            // Events fire only in ProcessMessages, on this thread: pump the queue until the reply is in.
            while (!Done && !PortLost) {
                WaitForMessages(100);
                ProcessMessages();
            }
        }
        return Failed == 0 && !PortLost ? 0 : 1;
    } catch (const std::exception& E) {
        std::fprintf(stderr, "Poller: %s\n", E.what());
        return 1;
    }
}
