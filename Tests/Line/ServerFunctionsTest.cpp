// The server's extra functions on hand-built query frames: mask write,
// read/write multiple registers, exception status, server identification,
// file records and diagnostics; their limits, permissions, exception replies,
// listen only, and that each stays refused until it is turned on.

#include <Quorvel.h>

#include "Support/ClientFixture.h"
#include "Support/PtyPair.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace Quorvel;
using QuorvelTest::RtuFrame;
using QuorvelTest::TBytes;

namespace {

// A server at address 17 with every extra function on, backed by a small
// process image: holding registers (1000 + address unless written), and files
// whose record r holds file * 100 + r unless written. Every event is recorded.
class ServerFunctions : public ::testing::Test {
protected:
    // Here all extra functions are on, and every holding-register read permission, get and write
    // permission is logged, as are file-record permissions and writes. Refused, BadValue and
    // Throwing hold register addresses for registers and file numbers for file records.
    void SetUp() override {
        Connection.SetPort(Pty.SlavePath());
        Connection.SetConnectionMode(cmServer);
        Connection.Open();
        Server.SetAddress(17);
        Server.SetConnection(&Connection);
        // Extra function codes stay refused until included here; the test on that replaces this
        // set.
        Server.SetExtraFunctions(TServerFunctions::All());
        Server.OnAcceptCommand = [](TComponent*, std::uint8_t, bool& Accept) { Accept = true; };
        Server.OnCanReadHoldingRegister = [this](TComponent*, std::uint16_t A, bool& Allow) {
            Events.push_back("can read reg " + std::to_string(A));
            Allow = !Refused.count(A);
        };
        Server.OnGetHoldingRegisterValue = [this](TComponent*, std::uint16_t A, std::uint16_t& V) {
            Events.push_back("get reg " + std::to_string(A));
            if (Throwing.count(A))
                throw std::runtime_error("item failed");
            // Unwritten registers answer 1000 + address, e.g. register 9 reads 1009 = 0x03F1.
            V = Registers.count(A) ? Registers[A] : static_cast<std::uint16_t>(1000 + A);
        };
        Server.OnCanWriteHoldingRegister = [this](TComponent*, std::uint16_t A, std::uint16_t V,
                                                  TItemWriteStatus& S) {
            Events.push_back("can write reg " + std::to_string(A) + "=" + std::to_string(V));
            S = Refused.count(A) ? iwsIllegalAddress : BadValue.count(A) ? iwsIllegalValue : iwsAllowWrite;
        };
        Server.OnSetHoldingRegisterValue = [this](TComponent*, std::uint16_t A, std::uint16_t V) {
            if (Throwing.count(A))
                throw std::runtime_error("item failed");
            Events.push_back("set reg " + std::to_string(A) + "=" + std::to_string(V));
            Registers[A] = V;
        };
        Server.OnCanReadFileRecord = [this](TComponent*, std::uint16_t F, std::uint16_t R, std::uint16_t L,
                                            bool& Allow) {
            Events.push_back("can read file " + std::to_string(F) + "/" + std::to_string(R) + "+" +
                             std::to_string(L));
            Allow = !Refused.count(F);
        };
        Server.OnGetFileRecord = [this](TComponent*, std::uint16_t F, std::uint16_t R, TRegValues& Values) {
            if (Throwing.count(F))
                throw std::runtime_error("file failed");
            for (std::size_t I = 0; I < Values.size(); ++I)
                Values[I] = FileValue(F, static_cast<std::uint16_t>(R + I));
        };
        Server.OnCanWriteFileRecord = [this](TComponent*, std::uint16_t F, std::uint16_t R,
                                             const TRegValues& Values, TItemWriteStatus& S) {
            Events.push_back("can write file " + std::to_string(F) + "/" + std::to_string(R) + "+" +
                             std::to_string(Values.size()));
            // Files are refused or flagged by file number, whatever the record.
            S = Refused.count(F) ? iwsIllegalAddress : BadValue.count(F) ? iwsIllegalValue : iwsAllowWrite;
        };
        Server.OnSetFileRecord = [this](TComponent*, std::uint16_t F, std::uint16_t R,
                                        const TRegValues& Values) {
            if (Throwing.count(F))
                throw std::runtime_error("file failed");
            Events.push_back("set file " + std::to_string(F) + "/" + std::to_string(R) + "+" +
                             std::to_string(Values.size()));
            for (std::size_t I = 0; I < Values.size(); ++I)
                Files[{F, static_cast<std::uint16_t>(R + I)}] = Values[I];
        };
        Server.OnCommandHandlerException = [this](TComponent*, std::uint8_t C, TServerException,
                                                  std::uint8_t Code) {
            // Only command and code are logged here, e.g. "exception 23 2".
            Events.push_back("exception " + std::to_string(C) + " " + std::to_string(Code));
        };
    }

