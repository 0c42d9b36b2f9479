// Writes records as CSV that ParseRecordCsv reads back to the same records:
// every column, a value quoted when it holds a comma, a quote or a line
// break, or begins or ends with a space or a tab.
#pragma once

#include <ostream>

#include "server/records/record_fields.h"

namespace tov::server {

void WriteRecordCsvHeader(std::ostream& out);
void WriteRecordCsvRow(std::ostream& out, const KindedRecord& record);

}  // namespace tov::server
