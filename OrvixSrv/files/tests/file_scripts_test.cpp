// Pages run through the script listener of their extension: the time limit that cancels a page, a page
// that ends in time, a second page on one connection, and what goes with a domain's listeners.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "files_test_support.h"
#include "patience.h"

namespace OrvixSrv {
namespace {

// A page runs until it is released or cancelled; each cancel is counted with the caller's socket id.
class HeldScripts final : public IOrvixSrvScriptListener {
public:
    explicit HeldScripts(int64_t limit_ms) : limit_ms_(limit_ms) {}

    // Counting, noting the socket and setting the flag happen under one lock, so a test that sees
    // the new count also sees the matching socket id. The page itself ends later, once execute
    // gets the mutex back and finds the flag set.
    ErrorValue cancel(Context const& context) override {
        std::lock_guard<std::mutex> const lock(mutex_);
        ++cancels_;
        last_cancelled_socket_ = context.session().socket_id();
        released_ = true;
        changed_.notify_all();
        return ErrorValue::SUCCESS;
    }
    // The status is set before the page blocks, and the run is counted before it waits, so
    // wait_for_runs returns while the page is still held. The wait is bounded by kPatience: a page
    // that nobody releases or cancels ends by itself instead of blocking a join for good.
    ErrorValue execute(Context const&, IOrvixSrvHost*, ValueRef variables, IBinaryData* response) override {
        if (response != nullptr) response->set_status(299);
        std::unique_lock<std::mutex> lock(mutex_);
        ++runs_;
        seen_variable_ = variables["X"].get_string();
        // Callers of wait_for_runs and held pages sleep on the same condition variable, so
        // notify_all is needed; notify_one could wake only a waiter whose condition is still
        // false.
        changed_.notify_all();
        changed_.wait_for(lock, Testing::kPatience, [this] { return released_; });
        // Leaving the wait uses the flag up. With two pages held, one release wakes both, but the
        // second to get the mutex finds the flag false again and stays.
        released_ = false;
        return ErrorValue::SUCCESS;
    }
    // Milliseconds times 1,000,000 gives nanoseconds: a limit of 100 becomes 100,000,000.
    Timespan timeout() override { return Timespan(limit_ms_ * 1'000'000); }

