/*
 * Passes the configuration flow's storage calls on to the storage extension and hands its results
 * back unchanged. On the way it turns null texts into empty ones, refuses a null value pointer,
 * and converts strings and flags to the types the extension's interface takes. The adapter holds
 * nothing but a reference to the storage, so it must not be used once that storage is destroyed.
 */
#include "storage_config_adapter.h"

namespace OrvixSrv {

namespace {

// Returns the caller's own pointer or a string literal, so nothing is allocated and the result
// lives as long as the text passed in.
char const* text_or_empty(char const* text) { return text != nullptr ? text : ""; }

}  // namespace

ResultPair StorageConfigAdapter::write_values(Context const& context, char const* storage_key,
                                              char const* configuration, char const* version, char const* path,
                                              Value* configuration_value, uint32_t flags) {
    // Answered here, before the storage is called, so a null value pointer leaves the storage
    // untouched.
    if (configuration_value == nullptr) return ResultPair(ErrorValue::INVALID_POINTER);
    return storage_.write_values(context, text_or_empty(storage_key), text_or_empty(configuration),
                                 text_or_empty(version), text_or_empty(path), configuration_value, flags);
}

ErrorValue StorageConfigAdapter::flush(Context const& context) { return storage_.flush(context); }

ResultPair StorageConfigAdapter::load_domain(Context const& context, char const* storage_key, char const* configuration,
                                             Value* configuration_value, char const* version, uint32_t flags) {
    if (configuration_value == nullptr) return ResultPair(ErrorValue::INVALID_POINTER);
    // The value pointer goes before the version here, whereas write_values passes the version
    // first.
    return storage_.load_domain(context, text_or_empty(storage_key), text_or_empty(configuration), configuration_value,
                                text_or_empty(version), flags);
}

ResultPair StorageConfigAdapter::read_domain(Context const& context, char const* storage_key, char const* configuration,
                                             Value* configuration_value, uint32_t flags) {
    if (configuration_value == nullptr) return ResultPair(ErrorValue::INVALID_POINTER);
    return storage_.read_domain(context, text_or_empty(storage_key), text_or_empty(configuration), configuration_value,
                                flags);
}

ResultPair StorageConfigAdapter::remove_configuration(Context const& context, std::string const& guid,
                                                      std::string const& configuration) {
    // The pointers stay valid for the duration of this call, as the strings belong to the caller.
    return storage_.remove_configuration(context, guid.c_str(), configuration.c_str());
}

Value StorageConfigAdapter::list_configurations(uint32_t flags) {
    // The cast keeps the bits: flags with the top bit set, such as 0x80000000, arrive as a
    // negative int.
    return storage_.list_configurations(static_cast<int>(flags));
}

ErrorValue StorageConfigAdapter::backup(Context const& context, std::string const& name) {
    return storage_.backup(context, name.c_str());
}

}  // namespace OrvixSrv
