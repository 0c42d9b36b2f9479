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

// Calls FindPage on `store` with `watch` told before and after.
bool WatchedFind(DirectoryConnection& store, uint32_t kind, const DirRecord& query, int32_t flags,
                 int32_t start, int32_t maxCount, DirectoryPage& page, std::string& error,
                 const StoreWatch& watch, bool& givenUp) {
    if (watch && !watch(&store)) {
        givenUp = true;
        error = "lookup given up";
        return false;
    }
    const bool found = store.FindPage(kind, query, flags, start, maxCount, page, error);
    if (watch && !watch(nullptr)) givenUp = true;
    return found;
}

}  // namespace

bool FindPageOnPool(StorePool& stores, uint32_t kind, const DirRecord& query, int32_t flags,
                    int32_t start, int32_t maxCount, DirectoryPage& page, std::string& error,
                    const StoreWatch& watch) {
    for (int attempt = 0;; ++attempt) {
        const BorrowedStore store(stores, error);
        bool givenUp = false;
        if (store.get() != nullptr && WatchedFind(*store.get(), kind, query, flags, start, maxCount,
                                                  page, error, watch, givenUp)) {
            stores.Outages().Succeeded();
            return true;
        }
        // A lookup given up on was interrupted: no sign of the database.
        if (givenUp) return false;
        // A kept connection that lost its database (which has restarted
        // since, or moved) is no proof of an outage: once, try a fresh one.
        if (attempt == 0 && store.get() != nullptr && !store.get()->Usable()) {
            stores.DropIdle();
            continue;
        }
        stores.Outages().Failed(error);
        return false;
    }
}

bool PooledSource::FindPage(uint32_t kind, const DirRecord& query, int32_t flags, int32_t start,
                            int32_t maxCount, DirectoryPage& page, std::string& error) {
    return FindPageOnPool(m_stores, kind, query, flags, start, maxCount, page, error, {});
}

}  // namespace tov::server
