/*
 * Carries out the event commands by unpacking the command's value and paging and handing them to
 * the host, whose result becomes the command's result. The listing, subscribing and updating all
 * have to reckon with paging that is parked in the request under the command's mapper instead of
 * lying in the command. Listing lends it to the command for the call, while the two subscription
 * commands only read its filter. The request may be null, in which case there is no parked paging
 * and the customer data is empty.
 */
#include "event_commands.h"

#include <string>

#include "Helper/integral_doubles.h"
#include "Helper/log.h"
#include "Helper/log_value.h"
#include "host/ext_host.h"
#include "objects/subscription_information.h"
#include "request_engine/request_objects.h"
#include "requests/request_data.h"

namespace OrvixSrv {
namespace {

constexpr char kFilterMember[] = "filter";

// The member "filter" of the command's paging, Null without paging. The symbol resolution parks a client's
// paging in the request until the answer is written, so it is looked for there first.
ConstValueRef paging_filter(CommandHandlerRequestPtr const& request, Command const& command) {
    RequestData* const data = request ? request->request_data() : nullptr;
    if (data != nullptr) {
        // Parked paging wins even if it has no filter; the command's own paging is then not
        // consulted. The returned reference points into the paging, so it must be used while that
        // still exists.
        auto const parked = data->saved_paging.find(command.mapper());
        if (parked != data->saved_paging.end()) return ConstValueRef(parked->second)[kFilterMember];
    }
    if (!command.has_paging()) return ConstValueRef();
    return ConstValueRef(*command.paging())[kFilterMember];
}

std::string customer_data_of(CommandHandlerRequestPtr const& request) {
    RequestData const* const data = request ? request->request_data() : nullptr;
    return data != nullptr ? data->customer_data : std::string();
}

}  // namespace

ErrorValue list_events_command(CommandHandler& handler, Context const& context, CommandHandlerRequestPtr const& request,
                               Command& command) {
    // The listing reads and answers the client's paging: the parked paging is lent to the command for the
    // call and parked again, changes and all, for the answer to take back.
    RequestData* const data = request ? request->request_data() : nullptr;
    // The default-constructed iterator only gives both branches one type. It is never compared,
    // because `lent` tests `data` first.
    auto const parked =
        data != nullptr ? data->saved_paging.find(command.mapper()) : decltype(data->saved_paging.end()){};
    bool const lent = data != nullptr && parked != data->saved_paging.end();
    if (lent) command.paging()->swap(parked->second);
    ErrorValue const result = handler.host().events().list_events(context, command);
    // The second swap undoes the first on both sides: the client's paging returns to its slot, and
    // the command gets back what it held before the call.
    if (lent) command.paging()->swap(parked->second);
    return result;
}

ErrorValue subscribe_events_command(CommandHandler& handler, Context const& context,
                                    CommandHandlerRequestPtr const& request, Command& command) {
    SubscriptionInformation info;
    info.id = command.write_value().get_double();
    info.customer_data = customer_data_of(request);
    // The filter is parsed before the host is asked, so a malformed one ends the command without a
    // subscription.
    ResultPair const parsed = info.set_filter(paging_filter(request, command));
    if (parsed.result() != ErrorValue::SUCCESS) return parsed.result();
    return handler.host().events().subscribe_connection_events(context, std::move(info));
}

ErrorValue unsubscribe_events_command(CommandHandler& handler, Context const& context, CommandHandlerRequestPtr const&,
                                      Command& command) {
    ConstValueRef const id = command.write_value();
    // Only a value of type Int is taken as an id; nothing is converted.
    if (id.type() != ValueType::Int) return ErrorValue::INVALID_PARAMETER;
    // The id is looked up together with the caller's socket id, which ties the request to its own
    // connection.
    ErrorValue const result = handler.host().unsubscribe_events(context.session().socket_id(), id.get_int32());
    if (result != ErrorValue::SUCCESS) {
        Log(Severity::Diagnostics, "SUBSCRIPTION_ERROR_DELETE", kServerDomain) << id.get_int32();
    }
    return result;
}

ErrorValue update_events_subscription_command(CommandHandler& handler, Context const& context,
                                              CommandHandlerRequestPtr const& request, Command& command) {
    int64_t const id = command.write_value().get_int64();
    // The id travels as a double, which holds whole numbers exactly up to 2^53. The log entry
    // below uses the integer as it was read.
    ErrorValue const result = handler.host().events().update_connection_subscription(
        context, static_cast<double>(id), customer_data_of(request), paging_filter(request, command));
    if (result != ErrorValue::SUCCESS) {
        Log entry(Severity::Diagnostics, "SUBSCRIPTION_ERROR_UPDATE", kServerDomain);
        add_value_parameter(entry, integer_value(id));
    }
    return result;
}

}  // namespace OrvixSrv
