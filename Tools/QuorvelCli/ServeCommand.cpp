#include "ServeCommand.h"

#include "CliConnection.h"
#include "Common/ItemMap.h"
#include "FrameDecoder.h"
#include "ItemsCommand.h"
#include "SampleItemMap.h"

#include <Quorvel.h>

#include <optional>

namespace QuorvelCli {

using namespace Quorvel;
using namespace QuorvelCommon;

namespace {

// How often the sample map's live values move on.
constexpr auto SampleTick = std::chrono::milliseconds(250);

// The server answered from the map as the demo answers it (Common/ItemMap.h),
// with every request, reply, refusal and write printed.
class TMapServer {
public:
    TMapServer(TModbusConnection& Connection, TModbusServer& Server, TItemMap& Map, TTransmissionMode Mode)
        : FMode(Mode), FAddress(Server.Address()) {
        TItemMapAnswers Answers;
        Answers.Find = [&Map](TItemKind Kind, std::uint16_t Addr) { return Map.Find(Kind, Addr); };
        Answers.OnReadRefused = [this](TItemKind Kind, std::uint16_t Addr) {
            Note(std::string("refused: no ") + ItemKindWord(Kind) + " at address " + std::to_string(Addr));
        };
        Answers.OnWriteRefused = [this](TItemKind Kind, std::uint16_t Addr, TItemWriteStatus Status,
                                        std::uint16_t Value, const TServerItem* Item) {
            if (Status == iwsIllegalValue && Item != nullptr)
                Note("refused: illegal value (" + std::to_string(Value) + ") for " + ItemKindWord(Kind) +
                     " at address " + std::to_string(Addr) + " (range " + std::to_string(Item->MinValue) +
                     ".." + std::to_string(Item->MaxValue) + ")");
            else
                Note(std::string("refused: no writeable ") + ItemKindWord(Kind) + " at address " +
                     std::to_string(Addr));
        };
        Answers.OnWritten = [this](const TServerItem& Item) {
            Note("set " + std::string(ItemKindWord(Item.Kind)) + " " + std::to_string(Item.Addr) + " = " +
                 (Item.Kind == ikCoil ? (Item.Value != 0 ? "on" : "off") : std::to_string(Item.Value)));
        };
        AnswerFromItemMap(Server, std::move(Answers));
        // The worker hands each frame over before the query is processed, and
        // the reply after, so the log reads in line order.
        Connection.OnFrameReceive = [this](TComponent*, const TFrameData& Data) { Received(Data); };
        Connection.OnFrameSend = [this](TComponent*, const TFrameData& Data) { Sent(Data); };
        Connection.OnInvalidFrameDiscard = [this](TComponent*) {
            Note("discarded: damaged frame, no reply");
        };
    }

private:
    void Note(const std::string& Text) { PrintLine(TimeStamp() + "   " + Text); }

    void Received(const TBytes& Line) {
        const TDecodedLine D = DecodeLine(Line, FMode);
        FLastRequest.reset();
        if (!D.Good) {
            PrintLine(TimeStamp() + " < " + LineText(Line, FMode) + "  bad check");
            return;
        }
        PrintLine(TimeStamp() + " < " + LineText(Line, FMode) + "  " + Summarize(D.Frame, frRequest));
        if (D.Frame.size() >= 2) {
            FLastRequest.emplace(D.Frame.begin() + 1, D.Frame.end());
            if (D.Frame[0] != FAddress && D.Frame[0] != 0)
                Note("not for unit " + std::to_string(FAddress) + ": no reply");
        }
    }

    void Sent(const TBytes& Line) {
        const TDecodedLine D = DecodeLine(Line, FMode);
        const bool Exception = D.Frame.size() >= 2 && (D.Frame[1] & 0x80) != 0;
        PrintLine(
            TimeStamp() + " > " + LineText(Line, FMode) + "  " +
            Summarize(D.Frame, Exception ? frException : frReply, FLastRequest ? &*FLastRequest : nullptr));
    }

    TTransmissionMode FMode;
    std::uint8_t FAddress;
    std::optional<TBytes> FLastRequest;
};

} // namespace

int RunServeCommand(const TCommandLine& Line) {
    const TOptions& O = Line.Options;
    CheckOptionGroups(Line, ogLine | ogConnection | ogServe);
    CheckArgCount(Line, 0, 0);
    if (O.Sample == !O.ItemsFile.empty())
        throw EUsageError("serve needs either --items FILE or --sample");
    if (O.Address == 0)
        throw EUsageError("a server's address is 1..247");

    TItemMap Map;
    if (O.Sample) {
        Map = SampleItemMap();
    } else {
        // Served even with damaged records (each is reported); never written.
        Map = TItemMap(LoadItemMapFile(O.ItemsFile, mmError).Items);
    }

    TModbusConnection Connection;
    TModbusServer Server;
    ConfigureConnection(Connection, O, cmServer);
    Server.SetAddress(O.Address);
    Server.SetConnection(&Connection);
    TMapServer Answers(Connection, Server, Map, O.Mode);
    TSampleExtras Extras(Map);
    if (O.Sample)
        Extras.Attach(Server);
    else
        Server.SetExtraFunctions(ItemMapExtraFunctions());
    // The server serves the eight and the extra functions turned on above;
    // the map's own filter knows only the eight.
    Server.OnAcceptCommand = [](TComponent*, std::uint8_t, bool& Accept) { Accept = true; };
    TPortWatch Watch(Connection, O);
    OpenConnection(Connection, O);
    PrintError("serving unit " + std::to_string(O.Address) + " on " + LineDescription(O) + " from " +
               (O.Sample ? std::string("the sample map (live values)") : "'" + O.ItemsFile + "'") + ", " +
               std::to_string(Map.Items().size()) + " items; stop with Ctrl-C");

    const auto Start = TClock::now();
    while (!StopRequested()) {
        PumpUntil([&] { return Watch.Lost(); }, TClock::now() + SampleTick);
        if (Watch.Lost() && !Watch.Recover())
            break;
        if (O.Sample)
            UpdateSampleItems(Map, std::chrono::duration<double>(TClock::now() - Start).count());
    }
    Connection.Close();
    return esOk;
}

} // namespace QuorvelCli
