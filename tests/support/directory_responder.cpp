/*
 * Plays the answering side of a directory server in memory: login replies as text, and for each
 * RETR a reply plus the bytes of a page of records. A RETR argument is Base64-decoded into a
 * query, matched to a script, logged, and answered with an encoded header and records, taken from
 * the script, from those a test set, or made up from kind and index. User name and reply count
 * start afresh with each connection, while the exchange number, response key and logs run on
 * across connections. The mutex covers the exchange number, key and logs, which Retr changes and a
 * test may read from another thread.
 */
#include "tests/support/directory_responder.h"

#include <algorithm>
#include <cstring>

#include "query/peer_formats.h"

namespace tov::test {
namespace {

template <size_t N>
void SetText(char (&field)[N], const std::string& text) {
    // The zero fill clears what a shorter text leaves over. A text of N bytes or more fills the
    // field with no terminating zero, so readers must bound their length.
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(text.size(), N));
}

std::string Argument(const std::string& line) {
    const size_t space = line.find(' ');
    return space == std::string::npos ? "" : line.substr(space + 1);
}

}  // namespace

std::string RecordName(uint32_t kind, int index) {
    return (kind == tov::QK_PRIMARY ? "P" : "S") + std::to_string(index);
}

tov::DirRecord MakeRecord(uint32_t kind, int index) {
    tov::DirRecord record;
    // Fields not set below stay zero.
    std::memset(&record, 0, sizeof record);
    const std::string name = RecordName(kind, index);
    SetText(record.Name, name);
    SetText(record.Text16A, "t-" + name);
    SetText(record.Text256, "long text of " + name);
    SetText(record.Key32, "key-" + name);
    SetText(record.Id24, "id-" + name + "-x");
    // The remainder keeps the last part within 0 to 255: primary index 300 gives 10.0.1.44.
    SetText(record.Address, "10.0." + std::to_string(kind == tov::QK_PRIMARY ? 1 : 2) + "." +
                                std::to_string(index % 256));
    record.Word1 = static_cast<uint16_t>(index);
    return record;
}

void DirectoryResponder::SetRecord(uint32_t kind, int index, const tov::DirRecord& record) {
    m_records[{kind, index}] = record;
}

// A record set by a test wins; any other index gets a made-up one, even beyond the number held.
tov::DirRecord DirectoryResponder::RecordAt(uint32_t kind, int index) const {
    const auto found = m_records.find({kind, index});
    return found != m_records.end() ? found->second : MakeRecord(kind, index);
}

void DirectoryResponder::BeginConnection() {
    m_user.clear();
    m_replyIndex = 0;
}

std::string DirectoryResponder::Reply(const std::string& text, bool* replaced) {
    // The count moves on whether or not the text is replaced. The initial index of -1 matches no
    // reply, and since the count restarts per connection, a replacement applies again on the next
    // one.
    const bool replace = m_replyIndex++ == m_replaced.first;
    if (replaced != nullptr) *replaced = replace;
    return replace ? m_replaced.second : text;
}

std::string DirectoryResponder::Answer(const std::string& line) {
    const std::string verb = line.substr(0, line.find(' '));
    if (verb == "USER") {
        m_user = Argument(line);
        if (m_dialogue.userReply == 331) return DialogueText::kUserOk;
        return std::to_string(m_dialogue.userReply) + " user noted\r\n";
    }
    if (verb == "PASS") {
        // The user comes from the last USER on this connection, so PASS without USER is compared
        // with an empty name.
        const bool accepted =
            m_user == m_dialogue.expectedUser && Argument(line) == m_dialogue.expectedPassword;
        return accepted ? DialogueText::kPassOk : DialogueText::kPassRefused;
    }
    return "502 command not implemented\r\n";
}

