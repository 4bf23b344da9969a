/*
 * Checks the record kept for one request: its number, its copies, its run statistics and its
 * address. Numbers come from one counter shared by all threads, so the tests compare records with
 * each other and not with expected constants. A copy takes over the number instead of drawing one,
 * and is then changed to show that the original stays as it was. set_uri stores the cleaned
 * address, and url() parses it on demand and keeps the result until the next set_uri. The index of
 * command positions is tested apart: appended entries need settle() before they are read.
 */
#include "requests/request_data.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "OrvixSrv/Time.h"

namespace OrvixSrv {
namespace {

TEST(RequestData, records_take_consecutive_numbers_and_start_with_hash_equal_to_number) {
    RequestData first;
    auto second = RequestData::create();
    // The constructor and create() draw from the same counter. The step of exactly one holds only
    // while no other thread makes a record in between.
    EXPECT_EQ(second->request_number, first.request_number + 1);
    EXPECT_EQ(first.request_hash, first.request_number);
    EXPECT_EQ(second->request_hash, second->request_number);
    EXPECT_NE(first.request_number, 0u);
}

TEST(RequestData, concurrent_records_never_share_a_number) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 2000;
    // Sized before the threads start. Each thread appends only to its own list, so no lock is
    // needed, and `t` is captured by value because the loop goes on changing it.
    std::vector<std::vector<uint32_t>> numbers(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&numbers, t] {
            for (int i = 0; i < kPerThread; ++i) numbers[t].push_back(RequestData().request_number);
        });
    }
    for (auto& thread : threads) thread.join();
    std::set<uint32_t> distinct;
    for (auto const& list : numbers) distinct.insert(list.begin(), list.end());
    // The set drops duplicates, so 4 * 2000 = 8000 entries remain only if no number was given out
    // twice.
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

TEST(RequestData, fresh_record_is_a_read_write_request_with_empty_statistics) {
    RequestData request;
    EXPECT_EQ(request.request_type, RequestData::kReadWrite);
    EXPECT_EQ(request.interval_time, 0u);
    EXPECT_EQ(request.id, 0.0);
    EXPECT_EQ(request.error_code, ErrorValue::SUCCESS);
    EXPECT_TRUE(request.user_groups.auth_required);
    EXPECT_FALSE(request.user_groups.groups.isset());
    EXPECT_FALSE(request.logout_after_answer);
    EXPECT_EQ(request.run_count, 0u);
    // The limits start at opposite infinities, so the first duration replaces both without a
    // special case for an empty record.
    EXPECT_EQ(request.duration_min, std::numeric_limits<double>::infinity());
    EXPECT_EQ(request.duration_max, -std::numeric_limits<double>::infinity());
    EXPECT_TRUE(request.command_groups.empty());
}

