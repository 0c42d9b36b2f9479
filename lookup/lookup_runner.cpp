#include "lookup/lookup_runner.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "lookup/call_failure.h"
#include "lookup/group_entry_convert.h"
#include "lookup/login_settings.h"
#include "lookup/text_field.h"
#include "query/query_formats.h"
#include "session/ftp_ctrl.h"
#include "session/session_observer.h"

namespace tov {
namespace {

static_assert(kMaxIdLength + 1 == sizeof(DirRecord::Id24), "id limit follows Id24");
static_assert(kMaxKeyLength + 1 == sizeof(DirRecord::Key32), "key limit follows Key32");
static_assert(kMaxNameLength + 1 == sizeof(DirRecord::Name), "name limit follows Name");

bool CanLogIn(const LookupTarget& target) {
    if (target.server == nullptr) {
        RefuseCall(TOV_FAILURE_BAD_ARGUMENTS, "a null pointer argument");
        return false;
    }
    if (!IsValidCredential(target.user) || !IsValidCredential(target.password)) {
        RefuseSettings(SettingsProblem::Credential);
        return false;
    }
    return true;
}

bool HasText(const char* text) { return text != nullptr && text[0] != '\0'; }

enum class PassEnd { Complete, Failed };

// What the call may still deliver: entries up to its bound, if it has one.
struct EntryBudget {
    int64_t delivered = 0;
    int64_t bound = 0;  // 0: none