    // A record never written reads as file * 100 + record, e.g. file 4 record 1 reads 401 =
    // 0x0191.
    std::uint16_t FileValue(std::uint16_t File, std::uint16_t Record) {
        const auto It = Files.find({File, Record});
        return It != Files.end() ? It->second : static_cast<std::uint16_t>(File * 100 + Record);
    }

    // Runs a query (body after the address 17, without CRC) through the server;
    // returns the reply's body after the address (without CRC), or empty when
    // none was composed.
    TBytes Process(const TBytes& Pdu, std::uint8_t Address = 17) {
        // The address byte is prepended here, so cases give only the PDU.
        TBytes Body{Address};
        Body.insert(Body.end(), Pdu.begin(), Pdu.end());
        const TBytes Reply = QuorvelTest::ServerReplyTo(Server, Body, Address);
        if (Reply.empty())
            return {};
        // Every composed reply carries address 17, broadcasts included; the address is stripped
        // before comparing.
        EXPECT_EQ(Reply[0], 17);
        return TBytes(Reply.begin() + 1, Reply.end());
    }

    struct TCase {
        const char* Name;
        TBytes Query; // PDU
        TBytes Reply; // PDU; empty for none
    };
    // Cases run in order against one server, so writes by one case are seen by later ones.
    void RunCases(std::initializer_list<TCase> Cases) {
        for (const auto& C : Cases)
            EXPECT_EQ(Process(C.Query), C.Reply) << C.Name;
    }

    QuorvelTest::TPtyPair Pty;
    TModbusConnection Connection;
    TModbusServer Server;
    std::vector<std::string> Events;
    std::map<std::uint16_t, std::uint16_t> Registers;
    // File records keyed by (file, record).
    std::map<std::pair<std::uint16_t, std::uint16_t>, std::uint16_t> Files;
    std::set<std::uint16_t> Refused, BadValue, Throwing;
};

using TEvents = std::vector<std::string>;

} // namespace

TEST(ServerFunctionSet, CodesAndMembership) {
    const std::pair<TServerFunction, std::uint8_t> Codes[] = {
        {sfReadExceptionStatus, 0x07},
        {sfDiagnostics, 0x08},
        {sfReportServerID, 0x11},
        {sfReadFileRecord, 0x14},
        {sfWriteFileRecord, 0x15},
        {sfMaskWriteRegister, 0x16},
        {sfReadWriteMultipleRegisters, 0x17},
    };
    // Each function must map to its code and back, belong to All() and be absent from an empty
    // set.
    for (auto [F, Code] : Codes) {
        EXPECT_EQ(ServerFunctionCode(F), Code);
        TServerFunction Back = sfDiagnostics;
        ASSERT_TRUE(ServerFunctionFromCode(Code, Back));
        EXPECT_EQ(Back, F);
        EXPECT_TRUE(TServerFunctions::All().Contains(F));
        EXPECT_FALSE(TServerFunctions().Contains(F));
    }
    TServerFunction Unused = sfDiagnostics;
    // Codes that are no extra function, including standard ones like 0x03 and 0x10, give false.
    for (std::uint8_t Code : {0x00, 0x03, 0x0B, 0x10, 0x18, 0x2B})
        EXPECT_FALSE(ServerFunctionFromCode(Code, Unused)) << int(Code);
    TServerFunctions S{sfDiagnostics};
    // Include and Exclude chain, so only mask write is left.
    S.Include(sfMaskWriteRegister).Exclude(sfDiagnostics);
    EXPECT_EQ(S, TServerFunctions{sfMaskWriteRegister});
    EXPECT_TRUE(TServerFunctions().Empty());
    TModbusServer Server;
    // A new server has no extra function on.
    EXPECT_TRUE(Server.ExtraFunctions().Empty()); // off by default
}