// The host keeps a copy of a subscription's latest record under its hash: the copy must be the same
// request (number, hash, statistics) without taking a number of its own, and independent afterwards.
TEST(RequestData, copy_keeps_identity_and_statistics_without_taking_a_number) {
    auto original = RequestData::create();
    original->id = 5.5;
    // Differs from the request number, so a copy that set its hash back to the number would show.
    original->request_hash = 0xABCDu;
    original->request_type = RequestData::kSubscription;
    original->interval_time = 250;
    original->customer_data = "cd";
    original->server_id = "srv";
    original->error_code = ErrorValue::INVALID_PARAMETER;
    original->error_reason = "commands";
    original->framework_api_version = "2.0.0.0";
    original->logout_after_answer = true;
    original->session.set_id("s1");
    // 10 is the length of the JSON text and has to change with it.
    ValueRef(original->user_groups.groups).parse_json("[\"Admins\"]", 10);
    original->user_groups.endpoint = "https://0.0.0.0:443";
    original->user_groups.auth_required = false;
    original->command_groups["D"].emplace("Read");
    original->command_order[7] = {0, 2};
    original->server_timing.push_back({"decode", 42});
    original->saved_paging[nullptr] = Value(3);
    original->reauthentication = Value("login");
    original->set_uri("/a");
    original->add_run_duration(10);
    original->add_run_duration(30);

    auto copy = RequestData::copy(*original);
    RequestData next;

    // `next` is made after the copy, so being just one above the original shows that copying drew
    // no number.
    EXPECT_EQ(next.request_number, original->request_number + 1);
    EXPECT_EQ(copy->request_number, original->request_number);
    EXPECT_EQ(copy->request_hash, 0xABCDu);
    EXPECT_EQ(copy->id, 5.5);
    EXPECT_EQ(copy->request_type, RequestData::kSubscription);
    EXPECT_EQ(copy->interval_time, 250u);
    EXPECT_EQ(copy->customer_data, "cd");
    EXPECT_EQ(copy->server_id, "srv");
    EXPECT_EQ(copy->error_code, ErrorValue::INVALID_PARAMETER);
    EXPECT_EQ(copy->error_reason, "commands");
    EXPECT_EQ(copy->framework_api_version, "2.0.0.0");
    EXPECT_TRUE(copy->logout_after_answer);
    EXPECT_STREQ(copy->session.id(), "s1");
    EXPECT_STREQ(copy->user_groups.groups[0].get_string(), "Admins");
    EXPECT_EQ(copy->user_groups.endpoint, "https://0.0.0.0:443");
    EXPECT_FALSE(copy->user_groups.auth_required);
    ASSERT_EQ(copy->command_groups.count("D"), 1u);
    ASSERT_EQ(copy->command_groups.at("D").size(), 1u);
    EXPECT_STREQ(copy->command_groups.at("D")[0]->name(), "Read");
    EXPECT_EQ(copy->command_order.at(7), (std::vector<uint64_t>{0, 2}));
    ASSERT_EQ(copy->server_timing.size(), 1u);
    EXPECT_EQ(copy->server_timing[0].name, "decode");
    EXPECT_EQ(copy->saved_paging.at(nullptr).get_int32(), 3);
    EXPECT_STREQ(copy->reauthentication.get_string(), "login");
    EXPECT_EQ(copy->uri, "/a");
    EXPECT_EQ(copy->run_count, 2u);
    EXPECT_EQ(copy->duration_mean, 20.0);
    // The runs 10 and 30 each lie 10 from the mean of 20: 100 + 100 = 200.
    EXPECT_EQ(copy->duration_m2, 200.0);
    EXPECT_EQ(copy->duration_min, 10.0);
    EXPECT_EQ(copy->duration_max, 30.0);

    // The copy is changed at several depths: inside an existing group, by a new group, in a nested
    // value and in the statistics. Storage shared with the original would show at one of them.
    copy->command_groups["D"].emplace("Write");
    copy->command_groups["E"];
    copy->user_groups.groups[0] = "Guests";
    copy->add_run_duration(50);
    EXPECT_EQ(original->command_groups.size(), 1u);
    EXPECT_EQ(original->command_groups.at("D").size(), 1u);
    EXPECT_STREQ(original->user_groups.groups[0].get_string(), "Admins");
    EXPECT_EQ(original->run_count, 2u);
}

TEST(RequestData, run_statistics_follow_the_running_mean_and_squares) {
    struct Case {
        std::vector<double> runs;
        double mean;
        double m2;
        double min;
        double max;
    };
    // m2 is the sum of squared distances from the mean, not divided by the count. For the eight
    // runs around 5 that is 9 + 1 + 1 + 1 + 0 + 0 + 4 + 16 = 32.
    Case const cases[] = {
        {{5}, 5, 0, 5, 5},
        {{10, 0}, 5, 50, 0, 10},
        {{2, 4, 4, 4, 5, 5, 7, 9}, 5, 32, 2, 9},
        {{1e9, 1e9, 1e9}, 1e9, 0, 1e9, 1e9},
    };
    for (auto const& c : cases) {
        RequestData request;
        for (double run : c.runs) request.add_run_duration(run);
        EXPECT_EQ(request.run_count, c.runs.size());
        // Mean and squares are updated run by run and may round, hence the tolerance. The limits
        // are values taken from the runs and compare exactly.
        EXPECT_NEAR(request.duration_mean, c.mean, 1e-9) << c.runs.size();
        EXPECT_NEAR(request.duration_m2, c.m2, 1e-9) << c.runs.size();
        EXPECT_EQ(request.duration_mean_last, request.duration_mean);
        EXPECT_EQ(request.duration_m2_last, request.duration_m2);
        EXPECT_EQ(request.duration_min, c.min);
        EXPECT_EQ(request.duration_max, c.max);
    }
}