    // False when a pass that reports `total`, `running` of which are in,
    // would carry the call past its bound.
    bool Admits(int32_t total, int32_t running) const {
        return bound == 0 || delivered + (static_cast<int64_t>(total) - running) <= bound;
    }
};

// The call goes on without pipelining on a fresh session (Connect closes
// the old one first); true once logged in.
bool Resume(CFtpCtrl& session, const LookupTarget& target) {
    session.SetPipelining(false);
    return session.Connect(target.server, target.port, target.user, target.password);
}

// Connects and logs in. A login whose pipelined commands the server threw
// away is made again, step by step, on a fresh connection.
bool ConnectSession(CFtpCtrl& session, const LookupTarget& target) {
    session.SetCallDeadline(target.callDeadline);
    session.SetPipelining(target.pipelining);
    session.SetTls(target.tls);
    if (session.Connect(target.server, target.port, target.user, target.password)) return true;
    return session.PipelinedCommandsDropped() && Resume(session, target);
}

// Pages through every record of one kind, 20 at a time, on a logged-in
// session, from record `running` on. On every return `totals.reported` holds
// `before` plus the pass's latest Total (0 before any).
PassEnd RunPass(CFtpCtrl& session, uint32_t kind, const char* name,
                DirRecord (&page)[kGroupPageSize], GroupEntrySink& sink, EntryBudget& budget,
                ListingTotals& totals, int64_t before, int32_t& running) {
    int32_t total = 0;
    for (;;) {
        DirRecord query;
        std::memset(&query, 0, sizeof query);
        CopyIntoField(query.Name, name);  // fits: checked before connecting

        // Every page of the first kind that succeeds is followed by another
        // exchange: its next page, or the first page of the second kind.
        const NextExchange next =
            kind == QK_PRIMARY ? NextExchange::Certain : NextExchange::Uncertain;
        const int received =
            session.Query(kind, &query, running, kGroupPageSize, page, &total, next);
        if (received < 0 || received > kGroupPageSize) return PassEnd::Failed;
        totals.reported = before + (total > 0 ? total : 0);
        // A server that announces more than the caller has room for.
        if (!budget.Admits(total, running)) {
            ReportFailure(FailedStep::ListingBound, FailureCause::Unusable);
            return PassEnd::Failed;
        }

        // Entries this pass may still deliver under the latest total.
        const int64_t room = static_cast<int64_t>(total) - running;
        // Never more than the total: with the check above, never past the bound.
        const int deliver = room < received ? static_cast<int>(room > 0 ? room : 0) : received;
        GroupEntry entry;
        int accepted = 0;
        for (; accepted < deliver && sink.HasRoom(); ++accepted) {
            ConvertToGroupEntry(page[accepted], entry);
            sink.Accept(entry);
        }
        running += deliver;
        budget.delivered += accepted;
        // A full sink: the rest of this pass is only counted, never asked for.
        if (accepted < deliver || (running < total && deliver == received && !sink.HasRoom())) {
            totals.overflowed = true;
            return PassEnd::Complete;
        }

        if (running == total && deliver == received) return PassEnd::Complete;
        // More records than the total, or a page without records while
        // short of the total or past it: the pages do not add up.
        if (deliver < received || received == 0) {
            ReportFailure(FailedStep::Listing, FailureCause::Unusable);
            return PassEnd::Failed;
        }
    }
}

}  // namespace

int RunAddressLookup(const LookupTarget& target, const char* id, const char* key, char* address) {
    if (address == nullptr) RefuseCall(TOV_FAILURE_BAD_ARGUMENTS, "a null pointer argument");
    if (address == nullptr || !CanLogIn(target)) return TOV_RESULT_NO_SESSION;
    if (!FitsField<sizeof(DirRecord::Id24)>(id)) {
        RefuseCall(TOV_FAILURE_BAD_ARGUMENTS, "the id is longer than 23 characters");
        return TOV_RESULT_FAILED;
    }
    if (!FitsField<sizeof(DirRecord::Key32)>(key)) {
        RefuseCall(TOV_FAILURE_BAD_ARGUMENTS, "the key is longer than 31 characters");
        return TOV_RESULT_FAILED;
    }
    if (!HasText(id) && !HasText(key)) {
        RefuseCall(TOV_FAILURE_BAD_ARGUMENTS, "neither an id nor a key was given");
        return TOV_RESULT_FAILED;
    }

    CFtpCtrl session;
    if (!ConnectSession(session, target)) return TOV_RESULT_NO_SESSION;
    bool resumed = false;
    char* found = nullptr;
    for (const uint32_t kind : {QK_PRIMARY, QK_SECONDARY}) {
        found = session.LookupAddress(kind, id, key);
        // The PASV sent with the login was thrown away: this kind again.
        if (found == nullptr && !resumed && session.PipelinedCommandsDropped()) {
            resumed = true;
            if (Resume(session, target)) found = session.LookupAddress(kind, id, key);
        }
        if (found != nullptr) break;
    }
    if (found != nullptr) {
        // At most 24 characters: the address text of one record.
        std::memcpy(address, found, std::strlen(found) + 1);
        std::free(found);
    }
    session.Disconnect();
    return found != nullptr ? TOV_RESULT_OK : TOV_RESULT_FAILED;
}

int RunGroupListing(const LookupTarget& target, const char* name, GroupEntrySink& sink,
                    int32_t maxEntries, ListingTotals* totals) {
    if (maxEntries < 0) RefuseSettings(SettingsProblem::MaxGroupEntries);
    if (!CanLogIn(target) || maxEntries < 0) return TOV_RESULT_NO_SESSION;
    if (!FitsField<sizeof(DirRecord::Name)>(name)) {
        RefuseCall(TOV_FAILURE_BAD_ARGUMENTS, "the name is longer than 67 characters");
        return TOV_RESULT_FAILED;
    }

    CFtpCtrl session;
    if (!ConnectSession(session, target)) return TOV_RESULT_NO_SESSION;
    sink.Begin();

    // One page buffer serves every page of both passes.
    DirRecord page[kGroupPageSize];
    EntryBudget budget;
    budget.bound = maxEntries;
    ListingTotals ignored;
    ListingTotals& learnt = totals != nullptr ? *totals : ignored;
    learnt = ListingTotals{};
    bool resumed = false;
    for (const uint32_t kind : {QK_PRIMARY, QK_SECONDARY}) {
        int32_t running = 0;
        const int64_t before = learnt.reported;
        PassEnd end = RunPass(session, kind, name, page, sink, budget, learnt, before, running);
        // A PASV sent ahead was thrown away: every entry so far is in, so
        // the pass goes on from the next one, once.
        if (end == PassEnd::Failed && !resumed && session.PipelinedCommandsDropped()) {
            resumed = true;
            if (Resume(session, target)) {
                end = RunPass(session, kind, name, page, sink, budget, learnt, before, running);
            }
        }
        // On failure the session's destructor closes what is still open.
        if (end == PassEnd::Failed) return TOV_RESULT_FAILED;
    }
    session.Disconnect();
    return learnt.overflowed ? TOV_RESULT_MORE_RECORDS : TOV_RESULT_OK;
}

}  // namespace tov