    void release() {
        std::lock_guard<std::mutex> const lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    // Returns false when the count is not reached within kPatience, so callers assert on it. The
    // comparison is "at least", because further pages may have started before this thread wakes.
    bool wait_for_runs(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, Testing::kPatience, [&] { return runs_ >= count; });
    }
    int cancels() {
        std::lock_guard<std::mutex> const lock(mutex_);
        return cancels_;
    }
    uint32_t last_cancelled_socket() {
        std::lock_guard<std::mutex> const lock(mutex_);
        return last_cancelled_socket_;
    }
    std::string seen_variable() {
        std::lock_guard<std::mutex> const lock(mutex_);
        return seen_variable_;
    }

private:
    int64_t const limit_ms_;
    // Guards the fields below it. Pages, cancels and the test reach them from different threads,
    // which is why the getters lock too; limit_ms_ is const and needs no lock.
    std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
    int runs_ = 0;
    int cancels_ = 0;
    uint32_t last_cancelled_socket_ = 0;
    std::string seen_variable_;
};

// The tests pass the address of a local HeldScripts, so that object must stay alive for as long as
// a page can run through the record.
Listener script_record(std::string const& domain, IOrvixSrvScriptListener* listener) {
    Listener record;
    record.name = domain;
    record.registrar = domain;
    record.type = ListenerType::Script;
    record.listener = listener;
    return record;
}

// The socket id is what makes two calls belong to the same connection: pages started with the same
// number compete for one record.
Context on_socket(uint32_t socket) {
    Context context("OrvixSrv");
    context.session().set_socket_id(socket);
    return context;
}

}  // namespace

// No listener is added, so the lookup of "lp" fails before anything runs. The count of 0 shows
// that the refusal leaves no running page behind.
TEST(FileScripts, a_page_without_a_listener_for_its_extension_is_refused_without_a_record) {
    Testing::HandlerFixture fixture;
    BinaryData exchange;
    EXPECT_EQ(fixture.files()->run_script("lp", 1, on_socket(1), nullptr, nullptr, &exchange), ErrorValue::UNEXPECTED);
    EXPECT_EQ(fixture.files()->running_script_count(), 0u);
}

// Nothing releases the first page, so it is the 100 ms limit that has to end it. The log recorder
// spans both halves, which lets the second half check that the number of entries stays at one.
TEST(FileScripts, a_page_past_its_time_limit_is_cancelled_and_one_in_time_logs_nothing) {
    Testing::LogRecorder log;
    Testing::HandlerFixture fixture;
    HeldScripts scripts(100);
    // Registered as ".LP" and run as "lp" below: the leading dot and the case of an extension make
    // no difference.
    fixture.files()->add_script_listener(".LP", "OrvixLua", script_record("OrvixLua", &scripts));

    BinaryData exchange;
    Value variables;
    ValueRef(variables).set_type(ValueType::Map).get_object().insert_or_update("X", Value("given"));
    EXPECT_EQ(fixture.files()->run_script("lp", 5, on_socket(9), nullptr, &variables, &exchange), ErrorValue::SUCCESS);
    EXPECT_EQ(scripts.cancels(), 1);
    // The 9 comes from on_socket(9) in the call above, so the cancel is made with the context of
    // the page's own caller.
    EXPECT_EQ(scripts.last_cancelled_socket(), 9u);
    EXPECT_EQ(scripts.seen_variable(), "given");
    EXPECT_EQ(exchange.status_code(), 299) << "the page answers into the exchange";
    std::vector<Testing::LogRecorder::Entry> const timeouts = log.named("CANCEL_SCRIPT_ERROR");
    ASSERT_EQ(timeouts.size(), 1u);
    EXPECT_EQ(timeouts[0].severity, Severity::Info);
    EXPECT_EQ(timeouts[0].parameters, std::vector<std::string>{"timeout"});
    EXPECT_EQ(fixture.files()->running_script_count(), 0u);

    // In time: released by the test before its (long) limit; no cancel, no entry.
    HeldScripts quick(600000);
    // A different extension keeps this page away from the listener with the 100 ms limit. Its own
    // limit of 600000 ms is ten minutes, far longer than the test takes.
    fixture.files()->add_script_listener("lua", "OrvixLua", script_record("OrvixLua", &quick));
    // run_script returns only when the page has ended, so it needs a thread of its own if the test
    // is to look at the running count meanwhile.
    std::thread page([&] { fixture.files()->run_script("lua", 6, on_socket(10), nullptr, nullptr, &exchange); });
    ASSERT_TRUE(quick.wait_for_runs(1));
    EXPECT_EQ(fixture.files()->running_script_count(), 1u);
    quick.release();
    page.join();
    EXPECT_EQ(quick.cancels(), 0);
    EXPECT_EQ(log.named("CANCEL_SCRIPT_ERROR").size(), 1u);
    EXPECT_EQ(fixture.files()->running_script_count(), 0u);
}

TEST(FileScripts, a_second_page_on_one_connection_takes_the_record_over_and_the_first_runs_on) {
    Testing::LogRecorder log;
    Testing::HandlerFixture fixture;
    HeldScripts scripts(600000);
    fixture.files()->add_script_listener("lp", "OrvixLua", script_record("OrvixLua", &scripts));
    BinaryData first_exchange;
    BinaryData second_exchange;
    std::thread first([&] { fixture.files()->run_script("lp", 1, on_socket(3), nullptr, nullptr, &first_exchange); });
    // The second page may start only after the first is inside execute; otherwise either of them
    // could be the one that takes the record over.
    ASSERT_TRUE(scripts.wait_for_runs(1));
    std::thread second([&] { fixture.files()->run_script("lp", 2, on_socket(3), nullptr, nullptr, &second_exchange); });
    ASSERT_TRUE(scripts.wait_for_runs(2));
    std::vector<Testing::LogRecorder::Entry> const second_calls = log.named("CANCEL_SCRIPT_ERROR");
    ASSERT_EQ(second_calls.size(), 1u);
    EXPECT_EQ(second_calls[0].parameters, std::vector<std::string>{"second call"});
    EXPECT_EQ(scripts.cancels(), 0) << "the earlier page is not stopped";

    // The record carries the second page: only its id cancels.
    {
        // cancel_script is called with the page mutex held. The block ends before the pause below,
        // so the mutex is not kept while the test waits for an effect.
        MutexLock const lock(FileHandler::page_mutex());
        Context const caller = on_socket(3);
        // SUCCESS does not mean that a page was stopped: id 1 is no longer the recorded page, the
        // call still succeeds, and the cancel count stays 0.
        EXPECT_EQ(fixture.files()->cancel_script("lp", 1, &caller), ErrorValue::SUCCESS);
    }
    // A cancel reaches the listener some time after cancel_script returns, so a wrong one gets 50
    // ms to show up before the count is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(scripts.cancels(), 0);
    {
        MutexLock const lock(FileHandler::page_mutex());
        Context const caller = on_socket(3);
        EXPECT_EQ(fixture.files()->cancel_script("lp", 2, &caller), ErrorValue::SUCCESS);
        // The three refused calls each spoil one argument of the good call above: no extension, no
        // caller, and an extension without a listener.
        EXPECT_EQ(fixture.files()->cancel_script("", 2, &caller), ErrorValue::FAIL);
        EXPECT_EQ(fixture.files()->cancel_script("lp", 2, nullptr), ErrorValue::FAIL);
        EXPECT_EQ(fixture.files()->cancel_script("py", 2, &caller), ErrorValue::FAIL);
    }
    ASSERT_TRUE(Testing::eventually([&] { return scripts.cancels() == 1; }));
    scripts.release();
    first.join();
    second.join();
    EXPECT_EQ(fixture.files()->running_script_count(), 0u);
}

// Both limits are ten minutes, so a cancel seen here comes from the removal and not from a
// time-out.
TEST(FileScripts, removing_a_domain_s_listeners_stops_its_pages_and_forgets_its_extensions) {
    Testing::HandlerFixture fixture;
    HeldScripts scripts(600000);
    HeldScripts other(600000);
    fixture.files()->add_script_listener("lp", "OrvixLua", script_record("OrvixLua", &scripts));
    fixture.files()->add_script_listener("py", "Other", script_record("Other", &other));
    // A later domain does not take an extension that is served already.
    fixture.files()->add_script_listener(".LP", "Other", script_record("Other", &other));
    EXPECT_EQ(fixture.files()->find_script_listener("lp")->domain, "OrvixLua");

    BinaryData exchange;
    std::thread page([&] { fixture.files()->run_script("lp", 1, on_socket(4), nullptr, nullptr, &exchange); });
    ASSERT_TRUE(scripts.wait_for_runs(1));
    fixture.files()->remove_domain_listeners("OrvixLua");
    // The cancel is waited for rather than expected at once, since it need not have reached the
    // listener when the removal returns.
    ASSERT_TRUE(Testing::eventually([&] { return scripts.cancels() == 1; }));
    page.join();
    // "Other" had also asked for "lp" while it was taken. That request is not kept in reserve, so
    // the extension is served by nobody once OrvixLua is gone.
    EXPECT_FALSE(fixture.files()->has_script_extension("lp"));
    EXPECT_FALSE(fixture.files()->is_script_file("/a/page.lp"));
    // The listener of the other domain stays, and the extension in a path is matched without
    // regard to case: "PY" finds "py".
    EXPECT_TRUE(fixture.files()->is_script_file("/a/run.PY"));
    EXPECT_EQ(other.cancels(), 0);

    // Its pages are files again: a ".lp" file is now sent as it is.
    fixture.write("page.lp", "<p>plain</p>");
    EXPECT_EQ(fixture.serve("/page.lp").body(), "<p>plain</p>");
}

}  // namespace OrvixSrv
