// The three ways tovftp prints a group listing: an aligned table for people,
// CSV and JSON for programs. Rows are written page by page as they arrive,
// so the first lines of a long listing show at once. Every text cell has
// its control bytes escaped (safe_text.h).
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "DllTovFtpCtrl.h"

namespace tov::tools {

enum class ListingFormat { Table, Csv, Json };

// The text of a fixed-width field: its bytes up to the first NUL, or all of
// them when it holds none.
std::string FieldText(const char* field, size_t width);

class ListingWriter {
public:
    ListingWriter(std::ostream& out, ListingFormat format) : m_out(out), m_format(format) {}

    // Takes one entry of the query kind `kind` ("primary" or "secondary");
    // it is written by the next EndPage at the latest.
    void Add(const GroupEntry& entry, const char* kind = "");
    // Writes what has been added and flushes the stream. Each table column
    // is as wide as its field can fill, so every page lines up with the
    // first; only a cell that escapes make wider pushes its own row.
    void EndPage();
    // Ends the listing. A complete one gets its closing line (the record
    // count, or the end of the JSON array); an incomplete one only what
    // keeps the output well-formed (the end of the JSON array).
    void Finish(bool complete);

    size_t Count() const { return m_count; }
    // errno of the first flush that failed, or 0; later work of the call
    // would overwrite errno before the listing ends.
    int WriteError() const { return m_writeError; }

private:
    void WriteTableRows();
    void Flush();

    std::ostream& m_out;
    ListingFormat m_format;
    size_t m_count = 0;
    int m_writeError = 0;
    bool m_started = false;
    std::vector<std::vector<std::string>> m_pending;  // table rows of the page under way
};

// The whole listing at once, without kinds.
void WriteListing(std::ostream& out, const std::vector<GroupEntry>& entries, ListingFormat format);

}  // namespace tov::tools
