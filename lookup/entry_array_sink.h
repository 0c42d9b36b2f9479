// Delivers the entries of a group listing into a caller's array, counting
// them in *count, as TOVGetGroupList does.
#pragma once

#include <cstring>

#include "lookup/lookup_runner.h"

namespace tov {

class EntryArraySink final : public GroupEntrySink {
public:
    EntryArraySink(int* count, GroupEntry* entries) : m_count(count), m_entries(entries) {}
    // The count starts at 0 once the session is logged in.
    void Begin() override { *m_count = 0; }
    void Accept(const GroupEntry& entry) override {
        std::memcpy(&m_entries[*m_count], &entry, sizeof entry);
        ++*m_count;
    }

private:
    int* m_count;
    GroupEntry* m_entries;
};

}  // namespace tov
