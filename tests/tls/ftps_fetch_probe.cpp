// For the vsftpd test, which cannot answer the library's RETR argument
// (848 base64 characters are no file name): drives the library's session
// over FTPS for a response image stored as a file, so that the data
// connection's handshake, its resumption of the control connection's TLS
// session and the reading of a response are shown against vsftpd.
//
//   tov_ftps_fetch_probe write FILE ADDRESS
//       stores a response image of one record whose Address is ADDRESS
//   tov_ftps_fetch_probe fetch SERVER USER PASSWORD_FILE CA_FILE NAME
//       logs in with Tls=required, RETRs NAME and prints the record's
//       address and whether the data connection resumed the session
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "query/peer_formats.h"
#include "query/query_formats.h"
#include "session/ftp_ctrl.h"
#include "session/session_observer.h"
#include "session/tls_channel.h"

namespace {

class ResumeObserver : public tov::SessionObserver {
public:
    void LineSent(const char*) override {}
    void LineReceived(const char*) override {}
    void StepDone(tov::SessionStep, int32_t, int32_t) override {}
    void StepFailed(const tov::SessionFailure& failure) override {
        std::fprintf(stderr, "failed at step %d, cause %d, tls fault %d\n",
                     static_cast<int>(failure.step), static_cast<int>(failure.cause),
                     static_cast<int>(failure.tlsFault));
    }
    void TlsEstablished(const tov::TlsPeerInfo& peer, bool data) override {
        if (data) dataResumed = peer.resumed;
    }
    bool dataResumed = false;
};

int Write(const char* file, const char* address) {
    tov::DirRecord record{};
    std::snprintf(record.Address, sizeof record.Address, "%s", address);
    uint8_t response[tov::kQueryHeaderSize + tov::kWireRecordSize];
    const uint8_t key = 0x5A;
    tov::EncodeResponseHeader(response, tov::QK_PRIMARY << 16, 1, 0, 1, key);
    tov::EncodeDirRecord(response + tov::kQueryHeaderSize, record, key);
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(response), sizeof response);
    return 0;
}

int Fetch(const char* server, const char* user, const char* passwordFile, const char* caFile,
          const char* name) {
    std::string password;
    std::getline(std::ifstream(passwordFile), password);
    tov::TlsSettings tls;
    tls.mode = tov::TlsMode::Required;
    std::snprintf(tls.caFile, sizeof tls.caFile, "%s", caFile);
    ResumeObserver observer;
    tov::SetSessionObserver(&observer);
    tov::CFtpCtrl session;
    session.SetTls(&tls);
    char line[tov::kLineBufferSize];
    std::snprintf(line, sizeof line, "RETR %s\r\n", name);
    uint8_t work[tov::kWireRecordSize];
    tov::QueryHeader header{};
    tov::DirRecord record{};
    const bool ok = session.Connect(server, 21, user, password.c_str()) &&
                    session.OpenPassiveData() && session.SendCommand(line) &&
                    session.ReadReply(line, sizeof line) == 150 &&
                    session.ProtectDataConnection() &&
                    session.RecvData(reinterpret_cast<char*>(work), tov::kQueryHeaderSize) > 0;
    if (ok) {
        const uint8_t key = tov::DecodeQueryHeader(work, header);
        if (header.Count == 1 &&
            session.RecvData(reinterpret_cast<char*>(work), tov::kWireRecordSize) > 0) {
            tov::DecodeDirRecord(work, key, record);
        }
        session.EndDataSend();
        session.ReadReply(line, sizeof line);
    }
    tov::SetSessionObserver(nullptr);
    std::printf("address %s\n%s\n", record.Address,
                observer.dataResumed ? "session resumed" : "new session");
    return record.Address[0] != '\0' ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "write") == 0) return Write(argv[2], argv[3]);
    if (argc == 7 && std::strcmp(argv[1], "fetch") == 0) {
        return Fetch(argv[2], argv[3], argv[4], argv[5], argv[6]);
    }
    std::fprintf(stderr, "usage: see the comment at the top of ftps_fetch_probe.cpp\n");
    return 2;
}
