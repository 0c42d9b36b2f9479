// Deliver the entries of a group listing into a caller's array, counting
// them in *count, as TOVGetGroupList and TOVGetGroupListBounded do.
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

// The same into an array of `capacity` elements, never written past.
class BoundedEntrySink final : public GroupEntrySink {
public:
    BoundedEntrySink(int* count, GroupEntry* entries, int capacity)
        : m_count(count), m_entries(entries), m_capacity(capacity) {}
    void Begin() override {
        *m_count = 0;
        m_began = true;
    }
    void Accept(const GroupEntry& entry) override {
        if (!HasRoom()) return;
        std::memcpy(&m_entries[*m_count], &entry, sizeof entry);
        ++*m_count;
    }
    bool HasRoom() const override { return *m_count < m_capacity; }
    // Whether the session logged in, so that the listing began.
    bool Began() const { return m_began; }

private:
    int* m_count;
    GroupEntry* m_entries;
    int m_capacity;
    bool m_began = false;
};

}  // namespace tov
