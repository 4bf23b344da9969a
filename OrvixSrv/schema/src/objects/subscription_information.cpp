#include "objects/subscription_information.h"

#include <utility>

namespace OrvixSrv {

namespace {

// Made once, thread-safely, on first use; it owns no engine handle, so its destruction at exit frees nothing.
Filter const& shared_empty_filter() noexcept {
    static Filter const empty;
    return empty;
}

}  // namespace

Filter const& SubscriptionInformation::filter() const noexcept { return filter_ ? *filter_ : shared_empty_filter(); }

ResultPair SubscriptionInformation::set_filter(ConstValueRef json_form) {
    Filter parsed;
    ResultPair result = Filter::parse(json_form, parsed);
    if (result == ErrorValue::SUCCESS) filter_ = std::make_shared<Filter const>(std::move(parsed));
    return result;
}

void SubscriptionInformation::set_parsed_filter(Filter filter) {
    filter_ = std::make_shared<Filter const>(std::move(filter));
}

}  // namespace OrvixSrv
