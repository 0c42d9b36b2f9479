// The DLL's resources as Windows hands them out: string 101 through
// LoadString, the version information through GetFileVersionInfo and
// VerQueryValue, and the raw version block walked to find nothing extra.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "test_host/host_checks.h"
#include "test_host/host_exports.h"

namespace host {
namespace {

// MAKELANGID puts the sublanguage above bit 10: (1 << 10) | 9 = 0x0409, the same language that
// CheckTranslation and the table key 040904B0 expect.
constexpr WORD kUsEnglish = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
constexpr UINT kStartupMessageId = 101;
constexpr const char* kStartupMessage = "Windows sockets initialization failed.";

struct VersionString {
    const char* key;
    const char* value;
};
// CheckVersionStringsA and CheckStringTableNode both work from this table. They look strings up by
// key, so the order is free, but a string added to the resource needs an entry here.
const VersionString kVersionStrings[] = {
    {"CompanyName", ""},
    {"FileDescription", "DllTovFtpCtrl DLL"},
    {"FileVersion", "1, 0, 0, 1"},
    {"InternalName", "DllTovFtpCtrl"},
    {"LegalTrademarks", ""},
    {"OriginalFilename", "DllTovFtpCtrl.DLL"},
    {"ProductName", "DllTovFtpCtrl Dynamic Link Library"},
    {"ProductVersion", "1, 0, 0, 1"},
};
constexpr size_t kVersionStringCount = sizeof kVersionStrings / sizeof kVersionStrings[0];

// ---- resource directory

BOOL CALLBACK CollectType(HMODULE, LPSTR type, LONG_PTR list) {
    // An integer id arrives in the pointer itself, so storing the pointer as a number keeps the
    // id. A type named by text would leave an address, which equals no id.
    CallbackContext<std::vector<ULONG_PTR>>(list).push_back(reinterpret_cast<ULONG_PTR>(type));
    // TRUE asks for the next entry; FALSE would end the enumeration and hide any extra ones.
    return TRUE;
}

BOOL CALLBACK CollectName(HMODULE, LPCSTR, LPSTR name, LONG_PTR list) {
    CallbackContext<std::vector<ULONG_PTR>>(list).push_back(reinterpret_cast<ULONG_PTR>(name));
    return TRUE;
}

BOOL CALLBACK CollectLanguage(HMODULE, LPCSTR, LPCSTR, WORD language, LONG_PTR list) {
    CallbackContext<std::vector<ULONG_PTR>>(list).push_back(language);
    return TRUE;
}

// An empty list fails as well, and that is what a failed enumeration leaves, so callers need not
// look at the results of the Enum functions.
bool IsOnly(const std::vector<ULONG_PTR>& got, ULONG_PTR want) {
    return got.size() == 1 && got[0] == want;
}

// Only a string table and a version resource, each in U.S. English.
void CheckResourceDirectory(HMODULE dll) {
    std::vector<ULONG_PTR> types;
    EnumResourceTypesA(dll, CollectType, reinterpret_cast<LONG_PTR>(&types));
    HOST_CHECK_EQ(types.size(), 2);
    bool hasStrings = false;
    bool hasVersion = false;
    for (ULONG_PTR type : types) {
        hasStrings = hasStrings || type == reinterpret_cast<ULONG_PTR>(RT_STRING);
        hasVersion = hasVersion || type == reinterpret_cast<ULONG_PTR>(RT_VERSION);
    }
    HOST_CHECK(hasStrings);
    HOST_CHECK(hasVersion);

    // Strings are stored sixteen to a block; string 101 lives in block 7.
    std::vector<ULONG_PTR> blocks;
    EnumResourceNamesA(dll, RT_STRING, CollectName, reinterpret_cast<LONG_PTR>(&blocks));
    // Integer division drops the remainder: 101 / 16 = 6, and blocks are numbered from 1, hence 7.
    HOST_CHECK(IsOnly(blocks, kStartupMessageId / 16 + 1));
    std::vector<ULONG_PTR> languages;
    EnumResourceLanguagesA(dll, RT_STRING, MAKEINTRESOURCEA(kStartupMessageId / 16 + 1),
                           CollectLanguage, reinterpret_cast<LONG_PTR>(&languages));
    HOST_CHECK(IsOnly(languages, kUsEnglish));

    std::vector<ULONG_PTR> versions;
    EnumResourceNamesA(dll, RT_VERSION, CollectName, reinterpret_cast<LONG_PTR>(&versions));
    HOST_CHECK(IsOnly(versions, VS_VERSION_INFO));
    // CollectLanguage appends, so the language found for the strings must go first or IsOnly would
    // see two entries.
    languages.clear();
    EnumResourceLanguagesA(dll, RT_VERSION, MAKEINTRESOURCEA(VS_VERSION_INFO), CollectLanguage,
                           reinterpret_cast<LONG_PTR>(&languages));
    HOST_CHECK(IsOnly(languages, kUsEnglish));
}

// String 101 is the start-up failure message and the only string.
void CheckStringTable(HMODULE dll) {
    char text[256];
    std::memset(text, 0, sizeof text);
    const int length = LoadStringA(dll, kStartupMessageId, text, sizeof text);
    HOST_CHECK_EQ(length, std::strlen(kStartupMessage));
    HOST_CHECK_TEXT(text, kStartupMessage);

    // Block 7 covers ids 6 * 16 = 96 to 111. CheckResourceDirectory accepts no other block, so
    // these sixteen ids are the whole table.
    for (UINT id = 96; id < 112; ++id) {
        if (id == kStartupMessageId) continue;
        char other[64] = {};
        if (LoadStringA(dll, id, other, sizeof other) != 0) {
            std::printf("string %u is \"%s\"\n", id, other);
            HOST_CHECK(!"only string 101 is in the table");
        }
    }
}

// ---- version information through the API

std::vector<char> ReadVersionInfoA(const char* path) {
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeA(path, &handle);
    std::vector<char> info(size);
    // Size 0 and a failed read both end as an empty vector, the one case CheckResources tests for.
    if (size == 0 || !GetFileVersionInfoA(path, 0, size, info.data())) info.clear();
    return info;
}

void CheckFixedInfo(std::vector<char>& info) {
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT size = 0;
    // The pointer handed back lies inside info: nothing is to be freed, and it holds only while
    // the vector is neither resized nor destroyed.
    if (!HOST_CHECK(VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &size))) {
        return;
    }
    HOST_CHECK_EQ(size, sizeof(VS_FIXEDFILEINFO));
    HOST_CHECK_EQ(fixed->dwSignature, VS_FFI_SIGNATURE);
    HOST_CHECK_EQ(fixed->dwStrucVersion, VS_FFI_STRUCVERSION);
    // Each DWORD packs two numbers, high word first: 0x00010000 and 0x00000001 give 1, 0, 0, 1, as
    // in the version strings.
    HOST_CHECK_EQ(fixed->dwFileVersionMS, 0x00010000);
    HOST_CHECK_EQ(fixed->dwFileVersionLS, 0x00000001);
    HOST_CHECK_EQ(fixed->dwProductVersionMS, 0x00010000);
    HOST_CHECK_EQ(fixed->dwProductVersionLS, 0x00000001);
    HOST_CHECK_EQ(fixed->dwFileFlagsMask, VS_FFI_FILEFLAGSMASK);
    HOST_CHECK_EQ(fixed->dwFileFlags, 0);
    HOST_CHECK_EQ(fixed->dwFileOS, VOS__WINDOWS32);
    HOST_CHECK_EQ(fixed->dwFileOS, 4);
    HOST_CHECK_EQ(fixed->dwFileType, VFT_DLL);
    HOST_CHECK_EQ(fixed->dwFileType, 2);
    HOST_CHECK_EQ(fixed->dwFileSubtype, 0);
    HOST_CHECK_EQ(fixed->dwFileDateMS, 0);
    HOST_CHECK_EQ(fixed->dwFileDateLS, 0);
}

void CheckTranslation(std::vector<char>& info) {
    WORD* pair = nullptr;
    UINT size = 0;
    if (!HOST_CHECK(VerQueryValueA(info.data(), "\\VarFileInfo\\Translation",
                                   reinterpret_cast<void**>(&pair), &size))) {
        return;
    }
    HOST_CHECK_EQ(size, 2 * sizeof(WORD));  // one language and code page
    // pair[1] lies within the value only when both words are there; this guard covers a shorter
    // value.
    if (size >= 2 * sizeof(WORD)) {
        HOST_CHECK_EQ(pair[0], 0x0409);
        HOST_CHECK_EQ(pair[1], 0x04B0);
    }
}

// Shows only that the listed strings are there with the right text; extra strings go unseen here
// and are caught by CheckStringTableNode.
void CheckVersionStringsA(std::vector<char>& info) {
    for (const VersionString& entry : kVersionStrings) {
        char query[128];
        (void)std::snprintf(query, sizeof query, "\\StringFileInfo\\040904B0\\%s", entry.key);
        char* value = nullptr;
        UINT length = 0;
        const bool found =
            VerQueryValueA(info.data(), query, reinterpret_cast<void**>(&value), &length) != 0;
        Check(found, __FILE__, __LINE__, query);
        if (!found) continue;
        CheckText(value, entry.value, __FILE__, __LINE__, query);
    }
}

// ---- the raw version block: every node and nothing more

// One node of the version block: a length, a value length, a type, a key,
// a value and the child nodes, each part starting on a 32-bit boundary.
struct VersionNode {
    // The pointers lead into the loaded resource, which the node does not own. After ReadNode
    // succeeds, start < key < value <= children <= end.
    const BYTE* start = nullptr;
    WORD length = 0;
    WORD valueLength = 0;  // in characters for text, in bytes otherwise
    WORD type = 0;         // 1 text, 0 binary
    const WCHAR* key = nullptr;
    const BYTE* value = nullptr;
    const BYTE* children = nullptr;
    const BYTE* end = nullptr;
};

// Rounds the offset from base, not the address, up to a multiple of 4. The root's key ends at 6 +
// 32 = 38, and (38 + 3) & ~3 = 40 is where its value starts; 40 itself stays 40.
const BYTE* AlignedAfter(const BYTE* base, const BYTE* p) {
    const size_t offset = static_cast<size_t>(p - base);
    return base + ((offset + 3) & ~size_t{3});
}

// Reads the node at p, which must lie within [base, limit). False when it
// does not fit.
bool ReadNode(const BYTE* base, const BYTE* p, const BYTE* limit, VersionNode& node) {
    if (p == nullptr || limit - p < 6) return false;
    node.start = p;
    std::memcpy(&node.length, p, 2);
    std::memcpy(&node.valueLength, p + 2, 2);
    std::memcpy(&node.type, p + 4, 2);
    // The length counts the header too. A length of 0 let through would put node.end back at p and
    // keep Children on the same spot forever.
    if (node.length < 6 || node.length > limit - p) return false;
    node.end = p + node.length;
    node.key = reinterpret_cast<const WCHAR*>(p + 6);
    // The loop tests that the character lies within the node before reading it, so an unterminated
    // key stops at the end and is refused below.
    const WCHAR* k = node.key;
    while (reinterpret_cast<const BYTE*>(k + 1) <= node.end && *k != 0) ++k;
    if (reinterpret_cast<const BYTE*>(k + 1) > node.end) return false;
    node.value = AlignedAfter(base, reinterpret_cast<const BYTE*>(k + 1));
    // Text counts 16-bit characters: a valueLength of 18 is 36 bytes with type 1 but 18 bytes with
    // type 0.
    const size_t valueBytes = node.type == 1 ? node.valueLength * sizeof(WCHAR) : node.valueLength;
    // Padding after the key can carry value past end; that is tested first, since the negative
    // difference would turn huge when cast to size_t.
    if (node.value > node.end || valueBytes > static_cast<size_t>(node.end - node.value)) {
        return false;
    }
    node.children = AlignedAfter(base, node.value + valueBytes);
    // A value that ends unaligned at the node's end would round up past it; clamped, the node
    // simply has no children.
    if (node.children > node.end) node.children = node.end;
    return true;
}

// Every child must fit inside its parent, so the bounds checked at the root carry down. The walk
// stops at the first misfit, because only a node's length tells where the next one starts.
std::vector<VersionNode> Children(const BYTE* base, const VersionNode& parent) {
    std::vector<VersionNode> children;
    const BYTE* p = parent.children;
    // The difference is signed: when rounding carries p past end it is negative and the loop ends.
    while (parent.end - p >= 6) {
        VersionNode child;
        if (!ReadNode(base, p, parent.end, child)) {
            HOST_CHECK(!"version node fits its parent");
            break;
        }
        children.push_back(child);
        p = AlignedAfter(base, child.end);
    }
    return children;
}

bool KeyIs(const VersionNode& node, const char* key) {
    const WCHAR* k = node.key;
    if (k == nullptr) return false;
    for (; *key != '\0'; ++key, ++k) {
        // Going through unsigned char keeps a byte above 0x7f from being sign-extended. A node key
        // that ends early differs here too, so the scan stays inside it.
        if (*k != static_cast<WCHAR>(static_cast<unsigned char>(*key))) return false;
    }
    return *k == 0;
}

// The value of a text node as 8-bit text (the table holds ASCII only); false
// when a character is not ASCII or the value lacks its terminating zero.
bool TextValue(const VersionNode& node, char* out, size_t capacity) {
    // The length includes the terminating zero, so 0 is refused; the last line would otherwise
    // index out[-1].
    if (node.type != 1 || node.valueLength == 0 || node.valueLength > capacity) return false;
    const WCHAR* text = reinterpret_cast<const WCHAR*>(node.value);
    for (size_t i = 0; i < node.valueLength; ++i) {
        if (text[i] > 0x7f) return false;
        out[i] = static_cast<char>(text[i]);
    }
    return out[node.valueLength - 1] == '\0';
}

void CheckStringTableNode(const BYTE* base, const VersionNode& table) {
    HOST_CHECK(KeyIs(table, "040904B0"));
    const std::vector<VersionNode> strings = Children(base, table);
    HOST_CHECK_EQ(strings.size(), kVersionStringCount);
    bool seen[kVersionStringCount] = {};
    for (const VersionNode& node : strings) {
        size_t match = kVersionStringCount;
        for (size_t i = 0; i < kVersionStringCount; ++i) {
            if (KeyIs(node, kVersionStrings[i].key)) match = i;
        }
        // The order of the two tests keeps seen[] from being read at the no-match index. With the
        // count checked above, refusing unknown and repeated keys here leaves each string present
        // exactly once.
        if (!HOST_CHECK(match < kVersionStringCount && !seen[match])) continue;
        seen[match] = true;
        char value[256];
        const bool ok = TextValue(node, value, sizeof value);
        Check(ok, __FILE__, __LINE__, kVersionStrings[match].key);
        if (ok)
            CheckText(value, kVersionStrings[match].value, __FILE__, __LINE__,
                      kVersionStrings[match].key);
    }
}

// The version resource as stored: its fixed part, one string table with the
// eight strings, and one translation, nothing else.
void CheckRawVersionBlock(HMODULE dll) {
    HRSRC found = FindResourceA(dll, MAKEINTRESOURCEA(VS_VERSION_INFO), RT_VERSION);
    HGLOBAL loaded = found != nullptr ? LoadResource(dll, found) : nullptr;
    const BYTE* base = loaded != nullptr ? static_cast<const BYTE*>(LockResource(loaded)) : nullptr;
    if (!HOST_CHECK(base != nullptr)) return;
    const DWORD size = SizeofResource(dll, found);

    VersionNode root;
    if (!HOST_CHECK(ReadNode(base, base, base + size, root))) return;
    HOST_CHECK(KeyIs(root, "VS_VERSION_INFO"));
    HOST_CHECK_EQ(root.type, 0);
    HOST_CHECK_EQ(root.valueLength, sizeof(VS_FIXEDFILEINFO));

    const std::vector<VersionNode> parts = Children(base, root);
    HOST_CHECK_EQ(parts.size(), 2);
    int stringParts = 0;
    int variableParts = 0;
    for (const VersionNode& part : parts) {
        const std::vector<VersionNode> inner = Children(base, part);
        if (KeyIs(part, "StringFileInfo")) {
            ++stringParts;
            HOST_CHECK_EQ(inner.size(), 1);
            if (!inner.empty()) CheckStringTableNode(base, inner[0]);
        } else if (KeyIs(part, "VarFileInfo")) {
            ++variableParts;
            HOST_CHECK_EQ(inner.size(), 1);
            if (inner.empty()) continue;
            HOST_CHECK(KeyIs(inner[0], "Translation"));
            HOST_CHECK_EQ(inner[0].type, 0);
            static const BYTE kUsEnglishUnicode[] = {0x09, 0x04, 0xB0, 0x04};
            // The length is compared first, so memcmp reads only bytes that ReadNode found inside
            // the node.
            HOST_CHECK(inner[0].valueLength == sizeof kUsEnglishUnicode &&
                       std::memcmp(inner[0].value, kUsEnglishUnicode, sizeof kUsEnglishUnicode) ==
                           0);
        }
    }
    // The count of two parts alone would also accept two parts of the same kind; these tallies
    // need one of each.
    HOST_CHECK_EQ(stringParts, 1);
    HOST_CHECK_EQ(variableParts, 1);
}

}  // namespace

// The path must name the file that dll was loaded from: the API reads the version from disk, the
// other checks from the loaded module. Without version information the raw walk is skipped as
// well.
void CheckResources(HMODULE dll, const char* dllPath) {
    CheckResourceDirectory(dll);
    CheckStringTable(dll);

    std::vector<char> info = ReadVersionInfoA(dllPath);
    if (!HOST_CHECK(!info.empty())) return;
    CheckFixedInfo(info);
    CheckTranslation(info);
    CheckVersionStringsA(info);
    CheckRawVersionBlock(dll);
}

}  // namespace host
