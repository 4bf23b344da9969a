// The downloads of "/Export": a domain's configuration, whole or a part of it, with its name and headers, and
// the event log as JSON, HTML and CSV.

#include <gtest/gtest.h>

#include <string>

#include <fstream>
#include <iterator>

#include "Helper/json_text.h"
#include "Helper/ssl/self_signed_certificates.h"
#include "Helper/time_text.h"
#include "files_test_support.h"
#include "json_values.h"

namespace OrvixSrv {
namespace {

// Requests downloads from a file handler and checks what a browser would receive: the status, the
// file name in Content-Disposition, the content type and the body. The fixture's state plays the
// rest of the server, so a test puts configurations, events, certificates or denials there before
// it asks. Most requests go through serve, which gives the HTTP status. Where the exact ErrorValue
// matters, the export method is called directly on an exchange.
std::string body_of(Testing::Served const& served) {
    return served.sent.empty() ? std::string()
                               : std::string(served.sent.front().body.begin(), served.sent.front().body.end());
}

// A header that is missing or is no string comes back as empty text, so a test can check for its
// absence by comparing with an empty string.
std::string header_of(Testing::Served const& served, char const* name) {
    if (served.sent.empty() || !served.sent.front().headers) return {};
    ConstValueRef const value = ConstValueRef(*served.sent.front().headers)[name];
    return value.type() == ValueType::String ? value.get_string() : std::string();
}

// The table exports need this page snippet, so the real one is read from the web data directory
// and handed over as an archive entry. If it cannot be opened, the entry has empty contents and
// the failure shows up later, in the exported text.
Testing::ArchiveEntries log_archive() {
    std::ifstream in(std::string(ORVIX_WEB_DATA_DIR) + "/lp_snippets/download_table.lp", std::ios::binary);
    return {{"lp_snippets/download_table.lp",
             std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())}};
}

// A file handler whose host exports "Ext1" and lists three events: one of each payload kind it exports,
// and one of a severity without a text.
class ExportFixture {
public:
    ExportFixture() : files(log_archive()) {
        // The nesting gives the filters something to descend into: "A::B" reaches {"C": 3} and
        // "A::B::C" reaches the number 3.
        files.state().exports["Ext1"] = Testing::json_value(R"({"A": {"B": {"C": 3}}, "N": 1})");
        // Of these entries, the two whose payload is an object appear in the CSV and HTML tables.
        // The one without a payload and the one with a text payload are left out there. The comma
        // and the quotes in the first entry are there to make the CSV quote its fields.
        files.state().command_answers["ListEvents"] = {ErrorValue::SUCCESS, Testing::json_value(R"([
            {"timeReceived": 0, "payload": {"severity": 2, "domain": "Dom, Inc."}, "localizedString": "say \"hi\""},
            {"timeReceived": 0, "localizedString": "no payload"},
            {"timeReceived": 0, "payload": "plain text", "localizedString": "a text payload"},
            {"timeReceived": 0, "payload": {"severity": 7, "domain": "Dom"}, "localizedString": "odd"}])")};
        // Severity 2 finds its word under "SEVERITY2". There is no "SEVERITY7", so the last event
        // gets an empty severity cell but keeps its row.
        files.state().translations = {{"LOG_TIME", "Time"},
                                      {"LOG_SEVERITY", "Severity"},
                                      {"LOG_DOMAIN", "Domain"},
                                      {"LOG_TEXT", "Text"},
                                      {"SEVERITY2", "Warning"}};
    }
    Testing::HandlerFixture files;
};

}  // namespace

