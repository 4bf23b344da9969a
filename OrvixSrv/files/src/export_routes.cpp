// The downloads of the route "/Export": a domain's configuration as a JSON file the server command Import
// reads back, and the server's event log as JSON, HTML or CSV. Each is made on request and never stored.

#include <array>
#include <utility>

#include "Helper/directory.h"
#include "Helper/json_text.h"
#include "Helper/log.h"
#include "Helper/memory.h"
#include "Helper/path_text.h"
#include "Helper/path_validation.h"
#include "Helper/server_names.h"
#include "Helper/ssl/data_protection.h"
#include "Helper/ssl/self_signed_certificates.h"
#include "Helper/string_helper.h"
#include "Helper/symbol_path.h"
#include "Helper/time_text.h"
#include "Helper/url.h"
#include "Helper/value_paging.h"
#include "OrvixSrv/Command.h"
#include "WebSrv/http_request.h"
#include "config/extension_files.h"
#include "files/file_handler.h"
#include "files/file_handler_host.h"
#include "files/server_page.h"
#include "lua/page_template.h"
#include "requests/command_bits.h"
#include "requests/json_protocol.h"
#include "requests/request_data.h"
#include "values/schema_value_paths.h"

namespace OrvixSrv {

namespace {

using OrvixWebSrv::HttpRequestFlag;

// Both lengths count the closing slash, so that substr at that length begins with the domain: in
// "/Export/Sales" position 8 is the "S". They have to change together with the paths of the
// routes.
constexpr std::size_t kExportPrefixLength = 8;         // "/Export/"
constexpr std::size_t kLocalizationPrefixLength = 20;  // "/ExportLocalization/"
constexpr char kFilterParameter[] = "Filter";
constexpr char kConfigSuffix[] = ".Config";
constexpr char kConfigVersion[] = "configVersion";
constexpr char kExportFailedLog[] = "ERROR";
constexpr char kFilterNotFound[] = "FILE_ERROR_NOT_FOUND";
constexpr char kEncodeFailed[] = "ENCODE_FAILED";
// Set on every new command: the read value is written even when it is null. A part of a configuration is
// written as a value.
constexpr uint32_t kWriteNullRead = 0x40000;
constexpr char kListEvents[] = "ListEvents";
constexpr char kLogTemplate[] = "lp_snippets/download_table.lp";
constexpr char kLogTitle[] = "EXPORT_LOG_TITLE";
constexpr int32_t kExportForbidden = 403;
constexpr int32_t kExportFailed = 500;
constexpr int32_t kExportEmpty = 404;
constexpr int32_t kExportOk = 200;
// The columns of every log format, in their order.
constexpr std::array<char const*, 4> kLogColumns = {"timeReceived", "severity", "domain", "localizedString"};

std::string text_of_bytes(std::vector<uint8_t> const& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::map<std::string, std::string> query_of(std::string const& uri) {
    return Http::parse_query(Http::parse_url(uri).query);
}

// A missing parameter reads the same as an empty one: export_configuration takes both as a request
// for the whole configuration.
std::string parameter(std::map<std::string, std::string> const& query, char const* name) {
    auto const found = query.find(name);
    return found != query.end() ? found->second : std::string();
}

// Makes the answer a finished attachment: the body is copied in as bytes, the status becomes 200,
// and the marks are added to the flags already set. Because of the fixed 200, callers reach it
// only once their export has succeeded.
void set_download(BinaryData& answer, std::string name, std::string type, std::string body) {
    // The old headers are dropped first; done after the next line, this would remove
    // Content-Disposition as well.
    answer.set_headers(Value());
    // The header is built before the name is moved into the answer on the next line.
    answer.add_header("Content-Disposition", ("attachment; filename=\"" + name + "\"").c_str());
    answer.set_file_name(std::move(name));
    answer.set_content_type(std::move(type));
    answer.set_body(std::vector<uint8_t>(body.begin(), body.end()));
    answer.set_status_code(kExportOk);
    answer.set_flags(answer.flags() | kMarkMemoryBody | kMarkContent);
}

// A field of a CSV line: as it is, or quoted when it holds a separator, a quote or a line break.
std::string csv_field(std::string const& text) {
    // A plain "disk" stays bare, while "disk,full" goes through csv_quote, since its comma would
    // otherwise split it into two columns.
    return text.find_first_of(",\"\r\n") != std::string::npos ? File::csv_quote(text) : text;
}

}  // namespace

// ---- The configuration export

ErrorValue FileHandler::export_configuration(Context& context, BinaryData& exchange, SessionData const& data) {
    // "/Export/Sales?Filter=Rooms" gives the domain "Sales" and the filter "Rooms"; "/Export" is
    // shorter than the prefix and gives an empty domain, which is still passed on to the host. The
    // context belongs to the caller and is changed in place: export_file_name later reads the
    // domain set here.
    Http::Url const url = Http::parse_url(exchange.uri());
    std::string const filter = parameter(Http::parse_query(url.query), kFilterParameter);
    std::string const domain = url.path.size() > kExportPrefixLength ? url.path.substr(kExportPrefixLength) : "";
    context.set_domain(domain.c_str());

    Value configuration;
    std::string version;
    // The host supplies both the configuration and its version. Its refusal ends the export before
    // the body of the exchange is touched.
    ErrorValue const source = host_->export_source(context, data, domain, configuration, version);
    if (source != ErrorValue::SUCCESS) return source;

    // The export takes the shape of a command response: one command that carries the configuration
    // as its write value, in a group of the domain, in a request made up here for the encoder. The
    // command is not executed.
    RequestData request;
    CommandGroup group(domain.c_str());
    Command command;
    Value options;
    options.set_type(ValueType::Struct);
    // The version travels as a symbol option of the command, beside the configuration and not as a
    // member of it.
    ValueRef(options).get_object().insert_or_update(kConfigVersion, Value(std::string_view(version)));
    if (ICommandMapper* const mapper = command.mapper()) mapper->set_symbol_options(options);

    // Held in a local for the whole method, so that the pointer given to before_export in either
    // branch stays valid. Without a listener for the domain that pointer is null.
    std::optional<Listener> const listener = find_export_listener(domain);
    Value exported;
    if (!filter.empty()) {
        // A path can only be followed into a Map or a Struct. The export without a filter has no
        // such condition and takes a value of another type as it is.
        if (configuration.type() != ValueType::Map && configuration.type() != ValueType::Struct) {
            return ErrorValue::INVALID_PARAMETER;
        }
        std::optional<Value> part = value_at_path(filter.c_str(), ConstValueRef(configuration));
        // The log entry tells this case apart, because export_route answers every error of this
        // method in the same way.
        if (!part) {
            Log(Severity::Diagnostics, kExportFailedLog, kServerDomain) << kFilterNotFound;
            return ErrorValue::INVALID_PARAMETER;
        }
        exported = std::move(*part);
        // The host prepares only the selected part here, while the other branch hands it the whole
        // configuration.
        ResultPair const prepared = host_->before_export(listener ? &*listener : nullptr, context, exported);
        if (prepared != ErrorValue::SUCCESS) return prepared.result();
        // For the domain "Sales" and the filter "Rooms" the name is "Sales.Config", the separator
        // and "Rooms", so that it names the part and not the whole configuration.
        command.set_name((domain + kConfigSuffix + SymbolPath::separator() + filter).c_str());
        if (ICommandMapper* const mapper = command.mapper()) {
            // Only this one bit is cleared; the other state flags of the mapper keep their values.
            mapper->set_state_flags(mapper->state_flags() & ~kWriteNullRead);
        }
    } else {
        exported = std::move(configuration);
        ResultPair const prepared = host_->before_export(listener ? &*listener : nullptr, context, exported);
        if (prepared != ErrorValue::SUCCESS) return prepared.result();
        command.set_name((domain + kConfigSuffix).c_str());
    }
    // The value is given away here, so before_export must have finished with it.
    command.set_write_value(std::move(exported));
    command.set_options(
        static_cast<CommandOption>(static_cast<uint32_t>(command.options()) | CommandBits::kOptionSendWriteValue));
    // Name, value and options must be complete by now: the command moves into the group and the
    // group into the request, and neither local may be used afterwards.
    group.add(std::move(command));
    request.command_groups.emplace(domain, std::move(group));

    std::string encoded;
    OrvixJsonProtocol protocol(true);
    protocol.encode_response(request, Session(), "", encoded);
    // The empty text is the sign of failure that is tested here, so the string has to start out
    // empty.
    if (encoded.empty()) {
        Log(Severity::Diagnostics, kExportFailedLog, kServerDomain) << kEncodeFailed;
        return ErrorValue::ENCODE;
    }
    // Only the body is set. On success export_route reads it back and adds the status, the headers
    // and the file name.
    exchange.set_body(std::vector<uint8_t>(encoded.begin(), encoded.end()));
    return ErrorValue::SUCCESS;
}

// Names the download after the domain or, with a filter, after the filter's last part:
// "Sales:Rooms" gives "Rooms.json". It must run after export_configuration, which puts the domain
// into the context.
std::string FileHandler::export_file_name(Context const& context, BinaryData const& exchange) {
    std::string const fallback = std::string(context.domain()) + ".json";
    if (exchange.uri().find(kFilterParameter) == std::string::npos) return fallback;
    std::string filter = parameter(query_of(exchange.uri()), kFilterParameter);
    if (std::size_t const colon = filter.rfind(':'); colon != std::string::npos) filter.erase(0, colon + 1);
    // A filter can hold characters that a file name cannot; the domain's name is then used instead
    // of a repaired filter.
    return File::is_valid_name(filter, false) ? filter + ".json" : fallback;
}

// ---- The log export

std::optional<std::pair<int32_t, std::string>> FileHandler::event_severity_and_domain(ConstValueRef payload) {
    // Reduces three kinds of payload to one pair. No value means that the event has no place in
    // the table, and export_log leaves it out. A structured payload needs both members, but a
    // domain that is no string still counts and reads as empty.
    switch (payload.type()) {
    case ValueType::Map:
    case ValueType::Struct: {
        ConstValueRef const severity = payload["severity"];
        ConstValueRef const domain = payload["domain"];
        if (!severity.bound() || !domain.bound()) return std::nullopt;
        return std::make_pair(severity.get_int32(),
                              domain.type() == ValueType::String ? std::string(domain.get_string()) : std::string());
    }
    case ValueType::Message: {
        ConstMessageView const message = payload.get_message();
        return std::make_pair(static_cast<int32_t>(message.severity()), std::string(message.domain()));
    }
    case ValueType::Alarm: {
        ConstAlarmView const alarm = payload.get_alarm();
        return std::make_pair(static_cast<int32_t>(alarm.severity()), std::string(alarm.domain()));
    }
    default: return std::nullopt;
    }
}

// Writes a line of captions and then one line for each entry. The fields of an entry are written
// out by hand in the order of kLogColumns, so a change of the columns has to be made in both
// places.
std::string FileHandler::log_export_csv(std::vector<LogExportEntry> const& entries,
                                        std::map<std::string, std::string> const& captions) {
    std::string text;
    for (std::size_t i = 0; i < kLogColumns.size(); ++i) {
        if (i != 0) text += ',';
        // A column without a caption stays empty but keeps its comma, so the captions remain above
        // their fields.
        auto const caption = captions.find(kLogColumns[i]);
        if (caption != captions.end()) text += caption->second;
    }
    for (LogExportEntry const& entry : entries) {
        // The line break comes before each entry, so the text ends without one, and an empty log
        // gives the captions alone.
        text += "\r\n";
        text += entry.time;
        text += ',';
        text += csv_field(entry.severity);
        text += ',';
        text += csv_field(entry.domain);
        text += ',';
        // The message is quoted in every case, unlike the severity and the domain, which are
        // quoted only when csv_field finds a need.
        text += File::csv_quote(entry.text);
    }
    return text;
}

// Runs ListEvents once and shapes its result by the "format" parameter. JSON encodes the command
// itself; CSV and HTML first pick the entries out of its read value. Every path leaves a complete
// answer behind, so nothing is returned to the caller.
void FileHandler::export_log(Context const& context, RouteArguments const& arguments) {
    BinaryData& answer = *arguments.answer;
    OrvixWebSrv::HttpRequest const* const request = arguments.request.get();
    std::map<std::string, std::string> const query = query_of(answer.uri());
    Command command(kListEvents);
    Value const paging = paging_from_query(query);
    // Without paging in the query the command keeps the paging it was made with.
    if (paging.isset()) *command.paging() = paging;
    ErrorValue const ran = host_->exec(context, command);
    // Two things can fail: the call to the host and the command it ran. The command's own result
    // counts only when the call succeeded.
    ErrorValue const result = ran != ErrorValue::SUCCESS ? ran : command.result();
    if (result != ErrorValue::SUCCESS) {
        // The additional kMarkGenerated is set only where write_server_page fills the answer, here
        // and when the HTML page fails; set_download does not set it.
        answer.set_flags(answer.flags() | kMarkMemoryBody | kMarkContent | kMarkGenerated);
        write_server_page(answer, result == ErrorValue::INSUFFICIENT_ACCESS ? kExportForbidden : kExportFailed,
                          request);
        return;
    }

    auto const found = query.find("format");
    std::string const format = found != query.end() ? found->second : std::string("JSON");
    // The comparison is exact, so "csv" or an unknown format gives JSON, as does a missing
    // parameter.
    if (format != "HTML" && format != "CSV") {
        RequestData listing;
        listing.session = context.session();
        CommandGroup group(kServerDomain);
        // The command is moved away here, which is possible only because this branch returns
        // before the read value is needed below.
        group.add(std::move(command));
        listing.command_groups.emplace(kListEvents, std::move(group));
        std::string encoded;
        OrvixJsonProtocol protocol(false);
        protocol.encode_response(listing, context.session(), "", encoded);
        // The 404 is written into the answer with kMarkContent kept, whereas a failed
        // configuration export clears that mark.
        if (encoded.empty()) {
            answer.set_status_code(kExportEmpty);
            answer.set_flags(answer.flags() | kMarkMemoryBody | kMarkContent);
            return;
        }
        set_download(answer, "Log.json", "application/json", std::move(encoded));
        return;
    }

    // The localized texts of the severities and the column captions, and the entries that have both.
    static constexpr std::array<std::pair<int32_t, char const*>, 6> kSeverityNames = {
        {{-1, "SEVERITYm1"}, {0, "SEVERITY0"}, {1, "SEVERITY1"}, {2, "SEVERITY2"}, {3, "SEVERITY3"}, {4, "SEVERITY4"}}};
    static constexpr std::array<std::pair<char const*, char const*>, 4> kCaptionNames = {
        {{"timeReceived", "LOG_TIME"},
         {"severity", "LOG_SEVERITY"},
         {"domain", "LOG_DOMAIN"},
         {"localizedString", "LOG_TEXT"}}};
    // The names are localized once before the loop and then looked up by number for each event.
    std::map<int32_t, std::string> severities;
    for (auto const& [severity, name] : kSeverityNames)
        severities[severity] = host_->localize_server_text(context, name);
    // This map sorts by field name, so "domain" comes first in it. The order of the columns is
    // therefore taken from kLogColumns and not from here.
    std::map<std::string, std::string> captions;
    for (auto const& [field, name] : kCaptionNames) captions[field] = host_->localize_server_text(context, name);

    std::vector<LogExportEntry> entries;
    Value rows;
    rows.set_type(ValueType::Vector);
    // The reference points into the command, which must stay alive and unmoved until the loop has
    // ended.
    ConstValueRef const list = std::as_const(command).read_value();
    // The type is tested in the loop condition, so a result that is no Vector gives a download
    // without entries instead of an error.
    for (uint64_t i = 0; list.type() == ValueType::Vector && i < list.size(); ++i) {
        ConstValueRef const event = list[i];
        ConstValueRef const payload = event["payload"];
        if (!payload.bound() || !payload.isset()) continue;
        std::optional<std::pair<int32_t, std::string>> const facts = event_severity_and_domain(payload);
        if (!facts) continue;
        auto const severity = severities.find(facts->first);
        LogExportEntry entry;
        // A severity outside -1 to 4, such as 7, leaves the text empty but keeps the entry.
        entry.severity = severity != severities.end() ? severity->second : std::string();
        entry.domain = facts->second;
        ConstValueRef const time = event["timeReceived"];
        entry.time = Time::timestamp_to_iso8601(time.get_timestamp().nanoseconds());
        ConstValueRef const text = event["localizedString"];
        entry.text = text.type() == ValueType::String ? text.get_string() : std::string();
        // Only the page template needs the rows as values; for CSV the Vector stays empty and the
        // entries are used.
        if (format == "HTML") {
            Value row;
            row.set_type(ValueType::Struct);
            ObjectView const members = ValueRef(row).get_object();
            members.insert_or_update("domain", Value(std::string_view(entry.domain)));
            members.insert_or_update("severity", Value(std::string_view(entry.severity)));
            // The row takes the event's own time value, while the CSV entry holds it as ISO 8601
            // text.
            members.insert_or_update("timeReceived", Value(time));
            members.insert_or_update("localizedString", Value(text));
            ValueRef(rows).get_vector() << std::move(row);
        }
        entries.push_back(std::move(entry));
    }

    if (format == "CSV") {
        set_download(answer, "Log.csv", "text/csv", log_export_csv(entries, captions));
        return;
    }
    Value data;
    data.set_type(ValueType::Struct);
    // This view writes into data, so every member has to be inserted before data is moved into the
    // page.
    ObjectView const members = ValueRef(data).get_object();
    Value order;
    order.set_type(ValueType::Vector);
    // The template receives the order as a list of its own, since the captions come from a sorted
    // map.
    for (char const* column : kLogColumns) ValueRef(order).get_vector() << Value(column);
    members.insert_or_update("order", std::move(order));
    Value localizations;
    localizations.set_type(ValueType::Struct);
    for (auto const& [field, caption] : captions) {
        ValueRef(localizations).get_object().insert_or_update(field.c_str(), Value(std::string_view(caption)));
    }
    members.insert_or_update("localizations", std::move(localizations));
    members.insert_or_update("list", std::move(rows));
    TemplateSupport support;
    support.file = embedded_file(kTemplateSupportFileEntry);
    support.text = text_of_bytes(embedded_file(kTemplateSupportTextEntry).data);
    LuaPageTemplate page("text/html", embedded_file(kLogTemplate), std::move(support));
    page.set_variable("data", std::move(data));
    page.set_variable("title", Value(std::string_view(host_->localize_server_text(context, kLogTitle))));
    // A page that cannot render is never asked to, and either failure ends in the same 500 page.
    if (!page.can_render() || !page.render()) {
        // Never the job's partial text: a page that cannot be made is the server's failure.
        answer.set_flags(answer.flags() | kMarkMemoryBody | kMarkContent | kMarkGenerated);
        write_server_page(answer, kExportFailed, request);
        return;
    }
    set_download(answer, "Log.html", "application/html", page.page_text());
}

// ---- The localization export

ErrorValue FileHandler::export_localization(Context const& context, BinaryData& exchange, SessionData const& data) {
    // In "/ExportLocalization/Sales/en-US" the last slash parts the locale "en-US" from the rest,
    // and the rest from position 20 on is the domain "Sales".
    std::string const path = Http::parse_url(exchange.uri()).path;
    std::size_t const slash = path.rfind('/');
    std::string const locale = slash != std::string::npos ? path.substr(slash + 1) : std::string();
    bool const short_form = locale.size() == 2;
    bool const regional = locale.size() == 5 && locale[2] == '-';
    // Two characters such as "en", or five with a dash in the middle such as "en-US", are
    // accepted; "eng" is not.
    if (!short_form && !regional) return ErrorValue::FILE_NOT_FOUND;
    std::string const before = path.substr(0, slash);
    std::string const domain =
        before.size() > kLocalizationPrefixLength ? before.substr(kLocalizationPrefixLength) : std::string();
    // "/ExportLocalization/en" ends up here: what is left before the slash has 19 characters and
    // holds no domain.
    if (domain.empty()) return ErrorValue::FILE_NOT_FOUND;

    std::string directory;
    std::string extension;
    ErrorValue const source = host_->localization_source(context, data, domain, directory, extension);
    if (source != ErrorValue::SUCCESS) return source;
    std::vector<File::FileContent> languages;
    find_language_files(languages, directory, domain, extension);
    // Language files are looked for in two places: the directory named by the host, and the folder
    // of the extension under the current directory.
    find_language_files(languages, File::combine(File::current_directory(), extension), domain, extension);

    Value texts;
    texts.set_type(ValueType::Struct);
    ObjectView const merged = ValueRef(texts).get_object();
    // All matching files are merged into one Struct. When two of them hold the same key, the one
    // later in the list wins.
    for (File::FileContent const& file : languages) {
        Value parsed;
        std::string_view const text(reinterpret_cast<char const*>(file.data.data()), file.data.size());
        // A file that does not parse, or has another shape or locale, is passed over, so it cannot
        // spoil the export of the others.
        if (Json::parse_into(text, ValueRef(parsed), file.path) != ErrorValue::SUCCESS) continue;
        ConstValueRef const root(parsed);
        if (root.type() != ValueType::Struct) continue;
        ConstValueRef const own = root["locale"];
        ConstValueRef const localized = root["localizedText"];
        // The locale must match exactly: a request for "en" does not pick up the texts of "en-US".
        if (own.type() != ValueType::String || std::string_view(own.get_string()) != locale) continue;
        if (localized.type() != ValueType::Struct) continue;
        ConstObjectView const members = localized.get_object();
        for (auto it = members.begin(); it != members.end(); ++it) {
            if (ConstValueRef(*it).type() == ValueType::String) {
                merged.insert_or_update(std::string(it.name()).c_str(), Value(ConstValueRef(*it)));
            }
        }
    }
    // Tested before the texts are moved into the document. Past this point at least one file has
    // matched the locale, which goes into the file name below.
    if (texts.size() == 0) return ErrorValue::FILE_NOT_FOUND;
    Value document;
    document.set_type(ValueType::Struct);
    ObjectView const members = ValueRef(document).get_object();
    members.insert_or_update("locale", Value(std::string_view(locale)));
    members.insert_or_update("localizedText", std::move(texts));
    set_download(exchange, extension + ".Language." + locale + ".json", "application/json",
                 Json::to_string(ConstValueRef(document)));
    return ErrorValue::SUCCESS;
}

// The route itself reports success even for a failed export; the failure shows only in the cleared
// kMarkContent.
RouteResult FileHandler::localization_route(RouteArguments const& arguments) {
    ErrorValue const result = export_localization(arguments.context, *arguments.answer, arguments.session());
    // A refused or empty export is answered as a request without content: 404.
    if (result != ErrorValue::SUCCESS) arguments.answer->set_flags(arguments.answer->flags() & ~kMarkContent);
    return RouteResult{ResultPair(ErrorValue::SUCCESS), false};
}

// ---- The certificate export

RouteResult FileHandler::certificate_route(RouteArguments const& arguments) {
    // The certificate material is binary at rest (the schema's base64 texts are decoded on the way in); a
    // text is taken by its bytes as well.
    auto const bytes = [this](char const* key) {
        Value const value = host_->server_setting(key);
        if (value.type() == ValueType::Binary) return std::vector<uint8_t>(value);
        // A setting that is neither binary nor text counts as empty bytes, and the export goes on
        // with them.
        if (value.type() != ValueType::String) return std::vector<uint8_t>();
        std::string_view const text = value.get_string();
        return std::vector<uint8_t>(text.begin(), text.end());
    };
    // The pass phrase is always stored protected: bytes that do not unprotect are no pass phrase.
    std::vector<uint8_t> const sealed = bytes("KEYPASSWORD");
    std::vector<uint8_t> plain;
    // Each guard is declared after the buffer it is given, so it is destroyed first, while that
    // buffer still exists.
    Memory::Wiped<std::vector<uint8_t>> const wipe_plain(plain);
    std::string passphrase;
    Memory::Wiped<std::string> const wipe_passphrase(passphrase);
    // If the bytes do not unprotect, the pass phrase stays empty and export_certificate is still
    // called.
    if (SSL::unprotect_data(sealed, plain)) passphrase.assign(plain.begin(), plain.end());
    BinaryData& answer = *arguments.answer;
    Certificates::export_certificate(bytes("SELFSIGNEDROOTCA"), bytes("CERTIFICATE"), passphrase, answer);
    // A status set by export_certificate is kept, and without content no 200 is claimed.
    if ((answer.flags() & kMarkContent) != 0 && answer.status_code() == 0) answer.set_status_code(kExportOk);
    return RouteResult{ResultPair(ErrorValue::SUCCESS), false};
}

// ---- The route

RouteResult FileHandler::export_route(RouteArguments const& arguments) {
    // A copy, because export_configuration sets the domain in it and the arguments are const.
    Context context = arguments.context;
    BinaryData& answer = *arguments.answer;
    std::string const path = Http::parse_url(answer.uri()).path;
    // Tested first, since "/Export/Log" would otherwise be read as the configuration of a domain
    // called "Log".
    if (Strings::contains(path, "/Log")) {
        export_log(context, arguments);
        return RouteResult{ResultPair(ErrorValue::SUCCESS), false};
    }
    if (export_configuration(context, answer, arguments.session()) != ErrorValue::SUCCESS) {
        // The kind of error is not passed on; the cleared mark is all that remains of it.
        answer.set_flags(answer.flags() & ~kMarkContent);
        return RouteResult{ResultPair(ErrorValue::SUCCESS), false};
    }
    // Copied out, because set_download replaces the body with the text it is given.
    std::vector<uint8_t> body = answer.body();
    set_download(answer, export_file_name(context, answer), "application/json", text_of_bytes(body));
    return RouteResult{ResultPair(ErrorValue::SUCCESS), false};
}

}  // namespace OrvixSrv
