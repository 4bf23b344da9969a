// Which diagnostics messages go to a diagnostics file instead of the databases, and to which one.

#include <cmath>
#include <limits>
#include <string_view>

#include "Helper/log.h"
#include "logger/orvix_sqlite_logger.h"
#include "logger_texts.h"

namespace OrvixSrv::SqliteLogger {
namespace {

constexpr std::string_view kUpnpPrefix = "UPNP_";

// A configured number cut to the integer type; beyond its range it saturates, and NaN reads 0, so that no
// setting can make the cast undefined.
template <class Integer>
Integer truncated(double value) {
    // NaN compares false with everything, so it would pass both range checks below and reach the
    // cast.
    if (std::isnan(value)) return 0;
    if (value <= static_cast<double>(std::numeric_limits<Integer>::min())) return std::numeric_limits<Integer>::min();
    // The int64_t maximum has no exact double and rounds up to 2^63, so the test is >= and a value
    // of exactly 2^63 saturates instead of being cast. For int32_t, 3e9 gives 2147483647 and 10.9
    // gives 10.
    if (value >= static_cast<double>(std::numeric_limits<Integer>::max())) return std::numeric_limits<Integer>::max();
    return static_cast<Integer>(value);
}

// The first match wins: UPNP_ names of the server domain, session messages, extension-process
// messages, then the general file for the rest.
DiagnosticsFile file_for(ConstMessageView message) {
    std::string_view const name = message.name();
    if (std::string_view(message.domain()) == kServerDomain && name.starts_with(kUpnpPrefix)) {
        return DiagnosticsFile::UPnP;
    }
    if (is_session_message(message)) {
        ConstValueRef const container = message.parameters()["0"];
        // Parameter "0" has to be a Bool and true to choose the container file; a false value or
        // another type means the client file.
        return container.type() == ValueType::Bool && container.get_bool() ? DiagnosticsFile::ExtensionContainer
                                                                           : DiagnosticsFile::Client;
    }
    if (is_extension_process_message(message)) return DiagnosticsFile::ExtensionProcess;
    return DiagnosticsFile::General;
}

}  // namespace

void OrvixSqliteLogger::read_diagnostics_settings() {
    redirect_diagnostics_ = host_->get_config_value(extension_context_, kRedirectSetting).get_bool();
    auto const max_size =
        truncated<int64_t>(host_->get_config_value(extension_context_, kMaxFileSizeSetting).get_double());
    auto const max_count =
        truncated<int32_t>(host_->get_config_value(extension_context_, kMaxArchiveCountSetting).get_double());
    // Writer i takes suffix i, so the suffixes have to stand in the order of DiagnosticsFile,
    // whose values index the same array in route_diagnostics.
    for (std::size_t i = 0; i < diagnostics_writers_.size(); ++i) {
        diagnostics_writers_[i].configure(max_size, max_count, extension_context_.domain(),
                                          kDiagnosticsFileSuffixes[i]);
    }
}

// Answers IGNORE for an event it does not take: no message payload, another severity, or
// redirection turned off. A default ResultPair means the event was handed to a writer.
ResultPair OrvixSqliteLogger::route_diagnostics(ConstEventView event) {
    ConstValueRef const payload = event.payload();
    if (payload.type() != ValueType::Message) return ResultPair(ErrorValue::IGNORE);
    ConstMessageView const message = payload.get_message();
    if (message.severity() != Severity::Diagnostics || !redirect_diagnostics_) return ResultPair(ErrorValue::IGNORE);

    std::string localized;
    if (!is_session_diag_message(message)) {
        // localize gets a pointer to a copy, so the event's own message stays as it was received.
        Message copy(message);
        localized = host_->localize(extension_context_, &copy).name();
        if (localized.empty()) localized = message.name();
    }
    diagnostics_writers_[static_cast<std::size_t>(file_for(message))].write_record(event, localized);

    // exchange returns the earlier value, so of several threads arriving together just one sends
    // the notice.
    if (!redirect_notice_sent_.exchange(true)) {
        Message notice;
        notice.set_name(kRedirectNotice);
        notice.set_severity(Severity::Verbose);
        notice.set_domain(extension_context_.domain());
        notice.set_time_raised(Timestamp::now());
        RedirectToYamlFile const& general = diagnostics_writers_[static_cast<std::size_t>(DiagnosticsFile::General)];
        notice.parameters().ensure_object().insert("0", general.file_base(kDiagnosticsRecordName).c_str());
        host_->send(extension_context_, static_cast<ConstMessageView>(notice), EventLifetime::Persistent);
    }
    return ResultPair();
}

void OrvixSqliteLogger::stop_diagnostics_writers() {
    // The extension-process file first, the general file last.
    for (auto it = diagnostics_writers_.rbegin(); it != diagnostics_writers_.rend(); ++it) it->stop(kWriterStopLimitMs);
}

}  // namespace OrvixSrv::SqliteLogger
