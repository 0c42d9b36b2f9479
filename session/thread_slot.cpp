#include "session/thread_slot.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace tov {
namespace {

constexpr int kSlotCount = static_cast<int>(ThreadSlot::Count);

#ifdef _WIN32

// Made with the module's other static objects, so at load and unload.
class TlsIndexes {
public:
    TlsIndexes() {
        for (DWORD& index : m_index) index = TlsAlloc();
    }
    ~TlsIndexes() {
        for (DWORD index : m_index) {
            if (index != TLS_OUT_OF_INDEXES) TlsFree(index);
        }
    }
    TlsIndexes(const TlsIndexes&) = delete;
    TlsIndexes& operator=(const TlsIndexes&) = delete;

    DWORD Of(ThreadSlot slot) const { return m_index[static_cast<int>(slot)]; }

private:
    DWORD m_index[kSlotCount];
};

TlsIndexes g_indexes;

}  // namespace

void* GetThreadSlot(ThreadSlot slot) {
    const DWORD index = g_indexes.Of(slot);
    return index == TLS_OUT_OF_INDEXES ? nullptr : TlsGetValue(index);
}

void SetThreadSlot(ThreadSlot slot, void* value) {
    const DWORD index = g_indexes.Of(slot);
    if (index != TLS_OUT_OF_INDEXES) TlsSetValue(index, value);
}

#else

// Plain pointers, constant-initialised: no set-up and no destructor per thread.
thread_local void* t_slots[kSlotCount] = {};

}  // namespace

void* GetThreadSlot(ThreadSlot slot) { return t_slots[static_cast<int>(slot)]; }

void SetThreadSlot(ThreadSlot slot, void* value) { t_slots[static_cast<int>(slot)] = value; }

#endif

}  // namespace tov
