/*
 * Keeps the accounts of one domain in step with that domain's configuration. init stores the
 * context and registers four listeners, which on_shutdown takes back. From then on before_change
 * can drop a write, reload the blacklist or adjust the failed-login counts, before_delete passes a
 * removed account to delete_account_entries, and on_change refreshes derived state such as the
 * hash cost and the hint about outdated hashes. The small helpers in between wrap host reads and
 * writes, either in the extension's own domain or in the server's. The blacklist, the login counts
 * and the last hint each have their own mutex.
 */
#include "user_management.h"

#include <algorithm>
#include <chrono>

#include "Helper/secure_random.h"
#include "Helper/string_helper.h"
#include "account_record.h"
#include "crypto.h"

namespace OrvixUserManagement {

using OrvixSrv::ConstValueRef;
using OrvixSrv::EndpointInfo;
using OrvixSrv::ValueRef;
using OrvixSrv::ValueType;

namespace {

// The index is the numeric value of UserResult, so the order must follow that enum: 13, for
// example, gives INVALID_SYMBOL.
constexpr char const* kResultNames[] = {
    "SUCCESS",
    "ERROR_SALT",
    "GROUP_ACCESS",
    "USER_NOT_FOUND",
    "PARAMETER",
    "ERROR_ADDUSER",
    "ENABLEUSER",
    "REMOVEUSER",
    "RENAMEUSER",
    "USER_ALREADY_EXISTS",
    "INVALID_PASSWORD_LENGTH",
    "PASSWORD_BLACKLISTED",
    "INSUFFICIENT_PASSWORD_COMPLEXITY",
    "INVALID_SYMBOL",
    "PASSWORD_IN_HISTORY",
    "PASSWORD_CHANGE_TOO_SOON",
};

// Before-change (1), before-delete (2) and on-change (16) of every path of the domain.
constexpr int kConfigListenerFlags = 19;

constexpr uint32_t kBenchmarkIterations = 10000;
// This is kBenchmarkIterations times 250000 microseconds, so dividing it by the measured time
// gives the iterations that fill a quarter of a second. Both constants have to change together.
constexpr int64_t kBenchmarkTargetMicros = 2500000000;

}  // namespace

// Codes 0 to 15 index the table; from 16 on the answer is an empty string, not null.
char const* user_result_name(uint32_t code) { return code < std::size(kResultNames) ? kResultNames[code] : ""; }

// The host pointer is only stored here, so an object made with a null host can still answer
// error_string.
OrvixUserManagement::OrvixUserManagement(OrvixSrv::IOrvixSrvExtHost* host)
    : unmatched_record_(unmatchable_record()), host_(host) {}

OrvixUserManagement::~OrvixUserManagement() = default;

// own_context_ is set before any listener is registered, because config, write_server and
// own_domain all read it. The settings end up as a list with one entry holding the flags and the
// path pattern, and go only to the configuration listener.
OrvixSrv::ResultPair OrvixUserManagement::init(Context const& context, Value const&) {
    own_context_ = context;
    Value settings;
    Value entry;
    OrvixSrv::ObjectView const fields = ValueRef(entry).ensure_object();
    fields.insert("flags", Value(kConfigListenerFlags));
    Value paths;
    ValueRef(paths).ensure_vector() << Value("*");
    fields.insert("paths", std::move(paths));
    ValueRef(settings).ensure_vector() << std::move(entry);
    // Each cast selects the interface base whose pointer the host receives; on_shutdown has to
    // pass the same ones.
    host_->register_listener(context, static_cast<OrvixSrv::IOrvixSrvConfigListener*>(this), nullptr, &settings);
    host_->register_listener(context, static_cast<OrvixSrv::IOrvixSrvAuthListener*>(this), nullptr, nullptr);
    host_->register_listener(context, static_cast<OrvixSrv::IOrvixSrvRequestListener*>(this), nullptr, nullptr);
    host_->register_listener(context, static_cast<OrvixSrv::IOrvixSrvShutdownListener*>(this), nullptr, nullptr);
    return ResultPair();
}

OrvixSrv::String OrvixUserManagement::error_string(ErrorValue code) {
    return OrvixSrv::String(user_result_name(static_cast<uint32_t>(code)));
}

OrvixSrv::ErrorValue OrvixUserManagement::on_shutdown(Context const& context) {
    host_->unregister_listener(context, static_cast<OrvixSrv::IOrvixSrvConfigListener*>(this));
    host_->unregister_listener(context, static_cast<OrvixSrv::IOrvixSrvAuthListener*>(this));
    host_->unregister_listener(context, static_cast<OrvixSrv::IOrvixSrvRequestListener*>(this));
    host_->unregister_listener(context, static_cast<OrvixSrv::IOrvixSrvShutdownListener*>(this));
    return ErrorValue::SUCCESS;
}

// ---- Configuration access

OrvixSrv::Value OrvixUserManagement::config(std::string const& path) const {
    return host_->get_config_value(own_context_, path.c_str());
}

OrvixSrv::Value OrvixUserManagement::server_config(std::string const& path) const {
    return host_->get_config_value(own_context_.with_domain(kServerDomain), path.c_str());
}

// Runs under the context passed in, so the caller's endpoint flags count; write_server uses the
// extension's own context instead.
OrvixSrv::ErrorValue OrvixUserManagement::write(Context const& context, std::string const& path,
                                                Value const* value) const {
    return host_->set_config_value(context, path.c_str(), value);
}

OrvixSrv::ErrorValue OrvixUserManagement::write_server(std::string const& path, Value const* value) const {
    return host_->set_config_value(own_context_.with_domain(kServerDomain), path.c_str(), value);
}

// The flag is or-ed in, so the session's other endpoint bits stay. may_act_on_administrator and
// before_change accept the resulting context as internal.
OrvixSrv::Context OrvixUserManagement::internal(Context const& context) {
    Context copy(context);
    copy.session().set_endpoint_info(copy.session().endpoint_info() | EndpointInfo::Internal);
    return copy;
}

std::string OrvixUserManagement::user_group_path(std::string const& name) const {
    return "USERGROUPUSERS::" + own_domain() + "::" + name;
}

// In a context of domain A, the user A::bob becomes bob, while B::bob keeps its prefix and so
// cannot be mistaken for the local bob.
std::string OrvixUserManagement::caller_account(Context const& context) {
    std::string user = context.session().user();
    std::string const prefix = std::string(context.domain()) + "::";
    if (user.starts_with(prefix)) user.erase(0, prefix.size());
    return user;
}

bool OrvixUserManagement::may_act_on_administrator(Context const& context) const {
    if ((context.session().endpoint_info() & EndpointInfo::Internal) == EndpointInfo::Internal) return true;
    std::string const user = context.session().user();
    // The second comparison covers a session named with this extension's domain while the context
    // belongs to another one, where caller_account leaves the prefix in place.
    return caller_account(context) == kAdministrator || user == own_domain() + "::" + kAdministrator;
}

// ---- Configuration notifications

OrvixSrv::ResultPair OrvixUserManagement::before_change(Context const& context, char const* path,
                                                        OrvixSrv::ValueRef value, char const*) {
    std::string_view const where = path != nullptr ? path : "";
    bool const internal_caller = (context.session().endpoint_info() & EndpointInfo::Internal) == EndpointInfo::Internal;
    // The name is searched anywhere in the path, so the administrator's record and each member
    // below it are covered. This check comes first, so an ignored write touches neither the
    // blacklist nor the counts.
    if (!internal_caller && where.find(kAdministrator) != std::string_view::npos) return ErrorValue::IGNORE;

    if (where == "PASSWORD_BLACKLIST") {
        char const* const text = value.type() == ValueType::String ? value.get_string() : "";
        // Parsed before the lock is taken, so blacklist_mutex_ is held only for the swap of the
        // finished set. A value that is not a string counts as empty text.
        std::set<std::string> lines = parse_blacklist(text != nullptr ? text : "");
        std::lock_guard const lock(blacklist_mutex_);
        blacklist_ = std::move(lines);
    }

    std::vector<std::string> const parts = OrvixSrv::Strings::split(where, "::");
    // Matches a write to the member itself, such as USERS::bob::ENABLED, which splits into exactly
    // three parts.
    if (parts.size() == 3 && parts[0] == "USERS" && parts[2] == Member::kEnabled) {
        if (value.get_bool()) {
            std::lock_guard const lock(counter_mutex_);
            failed_logins_[parts[1]] = 0;
        } else {
            {
                // A lockout still being written keeps the count it reached, also when the account was enabled
                // (and its count cleared) after the lockout was decided: a locked account answers as locked.
                std::lock_guard const lock(counter_mutex_);
                auto const pending = pending_lockouts_.find(parts[1]);
                if (pending != pending_lockouts_.end()) {
                    int32_t& count = failed_logins_[parts[1]];
                    // With a pending lockout at 5, a count cleared to 0 goes back to 5, while a
                    // count of 7 stays.
                    count = std::max(count, pending->second.count);
                }
            }
            // Called after the inner scope has released counter_mutex_, which is not recursive: a
            // path leading back into before_change would otherwise block on it.
            force_logout(context, parts[1], 0);
        }
    }
    return ResultPair();
}

OrvixSrv::ResultPair OrvixUserManagement::before_delete(Context const&, char const* path, ConstValueRef, char const*) {
    std::vector<std::string> const parts = OrvixSrv::Strings::split(path != nullptr ? path : "", "::");
    // Only the removal of a whole record counts: USERS::bob has two parts, USERS::bob::SECRET has
    // three and passes through.
    if (parts.size() == 2 && parts[0] == "USERS") return delete_account_entries(parts[1]);
    return ResultPair();
}

OrvixSrv::ResultPair OrvixUserManagement::on_change(Context const& context, char const* path, char const*) {
    std::string_view const where = path != nullptr ? path : "";
    // The separator is part of the prefix, so a setting whose name merely begins with USERS does
    // not trigger a scan of the accounts.
    if (where == "USERS" || where.starts_with("USERS::")) update_outdated_hash_hint();
    if (where == "ENABLE_TWO_FACTOR_AUTHENTICATION") return take_two_factor_mode(context);
    if (where == "HASH_ITERATIONS") return take_hash_iterations(context);
    return ResultPair();
}

// ---- Hashes

void OrvixUserManagement::update_outdated_hash_hint() {
    Value users = config("USERS");
    std::string list;
    if (users.type() == ValueType::Map || users.type() == ValueType::Struct) {
        for (auto const& [name, record] : ValueRef(users).get_object().entries()) {
            ConstValueRef const password = record[Member::kPassword];
            // An account without a password has no hash that could be outdated.
            if (password.type() != ValueType::String || password.empty()) continue;
            if (!AccountRecord(record, std::string(name)).has_outdated_hash()) continue;
            if (!list.empty()) list += ", ";
            list += name;
        }
    }
    {
        // Comparing and storing happen under one lock, so two threads that found the same list
        // send a single hint. The lock is gone before the host is called. As last_hint_ starts
        // empty, nothing is sent while no outdated hash has been found.
        std::lock_guard const lock(hint_mutex_);
        if (list == last_hint_) return;
        last_hint_ = list;
    }
    OrvixSrv::Alarm alarm(own_context_, "OUTDATED_HASH_ALGORITHM_HINT");
    alarm.set_severity(OrvixSrv::Severity::Warning);
    alarm.set_id(201);
    // Names in the list raise the alarm; an empty list, reached once the last account is upgraded
    // or gone, resets the alarm of the same name and id.
    if (!list.empty()) {
        alarm.set_confirmation_state(OrvixSrv::AlarmConfirmationState::Wait);
        alarm.parameters().ensure_object().insert_or_update("0", Value(list));
    } else {
        alarm.set_confirmation_state(OrvixSrv::AlarmConfirmationState::Reset);
        alarm.set_time_cleared(OrvixSrv::Timestamp::now());
    }
    Context const server = own_context_.with_domain(kServerDomain);
    OrvixSrv::Event event(server, "CONFIGURATION_HINT");
    event.set_time_received(OrvixSrv::Timestamp::now());
    event.set_payload(Value(static_cast<OrvixSrv::ConstAlarmView>(alarm)));
    host_->send(server, static_cast<OrvixSrv::ConstEventView>(event), OrvixSrv::EventLifetime::Temporary);
}

OrvixSrv::ResultPair OrvixUserManagement::take_hash_iterations(Context const& context) {
    int32_t const configured = config("HASH_ITERATIONS").get_int32();
    // The exchange comes first, so the first call uses up the benchmark even when the configured
    // value is high enough to skip it. If the write below leads to on_change again, that pass
    // finds the flag set and does not measure or write a second time.
    if (!benchmark_done_.exchange(true) && configured <= kMinimumHashIterations) {
        int32_t result = kMinimumHashIterations;
        std::optional<Bytes> const salt = OrvixSrv::SSL::random_bytes(kSaltSize);
        if (salt) {
            auto const start = std::chrono::steady_clock::now();
            pbkdf2_sha512_hex("benchmark", *salt, kBenchmarkIterations, 64);
            int64_t const micros =
                std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
            if (micros > 0) {
                // If 10000 iterations took 5000 microseconds, this gives 500000. The cap keeps the
                // cast within int32_t, and the next line lifts slow results, such as 100000, to
                // the minimum of 210000. Without a salt or a measurable time the minimum stands.
                int64_t const scaled = std::min<int64_t>(kBenchmarkTargetMicros / micros, 2147483647);
                result = static_cast<int32_t>(std::max<int64_t>(kMinimumHashIterations, scaled));
            }
        }
        Value const written(result);
        write(context, "HASH_ITERATIONS", &written);
        hash_iterations_.exchange(result);
        update_outdated_hash_hint();
        return ResultPair();
    }
    // A configured value below the minimum is raised in memory only; the setting itself stays as
    // written.
    hash_iterations_.exchange(std::max(configured, kMinimumHashIterations));
    update_outdated_hash_hint();
    return ResultPair();
}

}  // namespace OrvixUserManagement
