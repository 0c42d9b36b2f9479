/*
 * Builds a fixed set of sample records in memory, the same on each call. Make starts from a zeroed
 * record and fills it through Put, which relies on those zeros to end each text. DemoRecords calls
 * it for a few hand-written records and then in two loops for the numbered ones, and returns them
 * in that order.
 */
#include "server/records/demo_directory.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tov::server {
namespace {

// Copies text into a zero-filled field, leaving room for its NUL.
void Put(char* field, size_t width, const char* text) {
    // One byte is held back for the NUL, so a longer text is cut: a field of 24 bytes takes at
    // most 23 characters. The width must be at least 1, or the subtraction would wrap.
    const size_t length = std::min(std::strlen(text), width - 1);
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result): the zeros after it stay
    std::memcpy(field, text, length);
}

KindedRecord Make(uint32_t kind, const char* name, const char* id, const char* key,
                  const char* address, const char* label, const char* description) {
    // The braces zero every field, which Put depends on and which leaves the fields not set below
    // empty.
    KindedRecord r{};
    r.kind = kind;
    Put(r.record.Name, sizeof r.record.Name, name);
    Put(r.record.Id24, sizeof r.record.Id24, id);
    Put(r.record.Key32, sizeof r.record.Key32, key);
    Put(r.record.Address, sizeof r.record.Address, address);
    Put(r.record.Text16A, sizeof r.record.Text16A, label);
    Put(r.record.Text256, sizeof r.record.Text256, description);
    // Each byte holds its own index, so a shifted or shortened copy of the data is easy to spot.
    for (size_t i = 0; i < sizeof r.record.Data128; ++i) {
        r.record.Data128[i] = static_cast<uint8_t>(i);
    }
    r.record.Word1 = 1;
    r.record.Value32 = 100;
    return r;
}

}  // namespace

std::vector<KindedRecord> DemoRecords() {
    std::vector<KindedRecord> records;
    // The office: an id and key known under both kinds; the primary one wins.
    records.push_back(Make(QK_PRIMARY, "office", "gw-01", "alpha", "192.0.2.10", "gateway",
                           "Main gateway, building A"));
    records.push_back(Make(QK_PRIMARY, "office", "printer-7", "gamma", "192.0.2.27", "printer",
                           "Printer, second floor"));
    // Same id and key as the first record but another address, so an answer shows which of the two
    // kinds it came from.
    records.push_back(Make(QK_SECONDARY, "office", "gw-01", "alpha", "198.51.100.10", "gateway",
                           "Standby gateway, building B"));
    // A store known under the secondary kind only.
    records.push_back(Make(QK_SECONDARY, "backup", "vault-2", "beta", "198.51.100.20", "vault",
                           "Backup store, off site"));
    records.push_back(Make(QK_SECONDARY, "backup", "vault-3", "delta", "198.51.100.30", "vault",
                           "Backup store, cold"));
    // The lab: 45 primary records (three pages of 20) and 3 secondary ones.
    char id[24];
    char key[32];
    char address[24];
    char text[64];
    // Two-digit padding makes the text order of ids and keys match their number order, lab-02
    // before lab-10.
    for (int i = 1; i <= 45; ++i) {
        (void)std::snprintf(id, sizeof id, "lab-%02d", i);
        (void)std::snprintf(key, sizeof key, "bench-%02d", i);
        (void)std::snprintf(address, sizeof address, "10.20.0.%d", i);
        (void)std::snprintf(text, sizeof text, "Lab bench %d", i);
        // Make copies the texts into the record, so the buffers can be overwritten on the next
        // turn.
        records.push_back(Make(QK_PRIMARY, "lab", id, key, address, "bench", text));
    }
    for (int i = 1; i <= 3; ++i) {
        (void)std::snprintf(id, sizeof id, "lab-spare-%d", i);
        (void)std::snprintf(key, sizeof key, "spare-%d", i);
        (void)std::snprintf(address, sizeof address, "10.21.0.%d", i);
        (void)std::snprintf(text, sizeof text, "Spare bench %d", i);
        records.push_back(Make(QK_SECONDARY, "lab", id, key, address, "spare", text));
    }
    return records;
}

}  // namespace tov::server