TEST_F(ServerFunctions, EachStaysRefusedUntilTurnedOnAndIsThenPutToAcceptCommand) {
    std::vector<int> Asked;
    Server.OnAcceptCommand = [&](TComponent*, std::uint8_t C, bool& Accept) {
        Asked.push_back(C);
        Accept = true;
    };
    Server.OnGetExceptionStatus = [](TComponent*, TExceptionStatusValues& V) { V[0] = true; };
    // Only read exception status is on; the handler sets bit 0, so the reply is 0x01.
    Server.SetExtraFunctions({sfReadExceptionStatus});
    EXPECT_EQ(Process({0x07}), (TBytes{0x07, 0x01}));
    // The others are refused without asking, as when nothing is on.
    for (std::uint8_t Code : {0x08, 0x11, 0x14, 0x15, 0x16, 0x17})
        EXPECT_EQ(Process({Code, 0x00, 0x00}), (TBytes{static_cast<std::uint8_t>(Code | 0x80), 0x01}))
            << int(Code);
    // The accept handler was consulted only for the enabled code.
    EXPECT_EQ(Asked, std::vector<int>{0x07});
    // The application may still refuse a function it turned on.
    Server.OnAcceptCommand = [](TComponent*, std::uint8_t, bool& Accept) { Accept = false; };
    EXPECT_EQ(Process({0x07}), (TBytes{0x87, 0x01}));
    // Serves follows the extra set for extra codes and is true for a standard read such as 0x03.
    EXPECT_TRUE(Server.Serves(0x07));
    EXPECT_FALSE(Server.Serves(0x08));
    EXPECT_TRUE(Server.Serves(0x03));
}

TEST_F(ServerFunctions, MaskWriteRegister) {
    // Register 5 starts at 0x12. Register 7's read is refused, register 8's write value is
    // refused, and register 9's get throws.
    Registers[5] = 0x0012;
    Refused = {7};
    BadValue = {8};
    Throwing = {9};
    RunCases({
        // The example of the Modbus application protocol: 0x12 AND 0xF2 OR (0x25 AND NOT 0xF2) = 0x17.
        {"masked", {0x16, 0x00, 0x05, 0x00, 0xF2, 0x00, 0x25}, {0x16, 0x00, 0x05, 0x00, 0xF2, 0x00, 0x25}},
        {"unreadable", {0x16, 0x00, 0x07, 0xFF, 0xFF, 0x00, 0x00}, {0x96, 0x02}},
        {"refused value", {0x16, 0x00, 0x08, 0xFF, 0xFF, 0x00, 0x00}, {0x96, 0x03}},
        {"failing item", {0x16, 0x00, 0x09, 0xFF, 0xFF, 0x00, 0x00}, {0x96, 0x04}},
        {"short", {0x16, 0x00, 0x05, 0x00, 0xF2, 0x00}, {0x96, 0x03}},
    });
    // Register 8 was refused before any write, so it was never stored.
    EXPECT_EQ(Registers[5], 0x0017);
    EXPECT_EQ(Registers.count(8), 0u);
    // Read, then write the masked value; the application is asked for both.
    Events.clear();
    // AND mask 0 clears every bit and OR 0xABCD supplies them all: 0xABCD = 43981. The reply
    // echoes the 7-byte request.
    EXPECT_EQ(Process({0x16, 0x00, 0x05, 0x00, 0x00, 0xAB, 0xCD}).size(), 7u);
    // The read permission and the get come before the write permission and the write.
    EXPECT_EQ(Events, (TEvents{"can read reg 5", "get reg 5", "can write reg 5=43981", "set reg 5=43981"}));
    // A broadcast takes effect and is not answered.
    EXPECT_TRUE(Process({0x16, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01}, 0).empty());
    EXPECT_EQ(Registers[5], 1);
}

