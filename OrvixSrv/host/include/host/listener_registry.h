#pragma once

// The listener registry: every listener that an extension or the server itself registers, by type, in
// registration order. Listener calls far outnumber registrations and come from many threads, so the map is
// kept behind a left-right lock: readers copy the records they need without taking a mutex, and no lock is
// held while a listener runs.

#include <boost/asio/io_context.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Helper/left_right_lock.h"
#include "OrvixSrv/Context.h"
#include "OrvixSrv/ErrorValue.h"
#include "OrvixSrv/Listeners.h"
#include "OrvixSrv/Value.h"
#include "config/domain.h"
#include "config/listener.h"
#include "host/host_state.h"

namespace OrvixSrv {

class FileHandler;

// A key is present only while its vector holds records, except that a registration refused for its settings
// leaves its key with an empty vector until the next removal of a domain's listeners.
using ListenerMap = std::map<ListenerType, std::vector<Listener>>;

// What the registry needs of the host. The host object implements it; tests give a fake.
class IListenerRegistryHost {
public:
    IListenerRegistryHost() = default;
    IListenerRegistryHost(IListenerRegistryHost const&) = delete;
    IListenerRegistryHost& operator=(IListenerRegistryHost const&) = delete;
    virtual ~IListenerRegistryHost() = default;

    virtual HostState host_state() const = 0;
    // The domain registered under this name, or null.
    virtual std::shared_ptr<IDomain> get_domain(std::string const& name) const = 0;
    // The server's own domain "OrvixSrv", "__REMOTESERVER" and the storage extension's domain: names that the
    // domain registry does not hold and registrations are not checked against.
    virtual bool is_special_name(std::string const& name) const = 0;
    // The name under which a domain's listeners are filed: "OrvixSrv" for the server's own domain,
    // "__REMOTESERVER" for a remote domain, else the name itself.
    virtual std::string listener_key_for_domain(char const* name) const = 0;
    // The domain's manifest, Null when it has none; its "fileExtensions" bind script listeners to files.
    virtual Value domain_manifest(std::string const& name) const = 0;
    // Null while there is no file handler.
    virtual FileHandler* file_handler() const = 0;
    // A domain registered an authentication listener: the hint for a missing authentication extension is
    // evaluated again.
    virtual void update_auth_extension_hint(std::string const& name) = 0;
    // The host pool's I/O context, on which event listeners get their strands; null before the pool exists.
    virtual std::shared_ptr<boost::asio::io_context> pool_context() const = 0;
};

class ListenerRegistry {
public:
    explicit ListenerRegistry(IListenerRegistryHost& host);
    ListenerRegistry(ListenerRegistry const&) = delete;
    ListenerRegistry& operator=(ListenerRegistry const&) = delete;

    // Registers the listener under `name` (the context's domain when null). SHUTDOWN once the host has stopped
    // or failed to start; RECURSION from inside a registry write on the same thread; INVALID_PARAMETER for a
    // null listener; UNIQUE when it is registered for its type already; NOT_IMPLEMENTED for another domain's
    // name unless it is a configuration or subscription listener; UNEXPECTED when the named domain is unknown
    // or neither Loaded nor Initialized; INVALID_TYPE for settings of the wrong shape.
    ErrorValue register_listener(Context const& ctx, IOrvixSrvListener* listener, char const* name,
                                 Value const* settings);
    // Removes the listener's records of its type. The entries it left with the file handler stay until its
    // domain's listeners are removed. Does nothing once the host has stopped or from inside a registry write.
    void unregister_listener(IOrvixSrvListener* listener);

    // Modification functions, for a registry write (write() below). The first removes every record that the
    // domain registered, its entries with the file handler and then every empty key; the second points the
    // records registered under `name` (and their owner, where it is the domain of that name) to a new domain
    // object. Both answer SUCCESS.
    ErrorValue unregister_domain_listeners(ListenerMap* map, UpdateIndex index, char const* domain);
    ErrorValue rebind_domain_listeners(ListenerMap* map, UpdateIndex index, std::string const& name,
                                       std::shared_ptr<IDomain> const& domain);
    // Each of the two above through its own registry write; RECURSION from inside a write on the same thread.
    ErrorValue unregister_domain_listeners(char const* domain);
    ErrorValue rebind_domain_listeners(std::string const& name, std::shared_ptr<IDomain> const& domain);

    // Copies of the records of one type in registration order. For a domain, those filed under its listener
    // key, whatever the domain's state; for a null domain, those of no domain and of initialised domains.
    std::vector<Listener> get_listeners(ListenerType type, char const* domain) const;
    // The first type, in the given order, with records for the domain; else none.
    std::vector<Listener> get_listeners_of_types(std::vector<ListenerType> const& types, char const* domain) const;

    // A read of the current copy without a mutex: f(ListenerMap const&) -> anything. Nothing may be kept
    // that points into the map.
    template <typename F>
    auto read(F&& f) const {
        return lock_->read(std::forward<F>(f));
    }

    // Any other change of the registry: f(ListenerMap*, UpdateIndex, args...) -> ErrorValue, applied to both
    // copies, and it must decide the same way on both.
    template <typename F, typename... Args>
    ErrorValue write(F&& f, Args&&... args) {
        return lock_->write(std::forward<F>(f), std::forward<Args>(args)...);
    }

private:
    struct Registration;

    ErrorValue register_pass(ListenerMap* map, UpdateIndex index, Registration& registration);
    void bind_domains(Registration& registration) const;
    ErrorValue build_record(Registration& registration) const;
    // Binds the script listener to the file extensions of its domain's manifest.
    void add_script_listeners(FileHandler& files, Listener const& record) const;
    // Copies of the records of one type filed under this listener key.
    std::vector<Listener> listeners_filed_under(ListenerType type, std::string const& key) const;

    IListenerRegistryHost& host_;
    std::shared_ptr<LeftRightLock<ListenerMap>> lock_;
};

}  // namespace OrvixSrv
