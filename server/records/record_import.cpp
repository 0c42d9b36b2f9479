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
    content << file.rdbuf();
    text = content.str();
    return true;
}

}  // namespace

bool ImportRecordCsvFiles(DirectoryConnection* store, const std::vector<std::string>& paths,
                          std::vector<size_t>& counts, CsvProblems& problems) {
    counts.assign(paths.size(), 0);
    std::string error;
    // Records go in while they are read, so that no file is held in records
    // at once; a fault anywhere rolls them all back.
    if (store != nullptr && !store->BeginBatch(error)) {
        problems.Add(error);
        return false;
    }
    bool storeFailed = false;
    for (size_t i = 0; i < paths.size(); ++i) {
        std::string text;
        if (!ReadFile(paths[i], text, problems)) continue;
        ParseRecordCsv(
            text, paths[i],
            [&](const KindedRecord& record) {
                ++counts[i];
                if (store == nullptr || !problems.Empty() || storeFailed) return;
                if (!store->Insert(record.kind, record.record, error)) {
                    problems.Add(paths[i] + ": " + error);
                    storeFailed = true;
                }
            },
            problems);
    }
    if (store == nullptr) return problems.Empty();
    if (!problems.Empty()) {
        store->RollbackBatch();
        return false;
    }
    if (!store->CommitBatch(error)) {
        problems.Add(error);
        return false;
    }
    return true;
}

bool StoreRecords(DirectoryConnection& store, const std::vector<KindedRecord>& records,
                  std::string& error) {
    if (!store.BeginBatch(error)) return false;
    for (const KindedRecord& record : records) {
        if (!store.Insert(record.kind, record.record, error)) {
            store.RollbackBatch();
            return false;
        }
    }
    return store.CommitBatch(error);
}

}  // namespace tov::server
