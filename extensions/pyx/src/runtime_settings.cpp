/*
 * Compares the configured part of two settings: the mask drops kInitialized and kChanged, so flags
 * 0x05 and 0x04 count as equal, and of the address the port alone is compared directly.
 */
#include "runtime_settings.h"

namespace OrvixPyx {

bool RuntimeSettings::operator==(RuntimeSettings const& other) const {
    constexpr uint8_t kConfigured = RuntimeFlag::kEnabled | RuntimeFlag::kUseWhitelisting | RuntimeFlag::kReadOnly |
                                    RuntimeFlag::kNoReadBeforeWrite | RuntimeFlag::kUseVmc;
    return net_id_text == other.net_id_text && name == other.name && address.port == other.address.port &&
           (flags & kConfigured) == (other.flags & kConfigured) && upload_info_blob == other.upload_info_blob &&
           symbol_blob == other.symbol_blob && datatype_blob == other.datatype_blob;
}

}  // namespace OrvixPyx
