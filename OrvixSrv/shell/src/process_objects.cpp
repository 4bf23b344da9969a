#include "process_objects.h"

namespace OrvixSrv {

// Defined together in this order so that the host is built last and destroyed first.
namespace {
LoginLockoutTable g_login_lockout_table;
}  // namespace

LoginLockoutTable& login_lockout_table() noexcept { return g_login_lockout_table; }

std::shared_ptr<sep::ProcessResponse> discard_response() { return std::make_shared<sep::ProcessResponse>(); }

namespace {
ExtHost g_host(&SSL::generate_rsa_key_pem, &g_login_lockout_table);
}  // namespace

ExtHost& process_host() noexcept { return g_host; }

}  // namespace OrvixSrv
