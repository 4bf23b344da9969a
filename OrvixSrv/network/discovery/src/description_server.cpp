/*
 * Serves the two discovery description documents over HTTP. The server receives both as finished
 * texts when it is created and hands a copy to a connection in prepare_connection, which has to
 * happen before that connection handles a request. The connection then picks a document by a word
 * in the request and sends it with a response header in front. Nothing here changes the server's
 * texts later, so new descriptions need a new server.
 */
#include "description_server.h"

#include <utility>

#include "discovery_texts.h"

namespace OrvixSrv::Discovery {

namespace {

constexpr OrvixWebSrv::HttpResult kOk = 200;

// The header is made first because it needs the document's size in bytes; the body then follows it
// in the same buffer. Reserving the total avoids a second allocation.
void answer_with(OrvixWebSrv::TcpConnection const& connection, OrvixWebSrv::RequestAnswer& answer,
                 std::string const& document) {
    std::string head;
    connection.make_response_header(head, kXmlType, document.size(), kUtf8, {}, kOk);
    answer.response.reserve(head.size() + document.size());
    answer.response.assign(head.begin(), head.end());
    answer.response.insert(answer.response.end(), document.begin(), document.end());
}

}  // namespace

DiscoveryTcpConnection::DiscoveryTcpConnection(boost::asio::io_context& io_context,
                                               OrvixWebSrv::HttpServerSettings settings)
    : TcpConnection(io_context, std::move(settings)) {}

DiscoveryTcpConnection::~DiscoveryTcpConnection() = default;

// Until this has run, both documents are empty and would be sent as empty bodies.
void DiscoveryTcpConnection::set_documents(std::string const& device_description,
                                           std::string const& service_description) {
    device_description_ = device_description;
    service_description_ = service_description;
}

// The answer is reset first, so nothing from an earlier request remains. The device description is
// tested first and wins when both words occur; with neither, only the error is set and the
// response stays empty.
void DiscoveryTcpConnection::handle_request(OrvixWebSrv::RequestAnswer& answer, std::string const& request) {
    answer = OrvixWebSrv::RequestAnswer();
    if (request.find("device_description") != std::string::npos) {
        answer_with(*this, answer, device_description_);
    } else if (request.find("scpd") != std::string::npos) {
        answer_with(*this, answer, service_description_);
    } else {
        answer.error = kUnexpectedRequest;
    }
}

std::string DiscoveryTcpConnection::server_name() const { return kDescriptionServerName; }

DiscoveryHttpServer::DiscoveryHttpServer(std::shared_ptr<boost::asio::io_context> io_context,
                                         OrvixWebSrv::HttpServerSettings settings, std::string device_description,
                                         std::string service_description)
    : HttpServer(std::move(io_context), std::move(settings)), device_description_(std::move(device_description)),
      service_description_(std::move(service_description)) {}

DiscoveryHttpServer::~DiscoveryHttpServer() = default;

std::shared_ptr<DiscoveryHttpServer> DiscoveryHttpServer::create(std::shared_ptr<boost::asio::io_context> io_context,
                                                                 std::string const& host, uint16_t port,
                                                                 std::string device_description,
                                                                 std::string service_description) {
    // The maximum age must be set before the settings are moved into the server.
    OrvixWebSrv::HttpServerSettings settings(host, port);
    settings.max_age = kMaxAge;
    return std::make_shared<DiscoveryHttpServer>(std::move(io_context), std::move(settings),
                                                 std::move(device_description), std::move(service_description));
}

void DiscoveryHttpServer::prepare_connection(std::shared_ptr<DiscoveryTcpConnection> const& connection) {
    connection->set_documents(device_description_, service_description_);
}

}  // namespace OrvixSrv::Discovery
