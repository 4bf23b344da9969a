// The description documents as a peer reads them, line by line, and the minimal HTTP server that answers
// with them on 127.0.0.1.

#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Helper/data_directories.h"
#include "Helper/threading.h"
#include "description_server.h"
#include "discovery_host.h"
#include "discovery_test_support.h"
#include "protocol.h"

namespace OrvixSrv::Discovery {
namespace {

// A Protocol whose documents are built as start builds them: version 1, the given service type and
// presentation text. Started on no URL, it opens nothing.
std::shared_ptr<Protocol> started_protocol(std::vector<StateVariable> const& variables,
                                           std::string const& presentation = "") {
    auto protocol = std::make_shared<Protocol>(MSearchHandler());
    // The variables go in before start, which builds the documents from them. Mind the order:
    // add_state_variable takes name, default value, type, while the tests' initialisers give name,
    // type, default value.
    for (StateVariable const& variable : variables) {
        protocol->add_state_variable(variable.name, variable.default_value, variable.data_type);
    }
    auto const context = std::make_shared<boost::asio::io_context>();
    protocol->start({}, context, "OrvixSrv", presentation, true, 1900);
    return protocol;
}

// Puts a CRLF between the lines and none after the last, so an expected document ends right at its
// closing tag. Two lines "a" and "b" give a, CRLF, b; an empty list gives an empty text.
std::string joined(std::vector<std::string> const& lines) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) text += (i == 0 ? "" : "\r\n") + lines[i];
    return text;
}

TEST(DescriptionDocuments, the_device_description_names_the_device_and_its_service) {
    std::shared_ptr<Protocol> const protocol = started_protocol({});
    std::string const uuid = working_directory_uuid();
    // The document is compared as one text, so indentation, line ends and the order of the
    // elements all count. The host name goes in as it stands, which fits a name without characters
    // that XML escapes; a test below sets one that has them.
    std::vector<std::string> const expected = {
        R"(<?xml version="1.0" encoding="UTF-8"?>)",
        R"(<root xmlns="urn:orvixsrv-project:device-1-0" configId="1">)",
        "   <specVersion>",
        "      <major>1</major>",
        "      <minor>1</minor>",
        "   </specVersion>",
        "   <device>",
        "      <deviceType>urn:orvixsrv-project:device:Basic:1</deviceType>",
        "      <friendlyName>OrvixSrv-" + host_name() + "</friendlyName>",
        "      <manufacturer>OrvixSrv Project</manufacturer>",
        "      <manufacturerURL>http://orvixsrv.invalid/</manufacturerURL>",
        "      <modelName>OrvixSrv</modelName>",
        "      <modelURL>http://orvixsrv.invalid/</modelURL>",
        "      <UDN>uuid:" + uuid + "</UDN>",
        "      <serviceList>",
        "         <service>",
        "            <serviceType>urn:orvixsrv-project:service:OrvixSrv:1</serviceType>",
        "            <serviceId>urn:orvixsrv-project:serviceId:1</serviceId>",
        "            <SCPDURL>/scpd.xml</SCPDURL>",
        "            <controlURL></controlURL>",
        "            <eventSubURL></eventSubURL>",
        "         </service>",
        "      </serviceList>",
        "      <presentationURL>http://127.0.0.1:8080/</presentationURL>",
        "   </device>",
        "</root>",
    };
    // The base URL is an argument of this call, not of start, so one Protocol can describe itself
    // under several addresses. The empty presentation text adds nothing but the slash after the
    // port.
    EXPECT_EQ(protocol->device_description("http://127.0.0.1:8080"), joined(expected));
    EXPECT_EQ(Protocol::device_description_path(), "/device_description.xml");
}

TEST(DescriptionDocuments, the_service_description_lists_the_state_variables_escaped) {
    // The host name value holds the five characters that have an escape in XML, and the ampersands
    // of the new entities must not be escaped a second time. The URL list passes through
    // unchanged, since commas, colons and brackets need no escape.
    std::shared_ptr<Protocol> const protocol =
        started_protocol({{"endpoints", "string", "http://127.0.0.1:1,https://[::1]:2"},
                          {"hostname", "string", "a<b&c\"d'"},
                          {"is_local", "integer", "1"}});
    // State variables are indented by seven blanks and their elements by eleven, while the lines
    // around them use multiples of three. The comparison is exact, so this has to be matched.
    std::vector<std::string> const expected = {
        R"(<?xml version="1.0" encoding="UTF-8"?>)",
        R"(<scpd xmlns="urn:orvixsrv-project:service-1-0" configId="">)",
        "   <specVersion>",
        "      <major>1</major>",
        "      <minor>1</minor>",
        "   </specVersion>",
        "   <serviceStateTable>",
        R"(       <stateVariable sendEvents="no" multicast="no">)",
        "           <name>endpoints</name>",
        "           <dataType>string</dataType>",
        "           <defaultValue>http://127.0.0.1:1,https://[::1]:2</defaultValue>",
        "       </stateVariable>",
        R"(       <stateVariable sendEvents="no" multicast="no">)",
        "           <name>hostname</name>",
        "           <dataType>string</dataType>",
        "           <defaultValue>a&lt;b&amp;c&quot;d&#039;</defaultValue>",
        "       </stateVariable>",
        R"(       <stateVariable sendEvents="no" multicast="no">)",
        "           <name>is_local</name>",
        "           <dataType>integer</dataType>",
        "           <defaultValue>1</defaultValue>",
        "       </stateVariable>",
        "   </serviceStateTable>",
        "</scpd>",
    };
    EXPECT_EQ(protocol->service_description(), joined(expected));

    // Without state variables the table holds its two tags alone.
    std::string const empty = started_protocol({})->service_description();
    // The two tags must stand on adjacent lines; an empty line left between them would fail the
    // search.
    EXPECT_NE(empty.find("   <serviceStateTable>\r\n   </serviceStateTable>\r\n</scpd>"), std::string::npos) << empty;
}