TEST_F(ServerFunctions, ReadWriteMultipleRegisters) {
    // Register 50 cannot be read and register 51 takes no written value.
    Refused = {50};
    BadValue = {51};
    // Register 9 reads 1009 = 0x03F1, and 10 and 11 read back the just-written values, so the byte
    // count is 6. Read 126, write 122 (byte count 0xF4) and zero quantities give 03. Byte count 4
    // with one written register also gives 03.
    RunCases({
        // Write 2 at 10 (0x0102, 0x0304), read 3 from 9: the read sees the write.
        {"write then read",
         {0x17, 0x00, 0x09, 0x00, 0x03, 0x00, 0x0A, 0x00, 0x02, 0x04, 0x01, 0x02, 0x03, 0x04},
         {0x17, 0x06, 0x03, 0xF1, 0x01, 0x02, 0x03, 0x04}},
        {"read 0", {0x17, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x01, 0x02, 0x00, 0x01}, {0x97, 0x03}},
        {"read 126", {0x17, 0x00, 0x00, 0x00, 0x7E, 0x00, 0x0A, 0x00, 0x01, 0x02, 0x00, 0x01}, {0x97, 0x03}},
        {"write 0", {0x17, 0x00, 0x00, 0x00, 0x01, 0x00, 0x0A, 0x00, 0x00, 0x00}, {0x97, 0x03}},
        {"write 122", {0x17, 0x00, 0x00, 0x00, 0x01, 0x00, 0x0A, 0x00, 0x7A, 0xF4, 0x00, 0x01}, {0x97, 0x03}},
        {"byte count disagrees",
         {0x17, 0x00, 0x00, 0x00, 0x01, 0x00, 0x0A, 0x00, 0x01, 0x04, 0x00, 0x01, 0x00, 0x02},
         {0x97, 0x03}},
        {"values short",
         {0x17, 0x00, 0x00, 0x00, 0x01, 0x00, 0x0A, 0x00, 0x02, 0x04, 0x00, 0x01},
         {0x97, 0x03}},
        {"read past 65535",
         {0x17, 0xFF, 0xFF, 0x00, 0x02, 0x00, 0x0A, 0x00, 0x01, 0x02, 0x00, 0x01},
         {0x97, 0x02}},
        {"write past 65535",
         {0x17, 0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0x00, 0x02, 0x04, 0x00, 0x01, 0x00, 0x02},
         {0x97, 0x02}},
        {"read refused",
         {0x17, 0x00, 0x31, 0x00, 0x02, 0x00, 0x14, 0x00, 0x01, 0x02, 0x00, 0x01},
         {0x97, 0x02}},
        {"write refused value",
         {0x17, 0x00, 0x00, 0x00, 0x01, 0x00, 0x33, 0x00, 0x02, 0x04, 0x00, 0x01, 0x00, 0x02},
         {0x97, 0x03}},
    });
    // Only the first case wrote; every refused case left the map as it was.
    EXPECT_EQ(Registers, (std::map<std::uint16_t, std::uint16_t>{{10, 0x0102}, {11, 0x0304}}));

    // Every permission, writes first, before anything is written; a refused
    // read leaves the write undone.
    Events.clear();
    // Write 7 at 20, then read 49..50, where 50 is refused.
    EXPECT_EQ(Process({0x17, 0x00, 0x31, 0x00, 0x02, 0x00, 0x14, 0x00, 0x01, 0x02, 0x00, 0x07}),
              (TBytes{0x97, 0x02}));
    // The write permission is asked first, then the read permissions, and the refusal ends it
    // before any get or set.
    EXPECT_EQ(Events,
              (TEvents{"can write reg 20=7", "can read reg 49", "can read reg 50", "exception 23 2"}));
    EXPECT_EQ(Registers.count(20), 0u);

    // The largest: 125 read, 121 written.
    Refused.clear();
    // Read 125 from 0, and write 121 at 256 with byte count 242 = 0xF2; all 242 value bytes are
    // 0x11.
    TBytes Largest{0x17, 0x00, 0x00, 0x00, 0x7D, 0x01, 0x00, 0x00, 0x79, 0xF2};
    Largest.resize(Largest.size() + 242, 0x11);
    const TBytes Reply = Process(Largest);
    // Function, byte count 250 = 125 × 2, then 250 value bytes: 252 in all.
    ASSERT_EQ(Reply.size(), 252u);
    EXPECT_EQ(Reply[1], 250);

    // A failing read: the write stays done, exception 04.
    Throwing = {3};
    // Writing 0xAABB to register 30 completes before the read of register 3 throws.
    EXPECT_EQ(Process({0x17, 0x00, 0x03, 0x00, 0x01, 0x00, 0x1E, 0x00, 0x01, 0x02, 0xAA, 0xBB}),
              (TBytes{0x97, 0x04}));
    EXPECT_EQ(Registers[30], 0xAABB);
}

