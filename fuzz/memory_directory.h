// A directory held in memory for the server's fuzz targets: the records of
// `tovdird --demo`, matched as the stores match them (each flagged field
// exactly, id24 without regard to ASCII case), so a fuzz run needs no
// database. It can be told to fail, as a store whose connection was lost.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "server/records/demo_directory.h"
#include "server/store/directory_source.h"
#include "server/store/record_columns.h"

namespace tovfuzz {

class MemoryDirectory : public tov::server::DirectorySource {
public:
    MemoryDirectory() : m_records(tov::server::DemoRecords()) {}

    void SetFailing(bool failing) { m_failing = failing; }

    bool FindPage(uint32_t kind, const tov::DirRecord& query, int32_t flags, int32_t start,
                  int32_t maxCount, tov::server::DirectoryPage& page, std::string& error) override {
        if (m_failing) {
            error = "connection lost";
            return false;
        }
        page.total = 0;
        page.records.clear();
        for (const tov::server::KindedRecord& candidate : m_records) {
            if (candidate.kind != kind || !Matches(candidate.record, query, flags)) continue;
            if (page.total >= start && static_cast<int32_t>(page.records.size()) < maxCount) {
                page.records.push_back(candidate.record);
            }
            ++page.total;
        }
        return true;
    }

private:
    static bool Matches(const tov::DirRecord& record, const tov::DirRecord& query, int32_t flags) {
        const auto* recordBytes = reinterpret_cast<const char*>(&record);
        const auto* queryBytes = reinterpret_cast<const char*>(&query);
        for (const tov::server::MatchField& field : tov::server::kMatchFields) {
            const char* want = queryBytes + field.offset;
            const size_t wantLength = tov::server::TextLength(want, field.width);
            // A flagged field without text is not matched, as the stores do.
            if ((flags & field.flag) == 0 || wantLength == 0) continue;
            const char* have = recordBytes + field.offset;
            if (tov::server::TextLength(have, field.width) != wantLength) return false;
            const bool anyCase = field.flag == tov::QF_ID24;
            for (size_t i = 0; i < wantLength; ++i) {
                const auto a = static_cast<unsigned char>(have[i]);
                const auto b = static_cast<unsigned char>(want[i]);
                if (anyCase ? std::tolower(a) != std::tolower(b) : a != b) return false;
            }
        }
        return true;
    }

    std::vector<tov::server::KindedRecord> m_records;
    bool m_failing = false;
};

}  // namespace tovfuzz
