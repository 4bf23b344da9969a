#pragma once

// One call of one listener method through the call gate of the domain that owns the listener: an extension that
// is being unloaded is not entered, and an unload waits for the calls still inside it.

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <tuple>
#include <type_traits>
#include <utility>

#include "OrvixSrv/ErrorValue.h"
#include "OrvixSrv/Listeners.h"
#include "OrvixSrv/ResultPair.h"
#include "config/domain.h"
#include "config/listener.h"
#include "host/event_args.h"
#include "host/listener_host.h"

namespace OrvixSrv {

// What a gated call answers: the method's own result, or an ErrorValue for a method that returns nothing.
template <typename R>
using GatedResult = std::conditional_t<std::is_void_v<R>, ErrorValue, R>;

// The gate around `invoke`(L&) -> GatedResult<R>.
template <typename L, typename R, typename Invoke>
GatedResult<R> gated_invoke(Listener const& record, std::chrono::milliseconds shutdown_timeout, Invoke&& invoke) {
    using Result = GatedResult<R>;
    // A checked downcast: the SDK owns the type information of its interfaces, so it holds across modules.
    auto* const listener = dynamic_cast<L*>(record.listener);
    if (listener == nullptr) return Result(ErrorValue::SUCCESS);
    if (!record.owner) return invoke(*listener);

    CallGate& gate = record.owner->call_gate();
    if (record.type == ListenerType::Shutdown) {
        // The exclusive take only waits until the calls inside the extension have left; the shutdown listener
        // itself runs without the gate, so that it may call back into its own extension.
        if (!gate.try_lock_for(shutdown_timeout)) return Result(ErrorValue::SESSION_TIMEOUT);
        bool const closed = gate.closed();
        gate.unlock();
        if (closed) return Result(ErrorValue::SUCCESS);
        return invoke(*listener);
    }

    std::shared_lock const inside(gate);
    if (gate.closed() || record.owner->state() == DomainState::Unloading) return Result(ErrorValue::FINISHED);
    return invoke(*listener);
}

// Names the listener interface L, the result type R and up to five argument types of one listener method;
// the positions a call does not use are Nothing, and only trailing positions may be.
template <typename L, typename R, typename A1 = Nothing, typename A2 = Nothing, typename A3 = Nothing,
          typename A4 = Nothing, typename A5 = Nothing>
struct EventForwarder {
private:
    using Args = std::tuple<A1, A2, A3, A4, A5>;

    static constexpr int32_t count_real_args() {
        constexpr std::array<bool, 5> unused = {std::is_same_v<A1, Nothing>, std::is_same_v<A2, Nothing>,
                                                std::is_same_v<A3, Nothing>, std::is_same_v<A4, Nothing>,
                                                std::is_same_v<A5, Nothing>};
        int32_t count = 0;
        while (count < 5 && !unused[count]) ++count;
        for (int32_t i = count; i < 5; ++i)
            if (!unused[i]) return -1;
        return count;
    }

    template <typename Sequence>
    struct Member;
    template <std::size_t... I>
    struct Member<std::index_sequence<I...>> {
        using type = R (L::*)(std::tuple_element_t<I, Args>...);
    };

public:
    static constexpr int32_t kArity = count_real_args();
    static_assert(kArity >= 0, "Nothing may only fill the trailing argument positions");

    template <std::size_t I>
    using Arg = std::tuple_element_t<I, Args>;
    using Interface = L;
    using Result = R;
    using ListenerFunction = typename Member<std::make_index_sequence<kArity>>::type;
    using Holders =
        std::tuple<std::shared_ptr<BasicRef<A1>>, std::shared_ptr<BasicRef<A2>>, std::shared_ptr<BasicRef<A3>>,
                   std::shared_ptr<BasicRef<A4>>, std::shared_ptr<BasicRef<A5>>>;

    // The given holders in order; the positions after them get an EmptyRef.
    template <typename... Given>
    static Holders make_holders(Given... given) {
        static_assert(sizeof...(Given) == kArity, "one holder per real argument");
        std::tuple<Given...> pack(std::move(given)...);
        return [&]<std::size_t... I>(std::index_sequence<I...>) { return Holders(holder_at<I>(pack)...); }
        (std::make_index_sequence<5>{});
    }

    // Calls fn with what the holders' get returns. The count is the host's own, never an extension's; one that
    // does not fit the method is a programming error and must not pass for a listener's success.
    static R forward(L& listener, ListenerFunction fn, Holders const& holders, EventArgCount count) {
        if (count.value != kArity) return R(ErrorValue::INVALID_PARAMETER);
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            return R((listener.*fn)(std::get<I>(holders)->get()...));
        }
        (std::make_index_sequence<kArity>{});
    }

private:
    template <std::size_t I, typename Pack>
    static std::shared_ptr<BasicRef<Arg<I>>> holder_at(Pack& pack) {
        if constexpr (I < std::tuple_size_v<Pack>) {
            return std::move(std::get<I>(pack));
        } else {
            return std::make_shared<EmptyRef>();
        }
    }
};

// A pooled call: the task's holders and the argument count.
template <typename Forwarder>
typename Forwarder::Result gated_call(std::chrono::milliseconds shutdown_timeout, Listener const& record,
                                      typename Forwarder::ListenerFunction fn,
                                      typename Forwarder::Holders const& holders, EventArgCount count) {
    using L = typename Forwarder::Interface;
    return gated_invoke<L, typename Forwarder::Result>(
        record, shutdown_timeout, [&](L& listener) { return Forwarder::forward(listener, fn, holders, count); });
}

// A direct call in the calling thread, with its arguments as SyncRefs.
template <typename L, typename R, typename... P>
GatedResult<R> gated_call(std::chrono::milliseconds shutdown_timeout, Listener const& record, R (L::*fn)(P...),
                          std::type_identity_t<BasicRef<P>> const&... args) {
    return gated_invoke<L, R>(record, shutdown_timeout, [&](L& listener) -> GatedResult<R> {
        if constexpr (std::is_void_v<R>) {
            (listener.*fn)(args.get()...);
            return ErrorValue::SUCCESS;
        } else {
            return (listener.*fn)(args.get()...);
        }
    });
}

template <typename L, typename R, typename... P>
GatedResult<R> gated_call(IListenerHost const& host, Listener const& record, R (L::*fn)(P...),
                          std::type_identity_t<BasicRef<P>> const&... args) {
    return gated_call(host.shutdown_timeout(), record, fn, args...);
}

// The synchronous call of a method with two arguments (an authentication listener's login with the Context and
// the credentials): the listener's result, FINISHED when its domain is unloading, SESSION_TIMEOUT or SUCCESS
// without a call for a shutdown listener whose gate cannot be taken or is closed.
template <typename L, typename A1, typename A2>
ErrorValue invoke_listener_now(std::chrono::milliseconds shutdown_timeout, Listener const& record,
                               ErrorValue (L::*fn)(A1, A2), std::type_identity_t<A1> first,
                               std::type_identity_t<A2> second) {
    return gated_invoke<L, ErrorValue>(record, shutdown_timeout, [&](L& listener) {
        return (listener.*fn)(std::forward<A1>(first), std::forward<A2>(second));
    });
}

template <typename L, typename A1, typename A2>
ErrorValue invoke_listener_now(IListenerHost const& host, Listener const& record, ErrorValue (L::*fn)(A1, A2),
                               std::type_identity_t<A1> first, std::type_identity_t<A2> second) {
    return invoke_listener_now(host.shutdown_timeout(), record, fn, std::forward<A1>(first), std::forward<A2>(second));
}

}  // namespace OrvixSrv
