// The worker's loops on a TCP port: a server that serves many clients at once,
// and a Modbus TCP client with several requests on the way.

#include "detail/TransactionThread.h"

#include "ModbusClient.h"
#include "ModbusProtocol.h"
#include "ModbusServer.h"
#include "detail/Event.h"
#include "detail/Line.h"
#include "detail/MainThreadQueue.h"
#include "detail/MbapCutter.h"
#include "detail/TcpSocket.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>

namespace Quorvel::detail {

namespace {

using TClock = std::chrono::steady_clock;
constexpr TClock::time_point Never = TClock::time_point::max();

// A frame begun must be whole within this time, or the client that left it
// hanging is dropped.
constexpr std::chrono::milliseconds HalfFrameLimit{2000};
// RTU on a socket: a request whose length cannot be told ends once nothing
// more has come for this time.
constexpr std::chrono::milliseconds RtuIdleTime{50};
// Replies a client has not read yet, at most; a client that lets more pile up
// never reads them and is dropped.
constexpr std::size_t MaxUnreadReplies = 64 * 1024;
// The most bytes read from one client in one turn, so that one that sends
// without pause cannot keep the others waiting.
constexpr std::int32_t ReadChunk = 4096;
// Out of descriptors, the listener stays readable while no client can be
// taken: it is left alone for this time instead of being polled in a loop.
constexpr std::chrono::milliseconds AcceptPause{100};

// A client of the TCP server.
struct TTcpClient {
    std::unique_ptr<TTcpStream> Stream;
    TMbapCutter Mbap;                      // Modbus TCP: frames cut from what came
    std::vector<std::uint8_t> In;          // RTU or ASCII: bytes not yet cut into frames
    std::vector<std::uint8_t> Out;         // replies the socket has not taken yet
    TClock::time_point LastHeard;          // the last byte received
    TClock::time_point FrameBegun = Never; // a frame is begun and not whole since then
    bool Gone = false;
};

// RTU or ASCII on a socket: the next whole request at the front of In, its
// length; 0 while more must come; -1 when the front is no frame (the bytes up
// to the next possible start are dropped by the caller: all of them for RTU).
std::int32_t CutStreamRequest(TTransmissionMode Mode, const std::vector<std::uint8_t>& In, bool IdleOver) {
    const auto N = static_cast<std::int32_t>(In.size());
    if (N == 0)
        return 0;
    if (Mode == tmASCII) {
        if (In[0] != ':')
            return -1;
        for (std::int32_t I = 1; I + 1 < N; ++I) {
            if (In[static_cast<std::size_t>(I)] == '\r')
                return In[static_cast<std::size_t>(I) + 1] == '\n' ? I + 2 : -1;
        }
        return N > Protocol::MaxLineSize(tmASCII) ? -1 : 0;
    }
    const std::int32_t Length = Protocol::FrameLength(tmRTU, In.data(), N, Protocol::prRequest);
    if (Length > 0)
        return Length <= N ? Length : (N > Protocol::MaxLineSize(tmRTU) ? -1 : 0);
    if (Length == Protocol::PduLengthNeedMore && !IdleOver)
        return 0;
    // A length the bytes cannot tell: the request is what came before the pause.
    return IdleOver ? std::min(N, Protocol::MaxLineSize(tmRTU)) : 0;
}

} // namespace

void TTransactionThread::ServerExecuteTcp() {
    auto& C = FConnection;
    TTcpListener& Listener = *C.FListener;
    const TTransmissionMode Mode = C.TransmissionMode();
    const bool Mbap = Mode == tmTCP;
    std::uint8_t* Out = FOutputBuffer.data();
    std::list<TTcpClient> Clients;
    std::vector<pollfd> Fds;
    std::vector<TTcpClient*> Polled;
    std::vector<std::uint8_t> Frame;
    std::uint8_t Chunk[ReadChunk];

    // Hands what the socket takes of the client's unread replies to it.
    auto Flush = [](TTcpClient& Client) {
        if (Client.Out.empty() || Client.Gone)
            return;
        const std::int32_t Taken =
            Client.Stream->WriteSome(Client.Out.data(), static_cast<std::int32_t>(Client.Out.size()));
        if (Taken < 0) {
            Client.Gone = true;
            return;
        }
        Client.Out.erase(Client.Out.begin(), Client.Out.begin() + Taken);
        if (Client.Out.size() > MaxUnreadReplies)
            Client.Gone = true; // it never reads
    };

    // The requests of one round (every client that sent something), handed
    // to the main thread together: one hand-off a round, not one a request.
    // There each request's frame events and its server's answer come in the
    // order of a serial line: the request's frame, the server's events, the
    // reply's frame.
    struct TPending {
        TTcpClient* Client;
        TModbusTransaction* Transaction; // none: a frame that failed its check
        std::uint16_t Tid;
        std::uint8_t Unit;
        TFrameData Request;
        TFrameData Reply;
    };
    std::vector<TPending> Batch;
    std::vector<std::unique_ptr<TModbusTransaction>> Pool; // the batch's transactions, kept for reuse

    // Takes one request's line bytes from Client into the round.
    auto Serve = [&](TTcpClient& Client, const std::uint8_t* Line, std::int32_t Count) {
        const std::size_t Index = Batch.size();
        if (Pool.size() <= Index)
            Pool.push_back(
                std::make_unique<TModbusTransaction>(static_cast<std::uint32_t>(C.FrameCapacity())));
        TModbusTransaction& T = *Pool[Index];
        TPending P{&Client, nullptr, 0, 0, TFrameData(Line, Line + Count), {}};
        if (!C.DecodeFrame(Line, Count, T.QueryBuffer())) {
            C.CountDiagnostic(TModbusConnection::dcBusCommError);
            Batch.push_back(std::move(P));
            return;
        }
        C.CountDiagnostic(TModbusConnection::dcBusMessage);
        T.ReplyBuffer().SetSize(0);
        P.Transaction = &T;
        P.Tid = Mbap ? Protocol::MbapTransactionId(Line) : std::uint16_t{0};
        P.Unit = T.QueryBuffer().StartPtr()[0];
        Batch.push_back(std::move(P));
    };

    // Answers one request on the main thread: its frame event, the server's
    // answer (Modbus TCP reaches the server by its address on the network, so
    // unit 255, and 0, which has no broadcast there, mean the server itself,
    // the first one registered, unless one has that address), and the reply's
    // frame event.
    auto AnswerOne = [&](TPending& P) {
        C.DoFrameReceive(P.Request);
        TModbusTransaction* T = P.Transaction;
        if (T == nullptr) {
            C.DoInvalidFrameDiscard();
            return;
        }
        std::uint8_t* Query = T->QueryBuffer().StartPtr();
        if (Mbap && (P.Unit == 0xFF || P.Unit == 0) && !C.FServerList.empty() &&
            C.FindServer(P.Unit) == nullptr)
            Query[0] = C.FServerList.front()->Address();
        T->Info.Address = Query[0];
        C.DispatchRemoteTransaction(*T);
        if ((T->Info.Address == 0 && !Mbap) || T->ReplyBuffer().Size() == 0)
            return;
        const std::int32_t M = C.EncodeFrame(T->ReplyBuffer(), Out, FInterimBufferSize);
        if (Mbap) {
            Protocol::SetMbapTransactionId(Out, P.Tid);
            Out[Protocol::MbapHeaderSize - 1] = P.Unit; // the unit as the client named it
        }
        P.Reply.assign(Out, Out + M);
        C.DoFrameSend(P.Reply);
    };

    // Lets the servers answer the round's requests on the main thread, then
    // hands each reply to its client.
    auto Answer = [&] {
        if (Batch.empty())
            return;
        std::vector<std::exception_ptr> Errors;
        Synchronize([&] {
            for (TPending& P : Batch) {
                try {
                    AnswerOne(P);
                } catch (...) {
                    // The others are answered; the error is shown once they are.
                    Errors.push_back(std::current_exception());
                }
            }
        });
        for (const TPending& P : Batch) {
            if (P.Reply.empty())
                continue;
            C.DoBeforeFrameSendAsync();
            P.Client->Out.insert(P.Client->Out.end(), P.Reply.begin(), P.Reply.end());
            Flush(*P.Client);
            C.DoAfterFrameSendAsync();
        }
        Batch.clear();
        for (const std::exception_ptr& E : Errors)
            HandleException(E);
    };

    // Reads what Client sent and answers every whole request in it.
    auto Receive = [&](TTcpClient& Client) {
        const std::int32_t Got = Client.Stream->Read(Chunk, ReadChunk);
        if (Got <= 0) {
            if (!Client.Stream->LostReason().empty())
                Client.Gone = true;
            return;
        }
        const auto Now = TClock::now();
        Client.LastHeard = Now;
        if (Mbap) {
            Client.Mbap.Push(Chunk, Got);
            for (;;) {
                const TMbapCutter::TState State = Client.Mbap.Next(Frame);
                if (State == TMbapCutter::csBroken) {
                    // Lengths that lie, another protocol, an oversized PDU:
                    // nothing more from this client can be trusted.
                    C.CountDiagnostic(TModbusConnection::dcBusCommError);
                    Client.Gone = true;
                    return;
                }
                if (State != TMbapCutter::csFrame)
                    break;
                Serve(Client, Frame.data(), static_cast<std::int32_t>(Frame.size()));
            }
            Client.FrameBegun =
                Client.Mbap.Partial() ? (Client.FrameBegun == Never ? Now : Client.FrameBegun) : Never;
            return;
        }
        Client.In.insert(Client.In.end(), Chunk, Chunk + Got);
    };

    // RTU or ASCII: answers the whole requests at the front of Client's bytes.
    auto CutStream = [&](TTcpClient& Client, TClock::time_point Now) {
        if (Mbap)
            return;
        for (;;) {
            const bool IdleOver = !Client.In.empty() && Now - Client.LastHeard >= RtuIdleTime;
            const std::int32_t Length = CutStreamRequest(Mode, Client.In, IdleOver);
            if (Length == 0)
                break;
            if (Length < 0) {
                // Damage: for ASCII up to the next ':', for RTU all of it.
                C.CountDiagnostic(TModbusConnection::dcBusCommError);
                auto Next = Mode == tmASCII ? std::find(Client.In.begin() + 1, Client.In.end(), ':')
                                            : Client.In.end();
                Client.In.erase(Client.In.begin(), Next);
                continue;
            }
            Frame.assign(Client.In.begin(), Client.In.begin() + Length);
            Client.In.erase(Client.In.begin(), Client.In.begin() + Length);
            Serve(Client, Frame.data(), Length);
        }
        Client.FrameBegun =
            Client.In.empty() ? Never : (Client.FrameBegun == Never ? Client.LastHeard : Client.FrameBegun);
    };

    auto ListenerPaused = Never; // until when, out of room
    while (!Terminated()) {
        try {
            const auto Now = TClock::now();
            if (ListenerPaused != Never && Now >= ListenerPaused)
                ListenerPaused = Never;
            const std::uint32_t Idle = C.ClientIdleTimeout();
            // Clients gone, silent too long, or holding half a frame too long are dropped.
            Clients.remove_if([&](const TTcpClient& Client) {
                return Client.Gone ||
                       (Idle > 0 && Now - Client.LastHeard >= std::chrono::milliseconds(Idle)) ||
                       (Client.FrameBegun != Never && Now - Client.FrameBegun >= HalfFrameLimit);
            });
            auto Wake = ListenerPaused;
            for (const TTcpClient& Client : Clients) {
                if (Idle > 0)
                    Wake = std::min(Wake, Client.LastHeard + std::chrono::milliseconds(Idle));
                if (Client.FrameBegun != Never) {
                    Wake = std::min(Wake, Client.FrameBegun + HalfFrameLimit);
                    if (!Mbap && Mode == tmRTU)
                        Wake = std::min(Wake, Client.LastHeard + RtuIdleTime);
                }
            }
            Fds.clear();
            Polled.clear();
            Fds.push_back({C.FBreakEvent->Fd(), POLLIN, 0});
            // A negative descriptor is skipped by poll.
            Fds.push_back({ListenerPaused == Never ? Listener.Handle() : -1, POLLIN, 0});
            for (TTcpClient& Client : Clients) {
                const short Events = static_cast<short>(POLLIN | (Client.Out.empty() ? 0 : POLLOUT));
                Fds.push_back({Client.Stream->Handle(), Events, 0});
                Polled.push_back(&Client);
            }
            int Timeout = -1;
            if (Wake != Never) {
                const auto Left = std::chrono::ceil<std::chrono::milliseconds>(Wake - TClock::now());
                Timeout = static_cast<int>(std::clamp<std::int64_t>(Left.count(), 0, 60000));
            }
            const int R = poll(Fds.data(), Fds.size(), Timeout);
            if (R < 0) {
                if (errno != EINTR)
                    C.FBreakEvent->Wait(FailedPortPause);
                continue;
            }
            if (Terminated())
                break;
            if ((Fds[0].revents & POLLIN) != 0)
                continue; // the close signal (manual reset: it stays set)
            if ((Fds[1].revents & POLLIN) != 0) {
                while (auto Stream = Listener.Accept()) {
                    // One client too many is closed at once.
                    if (Clients.size() >= C.MaxClients())
                        continue;
                    TTcpClient& Client = Clients.emplace_back();
                    Client.Stream = std::move(Stream);
                    Client.LastHeard = TClock::now();
                }
                if (Listener.OutOfRoom())
                    ListenerPaused = TClock::now() + AcceptPause;
            }
            for (std::size_t I = 0; I < Polled.size(); ++I) {
                TTcpClient& Client = *Polled[I];
                const short Seen = Fds[I + 2].revents;
                if ((Seen & POLLOUT) != 0)
                    Flush(Client);
                if ((Seen & (POLLIN | POLLHUP | POLLERR)) != 0)
                    Receive(Client);
            }
            const auto After = TClock::now();
            for (TTcpClient& Client : Clients)
                if (!Client.Gone)
                    CutStream(Client, After);
            Answer();
        } catch (...) {
            Batch.clear();
            HandleException(std::current_exception());
        }
    }
}

// --- A Modbus TCP client with several requests on the way -----------------------------

namespace {

// A request on the way, and when its reply is due.
struct TInFlight {
    std::unique_ptr<TModbusTransaction> Transaction;
    std::uint16_t Tid = 0;
    TClock::time_point Due;
    TOnTheLine Counted{true};
};

} // namespace

void TTransactionThread::ClientExecutePipelined() {
    auto& C = FConnection;
    TLine& Line = *C.FLine;
    std::vector<TInFlight> InFlight;
    const std::size_t Window = C.MaxRequestsInFlight();
    std::uint8_t* In = FInputBuffer.data();

    // Sends T's query with a fresh transaction identifier.
    auto Send = [&](TInFlight& F) {
        auto& T = *F.Transaction;
        T.Info.Reply = srNone;
        ++T.Info.Retries;
        const std::int32_t Size = C.EncodeFrame(T.QueryBuffer(), FOutputBuffer.data(), FInterimBufferSize);
        F.Tid = FNextTid++;
        Protocol::SetMbapTransactionId(FOutputBuffer.data(), F.Tid);
        NotifyFrame(FOutputBuffer.data(), Size, true);
        C.WriteFrame(FOutputBuffer.data(), Size, C.SendTimeout());
        F.Due = TClock::now() + std::chrono::milliseconds(C.ReceiveTimeout());
    };
    auto Complete = [&](TInFlight& F) {
        C.FInternalWindow->Post(MsgTransactionDone, 0,
                                std::make_unique<TTransactionPayload>(std::move(F.Transaction)));
    };
    // Keeps what is on the way for the close that follows a lost port.
    auto KeepForClose = [&] {
        for (TInFlight& F : InFlight)
            FLostTransactions.push_back(std::move(F.Transaction));
        InFlight.clear();
    };

    while (!Terminated()) {
        FlushPosted();
        // Idle only when nothing is on the way and nothing is queued: the
        // queue event was taken when the first of a run was queued.
        if (InFlight.empty() && CountPendingTransactions(nullptr) == 0) {
            if (Line.Stream().WaitEventOrHangUp(FEvent) == wrFailed && PortLost())
                return;
        }
        while (!Terminated() && InFlight.size() < Window) {
            auto T = Dequeue();
            if (!T)
                break;
            T->Info.Retries = 0;
            InFlight.push_back({std::move(T), 0, {}, TOnTheLine(true)});
            try {
                Send(InFlight.back());
            } catch (...) {
                InFlight.pop_back();
                HandleException(std::current_exception());
            }
        }
        if (PortLost()) {
            KeepForClose();
            return;
        }
        if (InFlight.empty())
            continue;
        FlushPosted();
        // The reply that is due first bounds the wait; a request queued ends it
        // early so that it goes out while the others are on the way.
        auto Due = Never;
        for (const TInFlight& F : InFlight)
            Due = std::min(Due, F.Due);
        const auto Left = std::chrono::ceil<std::chrono::milliseconds>(Due - TClock::now());
        const auto Wait = static_cast<std::uint32_t>(std::max<std::int64_t>(Left.count(), 0));
        TWaitResult Waited = wrTimeout;
        if (Wait > 0)
            // With the window full only a close ends the wait early.
            Waited =
                Line.Stream().WaitReadable(Wait, InFlight.size() < Window ? &FEvent : C.FBreakEvent.get());
        if (Waited == wrReadable) {
            // Every whole frame that has come, each matched by its identifier.
            for (std::uint32_t Timeout = 1;; Timeout = 0) {
                const std::int32_t N = Line.ReceiveMbap(In, FInterimBufferSize, Timeout);
                if (N == 0)
                    break;
                NotifyFrame(In, N, false);
                const std::uint16_t Tid = Protocol::MbapTransactionId(In);
                auto It = std::find_if(InFlight.begin(), InFlight.end(),
                                       [Tid](const TInFlight& F) { return F.Tid == Tid; });
                if (It == InFlight.end())
                    continue; // a reply to a request given up on: dropped
                const TServerReply Reply = JudgeReply(*It->Transaction, In, N);
                if (Reply == srUnexpectedReply)
                    continue;
                It->Transaction->Info.Reply = Reply;
                Complete(*It);
                InFlight.erase(It);
            }
        }
        if (PortLost()) {
            KeepForClose();
            return;
        }
        // Replies overdue: another attempt, or the end without one.
        const auto Now = TClock::now();
        for (auto It = InFlight.begin(); It != InFlight.end();) {
            if (Now < It->Due) {
                ++It;
                continue;
            }
            if (It->Transaction->Info.Retries < C.MaxRetries()) {
                try {
                    Send(*It);
                    ++It;
                } catch (...) {
                    It = InFlight.erase(It);
                    HandleException(std::current_exception());
                }
                continue;
            }
            It->Transaction->Info.Reply = srNone;
            Complete(*It);
            It = InFlight.erase(It);
        }
    }
    // The close takes what is still on the way with the queue.
    KeepForClose();
}

} // namespace Quorvel::detail
