#include "OrvixSrv/Session.h"

#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "OrvixSrv/Records.h"
#include "OrvixSrv/raw/node_ops.h"
#include "OrvixSrv/raw/record_names.h"
#include "value_access.h"

namespace OrvixSrv {

using Detail::ValueNode;

namespace {

// A locale that is empty or left to the client reads as the default; every reader and every copy into an
// event's session goes through here, so an event never stores either form.
char const* effective_locale(char const* stored) noexcept {
    if (stored[0] == '\0' || std::string_view(stored) == Detail::kClientLocale) return Detail::kDefaultLocale;
    return stored;
}

}  // namespace

// ---- Session

struct Session::Impl {
    std::string id;
    std::string user;
    std::string locale;
    uint32_t socket_id = 0;
    EndpointInfo endpoint_info = EndpointInfo::None;
};

Session::Session() : impl_(new (storage_) Impl) {
    static_assert(sizeof(Impl) <= kSessionStorageSize && kSessionStorageAlign % alignof(Impl) == 0);
}
Session::Session(Session const& other) : impl_(new (storage_) Impl(*other.impl_)) {}
Session::Session(Session&& other) noexcept : impl_(new (storage_) Impl(std::move(*other.impl_))) {}
Session::Session(ConstSessionView view) : impl_(new (storage_) Impl) {
    impl_->id = view.id();
    impl_->user = view.user();
    impl_->locale = view.locale();
    impl_->socket_id = view.socket_id();
    impl_->endpoint_info = view.endpoint_info();
}
Session& Session::operator=(Session const& other) {
    if (this != &other) *impl_ = *other.impl_;
    return *this;
}
Session& Session::operator=(Session&& other) noexcept {
    if (this != &other) *impl_ = std::move(*other.impl_);
    return *this;
}
Session::~Session() {
    impl_->~Impl();
    impl_ = nullptr;
}

char const* Session::id() const noexcept { return impl_->id.c_str(); }
char const* Session::user() const noexcept { return impl_->user.c_str(); }
char const* Session::locale() const noexcept { return effective_locale(impl_->locale.c_str()); }
uint32_t Session::socket_id() const noexcept { return impl_->socket_id; }
EndpointInfo Session::endpoint_info() const noexcept { return impl_->endpoint_info; }

void Session::set_id(char const* id) { impl_->id = id; }
void Session::set_user(char const* user) { impl_->user = user; }
void Session::set_locale(char const* locale) { impl_->locale = locale; }
void Session::set_socket_id(uint32_t socket_id) noexcept { impl_->socket_id = socket_id; }
void Session::set_endpoint_info(EndpointInfo endpoint_info) noexcept { impl_->endpoint_info = endpoint_info; }

bool Session::operator==(Session const& other) const noexcept {
    if (this == &other) return true;
    return impl_->id == other.impl_->id && impl_->user == other.impl_->user &&
           std::string_view(locale()) == other.locale() && impl_->socket_id == other.impl_->socket_id &&
           impl_->endpoint_info == other.impl_->endpoint_info;
}
bool Session::operator!=(Session const& other) const noexcept { return !(*this == other); }

// ---- Session maps inside events

namespace {

// The text of a String member; a missing member or one of another type reads as the empty text.
char const* text_member(Detail::ValueNodeTag const* session, std::string_view name) noexcept {
    ValueNode const* member = Detail::map_lookup(Detail::node_of(session), name);
    if (member == nullptr || member->type_code != Detail::kCodeString ||
        member->storage != Detail::StorageKind::Bytes) {
        return Detail::kEmptyText;
    }
    return Detail::value_get_string(member);
}

// The member emptied for a new value: found or inserted, in a map or in a Null node made an empty Struct.
// Null for an unbound view or a node of another type.
ValueNode* reset_member(Detail::ValueNodeTag* session, std::string_view name) noexcept {
    return Detail::map_reset_member(Detail::node_of(session), name);
}

// The old member is released before the new text is stored, and the text may be that very member's (a view
// copied onto itself), so it is copied first.
void set_text_member(Detail::ValueNodeTag* session, std::string_view name, char const* text) noexcept {
    if (session == nullptr || text == nullptr) return;
    std::string const copy(text);
    Detail::value_set_string(reset_member(session, name), copy.data(), copy.size());
}

}  // namespace

char const* ConstSessionView::id() const noexcept { return text_member(node_, Detail::kMemberId); }
char const* ConstSessionView::user() const noexcept { return text_member(node_, Detail::kMemberUser); }
char const* ConstSessionView::locale() const noexcept {
    return effective_locale(text_member(node_, Detail::kMemberLocale));
}

uint32_t ConstSessionView::socket_id() const noexcept {
    ValueNode const* member = Detail::map_lookup(Detail::node_of(node_), Detail::kMemberSocketId);
    if (member == nullptr || member->type_code != Detail::kCodeUInt32 ||
        member->storage != Detail::StorageKind::UInt32) {
        return 0;
    }
    return member->u32;
}

EndpointInfo ConstSessionView::endpoint_info() const noexcept {
    ValueNode const* member = Detail::map_lookup(Detail::node_of(node_), Detail::kMemberEndpointInfo);
    if (member == nullptr || member->type_code != Detail::kCodeInt || member->storage != Detail::StorageKind::Int32) {
        return EndpointInfo::None;
    }
    return static_cast<EndpointInfo>(static_cast<uint8_t>(member->i32));
}

bool operator==(ConstSessionView const& a, ConstSessionView const& b) noexcept {
    if (a.native_handle() == b.native_handle()) return true;
    return std::string_view(a.id()) == b.id() && std::string_view(a.user()) == b.user() &&
           std::string_view(a.locale()) == b.locale() && a.socket_id() == b.socket_id() &&
           a.endpoint_info() == b.endpoint_info();
}

void SessionView::set_id(char const* id) const noexcept { set_text_member(node_, Detail::kMemberId, id); }
void SessionView::set_user(char const* user) const noexcept { set_text_member(node_, Detail::kMemberUser, user); }
void SessionView::set_locale(char const* locale) const noexcept {
    if (locale == nullptr) return;
    set_text_member(node_, Detail::kMemberLocale, effective_locale(locale));
}

void SessionView::set_socket_id(uint32_t socket_id) const noexcept {
    if (node_ == nullptr) return;
    Detail::value_set_uint32(reset_member(node_, Detail::kMemberSocketId), socket_id);
}

void SessionView::set_endpoint_info(EndpointInfo endpoint_info) const noexcept {
    if (node_ == nullptr) return;
    Detail::value_set_int32(reset_member(node_, Detail::kMemberEndpointInfo), static_cast<uint8_t>(endpoint_info));
}

}  // namespace OrvixSrv
