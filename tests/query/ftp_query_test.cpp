// One query exchange against the scripted fake FTP server: what goes out on
// the control connection, and what the exchange makes of every kind of
// response, cut or complete.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "query/peer_formats.h"
#include "query/query_formats.h"
#include "session/ftp_ctrl.h"
#include "tests/support/fake_ftp_server.h"

namespace tov {
namespace {

using tov::test::FakeFtpServer;
using tov::test::Script;

constexpr uint8_t kResponseKey = 0xA7;  // response keys may be any byte
constexpr int32_t kTotal = 45;
constexpr int32_t kUntouchedTotal = -12345;
constexpr uint8_t kGuardByte = 0xEE;

DirRecord Record(int index) {
    DirRecord record;
    std::memset(&record, 0, sizeof record);
    (void)std::snprintf(record.Name, sizeof record.Name, "name-%d", index);
    (void)std::snprintf(record.Text16A, sizeof record.Text16A, "a%d", index);
    std::memset(record.Data128, index + 1, sizeof record.Data128);
    (void)std::snprintf(record.Text256, sizeof record.Text256, "text-%d", index);
    (void)std::snprintf(record.Key32, sizeof record.Key32, "key-%d", index);
    (void)std::snprintf(record.Id24, sizeof record.Id24, "ID-%d", index);
    std::memset(record.Address, '0' + index, sizeof record.Address);  // full width, no NUL
    record.Word1 = static_cast<uint16_t>(index);
    record.Word2 = 0xFFFF;
    record.Word3 = 0x8000;
    record.Value32 = -index;
    (void)std::snprintf(record.Text16B, sizeof record.Text16B, "b%d", index);
    return record;
}

// The data connection's bytes: a header announcing `count`, then `sent` records.
std::string ResponseBytes(uint32_t count, int sent) {
    std::string bytes(kQueryHeaderSize + kWireRecordSize * static_cast<size_t>(sent), '\0');
    auto* wire = reinterpret_cast<uint8_t*>(bytes.data());
    EncodeResponseHeader(wire, QK_PRIMARY << 16, kTotal, 0, count, kResponseKey);
    for (int i = 0; i < sent; ++i) {
        EncodeDirRecord(wire + kQueryHeaderSize + kWireRecordSize * static_cast<size_t>(i),
                        Record(i), kResponseKey);
    }
    return bytes;
}

// Opens the data connection and expects the RETR line.
Script& BeginExchange(Script& script) { return script.Pasv().AcceptData().Expect("RETR "); }

bool SameRecord(const DirRecord& a, const DirRecord& b) {
    // Byte for byte, padding included: both records are zero-filled first.
    // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison)
    return std::memcmp(&a, &b, sizeof a) == 0;
}

bool Untouched(const DirRecord& record) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
    for (size_t i = 0; i < sizeof record; ++i) {
        if (bytes[i] != kGuardByte) return false;
    }
    return true;
}

class QueryExchange : public testing::Test {
protected:
    bool Connect(FakeFtpServer& server) {
        return m_session.Connect(server.Address().c_str(), server.Port(), "user", "secret");
    }
    int RunQuery(int32_t maxCount) {
        std::memset(m_out, kGuardByte, sizeof m_out);
        m_total = kUntouchedTotal;
        DirRecord query;
        std::memset(&query, 0, sizeof query);
        std::strcpy(query.Name, "group");
        return m_session.Query(QK_PRIMARY, &query, 0, maxCount, m_out, &m_total);
    }