TEST(RequestData, finish_run_times_from_run_started) {
    RequestData request;
    constexpr double kAgo = 5e6;
    // Starts the run 5e6 ns, or 5 ms, in the past on the steady clock. That gives a firm lower
    // bound, while the upper one leaves a slow machine 60 seconds.
    request.run_started = static_cast<double>(Timestamp::steady_now().nanoseconds()) - kAgo;
    request.finish_run();
    EXPECT_EQ(request.run_count, 1u);
    EXPECT_GE(request.duration_mean, kAgo);
    EXPECT_LT(request.duration_mean, kAgo + 60e9);
    EXPECT_EQ(request.duration_min, request.duration_max);
    EXPECT_EQ(request.duration_m2, 0.0);
}

TEST(RequestData, uri_slashes_collapse_unless_absolute) {
    struct Case {
        char const* uri;
        char const* stored;
    };
    // Backslashes count as slashes and a run of them becomes one. An address with a scheme, even
    // inside the query, leaves the whole text untouched, including its backslash.
    Case const cases[] = {
        {"/a\\\\b///c//d", "/a/b/c/d"},
        {"\\\\server\\share", "/server/share"},
        {"http://h//a", "http://h//a"},
        {"/x?next=https://h//y\\z", "/x?next=https://h//y\\z"},
        {"", ""},
    };
    for (auto const& c : cases) {
        RequestData request;
        request.set_uri(c.uri);
        EXPECT_EQ(request.uri, c.stored) << c.uri;
    }
    RequestData request;
    request.set_uri(nullptr);
    EXPECT_EQ(request.uri, "");
}

TEST(RequestData, url_is_parsed_once_and_decoded) {
    RequestData request;
    request.set_uri("/a%20b+c?x=1+2");
    Http::Url& url = request.url();
    EXPECT_TRUE(url.valid);
    // A plus sign stays as it is in the path but means a space in the query.
    EXPECT_EQ(url.path, "/a b+c");
    EXPECT_EQ(url.query_params.at("x"), "1 2");
    // Reading the change back through a second call shows that url() returns the kept object and
    // does not parse again.
    url.path = "changed";
    EXPECT_EQ(request.url().path, "changed");

    request.set_uri("/other");
    EXPECT_EQ(request.url().path, "/other");

    // An encoded zero byte makes the whole address invalid, so the well-formed x=1 is not kept
    // either.
    request.set_uri("/bad%00?x=1");
    EXPECT_FALSE(request.url().valid);
    EXPECT_EQ(request.url().path, "");
    EXPECT_TRUE(request.url().query_params.empty());
}

// The position index reads in key order with one list per key, whether its entries came one by one or were
// appended unordered and settled; a key appended twice joins its lists in the order they came.
TEST(CommandOrder, keeps_key_order_and_joins_the_lists_of_one_key) {
    CommandOrder order;
    order[40] = {9};
    order[-3].push_back(1);
    order.append(17, 2);
    order.append(-50, 3);
    order.append(40, 4);
    order.append(17, 5);
    // Sorts by key and joins equal keys: 17 was appended with 2 and then 5, giving {2, 5}, and 40
    // already held 9 from operator[], giving {9, 4}.
    order.settle();
    std::vector<CommandOrder::value_type> const expected = {{-50, {3}}, {-3, {1}}, {17, {2, 5}}, {40, {9, 4}}};
    EXPECT_EQ(std::vector(order.begin(), order.end()), expected);
    EXPECT_EQ(order.at(17), (std::vector<uint64_t>{2, 5}));
    EXPECT_THROW(static_cast<void>(order.at(18)), std::out_of_range);
    // Where at() throws for an absent key, operator[] inserts it in its place: -50, -3, 17, 18, 40
    // puts 18 at index 3.
    order[18].push_back(6);
    EXPECT_EQ(order.size(), 5u);
    EXPECT_EQ(std::next(order.begin(), 3)->first, 18);
}

}  // namespace
}  // namespace OrvixSrv
