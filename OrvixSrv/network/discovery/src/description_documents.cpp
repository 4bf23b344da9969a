// The device and service description documents of a discovery instance. Both are fixed when the instance
// starts: a change of the state variables or of the host name reaches them with the next start.
//
// Every line ends with CR LF except the last; elements on one line have nothing between their tags. Texts
// from outside the program (the host name, the state variable values) are escaped for XML: a host name or
// an endpoint list holding '<' or '&' must not change the document's structure.

#include <string>
#include <string_view>

#include "Helper/text_escapes.h"
#include "discovery_host.h"
#include "discovery_texts.h"
#include "protocol.h"

namespace OrvixSrv::Discovery {

namespace {

constexpr char kXmlDeclaration[] = R"(<?xml version="1.0" encoding="UTF-8"?>)";
constexpr std::string_view kSeparator = "://";

class XmlLines {
public:
    // A line of `indent` spaces and the text.
    XmlLines& line(unsigned indent, std::string_view text) {
        if (!text_.empty()) text_ += "\r\n";
        text_.append(indent, ' ');
        text_ += text;
        return *this;
    }
    // <name>content</name>, the content written as it is.
    XmlLines& element(unsigned indent, std::string_view name, std::string_view content) {
        std::string text = "<";
        text += name;
        text += ">";
        text += content;
        text += "</";
        text += name;
        text += ">";
        return line(indent, text);
    }
    std::string take() { return std::move(text_); }

private:
    std::string text_;
};

std::string xml_text(std::string_view text) { return Encoding::html_escape(text); }

}  // namespace

std::string const& Protocol::device_description_path() {
    static std::string const path(kDeviceDescriptionPath);
    return path;
}

std::string Protocol::device_description(std::string const& base_url) const {
    MutexLock const lock(state_mutex_);
    return device_description_locked(base_url);
}

std::string Protocol::service_description() const {
    MutexLock const lock(state_mutex_);
    return service_description_locked();
}

std::string Protocol::presentation_url(std::string const& base_url) const {
    MutexLock const lock(state_mutex_);
    return presentation_url_locked(base_url);
}

std::string Protocol::presentation_url_locked(std::string const& base_url) const {
    if (presentation_.find(kSeparator) != std::string::npos) return presentation_;
    return base_url + "/" + presentation_;
}

std::string Protocol::device_description_locked(std::string const& base_url) const {
    std::vector<std::string> const types = notification_types_locked();
    std::string const vendor(kVendorDomain);
    XmlLines xml;
    xml.line(0, kXmlDeclaration)
        .line(0, R"(<root xmlns="urn:)" + vendor + R"(:device-1-0" configId=")" + kConfigId + R"(">)")
        .line(3, "<specVersion>")
        .element(6, "major", "1")
        .element(6, "minor", "1")
        .line(3, "</specVersion>")
        .line(3, "<device>")
        .element(6, "deviceType", types[1])
        .element(6, "friendlyName", std::string(kModelName) + kFriendlyNameSeparator + xml_text(host_name()))
        .element(6, "manufacturer", xml_text(kManufacturer))
        .element(6, "manufacturerURL", xml_text(kMakerUrl))
        .element(6, "modelName", kModelName)
        .element(6, "modelURL", xml_text(kMakerUrl))
        .element(6, "UDN", std::string(kUuidPrefix) + uuid_)
        .line(6, "<serviceList>")
        .line(9, "<service>")
        .element(12, "serviceType", types[2])
        .element(12, "serviceId", "urn:" + vendor + ":serviceId:" + kServiceIdNumber)
        .element(12, "SCPDURL", kServiceDescriptionPath)
        .element(12, "controlURL", "")
        .element(12, "eventSubURL", "")
        .line(9, "</service>")
        .line(6, "</serviceList>")
        .element(6, "presentationURL", xml_text(presentation_url_locked(base_url)))
        .line(3, "</device>")
        .line(0, "</root>");
    return xml.take();
}

std::string Protocol::service_description_locked() const {
    XmlLines xml;
    xml.line(0, kXmlDeclaration)
        .line(0, std::string(R"(<scpd xmlns="urn:)") + kVendorDomain + R"(:service-1-0" configId="">)")
        .line(3, "<specVersion>")
        .element(6, "major", "1")
        .element(6, "minor", "1")
        .line(3, "</specVersion>")
        .line(3, "<serviceStateTable>");
    for (StateVariable const& variable : state_variables_) {
        xml.line(7, R"(<stateVariable sendEvents="no" multicast="no">)")
            .element(11, "name", xml_text(variable.name))
            .element(11, "dataType", xml_text(variable.data_type))
            .element(11, "defaultValue", xml_text(variable.default_value))
            .line(7, "</stateVariable>");
    }
    xml.line(3, "</serviceStateTable>").line(0, "</scpd>");
    return xml.take();
}

}  // namespace OrvixSrv::Discovery
