#pragma once

// The event columns of the logger's query translation and the ListEvents statements built from a command's
// paging. The ListEvents instance also knows the localized text; the plain one, for Clear and
// ClearLocalizations, does not. An event is listed or matched only when its extension session ID is empty
// or the current one of some domain.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "OrvixSrvExt.h"
#include "logger/paging_metadata.h"
#include "logger/query_cache.h"
#include "logger/query_construction.h"

namespace OrvixSrv::SqliteLogger {

class ExtensionSessionIds;

// The SQL texts of one ListEvents command; `parameters` follow the locale, which every text binds first.
struct ListQueryTexts {
    std::string page;
    std::string count;
    bool has_page = false;
    bool has_count = false;
    std::vector<Value> parameters;
};

class EventQueryConstruction final : public QueryConstruction {
public:
    EventQueryConstruction(ExtensionSessionIds* extension_session_ids, bool plain);

    std::optional<Value> bind_value(QueryColumn const& column, Value const& value) const override;
    std::string placeholder(uint32_t number) const override;

    bool session_where(std::vector<std::string> const& ids, Filter const* filter, WhereClause& clause,
                       bool has_filter) const;
    // The WHERE text of a match; false when a part is not translated. `too_large`, when given, says whether
    // the match was refused only for being more than one statement can take.
    bool match_where(std::vector<std::string> const& ids, Filter const* filter, std::vector<Value>& parameters,
                     std::string& text, bool has_filter, bool* too_large = nullptr) const;

    // The texts alone, with the extension session IDs given: what build_list_queries prepares.
    ResultPair list_query_texts(std::vector<std::string> const& ids, PagingMetadata& paging,
                                ListQueryTexts& texts) const;
    // Builds, prepares and binds the page and count statements on the handles.
    ResultPair build_list_queries(QueryCache::Handle& page, QueryCache::Handle& count, Context const& context,
                                  PagingMetadata& paging) const;

private:
    ExtensionSessionIds* extension_session_ids_;
};

// Binds each value as the next parameter: Int, Double, String and Int64; UNEXPECTED for any other type,
// DATABASE "Unable to bind parameter to database query." when SQLite refuses one.
ResultPair bind_values(SqliteStatement& statement, std::vector<Value> const& values);

}  // namespace OrvixSrv::SqliteLogger