TEST_F(ServerFunctions, ExceptionStatusAndServerIdentification) {
    // Unassigned: refused as functions the server does not answer.
    EXPECT_EQ(Process({0x07}), (TBytes{0x87, 0x01}));
    EXPECT_EQ(Process({0x11}), (TBytes{0x91, 0x01}));

    Server.OnGetExceptionStatus = [](TComponent*, TExceptionStatusValues& V) {
        // The status arrives as eight OFF values.
        ASSERT_EQ(V, TExceptionStatusValues(8, false));
        V[0] = V[7] = true;
    };
    // Bits 0 and 7 set give 0x81.
    EXPECT_EQ(Process({0x07}), (TBytes{0x07, 0x81}));
    Server.OnGetServerIdentification = [](TComponent*, TServerIdentificationData& Id, bool& Run,
                                          TServerIdentificationData& More) {
        EXPECT_TRUE(Id.empty() && !Run && More.empty());
        Id = {0x0A};
        Run = true;
        More = {'Q', 'v'};
    };
    // Byte count 4 is one Id byte, run indicator 0xFF and two further bytes.
    EXPECT_EQ(Process({0x11}), (TBytes{0x11, 0x04, 0x0A, 0xFF, 'Q', 'v'}));

    // The longest identification fits the PDU; one byte more is the application's failure.
    Server.OnGetServerIdentification = [](TComponent*, TServerIdentificationData& Id, bool&,
                                          TServerIdentificationData& More) {
        // 200 Id bytes + 1 run indicator + 50 further bytes = 251 after the byte count.
        Id.assign(200, 1);
        More.assign(50, 2);
    };
    const TBytes Longest = Process({0x11});
    // 253 bytes: function, byte count 251 and the data. Index 202 follows the Id bytes at 2..201.
    ASSERT_EQ(Longest.size(), 253u);
    EXPECT_EQ(Longest[1], 251);
    EXPECT_EQ(Longest[202], 0x00); // run indicator OFF
    Server.OnGetServerIdentification = [](TComponent*, TServerIdentificationData& Id, bool&,
                                          TServerIdentificationData&) { Id.assign(251, 1); };
    // 251 Id bytes plus the run indicator make 252, one too many, reported as 04.
    EXPECT_EQ(Process({0x11}), (TBytes{0x91, 0x04}));
    Server.OnGetExceptionStatus = [](TComponent*, TExceptionStatusValues&) { throw std::runtime_error("x"); };
    // A throwing status handler gives 04.
    EXPECT_EQ(Process({0x07}), (TBytes{0x87, 0x04}));

    // An answer of the application's own choosing.
    Server.OnGetExceptionStatus = [this](TComponent*, TExceptionStatusValues&) {
        Server.EmitExceptionReply(seServerBusy);
    };
    // EmitExceptionReply from the handler gives busy 06.
    EXPECT_EQ(Process({0x07}), (TBytes{0x87, 0x06}));
    // Broadcasts are not answered, and raise no exception event.
    Events.clear();
    EXPECT_TRUE(Process({0x11}, 0).empty());
    EXPECT_TRUE(Events.empty());
}