TEST(ConfigurationExport, names_the_download_by_the_filter_and_exports_that_part) {
    ExportFixture fixture;
    struct Case {
        char const* uri;
        char const* name;
        char const* command;  // the symbol of the exported command; null for a refused export
    };
    // The download is named after the last part of the filter, and after the domain when there is
    // no filter. The symbol in the exported command keeps the whole path, so that the value can be
    // written back to the place it came from.
    Case const cases[] = {
        {"/Export/Ext1", "Ext1.json", "Ext1.Config"},
        {"/Export/Ext1?Filter=A::B", "B.json", "Ext1.Config::A::B"},
        {"/Export/Ext1?Filter=A::B::C", "C.json", "Ext1.Config::A::B::C"},
        {"/Export/Ext1?Filter=A::B:", "Ext1.json", nullptr},
        {"/Export/Ext1?Filter=X::Y", nullptr, nullptr},
        {"/Export/Nowhere", nullptr, nullptr},
    };
    for (Case const& c : cases) {
        Testing::Served const served = fixture.files.serve(c.uri);
        if (c.command == nullptr) {
            if (c.name == nullptr) {
                EXPECT_EQ(served.status(), 404) << c.uri;
            }
            continue;
        }
        EXPECT_EQ(served.status(), 200) << c.uri;
        EXPECT_EQ(header_of(served, "Content-Disposition"), std::string("attachment; filename=\"") + c.name + "\"")
            << c.uri;
        EXPECT_EQ(served.sent.front().content_type, "application/json");
        Value const answer = Testing::json_value(body_of(served));
        ConstValueRef const command = ConstValueRef(answer)["commands"][0];
        EXPECT_STREQ(command["symbol"].get_string(), c.command) << body_of(served);
        // The export is a list of commands to be sent again later, so it must not carry the
        // session of the caller who made it.
        EXPECT_FALSE(ConstValueRef(answer).contains("sessionId")) << c.uri;
    }
    // The part of the configuration is the value written back.
    Value const answer = Testing::json_value(body_of(fixture.files.serve("/Export/Ext1?Filter=A::B")));
    // The filter "A::B" cuts the tree down to {"C": 3}, so "C" lies directly under the value,
    // without "A" or "B" around it.
    EXPECT_EQ(ConstValueRef(answer)["commands"][0]["writeValue"]["C"].get_int32(), 3);
    // The filter decodes to "a/b". A slash would make a path of the file name, so the name falls
    // back to that of the domain.
    EXPECT_EQ(FileHandler::export_file_name(Context("Ext1"),
                                            [] {
                                                BinaryData exchange;
                                                exchange.set_uri("/Export/Ext1?Filter=a%2Fb");
                                                return exchange;
                                            }()),
              "Ext1.json");

    // A caller who may not write the domain's configuration gets nothing.
    fixture.files.state().export_denied.insert("Ext1");
    // The context starts with another domain. The export sets it to "Ext1" from the target even
    // though it then refuses, as the last check of this test shows.
    Context context("OrvixSrv");
    BinaryData exchange;
    exchange.set_uri("/Export/Ext1");
    // Called directly, the export shows the precise result. The body must stay empty, so nothing
    // of the configuration gets out with the refusal.
    EXPECT_EQ(fixture.files.files()->export_configuration(context, exchange, SessionData()),
              ErrorValue::INSUFFICIENT_ACCESS);
    EXPECT_TRUE(exchange.body().empty());
    EXPECT_STREQ(context.domain(), "Ext1");
}

TEST(LocalizationExport, merges_the_texts_of_the_locale_and_checks_access_before_the_domain) {
    ExportFixture fixture;
    // The locale inside a file decides whether it belongs, not the one in its name: this file is
    // called "a" but holds "de". Its number "n" is dropped, since localized texts are strings.
    fixture.files.write("lang/Dom.Language.a.json",
                        R"({"locale": "de", "localizedText": {"x": "1", "y": "2", "n": 3}})");
    fixture.files.write("lang/DomExt.Language.de.json", R"({"locale": "de", "localizedText": {"y": "zwei"}})");
    // "de-DE" is a locale of its own and is not merged into "de", so "z" must not appear. The file
    // after it is no JSON and is passed over without failing the export.
    fixture.files.write("lang/DomExt.Language.de-DE.json", R"({"locale": "de-DE", "localizedText": {"z": "no"}})");
    fixture.files.write("lang/DomExt.Language.zz.json", "not json");
    fixture.files.state().extension_directories["Dom"] = fixture.files.path("lang");
    Testing::Served const served = fixture.files.serve("/ExportLocalization/Dom/de");
    EXPECT_EQ(served.status(), 200);
    EXPECT_EQ(header_of(served, "Content-Disposition"), "attachment; filename=\"DomExt.Language.de.json\"");
    // "x" comes from the first file alone. Both files have "y", and the text of the DomExt file
    // wins over the "2" of the other.
    EXPECT_EQ(body_of(served), R"({"locale":"de","localizedText":{"x":"1","y":"zwei"}})");

    struct Case {
        char const* uri;
        ErrorValue result;
    };
    // The first three targets are not of the expected form: a locale of three letters, one with an
    // underscore, and one without a domain. "fr" is well formed, but no file holds it.
    Case const cases[] = {
        {"/ExportLocalization/Dom/deu", ErrorValue::FILE_NOT_FOUND},
        {"/ExportLocalization/Dom/de_DE", ErrorValue::FILE_NOT_FOUND},
        {"/ExportLocalization/de", ErrorValue::FILE_NOT_FOUND},
        {"/ExportLocalization/Dom/fr", ErrorValue::FILE_NOT_FOUND},
        {"/ExportLocalization/Nowhere/de", ErrorValue::INVALID_DOMAIN},
        {"/ExportLocalization/Denied/de", ErrorValue::INSUFFICIENT_ACCESS},
    };
    // "Denied" has no language directory, just like "Nowhere". That it gets INSUFFICIENT_ACCESS
    // and not INVALID_DOMAIN shows that access is checked first, so a caller without rights does
    // not learn which domains exist.
    fixture.files.state().export_denied.insert("Denied");
    for (Case const& c : cases) {
        BinaryData exchange;
        exchange.set_uri(c.uri);
        EXPECT_EQ(fixture.files.files()->export_localization(Context("OrvixSrv"), exchange, SessionData()), c.result)
            << c.uri;
        EXPECT_TRUE(exchange.body().empty()) << c.uri;
    }
    EXPECT_EQ(fixture.files.serve("/ExportLocalization/Dom/fr").status(), 404);
}

