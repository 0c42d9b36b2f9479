/*
 * Stores a list of records as one transaction: the first insert that fails rolls back those before
 * it.
 */
#include "server/directory_connection.h"

namespace tov::server {

bool DirectoryConnection::InsertAll(const std::vector<KindedRecord>& records, std::string& error) {
    if (!BeginBatch(error)) return false;
    for (const KindedRecord& record : records) {
        if (!Insert(record.kind, record.record, error)) {
            // `error` keeps the message of the failed insert.
            RollbackBatch();
            return false;
        }
    }
    return CommitBatch(error);
}

}  // namespace tov::server