TEST_F(ServerFunctions, ReadFileRecord) {
    // File 9 is refused and reading file 8 throws.
    Refused = {9};
    Throwing = {8};
    // Byte count 14 holds two 7-byte sub-requests. Records 1..2 of file 4 read 0x0191, 0x0192 and
    // record 9 of file 3 reads 0x0135. The sub-responses have lengths 5 and 3, so the byte count
    // is 10. Record 9999 of file 1 reads 10099 = 0x2773. Record 10000, file 0 or reference type 5
    // give 02.
    RunCases({
        // Two sub-requests: file 4 records 1..2, file 3 record 9.
        {"two records",
         {0x14, 0x0E, 0x06, 0x00, 0x04, 0x00, 0x01, 0x00, 0x02, 0x06, 0x00, 0x03, 0x00, 0x09, 0x00, 0x01},
         {0x14, 0x0A, 0x05, 0x06, 0x01, 0x91, 0x01, 0x92, 0x03, 0x06, 0x01, 0x35}},
        {"last record",
         {0x14, 0x07, 0x06, 0x00, 0x01, 0x27, 0x0F, 0x00, 0x01},
         {0x14, 0x04, 0x03, 0x06, 0x27, 0x73}},
        {"record 10000", {0x14, 0x07, 0x06, 0x00, 0x01, 0x27, 0x10, 0x00, 0x01}, {0x94, 0x02}},
        {"records past 9999", {0x14, 0x07, 0x06, 0x00, 0x01, 0x27, 0x0F, 0x00, 0x02}, {0x94, 0x02}},
        {"file 0", {0x14, 0x07, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}, {0x94, 0x02}},
        {"reference type 5", {0x14, 0x07, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01}, {0x94, 0x02}},
        {"byte count 6", {0x14, 0x06, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00}, {0x94, 0x03}},
        {"byte count 8", {0x14, 0x08, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00}, {0x94, 0x03}},
        {"byte count 0xFC", {0x14, 0xFC, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01}, {0x94, 0x03}},
        {"sub-request short", {0x14, 0x07, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00}, {0x94, 0x03}},
        // 2 + (2 + 2 x 125) = 254 bytes of reply: too long for a PDU.
        {"reply too long", {0x14, 0x07, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x7D}, {0x94, 0x03}},
        {"refused", {0x14, 0x07, 0x06, 0x00, 0x09, 0x00, 0x00, 0x00, 0x01}, {0x94, 0x02}},
        {"failing", {0x14, 0x07, 0x06, 0x00, 0x08, 0x00, 0x00, 0x00, 0x01}, {0x94, 0x04}},
    });
    // 124 registers fill the PDU.
    const TBytes Reply = Process({0x14, 0x07, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x7C});
    // 124 registers: byte count 250, sub-response length 249 = reference type + 248 value bytes;
    // 252 bytes in all.
    ASSERT_EQ(Reply.size(), 252u);
    EXPECT_EQ(Reply[1], 250);
    EXPECT_EQ(Reply[2], 249);
    // Every record's permission before any value.
    Events.clear();
    // File 1 is allowed and file 9 refused.
    EXPECT_EQ(Process({0x14, 0x0E, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x06, 0x00, 0x09, 0x00, 0x00,
                       0x00, 0x01}),
              (TBytes{0x94, 0x02}));
    // Both permissions were asked and no record was fetched before the refusal ended it.
    EXPECT_EQ(Events, (TEvents{"can read file 1/0+1", "can read file 9/0+1", "exception 20 2"}));
}