TEST(CertificateExport, gives_the_root_ca_that_signed_the_certificate_and_never_a_key) {
    ExportFixture fixture;
    // Nothing has been stored yet, so there is no certificate to give out.
    EXPECT_EQ(fixture.files.serve("/ExportCertificate").status(), 404);
    std::vector<uint8_t> root;
    std::vector<uint8_t> root_key;
    std::vector<uint8_t> certificate;
    std::vector<uint8_t> key;
    // The generated root and certificate belong together, which the export needs in order to give
    // out the root that signed the certificate. Without them the rest of the test means nothing,
    // hence the fatal assertion.
    ASSERT_EQ(Certificates::create_server_certificate(root, root_key, certificate, key,
                                                      Timespan(int64_t{3600} * 1000000000), 2048,
                                                      {"https://127.0.0.1:443"}),
              ErrorValue::SUCCESS);
    std::string const root_text(root.begin(), root.end());
    // A stored certificate may carry its key behind it.
    std::string const stored =
        std::string(certificate.begin(), certificate.end()) + std::string(key.begin(), key.end());
    // The server keeps the material as binary values; a text holding the PEM is read the same way.
    auto const as_binary = [](std::string const& text) {
        return Value(Binary{text.size(), reinterpret_cast<uint8_t const*>(text.data())});
    };
    auto const as_text = [](std::string const& text) { return Value(std::string_view(text)); };
    // Both ways of storing the material must give the same answers. The trace names the one in use
    // when a check fails.
    for (bool const binary : {true, false}) {
        SCOPED_TRACE(binary ? "binary" : "text");
        auto const value = [&](std::string const& text) { return binary ? as_binary(text) : as_text(text); };
        fixture.files.state().set("CERTIFICATE", value(stored));
        fixture.files.state().set("SELFSIGNEDROOTCA", value(root_text));
        Testing::Served served = fixture.files.serve("/ExportCertificate");
        EXPECT_EQ(served.status(), 200);
        EXPECT_EQ(header_of(served, "Content-Disposition"), "inline; filename=\"OrvixSrv.chain.cer\"");
        EXPECT_EQ(served.sent.front().content_type, "application/x-pem-file");
        // With the root at hand, it is the root that goes out, byte for byte, and not the server's
        // own certificate. The name with "chain" marks this case.
        EXPECT_EQ(body_of(served), root_text);

        // An empty root leaves the server's own certificate as the answer, under the name without
        // "chain".
        fixture.files.state().set("SELFSIGNEDROOTCA", value(""));
        served = fixture.files.serve("/ExportCertificate");
        EXPECT_EQ(served.status(), 200);
        EXPECT_EQ(header_of(served, "Content-Disposition"), "inline; filename=\"OrvixSrv.cer\"");
        EXPECT_NE(body_of(served).find("BEGIN CERTIFICATE"), std::string::npos);
        // The stored value has the private key behind the certificate, so this check fails if the
        // value is passed on as it is stored.
        EXPECT_EQ(body_of(served).find("PRIVATE KEY"), std::string::npos);
    }
}

