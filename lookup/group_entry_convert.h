// Turns a received DirRecord into the GroupEntry a host reads: reduced
// fields, Id24 upper-cased, Address copied whole, every text read bounded by
// its width.
#pragma once

#include "DllTovFtpCtrl.h"

namespace tov {

struct DirRecord;

// Clears entry, then fills it from record. Never writes outside entry and
// never changes record.
void ConvertToGroupEntry(const DirRecord& record, GroupEntry& entry);

}  // namespace tov