TEST_F(ServerFunctions, WriteFileRecord) {
    // File 9 is refused, file 7 takes no value, and writing file 8 throws.
    Refused = {9};
    BadValue = {7};
    Throwing = {8};
    // Byte count 0x14 = 20: an 11-byte sub-request writing records 7..8 of file 4 (0x06AF, 0x04BE)
    // and a 9-byte one writing record 9999 of file 5 (0x1234).
    const TBytes TwoRecords = {0x15, 0x14, 0x06, 0x00, 0x04, 0x00, 0x07, 0x00, 0x02, 0x06, 0xAF,
                               0x04, 0xBE, 0x06, 0x00, 0x05, 0x27, 0x0F, 0x00, 0x01, 0x12, 0x34};
    // Sub-requests running past the byte count, bytes left after them or a frame shorter than the
    // count give 03. Record 10000, reference type 7 and file 0 give 02.
    RunCases({
        {"two records", TwoRecords, TwoRecords}, // the reply echoes the request
        {"byte count 8", {0x15, 0x08, 0x06, 0x00, 0x04, 0x00, 0x07, 0x00, 0x00, 0x00}, {0x95, 0x03}},
        {"byte count 0xFC", {0x15, 0xFC, 0x06, 0x00, 0x04, 0x00, 0x07, 0x00, 0x01, 0x00, 0x01}, {0x95, 0x03}},
        {"values past the byte count",
         {0x15, 0x09, 0x06, 0x00, 0x04, 0x00, 0x07, 0x00, 0x02, 0x00, 0x01, 0x00, 0x02},
         {0x95, 0x03}},
        {"bytes left after the last record",
         {0x15, 0x0B, 0x06, 0x00, 0x04, 0x00, 0x07, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00},
         {0x95, 0x03}},
        {"frame shorter than its byte count",
         {0x15, 0x09, 0x06, 0x00, 0x04, 0x00, 0x07, 0x00, 0x01, 0x00},
         {0x95, 0x03}},
        {"record 10000", {0x15, 0x09, 0x06, 0x00, 0x04, 0x27, 0x10, 0x00, 0x01, 0x00, 0x01}, {0x95, 0x02}},
        {"reference type 7",
         {0x15, 0x09, 0x07, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01},
         {0x95, 0x02}},
        {"file 0", {0x15, 0x09, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01}, {0x95, 0x02}},
        {"refused file", {0x15, 0x09, 0x06, 0x00, 0x09, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01}, {0x95, 0x02}},
        {"refused value", {0x15, 0x09, 0x06, 0x00, 0x07, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01}, {0x95, 0x03}},
    });
    EXPECT_EQ(FileValue(4, 7), 0x06AF);
    EXPECT_EQ(FileValue(4, 8), 0x04BE);
    EXPECT_EQ(FileValue(5, 9999), 0x1234);
    // Only the three records of the first case were stored.
    EXPECT_EQ(Files.size(), 3u);

    // Every permission before any write; a failing write keeps the ones before it.
    Events.clear();
    // File 1 record 0 gets 0x000B and file 8 record 0 gets 0x000C, but writing file 8 throws.
    EXPECT_EQ(Process({0x15, 0x12, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00,
                       0x0B, 0x06, 0x00, 0x08, 0x00, 0x00, 0x00, 0x01, 0x00, 0x0C}),
              (TBytes{0x95, 0x04}));
    // Both permissions come before the first write; file 1 is written, then file 8 throws, giving
    // 04.
    EXPECT_EQ(Events,
              (TEvents{"can write file 1/0+1", "can write file 8/0+1", "set file 1/0+1", "exception 21 4"}));
    // The earlier write, 0x000B = 11, is kept.
    EXPECT_EQ(FileValue(1, 0), 11);
}

TEST_F(ServerFunctions, DiagnosticsAnswersFromTheConnection) {
    // The register is set on the connection; sub-function 0x0002 reads it back.
    Connection.SetDiagnosticRegister(0x8001);
    // Return query data echoes one or three words and refuses none. Restart takes 0x0000 or
    // 0xFF00, and the register survives both restarts until sub-function 0x0A clears it.
    // Sub-functions 0x03, 0x13 and 0x15 are refused with 01.
    RunCases({
        {"return query data", {0x08, 0x00, 0x00, 0xA5, 0x37}, {0x08, 0x00, 0x00, 0xA5, 0x37}},
        {"return query data, three words",
         {0x08, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06},
         {0x08, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}},
        {"return query data, no data", {0x08, 0x00, 0x00}, {0x88, 0x03}},
        {"restart", {0x08, 0x00, 0x01, 0x00, 0x00}, {0x08, 0x00, 0x01, 0x00, 0x00}},
        {"restart and clear the log", {0x08, 0x00, 0x01, 0xFF, 0x00}, {0x08, 0x00, 0x01, 0xFF, 0x00}},
        {"restart, bad data", {0x08, 0x00, 0x01, 0x00, 0x01}, {0x88, 0x03}},
        {"diagnostic register", {0x08, 0x00, 0x02, 0x00, 0x00}, {0x08, 0x00, 0x02, 0x80, 0x01}},
        {"diagnostic register, bad data", {0x08, 0x00, 0x02, 0x00, 0x01}, {0x88, 0x03}},
        {"change ASCII delimiter: not served", {0x08, 0x00, 0x03, 0x0A, 0x00}, {0x88, 0x01}},
        {"bus message count", {0x08, 0x00, 0x0B, 0x00, 0x00}, {0x08, 0x00, 0x0B, 0x00, 0x00}},
        {"overrun count", {0x08, 0x00, 0x12, 0x00, 0x00}, {0x08, 0x00, 0x12, 0x00, 0x00}},
        {"count, bad data", {0x08, 0x00, 0x0E, 0xFF, 0x00}, {0x88, 0x03}},
        {"sub-function 13: not served", {0x08, 0x00, 0x13, 0x00, 0x00}, {0x88, 0x01}},
        {"Modbus Plus statistics: not served", {0x08, 0x00, 0x15, 0x00, 0x03}, {0x88, 0x01}},
        {"clear overrun", {0x08, 0x00, 0x14, 0x00, 0x00}, {0x08, 0x00, 0x14, 0x00, 0x00}},
        {"force listen only, bad data", {0x08, 0x00, 0x04, 0x00, 0x01}, {0x88, 0x03}},
        {"short", {0x08, 0x00, 0x0B, 0x00}, {0x88, 0x03}},
        {"register kept so far", {0x08, 0x00, 0x02, 0x00, 0x00}, {0x08, 0x00, 0x02, 0x80, 0x01}},
        {"clear counters and register", {0x08, 0x00, 0x0A, 0x00, 0x00}, {0x08, 0x00, 0x0A, 0x00, 0x00}},
        {"register cleared", {0x08, 0x00, 0x02, 0x00, 0x00}, {0x08, 0x00, 0x02, 0x00, 0x00}},
    });
}

