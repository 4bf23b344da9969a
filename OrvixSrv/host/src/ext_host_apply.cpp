// What applying committed changes of the server configuration asks of the host: the session registry's
// persisted sessions and locale settings.

#include <string>

#include "ext_host.h"

namespace OrvixSrv {

void ExtHost::remember_persisted_session(std::string const& key, SessionData const& record) {
    SessionData session = record;
    Value const settings = session_link_.user_settings(session);
    session.apply_user_settings(*this, session.qualified_user_name(), ConstValueRef(settings));
    sessions_.load_persisted_session(key, session);
}

void ExtHost::end_persisted_session(std::string const& key, Context const& context) {
    sessions_.drop_persisted_session(key, LogoutReason::NotPersistedAnymore, context);
}

void ExtHost::apply_settings_change(std::string const& path, std::string const& user, std::string const& locale,
                                    std::string const& time_format_locale, std::string const& time_zone) {
    sessions_.apply_locale_settings(path, user, locale, time_format_locale, time_zone);
}

}  // namespace OrvixSrv