TEST(LogExport, the_csv_holds_the_exported_entries_behind_line_breaks_and_quotes_what_needs_it) {
    ExportFixture fixture;
    Testing::Served const served = fixture.files.serve("/Export/Log?format=CSV&limit=10&offset=20");
    EXPECT_EQ(served.status(), 200);
    EXPECT_EQ(header_of(served, "Content-Disposition"), "attachment; filename=\"Log.csv\"");
    EXPECT_EQ(served.sent.front().content_type, "text/csv");
    // The expected time is made with the server's own formatting function, so the test does not
    // depend on how a timestamp is written.
    std::string const time = Time::timestamp_to_iso8601(0);
    // A line break comes before each entry and none after the last. "Dom, Inc." is quoted for its
    // comma, while the plain "Dom" is not. In the text column the quotes around "hi" are doubled,
    // and "odd" is quoted although it holds nothing special. The empty field in the last row is
    // the severity without a translation.
    EXPECT_EQ(body_of(served), "Time,Severity,Domain,Text"
                               "\r\n" +
                                   time +
                                   ",Warning,\"Dom, Inc.\",\"say \"\"hi\"\"\""
                                   "\r\n" +
                                   time + ",,Dom,\"odd\"");
    // The limit and the offset of the query are passed on to the listing as numbers. The paging
    // recorded last belongs to the request above.
    ConstValueRef const paging(fixture.files.state().command_pagings.back());
    EXPECT_EQ(paging["limit"].get_int32(), 10);
    EXPECT_EQ(paging["offset"].get_int32(), 20);

    // Without an entry there is only the header line.
    fixture.files.state().command_answers["ListEvents"].second = Testing::json_value("[]");
    EXPECT_EQ(body_of(fixture.files.serve("/Export/Log?format=CSV")), "Time,Severity,Domain,Text");
}

TEST(LogExport, formats_are_matched_exactly_and_a_refused_listing_gets_its_page) {
    ExportFixture fixture;
    struct Case {
        char const* uri;
        char const* name;
        char const* type;
    };
    // The format is compared with regard to case: "csv" and "html" in small letters are not
    // recognised and give JSON, as does a target without a format.
    Case const cases[] = {
        {"/Export/Log", "Log.json", "application/json"},
        {"/Export/Log?format=csv", "Log.json", "application/json"},
        {"/Export/Log?format=html", "Log.json", "application/json"},
        {"/Export/Log?format=HTML", "Log.html", "application/html"},
        // A domain whose name begins with "Log" is taken for the log.
        {"/Export/Logger", "Log.json", "application/json"},
    };
    for (Case const& c : cases) {
        Testing::Served const served = fixture.files.serve(c.uri);
        EXPECT_EQ(served.status(), 200) << c.uri;
        EXPECT_EQ(header_of(served, "Content-Disposition"), std::string("attachment; filename=\"") + c.name + "\"")
            << c.uri;
        EXPECT_EQ(served.sent.front().content_type, c.type) << c.uri;
    }
    // The JSON holds the listing as it is, the payload-less entry too; the HTML only the exported ones.
    std::string const json = body_of(fixture.files.serve("/Export/Log"));
    // The JSON is no table and leaves nothing out, so the entry without a payload is still in it.
    EXPECT_NE(json.find("no payload"), std::string::npos) << json;
    std::string const html = body_of(fixture.files.serve("/Export/Log?format=HTML"));
    EXPECT_NE(html.find("<td>Warning</td>"), std::string::npos) << html;
    // The entry whose severity has no translation keeps its row in the HTML too.
    EXPECT_NE(html.find("<td>odd</td>"), std::string::npos) << html;
    EXPECT_NE(html.find("<th scope=\"col\">Severity</th>"), std::string::npos) << html;
    EXPECT_EQ(html.find("no payload"), std::string::npos) << html;
    EXPECT_EQ(html.find("a text payload"), std::string::npos) << html;

    // Changing just the result leaves the events in the answer, so the status must follow the
    // result and not the presence of data.
    fixture.files.state().command_answers["ListEvents"].first = ErrorValue::INSUFFICIENT_ACCESS;
    Testing::Served const refused = fixture.files.serve("/Export/Log?format=CSV");
    EXPECT_EQ(refused.status(), 403);
    // Without this header a browser shows the error page. With it, the page would be saved as if
    // it were the log.
    EXPECT_TRUE(header_of(refused, "Content-Disposition").empty());
    fixture.files.state().command_answers["ListEvents"].first = ErrorValue::FAIL;
    // A failure other than missing access is answered as a server error.
    EXPECT_EQ(fixture.files.serve("/Export/Log").status(), 500);
}

}  // namespace OrvixSrv
