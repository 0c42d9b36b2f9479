/*
 * Decodes a RETR line's base64 argument into a query and lists its parts as text. A line that
 * fails any test on the way yields nullopt, so the caller can tell it from a described query.
 */
#include "tools/query_text.h"

#include <cstdio>
#include <cstring>

#include "query/peer_formats.h"
#include "query/query_formats.h"
#include "tools/entry_output.h"
#include "tools/safe_text.h"

namespace tov::tools {
namespace {

constexpr char kRetr[] = "RETR ";

std::string KindText(uint32_t kind) {
    char hex[16];
    (void)std::snprintf(hex, sizeof hex, "0x%04X", static_cast<unsigned>(kind));
    // An unknown kind gets no word and shows as its number alone, such as "(0x0777)".
    const char* name = kind == QK_PRIMARY ? "primary " : kind == QK_SECONDARY ? "secondary " : "";
    return name + std::string("(") + hex + ")";
}

}  // namespace

std::optional<std::string> DescribeQueryLine(const std::string& line) {
    if (line.compare(0, sizeof kRetr - 1, kRetr) != 0) return std::nullopt;
    std::string argument = WithoutLineEnd(line.substr(sizeof kRetr - 1));
    uint8_t image[kRequestImageSize + 4];
    const int32_t length = Base64Decode(argument.data(), static_cast<int32_t>(argument.size()),
                                        image, static_cast<int32_t>(sizeof image));
    QueryHeader header{};
    DirRecord query{};
    // The length is tested first because DecodeQueryRequest is given no size; a shorter image
    // would leave it reading bytes that were never filled.
    if (length != static_cast<int32_t>(kRequestImageSize) ||
        !DecodeQueryRequest(image, header, query)) {
        return std::nullopt;
    }
    // The kind sits in the upper 16 bits of Command: 0x05020000 gives 0x0502.
    std::string text = "RETR query: kind " + KindText(header.Command >> 16);
    struct Field {
        int32_t flag;
        const char* name;
        const char* bytes;
        size_t width;
    };
    const Field fields[] = {
        {QF_NAME, "name", query.Name, sizeof query.Name},
        {QF_ID24, "id24", query.Id24, sizeof query.Id24},
        {QF_KEY32, "key32", query.Key32, sizeof query.Key32},
        {QF_EXTRA16, "extra16", query.Extra16, sizeof query.Extra16},
        {QF_TEXT16B, "text16b", query.Text16B, sizeof query.Text16B},
    };
    bool any = false;
    for (const Field& field : fields) {
        // The flag decides, not the content: a flagged field that is empty still shows, as name
        // "", while an unflagged one is skipped even if it holds bytes.
        if ((header.Flags & field.flag) == 0) continue;
        text += std::string(", ") + field.name + " \"" +
                EscapeControls(FieldText(field.bytes, field.width)) + "\"";
        any = true;
    }
    if (!any) text += ", no field";
    text += ", start " + std::to_string(header.Start) + ", count " + std::to_string(header.Count);
    return text;
}

}  // namespace tov::tools