    CFtpCtrl m_session;
    DirRecord m_out[24];
    int32_t m_total = kUntouchedTotal;
};

enum class Closing { Reply226, Reply426, ControlDropped };

struct ExchangeCase {
    const char* label;
    const char* firstReply;  // the answer to RETR
    uint32_t count;          // the header's Count
    int recordsSent;         // -1: not even the header
    bool dataCut;            // the server closes the data connection after sending
    Closing closing;
    int32_t maxCount;
    int result;
    bool totalSet;
    int stored;
};

const ExchangeCase kExchangeCases[] = {
    {"no record", "150 ok\r\n", 0, 0, false, Closing::Reply226, 20, 0, true, 0},
    {"three records", "150 ok\r\n", 3, 3, false, Closing::Reply226, 20, 3, true, 3},
    {"exactly maxCount", "150 ok\r\n", 1, 1, false, Closing::Reply226, 1, 1, true, 1},
    {"reply 125", "125 ok\r\n", 0, -1, false, Closing::Reply226, 20, -1, false, 0},
    {"reply 550", "550 no\r\n", 0, -1, false, Closing::Reply226, 20, -1, false, 0},
    {"header cut", "150 ok\r\n", 3, -1, true, Closing::Reply226, 20, -1, false, 0},
    {"cut after two of three", "150 ok\r\n", 3, 2, true, Closing::Reply226, 20, -1, true, 2},
    {"closing reply 426", "150 ok\r\n", 2, 2, false, Closing::Reply426, 20, 2, true, 2},
    {"closing reply missing", "150 ok\r\n", 2, 2, false, Closing::ControlDropped, 20, 2, true, 2},
    {"more than maxCount", "150 ok\r\n", 5, 5, false, Closing::Reply226, 2, 2, true, 2},
    {"more than one wanted", "150 ok\r\n", 3, 3, false, Closing::Reply226, 1, 1, true, 1},
    {"Count top bit set", "150 ok\r\n", 0x80000003u, 3, true, Closing::Reply226, 20, -1, true, 3},
    // 1 wanted, then 1024 dropped: the next one would exceed the drop limit.
    {"surplus beyond the drop limit", "150 ok\r\n", 100000, 1025, false, Closing::Reply226, 1, -1,
     true, 1},
};

TEST_F(QueryExchange, EveryWayOut) {
    for (const ExchangeCase& c : kExchangeCases) {
        SCOPED_TRACE(c.label);
        FakeFtpServer server;
        ASSERT_TRUE(server.Listening());
        Script script;
        BeginExchange(script.Login()).Send(c.firstReply);
        if (c.recordsSent >= 0) {
            script.SendData(ResponseBytes(c.count, c.recordsSent));
        } else if (c.dataCut) {
            script.SendData(std::string(kQueryHeaderSize - 1, 'h'));
        }
        if (c.dataCut) {
            script.CloseData();
        } else {
            // The exchange must end its side of the data connection (a
            // half-close once the response is in, a close on failure) before
            // this server says anything more.
            script.WaitDataClosed();
            if (c.result >= 0) {
                if (c.closing == Closing::ControlDropped) script.CloseControl();
                if (c.closing == Closing::Reply226) script.Send("226 done\r\n");
                if (c.closing == Closing::Reply426) script.Send("426 aborted\r\n");
            }
        }
        if (c.closing != Closing::ControlDropped || c.result < 0) script.ExpectClose();
        server.Play(script);

        ASSERT_TRUE(Connect(server));
        EXPECT_EQ(RunQuery(c.maxCount), c.result);
        EXPECT_EQ(m_session.m_dataSocket, kNoSocket);
        EXPECT_EQ(m_total, c.totalSet ? kTotal : kUntouchedTotal);
        for (int i = 0; i < c.stored; ++i) {
            EXPECT_TRUE(SameRecord(m_out[i], Record(i))) << "record " << i;
        }
        for (size_t i = static_cast<size_t>(c.stored); i < std::size(m_out); ++i) {
            EXPECT_TRUE(Untouched(m_out[i])) << "element " << i;
        }
        m_session.Disconnect();
        server.Wait();
        EXPECT_EQ(server.Failure(), "");
        EXPECT_EQ(server.DataReceived(), "") << "nothing is ever sent on the data connection";
    }
}

// After a complete exchange the closing reply has been read, so the next
// exchange on the same session starts cleanly with its own data connection.
TEST_F(QueryExchange, TwoExchangesInARow) {
    FakeFtpServer server;
    Script script;
    script.Login();
    BeginExchange(script)
        .Send("150 ok\r\n")
        .SendData(ResponseBytes(4, 4))  // more than wanted: the surplus is read and dropped
        .WaitDataClosed()
        .Send("226 done\r\n")
        .CloseData();
    BeginExchange(script)
        .Send("150 ok\r\n")
        .SendData(ResponseBytes(1, 1))
        .WaitDataClosed()
        .Send("226 done\r\n")
        .CloseData()
        .ExpectClose();
    server.Play(script);

    ASSERT_TRUE(Connect(server));
    EXPECT_EQ(RunQuery(2), 2);
    EXPECT_EQ(m_session.m_dataSocket, kNoSocket);
    EXPECT_EQ(RunQuery(20), 1);
    EXPECT_EQ(m_session.m_dataSocket, kNoSocket);
    EXPECT_TRUE(SameRecord(m_out[0], Record(0)));
    m_session.Disconnect();
    server.Wait();
    EXPECT_EQ(server.Failure(), "");
    const std::vector<std::string> lines = server.Lines(0);
    ASSERT_EQ(lines.size(), 6u);  // USER, PASS, then PASV and RETR twice
    EXPECT_EQ(lines[2], "PASV");
    EXPECT_EQ(lines[4], "PASV");
}

// A transfer given up after its preliminary reply still owes its closing
// reply. Servers send it before the next PASV arrives, after it, or not at
// all; the next exchange on the session must work with each of them, at
// once, and a reply that ends the session still ends it.
TEST_F(QueryExchange, NextExchangeAfterAGivenUpTransfer) {
    struct Case {
        const char* label;
        const char* transferReply;  // the answer to the first RETR
        const char* closingBefore;  // sent once the first transfer is over
        const char* closingAfter;   // sent once the next PASV has arrived
        int secondResult;
    };
    const Case cases[] = {
        {"426 before PASV", "150 ok\r\n", "426 aborted\r\n", "", 1},
        {"426 after PASV", "150 ok\r\n", "", "426 aborted\r\n", 1},
        {"226 before PASV", "150 ok\r\n", "226 done\r\n", "", 1},
        {"multi-line 451 after PASV", "150 ok\r\n", "", "451-read error\r\n451 aborted\r\n", 1},
        {"no closing reply", "150 ok\r\n", "", "", 1},
        {"reply 125, then 226", "125 ok\r\n", "226 done\r\n", "", 1},
        {"421 ends the session", "150 ok\r\n", "421 going down\r\n", "", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FakeFtpServer server;
        Script script;
        BeginExchange(script.Login()).Send(c.transferReply);
        if (std::strncmp(c.transferReply, "150", 3) == 0) {
            // Half a header, then the data connection drops.
            script.SendData(ResponseBytes(1, 1).substr(0, kQueryHeaderSize / 2)).CloseData();
        } else {
            script.WaitDataClosed().CloseData();
        }
        if (*c.closingBefore != '\0') script.Send(c.closingBefore);
        if (c.secondResult < 0) {
            script.Expect("PASV").ExpectClose();
        } else {
            script.Pasv(std::string(c.closingAfter) + Script::kPasvWording)
                .AcceptData()
                .Expect("RETR ")
                .Send("150 ok\r\n")
                .SendData(ResponseBytes(1, 1))
                .WaitDataClosed()
                .Send("226 done\r\n")
                .CloseData()
                .ExpectClose();
        }
        server.Play(script);
        ASSERT_TRUE(Connect(server));

        const auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(RunQuery(20), -1);
        EXPECT_EQ(RunQuery(20), c.secondResult);
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3))
            << "the session waited for a reply that was not coming";
        EXPECT_EQ(m_session.m_dataSocket, kNoSocket);
        EXPECT_EQ(m_session.m_ctrlSocket != kNoSocket, c.secondResult >= 0);
        if (c.secondResult > 0) {
            EXPECT_TRUE(SameRecord(m_out[0], Record(0)));
        }
        m_session.Disconnect();
        server.Wait();
        EXPECT_EQ(server.Failure(), "");
    }
}

