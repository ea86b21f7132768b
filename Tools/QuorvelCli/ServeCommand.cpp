#include "ServeCommand.h"

#include "CliConnection.h"
#include "Common/ItemMap.h"
#include "FrameDecoder.h"
#include "ItemsCommand.h"
#include "Json.h"
#include "SampleItemMap.h"

#include <Quorvel.h>

#include <optional>

namespace QuorvelCli {

using namespace Quorvel;
using namespace QuorvelCommon;

namespace {

// How often the sample map's live values move on.
constexpr auto SampleTick = std::chrono::milliseconds(250);

// A request that no reply follows (a broadcast, listen-only mode) is printed
// as JSON once it has waited this long for one.
constexpr auto NoReplyAfter = std::chrono::milliseconds(500);

// What serve prints for each request.
enum TServeOutput {
    soText,  // the request, the reply and what the server did, a line each
    soQuiet, // nothing
    soJson,  // one object per request, with its outcome
};

// The server answered from the map as the demo answers it (Common/ItemMap.h),
// with every request, reply, refusal and write printed.
class TMapServer {
public:
    TMapServer(TModbusConnection& Connection, TModbusServer& Server, TItemMap& Map, TTransmissionMode Mode,
               TServeOutput Output)
        : FMode(Mode), FAddress(Server.Address()), FOutput(Output) {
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

    // With --json: prints the request still waiting when no reply will come
    // for it any more (or, with All, whatever is waiting).
    void Flush(bool All = false) {
        if (FJson && (All || TClock::now() - FJsonSince >= NoReplyAfter)) {
            // A broadcast is carried out without a reply; another request was
            // not answered (listen-only mode).
            FJson->String("status", FBroadcast ? "broadcast" : "no reply");
            EndJson();
        }
    }

private:
    void Note(const std::string& Text) {
        if (FOutput == soText)
            PrintLine(TimeStamp() + "   " + Text);
        else if (FOutput == soJson && FJson)
            FNotes.push_back(Text);
    }

    void Received(const TBytes& Line) {
        if (FOutput != soText) {
            ReceivedQuietly(Line);
            return;
        }
        const TDecodedLine D = DecodeLine(Line, FMode);
        FLastRequest.reset();
        if (!D.Good) {
            PrintLine(TimeStamp() + " < " + LineText(Line, FMode) + "  " + BadFrameText(FMode));
            return;
        }
        PrintLine(TimeStamp() + " < " + LineText(Line, FMode) + "  " +
                  Summarize(D.Frame, frRequest, nullptr, D.Tid));
        if (D.Frame.size() >= 2) {
            FLastRequest.emplace(D.Frame.begin() + 1, D.Frame.end());
            if (!ForThisServer(D.Frame[0]))
                Note("not for unit " + std::to_string(FAddress) + ": no reply");
        }
    }

    void Sent(const TBytes& Line) {
        const TDecodedLine D = DecodeLine(Line, FMode);
        const bool Exception = D.Frame.size() >= 2 && (D.Frame[1] & 0x80) != 0;
        if (FOutput != soText) {
            if (FJson) {
                const TBytes Pdu(D.Frame.begin() + (D.Frame.empty() ? 0 : 1), D.Frame.end());
                // The client's --json words: status, exception, message.
                FJson->String("status", Exception ? "exception" : "normal");
                if (Exception && Pdu.size() >= 2)
                    FJson->Number("exception", Pdu[1]).String("message", ExceptionText(Pdu[1]));
                FJson->String("reply", DescribePdu(Pdu, Exception ? frException : frReply,
                                                   FLastRequest ? &*FLastRequest : nullptr));
                EndJson();
            }
            return;
        }
        PrintLine(TimeStamp() + " > " + LineText(Line, FMode) + "  " +
                  Summarize(D.Frame, Exception ? frException : frReply,
                            FLastRequest ? &*FLastRequest : nullptr, D.Tid));
    }

    // --quiet and --json: no line per frame. JSON starts an object for each
    // request, ended by its reply or by the next request.
    void ReceivedQuietly(const TBytes& Line) {
        FLastRequest.reset();
        if (FOutput != soJson)
            return;
        Flush(true);
        const TDecodedLine D = DecodeLine(Line, FMode);
        TJsonObject J;
        J.String("time", IsoTimeStamp());
        if (D.Tid)
            J.Number("tid", *D.Tid);
        if (D.Frame.size() >= 2)
            J.Number("unit", D.Frame[0]).Number("function", D.Frame[1]);
        if (!D.Good || D.Frame.size() < 2) {
            J.String("request", HexText(Line)).String("status", D.Good ? "too short" : BadFrameText(FMode));
            PrintLine(J.Text());
            return;
        }
        const TBytes Pdu(D.Frame.begin() + 1, D.Frame.end());
        FLastRequest = Pdu;
        J.String("request", DescribePdu(Pdu, frRequest));
        if (!ForThisServer(D.Frame[0])) {
            J.String("status", "other unit"); // not answered: not this server's address
            PrintLine(J.Text());
            return;
        }
        FJson = std::move(J);
        FJsonSince = TClock::now();
        FBroadcast = D.Frame[0] == 0 && FMode != tmTCP;
    }

    // Whether a request to Unit is this server's: its address, a broadcast,
    // and in Modbus TCP (which has no broadcast) 0 and 255, the server behind
    // the address on the network.
    bool ForThisServer(std::uint8_t Unit) const {
        return Unit == FAddress || Unit == 0 || (FMode == tmTCP && Unit == 0xFF);
    }

    void EndJson() {
        if (!FNotes.empty())
            FJson->Value("notes", FNotes);
        PrintLine(FJson->Text());
        FJson.reset();
        FNotes.clear();
    }

    TTransmissionMode FMode;
    std::uint8_t FAddress;
    TServeOutput FOutput;
    std::optional<TBytes> FLastRequest;
    // --json: the request that waits for its reply, since when, and what the server did.
    std::optional<TJsonObject> FJson;
    TClock::time_point FJsonSince;
    bool FBroadcast = false;
    std::vector<std::string> FNotes;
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
    if (O.Quiet && O.Json)
        throw EUsageError("--quiet and --json exclude each other");
    CheckPort(Line);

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
    TMapServer Answers(Connection, Server, Map, LineMode(O), O.Quiet ? soQuiet : O.Json ? soJson : soText);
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
        PumpUntil(
            [&] {
                Answers.Flush();
                return Watch.Lost();
            },
            TClock::now() + SampleTick);
        if (Watch.Lost() && !Watch.Recover())
            break;
        if (O.Sample)
            UpdateSampleItems(Map, std::chrono::duration<double>(TClock::now() - Start).count());
    }
    Connection.Close();
    Answers.Flush(true);
    return esOk;
}

} // namespace QuorvelCli
