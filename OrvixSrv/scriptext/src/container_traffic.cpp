// The traffic between a container and its child: the server's requests with their ids and timeouts and the
// answers copied back, the registration, the listener calls, the child's own requests and events, its event
// subscriptions, and the lines it writes to its output streams.

#include <cmath>
#include <exception>
#include <string_view>
#include <utility>

#include "Helper/encoding.h"
#include "Helper/json_text.h"
#include "Helper/server_names.h"
#include "Helper/string_helper.h"
#include "WebSrv/command_host.h"
#include "objects/subscription_information.h"
#include "requests/json_protocol.h"
#include "requests/request_data.h"
#include "scriptext/extension_container_base.h"
#include "scriptext/websocket_server.h"
#include "values/json_enum_form.h"
#include "values/json_value_form.h"

namespace OrvixSrv {

namespace {

constexpr uint32_t kStateSkip = static_cast<uint32_t>(CommandStateFlag::Skip);
constexpr uint32_t kStateUnchanged = static_cast<uint32_t>(CommandStateFlag::Unchanged);
constexpr uint32_t kStateRaw = static_cast<uint32_t>(CommandStateFlag::Raw);
constexpr uint32_t kStateToExtension = static_cast<uint32_t>(CommandStateFlag::PreserveWriteValue);
// The group's read values travel as the child wrote them (its JSON text), not as values.
constexpr uint32_t kGroupValueFormMask = 0x30;
// The two bits of the mask are compared as one field: flags of 0x15 give 0x10 and mean text, flags
// of 0x35 give 0x30 and do not.
constexpr uint32_t kGroupValueFormText = 0x10;
// A subscription command with this option keeps the caller's socket in the request context.
constexpr uint32_t kOptionKeepsSocket = 0x20;
// The writer flag of everything sent to the child; answers to its own requests go without it.
constexpr uint32_t kWriterToExtension = 0x4000;

constexpr char kExtensionServerId[] = "extension";
constexpr char kSubscribeEvents[] = "SubscribeEvents";
constexpr char kUnsubscribeEvents[] = "UnsubscribeEvents";
constexpr char kFilterMember[] = "filter";

constexpr char kNotInitialized[] = "Extension not initialized";
constexpr char kUnexpected[] = "Unexpected error";
constexpr char kSocketNotConnected[] = "Websocket not connected";
constexpr char kInvalidResponse[] = "Invalid response from extension";
constexpr char kUndecodable[] = "Unable to decode message: ";

constexpr char kSyntaxErrorMark[] = "SyntaxError:";

// The registration bit a listener call needs; 0 for the calls that always go.
uint16_t flag_of_call(std::string_view name) {
    // A listener call that should depend on the child's registration needs its line here; a name
    // that is not listed is sent to every child.
    if (name == "EXTENSION_CONFIG") return kExtensionOnConfigChange;
    if (name == "ON_CREATE_WEBSOCKET") return kExtensionOnCreateWebsocket;
    if (name == "ON_CLOSE_WEBSOCKET") return kExtensionOnCloseWebsocket;
    if (name == "ON_SUBSCRIBE") return kExtensionOnSubscribe;
    if (name == "ON_UNSUBSCRIBE") return kExtensionOnUnsubscribe;
    if (name == "ON_EVENT") return kExtensionOnEvent;
    return 0;
}

}  // namespace

// Builds the JSON text that goes along as customer_data. A subscription id of 0 means a plain
// request: its type is "ReadWrite" and it has no subscriptionID. For subscription 7 on socket 12
// the type is "Subscription" and both ids are in it, the socket's only if the caller asks for it.
std::string ExtensionContainerBase::request_context_text(Context const& context, bool with_socket) {
    Value text;
    ObjectView const members = text.set_type(ValueType::Struct).get_object();
    uint32_t const subscription = context.subscription_id();
    members.insert("locale", Value(context.session().locale()));
    members.insert("requestType", Value(subscription != 0 ? "Subscription" : "ReadWrite"));
    if (with_socket) members.insert("socketID", Value(static_cast<double>(context.session().socket_id())));
    if (subscription != 0) members.insert("subscriptionID", Value(static_cast<double>(subscription)));
    std::string out;
    text.encode_json(out);
    return out;
}

namespace {

// Adds the bits to those already set; replacing them would lose what the command's mapper carries.
void add_state_flags(Command& command, uint32_t bits) {
    command.mapper()->set_state_flags(command.mapper()->state_flags() | bits);
}

// The keys the container's event subscriptions are kept under in the host: negative, so that they never meet
// the keys of the host's own counter, and unique in the process, so that two containers never share one.
double next_subscription_key() {
    // The first key is -1, the next -2. The counter is atomic because containers subscribe from
    // different threads.
    static std::atomic<int64_t> counter{0};
    return -static_cast<double>(++counter);
}

}  // namespace

// The server id decides the writer flags: handle_extension_request() sets it to "extension" before
// it encodes an answer, and everything else is written as a message to the child.
ErrorValue ExtensionContainerBase::encode(RequestData& request, std::string& out) {
    OrvixJsonProtocol protocol(false);
    protocol.set_symbol_storage(command_host_ != nullptr ? command_host_->symbol_storage() : nullptr);
    uint32_t const flags = request.server_id == kExtensionServerId ? 0u : kWriterToExtension;
    return protocol.build_response(request, request.session, "", out, flags, nullptr);
}

// Packs the call as an event into the read value of a single SubscribeEvents command. The caller
// holds state_mutex_, since server_ is read and used here. The completion runs even when nothing
// is sent, because there is no endpoint, the child did not register for the call or the encoding
// failed; on_connect() relies on that to become ready.
void ExtensionContainerBase::send_listener_call(char const* name, Context const& context, Value const& payload,
                                                std::string const& request_context, std::function<void()> completion) {
    uint16_t const needed = flag_of_call(name);
    if (!server_ || (needed != 0 && (flags_.load() & needed) == 0)) {
        if (completion) post_or_run(std::move(completion));
        return;
    }
    auto request = RequestData::create();
    request->id = kListenerCallId;
    request->session = context.session();
    if (!request_context.empty()) request->customer_data = request_context;
    CommandGroup& group = request->command_groups.emplace(kServerDomain, CommandGroup(kServerDomain)).first->second;
    Command& command = group.emplace(kSubscribeEvents);
    command.mapper()->set_mapping(kSubscribeEvents);
    add_state_flags(command, kStateToExtension);
    Event event;
    event.set_domain(kServerDomain);
    event.set_name(name);
    // A call without data carries an empty object, so the child finds a struct as payload and not
    // null.
    if (payload.type() == ValueType::Null) {
        Value empty;
        empty.set_type(ValueType::Struct);
        event.set_payload(std::move(empty));
    } else {
        event.set_payload(payload);
    }
    command.set_read_value(Value(static_cast<ConstEventView>(event)));
    std::string text;
    if (encode(*request, text) != ErrorValue::SUCCESS) {
        if (completion) post_or_run(std::move(completion));
        return;
    }
    if (completion) {
        server_->send(text, std::move(completion));
    } else {
        server_->send(text);
    }
}

// ---- The server's requests

ResultPair ExtensionContainerBase::on_request(Context const& context, IAsyncRequestResponse* response,
                                              CommandGroup* group) {
    // Registers the request as pending, announces its socket and subscription if they are new,
    // then sends it and starts its timeout. The entry in pending_ comes before the sending, so an
    // answer finds its request however fast it is.
    if (group == nullptr || response == nullptr) return ResultPair(ErrorValue::INVALID_POINTER);
    auto const record = std::make_shared<BaseAsyncRequestData>(context, response, group);
    uint64_t id = 0;
    {
        MutexLock const lock(state_mutex_);
        if (!server_) return ResultPair(ErrorValue::INIT, kNotInitialized);
        id = ++last_request_id_;
        if (pending_.contains(id)) return ResultPair(ErrorValue::INIT, kUnexpected);
        if (connection_state_.load() != kReady) return ResultPair(ErrorValue::INIT, kSocketNotConnected);
        pending_.emplace(id, record);
    }

    auto const request = RequestData::create();
    // The id travels as a JSON number and comes back as a double, which holds whole numbers
    // exactly up to 2^53.
    request->id = static_cast<double>(id);
    request->session = context.session();
    // The flags and dropped values below change only this copy. The caller's group stays as it was
    // until handle_answer() writes the results into it.
    CommandGroup& copy = request->command_groups.emplace(group->domain(), *group).first->second;
    bool const subscription = context.subscription_id() != 0;
    // A child that registered for read value caching gets its subscription commands without their
    // read values, and may answer them with UNCHANGED.
    bool const drop_read_values = subscription && (flags_.load() & kExtensionReadValueCaching) != 0;
    bool keeps_socket = false;
    for (std::size_t index = 0; index < copy.size(); ++index) {
        Command& command = *copy[index];
        add_state_flags(command, kStateToExtension);
        if (drop_read_values) command.set_read_value(Value());
        // One command with the option is enough to put the socket's id into the context of the
        // whole subscription request; plain requests always carry it.
        keeps_socket |= (static_cast<uint32_t>(command.options()) & kOptionKeepsSocket) != 0;
    }
    std::string const request_context = request_context_text(context, !subscription || keeps_socket);
    request->customer_data = request_context;

    {
        MutexLock const lock(state_mutex_);
        uint32_t const socket = context.session().socket_id();
        // The check, the call and the insertion share one lock, so two requests on a new socket
        // announce it once, and the announcement leaves before the request that needs it. The
        // socket is noted even if the child did not register for the call.
        if (!announced_sockets_.contains(socket)) {
            send_listener_call(kCallCreateWebsocket, context, Value(), request_context, nullptr);
            announced_sockets_.insert(socket);
        }
        uint32_t const subscription_id = context.subscription_id();
        if (!announced_subscriptions_.contains(subscription_id)) {
            send_listener_call(kCallSubscribe, context, Value(), request_context, nullptr);
            announced_subscriptions_.insert(subscription_id);
        }
    }

    std::string text;
    // Encoded without the lock, so a large group does not hold up other requests and answers.
    // Everything checked before may have changed by now and is looked at again below.
    ErrorValue const encoded = encode(*request, text);
    bool timed = true;
    {
        MutexLock const lock(state_mutex_);
        if (encoded != ErrorValue::SUCCESS) {
            pending_.erase(id);
            return ResultPair(encoded);
        }
        // The endpoint went meanwhile: the request fails now instead of waiting for an answer that cannot come.
        if (!server_) {
            pending_.erase(id);
            return ResultPair(ErrorValue::INIT, kSocketNotConnected);
        }
        server_->send(text);
        // The lock is kept from the sending until the timer's id is stored. An answer that arrives
        // at once waits for it in take_pending_request() and then cancels the right timer. If a
        // stop has already taken the request, no timer is started.
        if (pending_.contains(id)) timed = arm_request_timer(id, record);
    }
    // The pool has stopped: no timer could end the request, which ends here.
    if (!timed) {
        // Comes back empty if something else ended the request first, so it is not completed
        // twice.
        if (PendingRequest const ended = take_pending_request(static_cast<double>(id))) {
            complete(ended, ResultPair(ErrorValue::FINISHED));
        }
    }
    // Success says only that the request was accepted; its result arrives through the response's
    // done().
    return ResultPair();
}

// Called with state_mutex_ held, so even a timer that fires at once cannot look for the request
// before its id is stored. Returns false if the pool gave no timer. Whether the debugger's timeout
// applies is settled here and does not change for a request already sent.
bool ExtensionContainerBase::arm_request_timer(uint64_t id, PendingRequest const& request) {
    bool const debugger = (flags_.load() & kExtensionDebuggerAttached) != 0;
    int64_t const delay = (debugger ? timeouts_.debugger_request : timeouts_.request).count();
    uint64_t const timer = threading_.post_delayed(delay, [self = strong_self(), id](TimerError error) {
        // An answer cancelled the wait; a pool that stops ends the request with FINISHED.
        bool const stopped = error != TimerError::Expired && self->threading_.is_stopped();
        if (error != TimerError::Expired && !stopped) return;
        PendingRequest expired;
        {
            MutexLock const lock(self->state_mutex_);
            // Whoever removes the entry from pending_ completes the request. An answer, a stop and
            // the timer may race, but only one of them finds it.
            auto const found = self->pending_.find(id);
            if (found == self->pending_.end()) return;
            expired = std::move(found->second);
            self->pending_.erase(found);
        }
        // Outside the lock, as in the other places that complete a request.
        complete(expired, ResultPair(stopped ? ErrorValue::FINISHED : ErrorValue::SESSION_TIMEOUT));
    });
    request->timer_id.store(timer);
    return timer != 0;
}

// On a stopped pool the job runs right here, on the caller's thread and under the caller's locks.
// send_listener_call() comes with state_mutex_ held, so a completion must not wait for that lock;
// the one from on_connect() only sets an atomic.
void ExtensionContainerBase::post_or_run(Job job) {
    if (threading_.is_stopped()) {
        job();
        return;
    }
    threading_.post(std::move(job));
}

// The caller holds state_mutex_ and completes the requests after releasing it. Their timers are
// left running: when one fires, it finds no entry and does nothing.
std::vector<ExtensionContainerBase::PendingRequest> ExtensionContainerBase::take_pending() {
    std::vector<PendingRequest> taken;
    taken.reserve(pending_.size());
    for (auto& [id, request] : pending_) taken.push_back(std::move(request));
    pending_.clear();
    return taken;
}

// Ends a request by handing the caller's own group back. A failure is written to every command of
// it; with SUCCESS the commands are left alone, because handle_answer() has already given each its
// own result. Call it without state_mutex_.
void ExtensionContainerBase::complete(PendingRequest const& request, ResultPair const& result) {
    if (result.result() != ErrorValue::SUCCESS) {
        std::string const text = result.text() != nullptr ? result.text() : "";
        for (std::size_t index = 0; index < request->group->size(); ++index) {
            Command& command = *(*request->group)[index];
            command.set_server_result(result.result());
            command.set_reason(text);
        }
    }
    request->response->done(request->context, request->group);
}

// ---- Messages of the child

void ExtensionContainerBase::on_message(std::string const& text) {
    // A message is one of three things: a registration, an answer to a request of the server, or a
    // request or event of the child's own. Answers are paired and completed right here on the
    // calling thread.
    OrvixJsonProtocol protocol(false);
    protocol.set_symbol_storage(command_host_ != nullptr ? command_host_->symbol_storage() : nullptr);
    MessageSlot slot;
    bool from_extension = false;
    ResultPair decoded;
    protocol.decode_extension_message(decoded, text, slot, from_extension);
    if (decoded.result() != ErrorValue::SUCCESS) {
        std::string line = kUndecodable + std::to_string(static_cast<int32_t>(decoded.result()));
        if (decoded.text() != nullptr && *decoded.text() != '\0') line.append(" (").append(decoded.text()).append(")");
        log_output(domain_name(), line);
        // An answer to a pending request ends it now rather than at its timeout.
        double id = 0;
        if (Json::read_top_level_number(text.data(), text.size(), "id", id)) {
            if (PendingRequest const request = take_pending_request(id)) {
                complete(request, ResultPair(ErrorValue::API, kInvalidResponse));
            }
        }
        return;
    }
    if (auto const* const registration = std::get_if<uint16_t>(&slot)) {
        // A registration replaces all flags at once. From then on they decide which listener calls
        // are sent, whether UNCHANGED is accepted and which timeout a new request gets.
        flags_.store(*registration);
        return;
    }
    auto const* const request = std::get_if<std::shared_ptr<RequestData>>(&slot);
    if (request == nullptr || !*request) return;
    if (!from_extension) {
        handle_answer(**request);
        return;
    }
    // On the pool, not on the endpoint's strand: executing the group may ask this very extension, whose
    // answer comes over the strand.
    threading_.post([self = strong_self(), message = *request] { self->handle_extension_request(message); });
}

ExtensionContainerBase::PendingRequest ExtensionContainerBase::take_pending_request(double id) {
    // The id comes from the child's text. A negative, infinite or NaN value has no defined
    // conversion to uint64_t, so it is turned away before the cast.
    if (!std::isfinite(id) || id < 0) return nullptr;
    PendingRequest request;
    {
        MutexLock const lock(state_mutex_);
        auto const found = pending_.find(static_cast<uint64_t>(id));
        if (found == pending_.end()) return nullptr;
        request = std::move(found->second);
        pending_.erase(found);
    }
    // Cancelled after the lock is released. If the timer fires in between, it finds the entry gone
    // and leaves the request to this caller.
    threading_.cancel_timer(request->timer_id.load());
    return request;
}

// Copies the child's answer into the caller's group, pairing the commands by position and not by
// name. An answer that comes after the timeout, or a second one, finds no pending request and is
// dropped.
void ExtensionContainerBase::handle_answer(RequestData& answer) {
    PendingRequest const request = take_pending_request(answer.id);
    if (!request) return;

    CommandGroup& target_group = *request->group;
    // Only the first group counts; an answer without any cannot be paired and fails the request.
    CommandGroup const* const source_group =
        answer.command_groups.empty() ? nullptr : &answer.command_groups.begin()->second;
    // With unequal counts no position can be relied on: two results for three commands fail all
    // three.
    if (source_group == nullptr || source_group->size() != target_group.size()) {
        complete(request, ResultPair(ErrorValue::API, kInvalidResponse));
        return;
    }
    uint32_t const group_flags = target_group.mapper() != nullptr ? target_group.mapper()->state_flags() : 0;
    bool const as_text = (group_flags & kGroupValueFormMask) == kGroupValueFormText;
    bool const caching = request->context.request_type() == RequestType::Subscription &&
                         (flags_.load() & kExtensionReadValueCaching) != 0;
    for (std::size_t index = 0; index < target_group.size(); ++index) {
        Command& target = *target_group[index];
        Command const& source = *(*source_group)[index];
        // UNCHANGED counts only for a subscription of a child that registered for caching. The
        // command keeps its read value and results and is only marked; the same answer to a plain
        // request goes through the normal path below.
        if (caching && source.result() == ErrorValue::UNCHANGED) {
            add_state_flags(target, kStateUnchanged | (as_text ? kStateRaw : 0u));
            continue;
        }
        std::optional<ResultPair> failure;
        ConstValueRef const read = source.read_value();
        if (as_text) {
            // The child's JSON text is handed on unparsed and marked as raw.
            target.set_read_value(read);
            add_state_flags(target, kStateRaw);
        } else if (read.type() == ValueType::String) {
            Value parsed;
            ResultPair result = Json::parse_into(read.get_string(), ValueRef(parsed), "");
            Value converted;
            if (result.result() == ErrorValue::SUCCESS) {
                from_json_value(result, ConstValueRef(parsed), ValueRef(converted), 0, "", false);
            }
            if (result.result() == ErrorValue::SUCCESS) {
                target.set_read_value(std::move(converted));
            } else {
                failure = std::move(result);
            }
        } else if (read.type() != ValueType::Null) {
            // An answer without a read value (a failed command, a write) leaves the command's value alone.
            failure = ResultPair(ErrorValue::API, kInvalidResponse);
        }
        // Copied before the failure is looked at, so the child's own code survives even where its
        // read value could not be used.
        target.set_extension_result(source.extension_result());
        // An unreadable value fails this command alone; the others of the group keep their
        // results.
        if (failure) {
            target.set_server_result(ErrorValue::API);
            target.set_reason(failure->text() != nullptr ? failure->text() : "");
            continue;
        }
        target.set_server_result(source.result());
        target.set_reason(source.reason());
    }
    complete(request, ResultPair());
}

// Events are passed on to the host and get no answer. For a request the groups are executed in
// place and the same object is sent back, so the answer carries the id the child gave it.
void ExtensionContainerBase::handle_extension_request(std::shared_ptr<RequestData> const& request) {
    Context context = command_host_ != nullptr ? command_host_->server_context() : Context(kServerDomain);
    if (request->request_type == RequestData::kEvent) {
        Context raised = context;
        raised.set_domain(domain_name());
        for (auto& [domain, group] : request->command_groups) {
            for (std::size_t index = 0; index < group.size(); ++index) {
                Command const& command = *group[index];
                // Each command stands for one event: its name is the event's name, its write value
                // the payload. The event is raised under the container's own domain.
                Event event(raised, command.name());
                event.set_payload(command.write_value());
                host_->send(raised, event, EventLifetime::Persistent);
            }
        }
        return;
    }
    for (auto& [domain, group] : request->command_groups) {
        for (std::size_t index = 0; index < group.size(); ++index) {
            Command& command = *group[index];
            std::string_view const name = command.name();
            // The container handles these two commands itself, as the subscriptions belong to it;
            // both are marked with the skip flag before the group goes to the host.
            if (name == kSubscribeEvents) subscribe_extension_events(command);
            if (name == kUnsubscribeEvents) unsubscribe_extension_events(command);
        }
        host_->exec(context, &group);
    }
    request->server_id = kExtensionServerId;
    std::string text;
    if (encode(*request, text) != ErrorValue::SUCCESS) return;
    // Taken only now: exec() may lead back to on_request() of this container, which needs the same
    // lock. If the endpoint has gone meanwhile, the answer is dropped.
    MutexLock const lock(state_mutex_);
    if (server_) server_->send(text);
}

// Translates the child's subscription id into a key of the process. Subscribing again with the
// same id reuses the key, so a new filter goes to the same subscription: id 1 gets -1 and keeps
// it, while id 1 of another container gets a key of its own.
void ExtensionContainerBase::subscribe_extension_events(Command& command) {
    double const id = command.write_value().get_double();
    double key = 0;
    {
        MutexLock const lock(subscription_mutex_);
        auto const found = event_subscriptions_.find(id);
        key = found != event_subscriptions_.end() ? found->second : next_subscription_key();
        event_subscriptions_[id] = key;
    }
    SubscriptionInformation info;
    info.id = key;
    Value const* const paging = command.paging();
    if (paging != nullptr && paging->contains(kFilterMember)) info.set_filter(ConstValueRef(*paging)[kFilterMember]);
    if (command_host_ != nullptr) command_host_->subscribe_events(static_cast<IOrvixEvent*>(this), info);
    add_state_flags(command, kStateSkip);
}

// The entry is removed before the host is told, so a second unsubscribe with the same id finds no
// key and reaches no one. The command is marked as handled either way.
void ExtensionContainerBase::unsubscribe_extension_events(Command& command) {
    double const id = command.write_value().get_double();
    std::optional<double> key;
    {
        MutexLock const lock(subscription_mutex_);
        auto const found = event_subscriptions_.find(id);
        if (found != event_subscriptions_.end()) {
            key = found->second;
            event_subscriptions_.erase(found);
        }
    }
    // Only what the extension subscribed itself: its ids never reach another subscriber's subscriptions.
    if (key && command_host_ != nullptr) command_host_->unsubscribe_events(kContainerSubscriptionSocket, *key);
    add_state_flags(command, kStateSkip);
}

// ---- Listener calls

void ExtensionContainerBase::on_connect() {
    // Sends the child its init call and then, if there is one, the configuration. The container
    // becomes ready only when the last of these calls completes; until then on_request() refuses
    // requests, so none can overtake the init.
    log_output(domain_name(), "Websocket connected");
    MutexLock const lock(state_mutex_);
    // Loaded once and then kept for later connections; on_change() replaces it when the
    // configuration changes.
    if (config_.type() == ValueType::Null) config_ = host_->get_config_value(init_context_, "");
    Value init;
    ObjectView const members = init.set_type(ValueType::Struct).get_object();
    members.insert("domain", Value(init_context_.domain()));
    members.insert("settings", settings_);
    // Tells the child that the server can work with UNCHANGED. The child accepts by setting the
    // caching flag in its registration.
    members.insert("readValueCaching", Value(true));
    connection_state_.store(kConnecting);
    auto ready = [self = strong_self()] { self->connection_state_.store(kReady); };
    if (config_.type() == ValueType::Null) {
        send_listener_call(kCallInit, init_context_, init, std::string(), ready);
        return;
    }
    send_listener_call(kCallInit, init_context_, init, std::string(), nullptr);
    send_listener_call(kCallConfig, init_context_, config_, std::string(), ready);
}

ErrorValue ExtensionContainerBase::on_close_websocket(Context const& context) {
    // Posted, so the caller does not wait for state_mutex_; the SUCCESS returned says nothing
    // about the call to the child.
    threading_.post([self = strong_self(), context] {
        MutexLock const lock(self->state_mutex_);
        uint32_t const socket = context.session().socket_id();
        // A socket that was never announced is not reported as closed. Removing it afterwards lets
        // a later socket with the same id be announced anew.
        if (!self->announced_sockets_.contains(socket)) return;
        self->send_listener_call(kCallCloseWebsocket, context, Value(), request_context_text(context, true), nullptr);
        self->announced_sockets_.erase(socket);
    });
    return ErrorValue::SUCCESS;
}

ErrorValue ExtensionContainerBase::on_unsubscribe(Context const& context) {
    threading_.post([self = strong_self(), context] {
        MutexLock const lock(self->state_mutex_);
        uint32_t const subscription = context.subscription_id();
        // Works as for sockets: the end is told only for an announced subscription, and the id is
        // then free to be announced again.
        if (!self->announced_subscriptions_.contains(subscription)) return;
        self->send_listener_call(kCallUnsubscribe, context, Value(), request_context_text(context, true), nullptr);
        self->announced_subscriptions_.erase(subscription);
    });
    return ErrorValue::SUCCESS;
}

// Passes events from the container's subscriptions on to the child, one listener call for each
// command, with its read value as payload.
void ExtensionContainerBase::on_event(std::shared_ptr<RequestData> const& event) {
    if (!event) return;
    Context const context = command_host_ != nullptr ? command_host_->server_context() : Context(kServerDomain);
    for (auto const& [domain, group] : event->command_groups) {
        for (std::size_t index = 0; index < group.size(); ++index) {
            Value const payload(group[index]->read_value());
            // Taken anew for each event, so requests and answers can get in between the events of
            // a long group.
            MutexLock const lock(state_mutex_);
            send_listener_call(kCallEvent, context, payload, event->customer_data, nullptr);
        }
    }
}

// ---- Output of the child

namespace {

// The piece as a trimmed UTF-8 text: kept as it is where it is valid UTF-8, else read as Windows-1252.
std::string output_text(char const* bytes, std::size_t count) {
    std::string text(bytes, count);
    Strings::trim(text);
    if (text.empty()) return text;
    return Encoding::utf8_or_cp1252(text);
}

}  // namespace

void ExtensionContainerBase::on_stdout_line(std::string const& name, char const* bytes, std::size_t count) {
    std::string const text = output_text(bytes, count);
    if (!text.empty()) log_output(name, text);
}

// Each recorded line replaces the one before, so the last one counts. A traceback that ends in
// "SyntaxError: invalid syntax" passes through UNEXPECTED and leaves SYNTAX. Blank lines are
// dropped first and cannot wipe out a message.
void ExtensionContainerBase::on_stderr_line(std::string const& name, bool record_error, char const* bytes,
                                            std::size_t count) {
    std::string const text = output_text(bytes, count);
    if (text.empty()) return;
    log_output(name, text);
    if (!record_error) return;
    ErrorValue const code = Strings::contains(text, kSyntaxErrorMark) ? ErrorValue::SYNTAX : ErrorValue::UNEXPECTED;
    MutexLock const lock(status_mutex_);
    // A running extension's warnings do not mark it failed: the line counts while a start runs, or once the
    // child is seen to have ended.
    if (starting_) {
        // Read by end_start(), which prefers it to its own failure text. The candidate below is
        // used only if note_child_end() sees the child end.
        status_ = ResultPair(code, text);
    } else {
        stderr_candidate_ = ResultPair(code, text);
    }
}

}  // namespace OrvixSrv
