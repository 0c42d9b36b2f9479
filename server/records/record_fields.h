// The fields of a directory record as text, by the column names that CSV
// files and the records command use: kind (primary, secondary, or the number
// 0x0502 / 0x0201), name, text16a, data128 (hex), text256, key32, id24,
// address, extra16, word1, word2, word3, value32, text16b, tail16 (hex).
#pragma once

#include <cstdint>
#include <string>

#include "query/query_formats.h"
#include "server/store/directory_connection.h"

namespace tov::server {

enum class RecordField {
    Kind,
    Name,
    Text16A,
    Data128,
    Text256,
    Key32,
    Id24,
    Address,
    Extra16,
    Word1,
    Word2,
    Word3,
    Value32,
    Text16B,
    Tail16,
};

// Every field, in the order an export writes them.
inline constexpr RecordField kRecordFields[] = {
    RecordField::Kind,    RecordField::Name,    RecordField::Text16A, RecordField::Data128,
    RecordField::Text256, RecordField::Key32,   RecordField::Id24,    RecordField::Address,
    RecordField::Extra16, RecordField::Word1,   RecordField::Word2,   RecordField::Word3,
    RecordField::Value32, RecordField::Text16B, RecordField::Tail16,
};

const char* RecordFieldName(RecordField field);
// The field a column name stands for, in any ASCII case; false if none.
bool FindRecordField(const std::string& name, RecordField& field);

// Sets one field from its text; false with the reason when the text does not
// fit. An empty text leaves an empty field (zero for numbers). A text may
// fill its field's whole width, except the three a client asks by: a name of
// at most 67 characters, a key32 of 31 and an id24 of 23, as a longer one
// could never be asked for.
bool SetRecordField(RecordField field, const std::string& text, KindedRecord& record,
                    std::string& why);

// The field as text that SetRecordField reads back to the same value: the
// kind by its name, numbers in decimal, bytes in hex without the zero bytes
// at their end.
std::string FormatRecordField(RecordField field, const KindedRecord& record);

// True when both records hold the same value in the field; id24 compares
// without regard to ASCII case, as requests match it.
bool SameRecordField(RecordField field, const KindedRecord& a, const KindedRecord& b);

}  // namespace tov::server
