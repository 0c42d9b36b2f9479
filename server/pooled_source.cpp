#include "server/pooled_source.h"

namespace tov::server {
namespace {

// Gives the store back on every way out, an exception's included.
class BorrowedStore {
public:
    BorrowedStore(StorePool& stores, std::string& error)
        : m_stores(stores), m_store(stores.Take(error)) {}
    ~BorrowedStore() { m_stores.Give(std::move(m_store)); }
    BorrowedStore(const BorrowedStore&) = delete;
    BorrowedStore& operator=(const BorrowedStore&) = delete;
    DirectoryStore* get() const { return m_store.get(); }

private:
    StorePool& m_stores;
    std::unique_ptr<DirectoryStore> m_store;
};

}  // namespace

bool PooledSource::FindPage(uint32_t kind, const DirRecord& query, int32_t flags, int32_t start,
                            int32_t maxCount, DirectoryPage& page, std::string& error) {
    const BorrowedStore store(m_stores, error);
    if (store.get() == nullptr) return false;
    return store.get()->FindPage(kind, query, flags, start, maxCount, page, error);
}

}  // namespace tov::server
