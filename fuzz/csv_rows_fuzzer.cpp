// CSV text as an operator hands it to `tovdird records import`, through the
// row splitter and the record reader. The rows must come in line order and
// stop at the end or at a reported quoting fault; the reader must report
// every fault it finds within its bounds, and every record it accepts must
// come back unchanged when written out as CSV and read again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "server/records/csv_rows.h"
#include "server/records/record_csv.h"
#include "server/records/record_csv_writer.h"
#include "server/records/record_fields.h"

namespace {

using tov::server::KindedRecord;

void CheckRows(const std::string& text) {
    tov::server::CsvRows rows(text);
    std::vector<std::string> fields;
    size_t lastLine = 0;
    // Every row takes at least one byte, so the text bounds the loop.
    for (size_t row = 0; row <= text.size() + 1; ++row) {
        if (!rows.Next(fields)) return;
        tovfuzz::Check(rows.Line() > lastLine, "rows come in line order");
        tovfuzz::Check(!fields.empty(), "a row has a field");
        tovfuzz::Check(rows.Error().empty(), "no row after a quoting fault");
        lastLine = rows.Line();
    }
    tovfuzz::Fail("more rows than bytes");
}

bool SameRecord(const KindedRecord& a, const KindedRecord& b) {
    for (tov::server::RecordField field : tov::server::kRecordFields) {
        if (!tov::server::SameRecordField(field, a, b)) return false;
    }
    return true;
}

void CheckRecords(const std::string& text) {
    std::vector<KindedRecord> records;
    tov::server::CsvProblems problems;
    const bool ok = tov::server::ParseRecordCsv(
        text, "fuzz.csv", [&](const KindedRecord& record) { records.push_back(record); }, problems);
    tovfuzz::Check(ok == problems.Empty(), "success exactly when nothing was wrong");
    tovfuzz::Check(problems.Shown().size() <= tov::server::CsvProblems::kShown &&
                       problems.Shown().size() <= problems.Count(),
                   "the problems shown are bounded and counted");
    for (const std::string& message : problems.Shown()) {
        tovfuzz::Check(message.rfind("fuzz.csv: ", 0) == 0, "each problem names its source");
    }
    if (records.empty()) return;

    std::ostringstream written;
    tov::server::WriteRecordCsvHeader(written);
    for (const KindedRecord& record : records) tov::server::WriteRecordCsvRow(written, record);
    std::vector<KindedRecord> again;
    std::string error;
    if (!tov::server::ParseRecordCsv(written.str(), again, error)) {
        (void)std::fprintf(stderr, "%s\n", error.c_str());
        tovfuzz::Fail("written records read back");
    }
    tovfuzz::Check(again.size() == records.size(), "as many records read back as written");
    for (size_t i = 0; i < records.size(); ++i) {
        tovfuzz::Check(SameRecord(records[i], again[i]), "a record reads back unchanged");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The readers take the text as a string; it is made from a block of
    // exactly the input's size.
    auto exact = tovfuzz::ExactCopy(data, size);
    const std::string text(reinterpret_cast<const char*>(exact.get()), size);
    CheckRows(text);
    CheckRecords(text);
    return 0;
}
