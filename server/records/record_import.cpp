/*
 * Reads CSV files one after another and feeds each parsed row straight into the import the store
 * has open. Control runs from BeginImport through ImportRecord for the rows to either AbortImport
 * or FinishImport, and the shared problem list decides which. Without a store the same loop only
 * checks and counts. StoreRecords is a separate path, for records already in memory, through the
 * store's batch calls.
 */
#include "server/records/record_import.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "server/store/directory_connection.h"

namespace tov::server {
namespace {

bool ReadFile(const std::string& path, std::string& text, CsvProblems& problems) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        problems.Add("cannot open " + path + ": " + std::strerror(errno));
        return false;
    }
    std::ostringstream content;
    // An empty file inserts nothing and sets failbit on content, but str() still gives the empty
    // text, so it is not reported here.
    content << file.rdbuf();
    text = content.str();
    return true;
}

// What is wrong with a duplicate row, as `records add` says it.
std::string DuplicateMessage(const ImportDuplicate& d, const std::vector<std::string>& paths) {
    std::string message = paths[d.row.source] + ": line " + std::to_string(d.row.line) + ": ";
    if (d.held) return message + kHeldAlready;
    message += "the same record as ";
    if (d.earlier.source != d.row.source) message += paths[d.earlier.source] + " ";
    return message + "line " + std::to_string(d.earlier.line);
}

}  // namespace

bool ImportRecordCsvFiles(DirectoryConnection* store, const std::vector<std::string>& paths,
                          std::vector<size_t>& counts, CsvProblems& problems) {
    size_t skipped = 0;
    return ImportRecordCsvFiles(store, paths, ImportOptions{}, counts, skipped, problems);
}

bool ImportRecordCsvFiles(DirectoryConnection* store, const std::vector<std::string>& paths,
                          const ImportOptions& options, std::vector<size_t>& counts,
                          size_t& skipped, CsvProblems& problems) {
    counts.assign(paths.size(), 0);
    skipped = 0;
    std::string error;
    // Records go in while they are read, so that no file is held in records
    // at once; a fault anywhere rolls them all back.
    if (store != nullptr && !store->BeginImport(options, error)) {
        problems.Add(error);
        return false;
    }
    bool storeFailed = false;
    for (size_t i = 0; i < paths.size(); ++i) {
        std::string text;
        // The loop goes on past an unreadable file, so one run reports the faults of the later
        // files too; its count stays 0.
        if (!ReadFile(paths[i], text, problems)) continue;
        ParseRecordCsvRows(
            text, paths[i],
            [&](const KindedRecord& record, size_t line) {
                // Counted before the tests below, so good rows count without a store and after a
                // fault as well.
                ++counts[i];
                if (store == nullptr || !problems.Empty() || storeFailed) return;
                if (!store->ImportRecord(record, ImportRow{i, line}, error)) {
                    problems.Add(paths[i] + ": line " + std::to_string(line) + ": " + error);
                    storeFailed = true;
                }
            },
            problems);
    }
    if (store == nullptr) return problems.Empty();
    // Once BeginImport has succeeded, the import must be ended by AbortImport or FinishImport; a
    // fault in any file takes the first way.
    if (!problems.Empty()) {
        store->AbortImport();
        return false;
    }
    ImportSummary summary;
    if (!store->FinishImport(summary, error)) {
        for (const ImportDuplicate& d : summary.duplicates) {
            problems.Add(DuplicateMessage(d, paths));
        }
        // A failure without duplicates has only the store's own message to show.
        if (summary.duplicates.empty()) problems.Add(error);
        return false;
    }
    skipped = summary.skipped;
    return true;
}

bool StoreRecords(DirectoryConnection& store, const std::vector<KindedRecord>& records,
                  std::string& error) {
    if (!store.BeginBatch(error)) return false;
    for (const KindedRecord& record : records) {
        if (!store.Insert(record.kind, record.record, error)) {
            // The message from Insert is what the caller gets, as the rollback is not handed the
            // error string.
            store.RollbackBatch();
            return false;
        }
    }
    return store.CommitBatch(error);
}

}  // namespace tov::server
