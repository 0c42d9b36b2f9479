// The directory held in PostgreSQL (tables: postgres_schema.h), so that
// several servers, on one machine or many, serve one directory. A request
// is one statement, one round trip; imports use COPY.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <pqxx/pqxx>
#include <string>
#include <vector>

#include "server/store/directory_connection.h"

namespace tov::server {

// True when `location` names a PostgreSQL database (a postgresql:// or
// postgres:// connection URI) rather than an SQLite file.
bool IsPostgresLocation(const std::string& location);
// A PostgreSQL location whose statements the server ends after `limit`
// (statement_timeout), unless it sets options of its own; any other
// location as it is.
std::string WithStatementTimeout(const std::string& location, std::chrono::milliseconds limit);
// The location with the password of a postgresql:// URI replaced by ***,
// for messages and logs; any other location as it is.
std::string HidePassword(const std::string& location);

class PostgresStore : public DirectoryConnection {
public:
    // Connects to the database of the URI `location` and creates or
    // upgrades its tables. Null with a message on failure.
    static std::unique_ptr<PostgresStore> Open(const std::string& location, std::string& error);
    ~PostgresStore() override;

    bool BeginBatch(std::string& error) override;
    bool CommitBatch(std::string& error) override;
    void RollbackBatch() override;
    bool BeginSnapshot(std::string& error) override;
    void EndSnapshot() override;
    // Inside a batch, records are gathered and go to the database by COPY,
    // before anything else the batch does and at its commit.
    bool Insert(uint32_t kind, const DirRecord& record, std::string& error) override;
    bool Update(int64_t id, uint32_t kind, const DirRecord& record, std::string& error) override;
    bool Delete(int64_t id, std::string& error) override;
    bool VisitRecords(const std::function<bool(const StoredRecord&)>& visit,
                      std::string& error) override;
    bool FindPage(uint32_t kind, const DirRecord& query, int32_t flags, int32_t start,
                  int32_t maxCount, DirectoryPage& page, std::string& error) override;
    bool VisitMatching(uint32_t kind, const DirRecord& query, int32_t flags,
                       const std::function<bool(const StoredRecord&)>& visit,
                       std::string& error) override;
    // The rows go by COPY into a temporary table; at the end set-based
    // statements find the duplicates and move the rows into dir_record,
    // whose statement trigger appends them to their listings.
    bool BeginImport(const ImportOptions& options, std::string& error) override;
    bool ImportRecord(const KindedRecord& record, const ImportRow& row,
                      std::string& error) override;
    bool FinishImport(ImportSummary& summary, std::string& error) override;
    void AbortImport() override;
    // Records the upgrade at open removed as equal to an earlier one.
    int64_t DuplicatesRemoved() const override { return m_duplicatesRemoved; }
    int64_t RecordCount() override;
    int64_t RecordCountOfKind(uint32_t kind) override;
    bool Usable() const override { return !m_lost; }
    // Shuts the connection's socket down: a server that does not answer
    // (stopped, or cut off) cannot be asked to cancel, while this ends the
    // wait for it at once. The connection is lost then.
    void Interrupt() override;

private:
    explicit PostgresStore(std::unique_ptr<pqxx::connection> connection)
        : m_connection(std::move(connection)), m_socket(m_connection->sock()) {}

    // Sends the batch's gathered records, then runs `work` on the batch's
    // transaction or, outside a batch, on a transaction of its own that it
    // commits (none for a read). What it throws becomes false
    // and a message; a failure that closed the connection marks it lost,
    // so the pool replaces it.
    template <typename Work>
    bool Run(std::string& error, Work&& work, bool writes = true);
    // Sends the gathered records of the batch by COPY.
    void Flush(pqxx::transaction_base& tx);
    // The total and the rows of a request (FindSql's columns).
    pqxx::result Find(pqxx::transaction_base& tx, uint32_t kind, const DirRecord& query,
                      int32_t flags, int64_t start, int64_t size);
    // Updates (with a record) or deletes the record `id`.
    bool Change(int64_t id, const uint32_t* kind, const DirRecord* record, std::string& error);

    std::unique_ptr<pqxx::connection> m_connection;
    std::unique_ptr<pqxx::work> m_batch;
    std::vector<KindedRecord> m_pending;  // records of the batch not yet sent
    const int m_socket;                   // the connection's, read by Interrupt from another thread
    std::atomic<bool> m_lost{false};
    bool m_prepared[32] = {};  // the statements of the combinations without a listing
    int64_t m_duplicatesRemoved = 0;
    // The import in progress: its options and its COPY into dir_import.
    ImportOptions m_importOptions;
    std::unique_ptr<pqxx::stream_to> m_import;
    int64_t m_importRows = 0;
};

}  // namespace tov::server
