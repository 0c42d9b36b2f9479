// Imports CSV files of records (record_csv.h) into the directory: all files
// of one import in one transaction, so that they are added all or none.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "server/records/record_csv.h"
#include "server/store/directory_connection.h"

namespace tov::server {

// Adds records to the store in one transaction.
bool StoreRecords(DirectoryConnection& store, const std::vector<KindedRecord>& records,
                  std::string& error);

// Reads and checks every file, reporting every fault (up to
// CsvProblems::kShown) to `problems`; then, if there was none and `store` is
// not null, imports all their records in one transaction as `options` say
// (DirectoryConnection::BeginImport). A row equal to a record held or to an
// earlier row is a fault too, reported with its file and line, unless
// options.skipDuplicates; `skipped` then counts those left out. `counts`
// gets the number of good rows of each file. True when the files were sound
// (and, with a store, their records imported).
bool ImportRecordCsvFiles(DirectoryConnection* store, const std::vector<std::string>& paths,
                          const ImportOptions& options, std::vector<size_t>& counts,
                          size_t& skipped, CsvProblems& problems);

// Adds the records of the files, refusing any held already.
bool ImportRecordCsvFiles(DirectoryConnection* store, const std::vector<std::string>& paths,
                          std::vector<size_t>& counts, CsvProblems& problems);

}  // namespace tov::server
