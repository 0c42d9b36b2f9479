// The directory held in PostgreSQL (tables: postgres_schema.h), so that
// several servers, on one machine or many, serve one directory. Reads run
// outside any transaction, one round trip each; imports use COPY.
#pragma once

#include <cstdint>
#include <memory>
#include <pqxx/pqxx>
#include <string>
#include <vector>

#include "server/directory_connection.h"

namespace tov::server {

// True when `location` names a PostgreSQL database (a postgresql:// or
// postgres:// connection URI) rather than an SQLite file.
bool IsPostgresLocation(const std::string& location);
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
    bool Insert(uint32_t kind, const DirRecord& record, std::string& error) override;
    // One COPY in one transaction.
    bool InsertAll(const std::vector<KindedRecord>& records, std::string& error) override;
    bool FindPage(uint32_t kind, const DirRecord& query, int32_t flags, int32_t start,
                  int32_t maxCount, DirectoryPage& page, std::string& error) override;
    int64_t RecordCount() override;
    bool Usable() const override { return !m_lost; }

private:
    explicit PostgresStore(std::unique_ptr<pqxx::connection> connection)
        : m_connection(std::move(connection)) {}

    // Runs `work`, turning what it throws into false and a message. Any
    // failure outside a batch marks the connection lost when it is no
    // longer open, so the pool replaces it.
    template <typename Work>
    bool Guarded(std::string& error, Work&& work);
    // The statement for one set of matched fields, prepared on first use.
    std::string FindStatement(unsigned fields);

    std::unique_ptr<pqxx::connection> m_connection;
    std::unique_ptr<pqxx::work> m_batch;
    uint32_t m_preparedFinds = 0;  // one bit per set of matched fields
    bool m_insertPrepared = false;
    bool m_lost = false;
};

}  // namespace tov::server
