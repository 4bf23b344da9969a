/*
 * Keeps a request's session, domain, hash, subscription id and request type in an object built by
 * placement new inside the Context's own storage, so creating a Context needs no separate heap
 * block for it. Accessors go through impl_, which points into the same Context. Copies and moves
 * therefore transfer the contents and never the pointer.
 */
#include "OrvixSrv/Context.h"

#include <new>
#include <string>
#include <utility>

namespace OrvixSrv {

class ContextImpl {
public:
    ContextImpl() = default;
    // The domain must be a non-null, NUL-terminated string, as std::string requires; its text is
    // copied.
    explicit ContextImpl(char const* domain) : domain_(domain) {}
    ContextImpl(ContextImpl const&) = default;
    ContextImpl(ContextImpl&&) noexcept = default;
    ContextImpl& operator=(ContextImpl const&) = default;
    ContextImpl& operator=(ContextImpl&&) noexcept = default;
    virtual ~ContextImpl() = default;

    Session session_;
    uint32_t hash_ = 0;
    uint32_t subscription_id_ = 0;
    RequestType request_type_ = RequestType::ReadWrite;
    std::string domain_;
};

Context::Context() : impl_(new (storage_) ContextImpl) {
    // Checked here, where ContextImpl is complete: a field added to it may need larger storage
    // constants.
    static_assert(sizeof(ContextImpl) <= kContextStorageSize && kContextStorageAlign % alignof(ContextImpl) == 0);
}
Context::Context(char const* domain) : impl_(new (storage_) ContextImpl(domain)) {}
Context::Context(Context const& other) : impl_(new (storage_) ContextImpl(*other.impl_)) {}
// The source's ContextImpl stays constructed after the move, and its own destructor still ends it.
Context::Context(Context&& other) noexcept : impl_(new (storage_) ContextImpl(std::move(*other.impl_))) {}

Context& Context::operator=(Context const& other) {
    if (this != &other) *impl_ = *other.impl_;
    return *this;
}

Context& Context::operator=(Context&& other) noexcept {
    if (this != &other) *impl_ = std::move(*other.impl_);
    return *this;
}

Context::~Context() {
    // Placement new calls for an explicit destructor call; delete would try to free storage that
    // belongs to the Context.
    impl_->~ContextImpl();
    impl_ = nullptr;
}

// The pointer lasts only until the domain is changed or the Context is assigned to or destroyed.
char const* Context::domain() const noexcept { return impl_->domain_.c_str(); }
void Context::set_domain(char const* domain) { impl_->domain_ = domain; }

Session const& Context::session() const noexcept { return impl_->session_; }
Session& Context::session() noexcept { return impl_->session_; }
void Context::set_session(Session const& session) {
    if (&session != &impl_->session_) impl_->session_ = session;
}

uint32_t Context::hash() const noexcept { return impl_->hash_; }
void Context::set_hash(uint32_t hash) noexcept { impl_->hash_ = hash; }
uint32_t Context::subscription_id() const noexcept { return impl_->subscription_id_; }
void Context::set_subscription_id(uint32_t id) noexcept { impl_->subscription_id_ = id; }
RequestType Context::request_type() const noexcept { return impl_->request_type_; }
void Context::set_request_type(RequestType type) noexcept { impl_->request_type_ = type; }

Context Context::with_domain(char const* domain) const {
    Context copy(*this);
    // Only the domain changes: hash_ keeps the original's value and is not recomputed.
    copy.set_domain(domain);
    return copy;
}

Context Context::with_session(Session const& session) const {
    Context copy(*this);
    copy.set_session(session);
    return copy;
}

bool Context::operator==(Context const& other) const noexcept {
    if (this == &other) return true;
    ContextImpl const& a = *impl_;
    ContextImpl const& b = *other.impl_;
    // Contexts with equal session and domain still differ when their hash or subscription id does.
    return a.session_ == b.session_ && a.hash_ == b.hash_ && a.subscription_id_ == b.subscription_id_ &&
           a.request_type_ == b.request_type_ && a.domain_ == b.domain_;
}
bool Context::operator!=(Context const& other) const noexcept { return !(*this == other); }

}  // namespace OrvixSrv