TEST_F(ServerFunctions, ListenOnlyAnswersNothingUntilRestartCommunications) {
    // Register 1 holds 5, so any write that ran would show.
    Registers[1] = 5;
    EXPECT_TRUE(Process({0x08, 0x00, 0x04, 0x00, 0x00}).empty()); // never answered
    // The flag is read from the connection's diagnostic counters.
    EXPECT_TRUE(Connection.DiagnosticCounters().ListenOnly);
    Events.clear();
    // Nothing is answered or carried out, no event is raised: not even refusals.
    EXPECT_TRUE(Process({0x03, 0x00, 0x01, 0x00, 0x01}).empty());
    EXPECT_TRUE(Process({0x06, 0x00, 0x01, 0x00, 0x09}).empty());
    EXPECT_TRUE(Process({0x2B, 0x0E}).empty());
    EXPECT_TRUE(Process({0x08, 0x00, 0x00, 0x12, 0x34}).empty());
    EXPECT_TRUE(Process({0x08, 0x00, 0x01, 0x00, 0x07}).empty()); // a restart with bad data
    // A broadcast write is ignored too.
    EXPECT_TRUE(Process({0x06, 0x00, 0x01, 0x00, 0x09}, 0).empty());
    EXPECT_TRUE(Events.empty());
    EXPECT_EQ(Registers[1], 5);
    // Restart leaves listen only without a reply; then everything is answered again.
    EXPECT_TRUE(Process({0x08, 0x00, 0x01, 0xFF, 0x00}).empty());
    EXPECT_FALSE(Connection.DiagnosticCounters().ListenOnly);
    // The read is answered again with register 1's 5.
    EXPECT_EQ(Process({0x03, 0x00, 0x01, 0x00, 0x01}), (TBytes{0x03, 0x02, 0x00, 0x05}));
    EXPECT_EQ(Process({0x08, 0x00, 0x01, 0x00, 0x00}), (TBytes{0x08, 0x00, 0x01, 0x00, 0x00}));

    // A broadcast puts every server of the line in listen only, and a broadcast restart ends it.
    EXPECT_TRUE(Process({0x08, 0x00, 0x04, 0x00, 0x00}, 0).empty());
    // After the broadcast, a read addressed to this server is not answered.
    EXPECT_TRUE(Process({0x03, 0x00, 0x01, 0x00, 0x01}).empty());
    EXPECT_TRUE(Process({0x08, 0x00, 0x01, 0x00, 0x00}, 0).empty());
    EXPECT_EQ(Process({0x03, 0x00, 0x01, 0x00, 0x01}), (TBytes{0x03, 0x02, 0x00, 0x05}));

    // A server that does not serve diagnostics cannot be restarted: it stays
    // silent until its connection opens anew.
    EXPECT_TRUE(Process({0x08, 0x00, 0x04, 0x00, 0x00}).empty());
    // With diagnostics off, the restart below is ignored like any other query.
    Server.SetExtraFunctions({});
    EXPECT_TRUE(Process({0x08, 0x00, 0x01, 0x00, 0x00}).empty());
    Connection.Close();
    // Reopening the connection clears listen only.
    Connection.Open();
    EXPECT_FALSE(Connection.DiagnosticCounters().ListenOnly);
    // Diagnostics still off, so the restart is now refused with 01.
    EXPECT_EQ(Process({0x08, 0x00, 0x01, 0x00, 0x00}), (TBytes{0x88, 0x01}));
}
