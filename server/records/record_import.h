// Imports CSV files of records (record_csv.h) into the directory: all files
// of one import in one transaction, so that they are added all or none.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "server/records/record_csv.h"

namespace tov::server {

class DirectoryConnection;

// Adds records to the store in one transaction.
bool StoreRecords(DirectoryConnection& store, const std::vector<KindedRecord>& records,
                  std::string& error);

// Reads and checks every file, reporting every fault (up to
// CsvProblems::kShown) to `problems`; then, if there was none and `store` is
// not null, adds all their records in one transaction. `counts` gets the
// number of good records of each file. True when the files were sound (and,
// with a store, their records added).
bool ImportRecordCsvFiles(DirectoryConnection* store, const std::vector<std::string>& paths,
                          std::vector<size_t>& counts, CsvProblems& problems);

}  // namespace tov::server