// The RETR argument is the base64 text of the 636-byte request: 848
// characters, no padding, and it decodes to the query that was asked.
TEST_F(QueryExchange, RetrLineCarriesTheRequest) {
    FakeFtpServer server;
    Script script;
    BeginExchange(script.Login())
        .Send("150 ok\r\n")
        .SendData(ResponseBytes(0, 0))
        .WaitDataClosed()
        .Send("226 done\r\n")
        .ExpectClose();
    server.Play(script);

    ASSERT_TRUE(Connect(server));
    std::memset(m_out, kGuardByte, sizeof m_out);
    DirRecord query;
    std::memset(&query, 0, sizeof query);
    std::strcpy(query.Id24, "ID-7");
    std::strcpy(query.Key32, "secret-key");
    EXPECT_EQ(m_session.Query(QK_SECONDARY, &query, 40, 20, m_out, &m_total), 0);
    m_session.Disconnect();
    server.Wait();
    ASSERT_EQ(server.Failure(), "");

    const std::vector<std::string> lines = server.Lines(0);
    ASSERT_EQ(lines.size(), 4u);
    const std::string& retr = lines[3];
    ASSERT_EQ(retr.size() + 2, 855u) << "RETR, a space, 848 characters, CR LF";
    EXPECT_EQ(retr.compare(0, 5, "RETR "), 0);
    const std::string argument = retr.substr(5);
    EXPECT_EQ(argument.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
              std::string::npos);

    uint8_t image[kRequestImageSize + 3];
    ASSERT_EQ(
        Base64Decode(argument.data(), static_cast<int32_t>(argument.size()), image, sizeof image),
        static_cast<int32_t>(kRequestImageSize));
    EXPECT_GE(image[kKeyByteOffset], 1);
    EXPECT_LE(image[kKeyByteOffset], kMaxRequestKey);
    QueryHeader header{};
    DirRecord asked;
    ASSERT_TRUE(DecodeQueryRequest(image, header, asked));
    EXPECT_EQ(header.Command, QK_SECONDARY << 16);
    EXPECT_EQ(header.Flags, QF_KEY32 | QF_ID24);
    EXPECT_EQ(header.Start, 40);
    EXPECT_EQ(header.Count, 20u);
    EXPECT_STREQ(asked.Id24, "ID-7");
    EXPECT_STREQ(asked.Key32, "secret-key");
}