RetrAnswer DirectoryResponder::Retr(const std::string& line) {
    RetrAnswer answer;
    const std::string argument = Argument(line);
    uint8_t image[tov::kRequestImageSize + 8];
    const int32_t length = tov::Base64Decode(argument.data(), static_cast<int32_t>(argument.size()),
                                             image, static_cast<int32_t>(sizeof image));
    ExchangeSeen seen;
    tov::QueryHeader header{};
    // The length is checked first, so the query decoder only sees an image of the full size. A
    // malformed argument returns here, before it uses up an exchange number or enters the log.
    if (length != static_cast<int32_t>(tov::kRequestImageSize) ||
        !tov::DecodeQueryRequest(image, header, seen.query)) {
        answer.reply = "501 not a query\r\n";
        return answer;
    }
    answer.wellFormed = true;
    seen.kind = header.Command >> 16;
    seen.start = header.Start;
    seen.count = header.Count;
    seen.flags = header.Flags;
    seen.retrLineLength = line.size() + 2;

    ExchangeScript script;
    std::lock_guard<std::mutex> lock(m_mutex);
    // The number advances for each well-formed query, also when a kind script or the default
    // script answers it. A numbered script goes before one for the kind.
    const auto found = m_scripts.find(m_exchangeNumber++);
    const auto ofKind = m_kindScripts.find(seen.kind);
    if (found != m_scripts.end()) {
        script = found->second;
    } else if (ofKind != m_kindScripts.end()) {
        script = ofKind->second;
    }
    // Logged before the refusal below, so a refused exchange shows in the log too.
    m_exchanges.push_back(seen);
    if (script.retrReply != 150) {
        answer.reply = std::to_string(script.retrReply) + " no such file\r\n";
        return answer;
    }

    // The page: the script's own records, or those held from Start on.
    std::vector<tov::DirRecord> page;
    int32_t total = 0;
    if (script.records) {
        page = *script.records;
        total = static_cast<int32_t>(page.size());
    } else {
        const auto held = m_held.find(seen.kind);
        total = held != m_held.end() ? held->second : 0;
        const int left = std::max(0, total - std::max(0, seen.start));
        // The cap keeps a huge Count within int. With 10 held, Start 8 and Count 5, left is 2 and
        // wanted 5, so 2 records go out; a scripted sent overrides both limits.
        const int wanted = static_cast<int>(std::min<uint32_t>(seen.count, 1u << 20));
        const int count = script.sent.value_or(std::min(wanted, left));
        for (int i = 0; i < count; ++i) page.push_back(RecordAt(seen.kind, seen.start + i));
    }
    const uint32_t announced = script.announced.value_or(static_cast<uint32_t>(page.size()));

    answer.reply = DialogueText::kTransferStarts;
    answer.transfer = true;
    // Announcing 5 with 3 records in the page is a cut; announcing fewer than are sent is not.
    answer.cut = announced > page.size();
    answer.closing = script.closing;
    uint8_t wire[tov::kWireRecordSize];
    tov::EncodeResponseHeader(wire, header.Command, script.total.value_or(total), seen.start,
                              announced, m_responseKey);
    answer.data.append(reinterpret_cast<const char*>(wire), tov::kQueryHeaderSize);
    for (const tov::DirRecord& record : page) {
        tov::EncodeDirRecord(wire, record, m_responseKey);
        answer.data.append(reinterpret_cast<const char*>(wire), sizeof wire);
        // Name may fill its field without a terminator, hence the bounded length.
        m_sentNames.emplace_back(record.Name, strnlen(record.Name, sizeof record.Name));
    }
    // Each response has a key of its own, so a client that kept an old one shows.
    m_responseKey = static_cast<uint8_t>(m_responseKey * 5 + 17);
    return answer;
}

std::vector<ExchangeSeen> DirectoryResponder::Exchanges() const {
    // The copy is made under the lock, so the caller can walk it while further exchanges are
    // appended.
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_exchanges;
}

std::vector<std::string> DirectoryResponder::SentNames() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sentNames;
}

}  // namespace tov::test
