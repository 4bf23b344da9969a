/*
 * Decides whether two status records tell the same, field by field, with the user mode and the
 * build number counted only where both records know them.
 */
#include "runtime_status.h"

namespace OrvixPyx {

bool RuntimeStatus::operator==(RuntimeStatus const& other) const {
    // The two flags say whether their fields mean anything; a field that means nothing is not compared.
    bool const user_mode_equal =
        user_mode_known == other.user_mode_known && (!user_mode_known || user_mode_runtime == other.user_mode_runtime);
    bool const build_equal = build_known == other.build_known && (!build_known || version_build == other.version_build);
    // The time of the check takes part, so two checks with the same findings made at different
    // seconds give unequal records. The list is written by hand: a field added to the struct is
    // not compared until it is added here too.
    return symbol_version == other.symbol_version && online_change_count == other.online_change_count &&
           upload_info_result == other.upload_info_result && checked_at == other.checked_at &&
           check_result == other.check_result && check_timeout_ms == other.check_timeout_ms &&
           loaded_once == other.loaded_once && pyx_state_text == other.pyx_state_text &&
           state_detail == other.state_detail && device_state == other.device_state &&
           application_name == other.application_name && project_name == other.project_name &&
           compiled_at == other.compiled_at && version_text == other.version_text && device_name == other.device_name &&
           user_mode_equal && build_equal && system_state_text == other.system_state_text &&
           upload_error_text == other.upload_error_text && symbol_version_result == other.symbol_version_result;
}

}  // namespace OrvixPyx
