/*
 * Turns the outcome of one call into a reason and a text that stay with the calling thread until
 * the next recorded outcome. A scope registers itself in a thread slot, which is how RefuseCall
 * finds it without being handed it, and meanwhile it lends its capture buffer to the session.
 * Finish then weighs the result, a refusal and the capture, and writes the thread's record. That
 * record outlives the scope, so LastFailure can read it after the call has returned.
 */
#include "lookup/call_failure.h"

#include <cstdlib>
#include <cstring>

#include "DllTovFtpCtrl.h"
#include "lookup/failure_reason.h"
#include "lookup/login_settings.h"
#include "session/debug_output.h"
#include "session/thread_slot.h"

namespace tov {
namespace {

// Must stay plain data: the Windows path gets it from calloc and gives it back with free, so no
// constructor or destructor runs. All zero bytes mean no failure and an empty text.
struct ThreadFailure {
    int reason;
    char text[kFailureTextSize];
};

#ifdef _WIN32
// Made on the thread's first failed call, released by ReleaseThreadFailure.
ThreadFailure* LastOfThread(bool create) {
    auto* last = static_cast<ThreadFailure*>(GetThreadSlot(ThreadSlot::LastFailure));
    if (last == nullptr && create) {
        // When memory runs out, the slot and the return value stay null, and Finish passes the
        // result on unrecorded.
        last = static_cast<ThreadFailure*>(std::calloc(1, sizeof(ThreadFailure)));
        SetThreadSlot(ThreadSlot::LastFailure, last);
    }
    return last;
}
#else
// Plain data, constant-initialised: no set-up and no destructor per thread.
thread_local ThreadFailure t_last = {};
ThreadFailure* LastOfThread(bool) { return &t_last; }
#endif

CallFailureScope* ActiveScope() {
    return static_cast<CallFailureScope*>(GetThreadSlot(ThreadSlot::FailureScope));
}

const char* SettingsProblemText(SettingsProblem problem) {
    switch (problem) {
        case SettingsProblem::File:
            return "the settings file is there but cannot be read";
        case SettingsProblem::MaxGroupEntries:
            return "the setting MaxGroupEntries is not a positive number";
        case SettingsProblem::Pipelining:
            return "the setting Pipelining is not yes or no";
        case SettingsProblem::Credential:
            return "LoginUser or LoginPassword holds CR or LF or is too long";
        case SettingsProblem::CallTimeout:
            return "the setting CallTimeout is not a number of seconds from 1 to 86400";
        default:
            return "the settings were refused";
    }
}

// Overwrites every occurrence of secret in text.
void Mask(char* text, const char* secret) {
    // An empty secret would match at every position with length 0, and the loop below would never
    // move on.
    if (secret == nullptr || secret[0] == '\0') return;
    const size_t length = std::strlen(secret);
    for (char* found = std::strstr(text, secret); found != nullptr;
         found = std::strstr(found + length, secret)) {
        std::memset(found, '*', length);
    }
}

}  // namespace

// The outer scope is read from the slot before this one takes its place, so nested scopes form a
// chain.
CallFailureScope::CallFailureScope() : m_outer(ActiveScope()) {
    SetThreadSlot(ThreadSlot::FailureScope, this);
    CaptureThreadFailures(&m_capture);
}

CallFailureScope::~CallFailureScope() {
    SetThreadSlot(ThreadSlot::FailureScope, m_outer);
    CaptureThreadFailures(m_outer != nullptr ? &m_outer->m_capture : nullptr);
    // The refused reply may have repeated what the call sent.
    std::memset(m_capture.reply, 0, sizeof m_capture.reply);
}

int CallFailureScope::Finish(int result, const char* server, int port, const char* password) {
    // A thread whose calls never failed has nothing to clear.
    ThreadFailure* record = LastOfThread(result != TOV_RESULT_OK);
    if (record == nullptr) return result;
    ThreadFailure& last = *record;
    // Setting up the builder empties the text, so a success leaves no old text behind even though
    // it adds none.
    TextBuilder text(last.text, sizeof last.text);
    if (result == TOV_RESULT_OK) {
        last.reason = TOV_FAILURE_NONE;
        return result;
    }
    if (result == TOV_RESULT_MORE_RECORDS) {
        last.reason = TOV_FAILURE_TOO_MANY_RECORDS;
        text.Add("the server holds more records for the name than the array has room for");
    } else if (m_refusal != TOV_FAILURE_NONE) {
        last.reason = m_refusal;
        text.Add(m_refusalText);
    } else if (m_capture.captured) {
        // Masking has to come before the description: AddEscaped rewrites some bytes, such as a
        // backslash to \x5c, and a password holding one would no longer be found.
        Mask(m_capture.reply, password);
        last.reason = ClassifyFailure(m_capture.failure);
        DescribeFailure(m_capture.failure, m_capture.reply, server, port, text);
    } else if (result == TOV_RESULT_FAILED) {
        last.reason = TOV_FAILURE_NOT_FOUND;
        text.Add("no matching record");
    } else {
        // The session refused the address before connecting.
        last.reason = TOV_FAILURE_BAD_ARGUMENTS;
        text.Add(
            "the server is not a dotted-decimal IPv4 address of a host"
            " (host names are not looked up)");
    }
    return result;
}

int CallFailureScope::Reason() const {
    const ThreadFailure* last = LastOfThread(false);
    return last != nullptr ? last->reason : TOV_FAILURE_NONE;
}

const char* CallFailureScope::Text() const {
    const ThreadFailure* last = LastOfThread(false);
    return last != nullptr ? last->text : "";
}

void RefuseCall(int reason, const char* text) {
    CallFailureScope* scope = ActiveScope();
    if (scope == nullptr || scope->m_refusal != TOV_FAILURE_NONE) return;
    scope->m_refusal = reason;
    scope->m_refusalText = text;
}

void RefuseSettings(SettingsProblem problem) {
    RefuseCall(TOV_FAILURE_SETTINGS, SettingsProblemText(problem));
}

int LastFailure(char* text, int textSize) {
    const ThreadFailure* last = LastOfThread(false);
    if (text != nullptr && textSize > 0) {
        // Cut to fit: with textSize 8, "no matching record" arrives as "no matc" and a NUL.
        TextBuilder(text, static_cast<size_t>(textSize)).Add(last != nullptr ? last->text : "");
    }
    return last != nullptr ? last->reason : TOV_FAILURE_NONE;
}

void ReleaseThreadFailure() {
#ifdef _WIN32
    std::free(LastOfThread(false));
    // Clearing the slot keeps later calls on this thread from using or freeing the released record
    // again.
    SetThreadSlot(ThreadSlot::LastFailure, nullptr);
#endif
}

}  // namespace tov
