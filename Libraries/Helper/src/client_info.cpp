#include "Helper/client_info.h"

#include "Helper/directory.h"
#include "Helper/ssl/digests.h"

namespace OrvixSrv {

void ClientInfo::set_server_url(std::string_view url) {
    server_url = std::string(url);
    std::string identity = File::current_directory();
    identity += ':';
    identity += server_url;
    server_id = SSL::sha256_hex_of(identity);
}

}  // namespace OrvixSrv
