/*
 * Checks the records that accompany a request: the client's cookie id, the error information and
 * the registry of callbacks that can be cancelled. A callback is wrapped by create, which enters
 * the wrapper in the registry under a name. From there either on_done forwards the result and
 * removes the entry, or cancel reports FINISHED first and the later on_done merely removes it.
 * RecordingCallback stands at the receiving end and shows how often it was called and with what.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Helper/cancellable_callback.h"
#include "Helper/client_info.h"
#include "Helper/directory.h"
#include "Helper/sep_error_info.h"
#include "Helper/ssl/digests.h"

namespace OrvixSrv {
namespace {

TEST(ClientInfo, cookie_id_digests_working_directory_and_endpoint) {
    ClientInfo client;
    client.set_server_url("https://127.0.0.1:443");
    EXPECT_EQ(client.server_url, "https://127.0.0.1:443");
    // The digest covers the working directory, a colon and the URL, so the same URL gives another
    // id in another directory. The directory must not change between set_server_url and this line.
    EXPECT_EQ(client.cookie_id, SSL::sha256_hex_of(File::current_directory() + ":https://127.0.0.1:443"));
    // SHA-256 gives 32 bytes, written as two hex digits each.
    EXPECT_EQ(client.cookie_id.size(), 64u);
    EXPECT_EQ(client.cookie_id.find_first_not_of("0123456789abcdef"), std::string::npos);

    ClientInfo other;
    other.set_server_url("http://127.0.0.1:80");
    EXPECT_NE(other.cookie_id, client.cookie_id);
}

TEST(ErrorInfo, constructors_set_code_and_message_only) {
    sep::ErrorInfo const none;
    EXPECT_EQ(none.code, ErrorValue::SUCCESS);
    EXPECT_FALSE(none.has_message);

    sep::ErrorInfo const coded(ErrorValue::INVALID_PARAMETER);
    EXPECT_EQ(coded.code, ErrorValue::INVALID_PARAMETER);
    EXPECT_TRUE(coded.message.empty());

    // An empty message counts as no message, so has_message follows the text and not the
    // constructor used.
    sep::ErrorInfo const empty_message(ErrorValue::FAIL, "");
    EXPECT_FALSE(empty_message.has_message);

    sep::ErrorInfo const full(ErrorValue::FAIL, "broken");
    EXPECT_EQ(full.message, "broken");
    EXPECT_TRUE(full.has_message);
    EXPECT_FALSE(full.has_reason || full.has_domain || full.has_position || full.has_errors);
    EXPECT_TRUE(full.reason.empty() && full.domain.empty() && full.position.empty() && full.errors.empty());
}

// Keeps the results in order of arrival, so that comparing the whole vector also reveals a second
// call.
class RecordingCallback : public IAsyncExecCallback {
public:
    void on_done(ErrorValue result) override { results.push_back(result); }
    std::vector<ErrorValue> results;
};

TEST(CancellableCallback, completion_unregisters_and_forwards) {
    CancellableCallbackRegistry registry;
    RecordingCallback first;
    RecordingCallback second;
    // The returned pointer is raw, while the registry's list holds the smart pointer. Since
    // on_done takes that entry out, a wrapper is not used again after its on_done.
    CancellableCallbackWrapper* const a = CancellableCallbackWrapper::create(registry, "ext", &first);
    CancellableCallbackWrapper* const b = CancellableCallbackWrapper::create(registry, "ext", &second);
    ASSERT_EQ(registry.wrappers.at("ext").size(), 2u);

    a->on_done(ErrorValue::FAIL);
    EXPECT_EQ(first.results, std::vector<ErrorValue>{ErrorValue::FAIL});
    ASSERT_EQ(registry.wrappers.at("ext").size(), 1u);
    EXPECT_EQ(registry.wrappers.at("ext").front().get(), b);

    b->on_done(ErrorValue::SUCCESS);
    EXPECT_EQ(second.results, std::vector<ErrorValue>{ErrorValue::SUCCESS});
    // The name stays in the map with an empty list; at() would throw if the key were gone.
    EXPECT_TRUE(registry.wrappers.at("ext").empty());
}

TEST(CancellableCallback, cancelled_callback_hears_finished_once) {
    CancellableCallbackRegistry registry;
    RecordingCallback cancelled;
    RecordingCallback unrelated;
    CancellableCallbackWrapper* const wrapper = CancellableCallbackWrapper::create(registry, "ext", &cancelled);
    CancellableCallbackWrapper* const other = CancellableCallbackWrapper::create(registry, "other", &unrelated);

    // The second cancel must not report again, since the first has already delivered FINISHED.
    registry.cancel("ext");
    registry.cancel("ext");
    EXPECT_EQ(cancelled.results, std::vector<ErrorValue>{ErrorValue::FINISHED});
    // A cancelled wrapper stays registered because its operation may still complete and call it.
    EXPECT_EQ(registry.wrappers.at("ext").size(), 1u);

    // The late completion removes the entry, but its SUCCESS is not passed on.
    wrapper->on_done(ErrorValue::SUCCESS);
    EXPECT_EQ(cancelled.results, std::vector<ErrorValue>{ErrorValue::FINISHED});
    EXPECT_TRUE(registry.wrappers.at("ext").empty());
    EXPECT_TRUE(unrelated.results.empty());
    other->on_done(ErrorValue::SUCCESS);
    EXPECT_EQ(unrelated.results, std::vector<ErrorValue>{ErrorValue::SUCCESS});
}

// The registry lock is released before inner callbacks run, so a completion may start a new request.
TEST(CancellableCallback, inner_callback_may_register_again) {
    CancellableCallbackRegistry registry;
    // Registers a new wrapper under the same name from inside the completion of the old one.
    struct Reissuing : IAsyncExecCallback {
        CancellableCallbackRegistry* registry = nullptr;
        RecordingCallback next;
        void on_done(ErrorValue) override { CancellableCallbackWrapper::create(*registry, "ext", &next); }
    } reissuing;
    reissuing.registry = &registry;
    CancellableCallbackWrapper::create(registry, "ext", &reissuing)->on_done(ErrorValue::SUCCESS);
    // The one entry left is the new request; the old one has been removed. Cancelling then reaches
    // next, which proves that the entry is live.
    EXPECT_EQ(registry.wrappers.at("ext").size(), 1u);
    registry.cancel("ext");
    EXPECT_EQ(reissuing.next.results, std::vector<ErrorValue>{ErrorValue::FINISHED});
}

}  // namespace
}  // namespace OrvixSrv
