/*
 * Turns a plan and one fault into settings for a fake FTP server and its directory responder,
 * plays the session and gathers what was seen. The constructor does all the setup and starts play;
 * End waits for the server before it reads the responder they share. The two script functions
 * build texts as long as a faultless session's traffic, which gives the range of offsets where a
 * cut or silence can fall.
 */
#include "tests/robustness/fault_plan.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tov::test {
namespace {

// Copies as much of text as fits the field with its NUL.
void PutText(char* field, size_t width, const char* text) {
    // One byte is kept for the NUL, so width must be at least 1. With width 8, a text of ten
    // characters is cut to seven.
    const size_t length = std::min(std::strlen(text), width - 1);
    std::memcpy(field, text, length);
    field[length] = '\0';
}

FakeFtpServer::Options OptionsFor(const Fault& fault) {
    FakeFtpServer::Options options;
    options.acceptWaitMillis = 10000;
    options.readWaitMillis = 20000;
    options.runLimitMillis = 90000;
    switch (fault.kind) {
        case FaultKind::SilentControl:
            // Silence needs the same offset as a cut, so the silent kinds set this flag and fall
            // through to the line that stores it.
            options.silenceInsteadOfCut = true;
            [[fallthrough]];
        case FaultKind::CutControl:
            options.cutControlAfter = fault.offset;
            break;
        case FaultKind::SilentData:
            options.silenceInsteadOfCut = true;
            [[fallthrough]];
        case FaultKind::CutData:
            options.cutDataAfter = fault.offset;
            break;
        case FaultKind::None:
        case FaultKind::WrongReply:
            break;
    }
    return options;
}

uint32_t AnnouncedCount(const PlannedResponse& response) {
    // A negative count means the real number of records. Any other value is announced as given, so
    // 5 with three records makes a header that disagrees with its data.
    return response.count < 0 ? static_cast<uint32_t>(response.records.size())
                              : static_cast<uint32_t>(response.count);
}

}  // namespace

FaultSession::FaultSession(FakeFtpServer& server, const std::vector<PlannedResponse>& plan,
                           const Fault& fault)
    : m_server(server) {
    for (size_t i = 0; i < plan.size(); ++i) {
        ExchangeScript script;
        script.total = plan[i].total;
        script.announced = AnnouncedCount(plan[i]);
        script.records = plan[i].records;
        m_directory->SetExchange(static_cast<int>(i), script);
    }
    // A wrong reply is set on the responder, while cuts and silences travel in the server options;
    // that is why OptionsFor leaves this kind alone.
    if (fault.kind == FaultKind::WrongReply) {
        m_directory->ReplaceReply(fault.replyIndex, fault.wrongReply);
    }
    m_server.SetOptions(OptionsFor(fault));
    m_server.Play(Script().Serve(m_directory));
}

SessionReport FaultSession::End() {
    m_server.Wait();
    SessionReport report;
    report.accepted = m_server.ConnectionsAccepted() > 0;
    report.problem = m_server.Failure();
    for (const ExchangeSeen& seen : m_directory->Exchanges()) {
        report.requests.push_back(
            SeenRequest{seen.kind, seen.start, static_cast<int32_t>(seen.count)});
    }
    return report;
}

std::string ControlScript(const std::string& address, size_t exchanges) {
    std::string numbers = address + ",200,200";  // same length as every port the server uses
    std::replace(numbers.begin(), numbers.end(), '.', ',');
    std::string pasv = DialogueText::kPasvWording;
    pasv.replace(pasv.find("%s"), 2, numbers);
    std::string script = DialogueText::kGreeting;
    script += DialogueText::kUserOk;
    script += DialogueText::kPassOk;
    for (size_t i = 0; i < exchanges; ++i) {
        script += pasv;
        script += DialogueText::kTransferStarts;
        script += DialogueText::kTransferDone;
    }
    return script;
}

std::string DataScript(const std::vector<PlannedResponse>& plan) {
    size_t length = 0;
    for (const PlannedResponse& response : plan) {
        // Counts the records really sent, not the announced count, since a header that lies adds
        // no bytes.
        length += tov::kQueryHeaderSize + response.records.size() * tov::kWireRecordSize;
    }
    return std::string(length, '\0');
}

tov::DirRecord TaggedRecord(int tag) {
    tov::DirRecord r;
    std::memset(&r, 0, sizeof r);
    char text[64];
    (void)std::snprintf(text, sizeof text, "name-%d", tag);
    PutText(r.Name, sizeof r.Name, text);
    (void)std::snprintf(text, sizeof text, "t16a%d", tag);
    PutText(r.Text16A, sizeof r.Text16A, text);
    // The sum wraps at 256, so with tag 250 the byte at index 6 is 0.
    for (size_t i = 0; i < sizeof r.Data128; ++i) r.Data128[i] = static_cast<uint8_t>(i + tag);
    (void)std::snprintf(text, sizeof text, "text two five six %d", tag);
    PutText(r.Text256, sizeof r.Text256, text);
    (void)std::snprintf(text, sizeof text, "key%d", tag);
    PutText(r.Key32, sizeof r.Key32, text);
    (void)std::snprintf(text, sizeof text, "id-%d-abc", tag);
    PutText(r.Id24, sizeof r.Id24, text);
    (void)std::snprintf(text, sizeof text, "10.0.%d.%d", tag / 256, tag % 256);
    PutText(r.Address, sizeof r.Address, text);
    std::memcpy(r.Address + 20, "tail", 4);  // bytes after the NUL travel too
    r.Word1 = static_cast<uint16_t>(tag);
    r.Value32 = tag * 7;
    return r;
}

}  // namespace tov::test
