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
    // Inside a batch, records are gathered and go to the database by COPY,
    // before anything else the batch does and at its commit.
    bool Insert(uint32_t kind, const DirRecord& record, std::string& error) override;
    bool Update(int64_t id, uint32_t kind, const DirRecord& record, std::string& error) override;
    bool Delete(int64_t id, std::string& error) override;
    bool VisitRecords(const std::function<bool(const StoredRecord&)>& visit,
                      std::string& error) override;
    bool FindPage(uint32_t kind, const DirRecord& query, int32_t flags, int32_t start,
                  int32_t maxCount, DirectoryPage& page, std::string& error) override;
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
    // Updates (with a record) or deletes the record `id`.
    bool Change(int64_t id, const uint32_t* kind, const DirRecord* record, std::string& error);

    std::unique_ptr<pqxx::connection> m_connection;
    std::unique_ptr<pqxx::work> m_batch;
    std::vector<KindedRecord> m_pending;  // records of the batch not yet sent
    const int m_socket;                   // the connection's, read by Interrupt from another thread
    std::atomic<bool> m_lost{false};
};

}  // namespace tov::server