TEST(DescriptionDocuments, InNamespace_a_host_name_that_is_no_xml_is_escaped) {
    // Must stay ahead of sethostname, which would otherwise rename the machine the tests run on.
    SKIP_OUTSIDE_TEST_NAMESPACE();
    // The test's own host-name namespace: the name changes nowhere else.
    std::string const name = "plant<7>&co";
    // The call takes a length and needs no terminator. A failure ends the test here, since the
    // checks below mean nothing under the old name.
    ASSERT_EQ(::sethostname(name.data(), name.size()), 0);
    EXPECT_EQ(host_name(), name);
    // The Protocol is made after the rename, so it meets the new name whether it reads it at start
    // or when the document is asked for.
    EXPECT_NE(started_protocol({})
                  ->device_description("http://127.0.0.1:1")
                  .find("<friendlyName>OrvixSrv-plant&lt;7&gt;&amp;co</friendlyName>"),
              std::string::npos);
}

TEST(DescriptionDocuments, the_presentation_url_is_the_endpoint_unless_the_text_is_a_url) {
    struct Case {
        char const* presentation;
        char const* url;
    };
    // An empty text gives the endpoint and a slash, a plain word is appended after that slash, and
    // a full URL is used as it stands, with nothing of the endpoint left in it.
    Case const cases[] = {{"", "http://10.0.0.1:80/"},
                          {"panel", "http://10.0.0.1:80/panel"},
                          {"https://elsewhere.invalid/x", "https://elsewhere.invalid/x"}};
    for (Case const& c : cases) {
        EXPECT_EQ(started_protocol({}, c.presentation)->presentation_url("http://10.0.0.1:80"), c.url)
            << c.presentation;
    }
}

TEST(DescriptionDocuments, a_service_type_outside_the_allowed_characters_changes_nothing) {
    auto protocol = std::make_shared<Protocol>(MSearchHandler());
    auto const context = std::make_shared<boost::asio::io_context>();
    try {
        // A URL is passed on purpose: with none, the empty server list checked at the end would
        // prove nothing. If start returns, FAIL ends the test, and an exception of another type
        // leaves the body and is reported by GoogleTest as a failure.
        protocol->start({"http://127.0.0.1:1"}, context, "Orvix Srv", "", true, 1900);
        FAIL() << "a service type with a blank was taken";
    } catch (std::runtime_error const& error) {
        EXPECT_STREQ(error.what(), "the service type contains invalid characters");
    }
    // A start that went through would have given version 1, so 0 shows that the refusal came
    // before the version was raised.
    EXPECT_EQ(protocol->version(), 0u);
    EXPECT_TRUE(protocol->description_servers().empty());
}

// ---- The server

TEST(DescriptionServer, answers_the_two_documents_and_refuses_every_other_path) {
    // The requests below are made on this thread, which waits for each answer, so the pool's
    // threads have to serve them.
    Threading pool(2);
    // Port 0 lets the system pick a free port, which is then read from bound_port. The two short
    // marks stand in for the documents and show which one was sent.
    auto const server = DiscoveryHttpServer::create(pool.io_context(), "127.0.0.1", 0, "DEVICE", "SERVICE");
    server->start();
    uint16_t const port = server->bound_port();
    EXPECT_EQ(server->base_url(), "http://127.0.0.1:" + std::to_string(port));

    struct Case {
        char const* target;
        char const* status;
        char const* type;
        char const* body;
    };
    // The third target names the service document in its path and has device_description only in
    // its query, yet gets the device document: the query counts in the match, and the device
    // document wins. The last target differs from the first in letter case alone and is refused. A
    // refusal is a 500 with a JSON body, not a 404.
    Case const cases[] = {
        {"/device_description.xml", "HTTP/1.1 200 OK", "text/xml; charset=utf-8", "DEVICE"},
        {"/scpd.xml", "HTTP/1.1 200 OK", "text/xml; charset=utf-8", "SERVICE"},
        {"/scpd.xml?device_description", "HTTP/1.1 200 OK", "text/xml; charset=utf-8", "DEVICE"},
        {"/", "HTTP/1.1 500", "application/json; charset=utf-8", R"({ "error": "Unexpected" })"},
        {"/DEVICE_DESCRIPTION.XML", "HTTP/1.1 500", "application/json; charset=utf-8", R"({ "error": "Unexpected" })"},
    };
    for (Case const& c : cases) {
        testing::HttpAnswer const answer =
            testing::http_get("127.0.0.1", port, std::string("GET ") + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n");
        // rfind from position 0 tests for a prefix: it gives 0 when the head begins with the
        // status and npos otherwise. The shorter "HTTP/1.1 500" therefore passes with any reason
        // text after it.
        EXPECT_EQ(answer.head.rfind(c.status, 0), 0u) << c.target << "\n" << answer.head;
        EXPECT_NE(answer.head.find(std::string("Content-Type: ") + c.type + "\r\n"), std::string::npos) << c.target;
        EXPECT_NE(answer.head.find("Server: Velmar HMI Server\r\n"), std::string::npos) << c.target;
        // The caching time is expected on the refusals as well as on the documents.
        EXPECT_NE(answer.head.find("max-age=1800"), std::string::npos) << c.target;
        EXPECT_EQ(answer.body, c.body) << c.target;
    }
    // The server is stopped while the pool still runs the context it works on; the other way
    // round, operations still pending would have no thread to end on.
    server->stop();
    pool.stop(5000, false);
}

}  // namespace
}  // namespace OrvixSrv::Discovery
