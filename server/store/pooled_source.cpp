#include "server/store/pooled_source.h"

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
    DirectoryConnection* get() const { return m_store.get(); }

private:
    StorePool& m_stores;
    std::unique_ptr<DirectoryConnection> m_store;
};

}  // namespace

bool PooledSource::FindPage(uint32_t kind, const DirRecord& query, int32_t flags, int32_t start,
                            int32_t maxCount, DirectoryPage& page, std::string& error) {
    for (int attempt = 0;; ++attempt) {
        const BorrowedStore store(m_stores, error);
        if (store.get() != nullptr &&
            store.get()->FindPage(kind, query, flags, start, maxCount, page, error)) {
            m_stores.Outages().Succeeded();
            return true;
        }
        // A kept connection that lost its database (which has restarted
        // since, or moved) is no proof of an outage: once, try a fresh one.
        if (attempt == 0 && store.get() != nullptr && !store.get()->Usable()) {
            m_stores.DropIdle();
            continue;
        }
        m_stores.Outages().Failed(error);
        return false;
    }
}

}  // namespace tov::server