// The PASV step failing ends the exchange before RETR; nothing is touched.
TEST_F(QueryExchange, NoDataConnection) {
    struct Case {
        const char* label;
        bool refusePasv;
    };
    const Case cases[] = {{"PASV refused", true}, {"nothing listens at the port", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FakeFtpServer server;
        Script script;
        script.Login();
        if (c.refusePasv) {
            script.Reply("PASV", "502 no\r\n").ExpectClose();
        } else {
            script.PasvNoListener().ExpectClose();
        }
        server.Play(script);
        ASSERT_TRUE(Connect(server));
        EXPECT_EQ(RunQuery(20), -1);
        EXPECT_EQ(m_session.m_dataSocket, kNoSocket);
        EXPECT_EQ(m_total, kUntouchedTotal);
        EXPECT_TRUE(Untouched(m_out[0]));
        m_session.Disconnect();
        server.Wait();
        EXPECT_EQ(server.Failure(), "");
    }
}

// A server that sends its closing reply only once the client has ended its
// side of the data connection must not hold the exchange up.
TEST_F(QueryExchange, HalfClosesDataBeforeTheClosingReply) {
    FakeFtpServer::Options options;
    options.readWaitMillis = 8000;  // longer than the bound checked below
    FakeFtpServer server("127.0.0.1", 0, options);
    Script script;
    BeginExchange(script.Login())
        .Send("150 ok\r\n")
        .SendData(ResponseBytes(2, 2))
        .WaitDataClosed()
        .Send("226 done\r\n")
        .CloseData()
        .ExpectClose();
    server.Play(script);
    ASSERT_TRUE(Connect(server));

    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(RunQuery(20), 2);
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    EXPECT_LT(elapsed, std::chrono::seconds(4)) << "the exchange waited for the server";
    m_session.Disconnect();
    server.Wait();
    EXPECT_EQ(server.Failure(), "");
}

}  // namespace
}  // namespace tov
