/*
 * Checks the status server by calling its request methods as the device-server library would and
 * inspecting what a fake library recorded. Records go in through set_status or the provider's
 * update_status; a request then returns a code, and its answer arrives separately in
 * fake_.recorder. Group 2 reads list the service names, while group 1 read-writes answer one field
 * of the instance named in the write data. Requests are answered only between a successful connect
 * and disconnect, though the table can be filled at any time. Two further tests load libraries by
 * name in place of the fake.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Helper/json_text.h"
#include "Helper/shared_library.h"
#include "OrvixSrv/Views.h"
#include "fake_device_server.h"
#include "pyx/pyx_result_codes.h"
#include "pyx/pyx_server_provider.h"
#include "status_server.h"

namespace OrvixSrv {
namespace {

using Testing::FakeDeviceServer;
using Testing::RecordedAnswer;
using Kind = RecordedAnswer::Kind;

// The value does not fit a positive int32_t, so the cast gives the negative number that the
// methods return.
constexpr int32_t kInvalidStateCom = static_cast<int32_t>(0x98110712u);
PyxDeviceAddress const kClient{{127, 0, 0, 1, 1, 1}, 33000};

std::string bytes(char const* data, std::size_t size) { return std::string(data, size); }

// The shift takes the lowest byte first: 1002 becomes EA 03 00 00, whatever the byte order of the
// host.
std::string le32(uint32_t value) {
    std::string out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
    return out;
}

// The low half comes first, so -2 passed as unsigned gives FE followed by seven FF bytes.
std::string le64(uint64_t value) {
    return le32(static_cast<uint32_t>(value)) + le32(static_cast<uint32_t>(value >> 32));
}

std::string version_bytes(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    return le32(a) + le32(b) + le32(c) + le32(d);
}

int64_t const kNoon = 1709208000LL * 1000000000LL;  // 2024-02-29T12:00:00Z

// A record as the service manager builds one, with the members it leaves out filled in as well.
Value full_record() {
    Value record = Json::parse(R"({
        "serviceName": "Plant", "architecture": "linux-x64", "creatorMode": true, "publishInProgress": false,
        "serviceMode": true, "pid": -2, "state": 4, "productVersion": "14.3.1002.0", "projectVersion": "1.2.3",
        "version": "300.1.2.3", "projectName": "Line 1", "endpoints": ["http://127.0.0.1:2010", 7, "ws://[::1]:1"],
        "forceAuthEndpoints": []})");
    ValueRef(record).get_object().insert_or_update("serverTime", Value(Timestamp(kNoon)));
    return record;
}

// Joins a server to the fake library. read and read_write issue a request under a fresh invoke id,
// take the recorded answer and check its kind and id, so the tests compare just result and data.
class StatusServerTest : public testing::Test {
protected:
    StatusServerTest()
        : server_([this](IPyxDeviceServer** out) {
              // Counts how often a device server is asked for, which shows whether a refused
              // connect got as far as creating one.
              ++creations_;
              *out = &fake_;
              return 0;
          }) {}

    void connect() { ASSERT_EQ(server_.connect(kPyxStatusServerPort), 0); }

    RecordedAnswer read(uint32_t group, uint32_t offset, uint32_t length) {
        // The return code says that the request was taken; the device result travels in the
        // answer. A request for a missing offset still returns 0 here.
        EXPECT_EQ(server_.read(&kClient, ++invoke_, group, offset, length), 0);
        RecordedAnswer answer = fake_.recorder.take();
        EXPECT_EQ(answer.kind, Kind::Read);
        EXPECT_EQ(answer.invoke_id, invoke_);
        return answer;
    }

    RecordedAnswer read_write(uint32_t group, uint32_t offset, uint32_t length, std::string const& write) {
        // Passing the string's size keeps NULs inside the write data, which the name lookup tests
        // depend on.
        EXPECT_EQ(server_.read_write(&kClient, ++invoke_, group, offset, length, static_cast<uint32_t>(write.size()),
                                     reinterpret_cast<uint8_t const*>(write.data())),
                  0);
        RecordedAnswer answer = fake_.recorder.take();
        EXPECT_EQ(answer.kind, Kind::ReadWrite);
        EXPECT_EQ(answer.invoke_id, invoke_);
        return answer;
    }

    // Declared before server_, so it is destroyed after it and the server can still release the
    // fake while being torn down.
    FakeDeviceServer fake_;
    int creations_ = 0;
    uint32_t invoke_ = 0;
    Server server_;
};

TEST_F(StatusServerTest, the_provider_registers_port_19800_and_answers_state_and_device_info) {
    {
        // The provider gets a factory of its own, so the fixture's server_ stays unconnected and
        // the release count below belongs to the provider alone.
        PyxServerProvider provider([this](IPyxDeviceServer** out) {
            *out = &fake_;
            return 0;
        });
        provider.start("14.3.1002.0");
        // Fatal checks, because the requests below go through the registered callback pointer.
        ASSERT_EQ(fake_.registered_port, 19800);
        ASSERT_NE(fake_.callback, nullptr);

        EXPECT_EQ(fake_.callback->read_state(&kClient, 7), 0);
        RecordedAnswer const state = fake_.recorder.take();
        EXPECT_EQ(state.kind, Kind::ReadState);
        EXPECT_EQ(state.invoke_id, 7u);
        EXPECT_EQ(state.result, 0u);
        EXPECT_EQ(state.pyx_state, 5);
        EXPECT_EQ(state.device_state, 0);

        EXPECT_EQ(fake_.callback->read_device_info(&kClient, 8), 0);
        RecordedAnswer const info = fake_.recorder.take();
        EXPECT_EQ(info.kind, Kind::DeviceInfo);
        EXPECT_EQ(info.result, 0u);
        EXPECT_EQ(info.name, u"OrvixSrv");
        EXPECT_EQ(info.version.version, 14);
        EXPECT_EQ(info.version.revision, 3);
        EXPECT_EQ(info.version.build, 1002);

        provider.update_status({full_record()});
        EXPECT_EQ(fake_.callback->read(&kClient, 9, 2, 2, 64), 0);
        // The list takes 4 bytes of count and 6 for the name with its NUL; the other 54 of the 64
        // requested are padding.
        EXPECT_EQ(fake_.recorder.take().data, bytes("\x01\0\0\0Plant\0", 10) + std::string(54, '\0'));
        // The inner scope keeps the provider alive up to here, so a release seen after it comes
        // from the provider's destructor.
        EXPECT_EQ(fake_.releases, 0);
    }
    // Releasing the provider ends the registration.
    EXPECT_EQ(fake_.releases, 1);
}

TEST_F(StatusServerTest, device_info_gives_the_product_versions_major_minor_and_build) {
    struct Case {
        char const* product_version;
        uint8_t major, minor;
        uint16_t build;
    };
    // The fourth number has no place in the device info. A version of three parts gives zeros
    // throughout, and a major of 256 becomes 0 while the rest stays.
    Case const cases[] = {
        {"1.2.3.4", 1, 2, 3}, {"1.2.3", 0, 0, 0}, {"256.1.1.1", 0, 1, 1}, {"3.1.65535.9", 3, 1, 65535}};
    connect();
    for (Case const& c : cases) {
        // Set after connecting, so the new version must take effect without another registration.
        server_.set_product_version(c.product_version);
        EXPECT_EQ(server_.read_device_info(&kClient, 1), 0);
        RecordedAnswer const info = fake_.recorder.take();
        EXPECT_EQ(info.version.version, c.major) << c.product_version;
        EXPECT_EQ(info.version.revision, c.minor) << c.product_version;
        EXPECT_EQ(info.version.build, c.build) << c.product_version;
    }
}

TEST_F(StatusServerTest, writes_controls_and_notifications_are_not_supported) {
    connect();
    uint8_t const data[4] = {1, 2, 3, 4};
    // The invoke ids run from 1 to 4 in call order, which lets the loop below match each answer by
    // its index plus one.
    EXPECT_EQ(server_.write(&kClient, 1, 1, 10, 4, data), 0);
    EXPECT_EQ(server_.write_control(&kClient, 2, 5, 0, 4, data), 0);
    EXPECT_EQ(server_.add_notification(&kClient, 3, 2, 1, PyxNotificationAttributes{4, 3, 0, 100}), 0);
    EXPECT_EQ(server_.delete_notification(&kClient, 4, 17), 0);
    // A notification is taken without an answer.
    EXPECT_EQ(server_.notification(&kClient, 5, 4, data), 0);

    std::vector<RecordedAnswer> const answers = fake_.recorder.answers();
    // Four answers for five requests: the notification must not add one.
    ASSERT_EQ(answers.size(), 4u);
    Kind const kinds[] = {Kind::Write, Kind::WriteControl, Kind::AddNotification, Kind::DeleteNotification};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(answers[i].kind, kinds[i]);
        EXPECT_EQ(answers[i].invoke_id, i + 1);
        EXPECT_EQ(answers[i].result, 0x701u);
    }
    // A refused notification must not hand out a handle that a client could take for a real one.
    EXPECT_EQ(answers[2].handle, 0u);
}

TEST_F(StatusServerTest, reads_list_the_service_names_of_group_2) {
    connect();
    Value second = full_record();
    ValueRef{second}["serviceName"] = "Alpha";
    // Of the six values just the first two carry a usable name. An empty name, a number as name,
    // an array and a bare string are left out without failing the update.
    server_.set_status({full_record(), second, Json::parse(R"({"serviceName": ""})"),
                        Json::parse(R"({"serviceName": 5})"), Json::parse(R"(["serviceName"])"), Value("Plant")});

    struct Case {
        uint32_t group, offset, length;
        uint32_t result;
        std::string data;
    };
    // The names come out sorted: Alpha precedes Plant although Plant was set first.
    std::string const json = R"(["Alpha","Plant"])";
    std::string const list = bytes("\x02\0\0\0Alpha\0Plant\0", 16);
    // The JSON text has 17 bytes and needs an 18th for its NUL, so a length of 17 is refused. The
    // binary list already ends in a NUL and fits exactly in 16. Longer requests are padded up to
    // 64 KiB, and one byte beyond that gives 0x705. A known group with a wrong offset gives 0x703,
    // a plain read of group 1 gives 0x704, and other groups give 0x701.
    Case const cases[] = {
        {2, 1, 64, 0, json + std::string(64 - json.size(), '\0')},
        {2, 1, static_cast<uint32_t>(json.size()) + 1, 0, json + std::string(1, '\0')},
        {2, 1, static_cast<uint32_t>(json.size()), 0x705, ""},
        {2, 2, 16, 0, list},
        {2, 2, 20, 0, list + std::string(4, '\0')},
        {2, 2, 15, 0x705, ""},
        {2, 2, 2, 0x705, ""},
        {2, 2, 0, 0x705, ""},
        {2, 2, 0xFFFFFFFF, 0x705, ""},
        {2, 1, 1024 * 1024, 0x705, ""},
        {2, 2, 64 * 1024, 0, list + std::string(64 * 1024 - 16, '\0')},
        {2, 2, 64 * 1024 + 1, 0x705, ""},
        {2, 3, 64, 0x703, ""},
        {2, 0, 64, 0x703, ""},
        {1, 1, 64, 0x704, ""},
        {0, 1, 64, 0x701, ""},
        {3, 1, 64, 0x701, ""},
        {0xF003, 2, 64, 0x701, ""},
    };
    for (Case const& c : cases) {
        RecordedAnswer const answer = read(c.group, c.offset, c.length);
        EXPECT_EQ(answer.result, c.result) << c.group << "/" << c.offset << " length " << c.length;
        EXPECT_EQ(answer.data, c.data) << c.group << "/" << c.offset << " length " << c.length;
    }

    // An empty table still answers the list: a count of 0.
    server_.set_status({});
    // Four bytes are the smallest length that can hold a list, as the count is present even
    // without names.
    EXPECT_EQ(read(2, 2, 4).data, bytes("\0\0\0\0", 4));
    // The empty JSON list needs two characters and the NUL.
    RecordedAnswer const empty_json = read(2, 1, 3);
    EXPECT_EQ(empty_json.data, bytes("[]\0", 3));
}

TEST_F(StatusServerTest, read_write_answers_each_field_of_the_named_instance) {
    connect();
    server_.set_status({full_record()});
    std::string const name = std::string("Plant") + '\0';
    std::string const record_json = Json::to_string(full_record());

    struct Case {
        uint32_t offset, length;
        uint32_t result;
        std::string data;
    };
    // Numbers and bools want their exact size, so a bool read with length 2 or a 4-byte state read
    // with length 8 gives 0x705. Texts and lists need room for their bytes including NULs and are
    // padded beyond that. The endpoints show this: the 7 is skipped, the two strings take 4 + 22 +
    // 13 = 39 bytes, 38 is refused and 45 gets six NULs. Offsets between the known ones, such as
    // 16 and 30, give 0x703.
    Case const cases[] = {
        {2, 10, 0, bytes("linux-x64\0", 10)},
        {2, 9, 0x705, ""},
        {3, 1, 0, "\x01"},
        {3, 2, 0x705, ""},
        {4, 8, 0, le64(static_cast<uint64_t>(-2))},
        {4, 4, 0x705, ""},
        {5, 16, 0, version_bytes(14, 3, 1002, 0)},
        {5, 15, 0x705, ""},
        {6, 7, 0, bytes("Line 1\0", 7)},
        {7, 16, 0, version_bytes(0, 0, 0, 0)},
        {8, 1, 0, bytes("\0", 1)},
        {9, 1, 0, "\x01"},
        {10, 5, 0x705, ""},
        {10, 6, 0, bytes("Plant\0", 6)},
        {10, 8, 0, bytes("Plant\0\0\0", 8)},
        {11, 4, 0, le32(4)},
        {11, 8, 0x705, ""},
        {12, 16, 0, version_bytes(0, 1, 2, 3)},
        {13, 45, 0, le32(2) + bytes("http://127.0.0.1:2010\0ws://[::1]:1\0", 35) + std::string(6, '\0')},
        {13, 38, 0x705, ""},
        {14, 4, 0, bytes("\0\0\0\0", 4)},
        {14, 3, 0x705, ""},
        {15, 21, 0, bytes("2024-02-29T12:00:00Z\0", 21)},
        {15, 20, 0x705, ""},
        {31, 8, 0, le64(static_cast<uint64_t>(kNoon))},
        {31, 4, 0x705, ""},
        {16, 8, 0x703, ""},
        {20, 8, 0x703, ""},
        {30, 8, 0x703, ""},
        {0, 8, 0x703, ""},
        {32, 8, 0x703, ""},
        {10, 1024 * 1024, 0x705, ""},
        {1, 64 * 1024 + 1, 0x705, ""},
        {1, 0, 0x705, ""},
        {1, 0x80000000u, 0x705, ""},
    };
    for (Case const& c : cases) {
        RecordedAnswer const answer = read_write(1, c.offset, c.length, name);
        EXPECT_EQ(answer.result, c.result) << "offset " << c.offset << " length " << c.length;
        EXPECT_EQ(answer.data, c.data) << "offset " << c.offset << " length " << c.length;
    }

    // Offset 1: the whole record as JSON text, NUL-padded.
    RecordedAnswer const whole = read_write(1, 1, 4096, name);
    ASSERT_EQ(whole.result, 0u);
    // Must hold before the checks below, which cut the data at the length of the JSON text.
    ASSERT_EQ(whole.data.size(), 4096u);
    EXPECT_EQ(whole.data.substr(0, record_json.size()), record_json);
    // Searching from the end of the JSON text for anything but NUL proves that the rest is
    // padding.
    EXPECT_EQ(whole.data.find_first_not_of('\0', record_json.size()), std::string::npos);
    EXPECT_EQ(Json::parse(record_json)["serviceName"], Value("Plant"));
}

TEST_F(StatusServerTest, read_write_finds_the_instance_by_the_bytes_before_the_first_nul) {
    connect();
    Value first = full_record();
    // The two records share a name and differ in state, 1 against 3, so the state in an answer
    // tells which of them was found.
    ValueRef{first}["state"] = 1;
    Value later = full_record();
    ValueRef{later}["state"] = 3;
    server_.set_status({first, Json::parse(R"({"projectName": "no name"})"), later});

    struct Case {
        uint32_t group;
        std::string write;
        uint32_t result;
        std::string data;
    };
    // The name ends at the first NUL or at the end of the data, so bytes after a NUL do not
    // matter. An empty name gives 0x70B and an unknown one 0x70C; case and a trailing blank count
    // as differences. The group is judged as well: group 2 gives 0x704 even with a valid name.
    Case const cases[] = {
        // The later of two records with one name is the one answered.
        {1, "Plant", 0, le32(3)},
        {1, bytes("Plant\0\0trailing", 15), 0, le32(3)},
        {1, bytes("\0Plant", 6), 0x70B, ""},
        {1, "", 0x70B, ""},
        {1, "plant", 0x70C, ""},
        {1, "Plant ", 0x70C, ""},
        {2, "Plant", 0x704, ""},
        {0, "Plant", 0x701, ""},
        {7, "Plant", 0x701, ""},
    };
    for (Case const& c : cases) {
        RecordedAnswer const answer = read_write(c.group, 11, 4, c.write);
        EXPECT_EQ(answer.result, c.result) << c.write;
        EXPECT_EQ(answer.data, c.data) << c.write;
    }

    // Missing write data, or a length that is not positive, names nobody.
    EXPECT_EQ(server_.read_write(&kClient, 1, 1, 11, 4, 0, nullptr), 0);
    EXPECT_EQ(fake_.recorder.take().result, 0x70Bu);
    uint8_t const plant[] = {'P', 'l', 'a', 'n', 't'};
    // As a signed number this length is negative. It must be refused before the name is read,
    // since the buffer holds five bytes.
    EXPECT_EQ(server_.read_write(&kClient, 2, 1, 11, 4, 0x80000000u, plant), 0);
    EXPECT_EQ(fake_.recorder.take().result, 0x70Bu);
    // The same buffer with its true length is found without a closing NUL.
    EXPECT_EQ(server_.read_write(&kClient, 3, 1, 11, 4, 5, plant), 0);
    EXPECT_EQ(fake_.recorder.take().data, le32(3));
}

TEST_F(StatusServerTest, a_record_without_the_optional_members_answers_their_defaults) {
    connect();
    // The name is the single member present, so the answers below come from defaults in the size
    // the field demands: a lone NUL for text, zeros for numbers and versions, and a count of 0 for
    // a list.
    server_.set_status({Json::parse(R"({"serviceName": "Bare"})")});
    std::string const name = "Bare";
    EXPECT_EQ(read_write(1, 2, 1, name).data, bytes("\0", 1));
    EXPECT_EQ(read_write(1, 3, 1, name).data, bytes("\0", 1));
    EXPECT_EQ(read_write(1, 4, 8, name).data, le64(0));
    EXPECT_EQ(read_write(1, 5, 16, name).data, version_bytes(0, 0, 0, 0));
    EXPECT_EQ(read_write(1, 13, 4, name).data, le32(0));
    EXPECT_EQ(read_write(1, 15, 1, name).data, bytes("\0", 1));
    EXPECT_EQ(read_write(1, 31, 8, name).data, le64(0));
}

// Every request kind, driven as the library drives them.
void drive_all_nine(IPyxAsyncCallback& callback, std::vector<int32_t>& results) {
    uint8_t const name[] = {'P', 'l', 'a', 'n', 't', 0};
    // Collects the nine return codes in call order and leaves the answers in the recorder. The
    // name is passed with its NUL, hence the size of 6. Callers need a record named Plant in the
    // table if the read-write is to find one.
    results.push_back(callback.write(&kClient, 1, 1, 1, 6, name));
    results.push_back(callback.read(&kClient, 2, 2, 2, 64));
    results.push_back(callback.read_write(&kClient, 3, 1, 11, 4, 6, name));
    results.push_back(callback.write_control(&kClient, 4, 5, 0, 0, nullptr));
    results.push_back(callback.read_state(&kClient, 5));
    results.push_back(callback.read_device_info(&kClient, 6));
    results.push_back(callback.add_notification(&kClient, 7, 2, 1, PyxNotificationAttributes{}));
    results.push_back(callback.delete_notification(&kClient, 8, 1));
    results.push_back(callback.notification(&kClient, 9, 6, name));
}

TEST_F(StatusServerTest, requests_while_not_connected_return_invalid_state_and_answer_nothing) {
    // The table is filled first, so a missing record cannot be the reason for the refusals.
    server_.set_status({full_record()});
    std::vector<int32_t> results;
    // Before connect.
    drive_all_nine(server_, results);
    EXPECT_EQ(server_.state(), Server::State::NotConnected);

    // After disconnect.
    connect();
    EXPECT_EQ(server_.state(), Server::State::Connected);
    EXPECT_EQ(server_.disconnect(), 0);
    EXPECT_EQ(server_.state(), Server::State::Disconnected);
    EXPECT_EQ(fake_.releases, 1);
    drive_all_nine(server_, results);
    // A second disconnect is refused like a request and must not release the device server again.
    EXPECT_EQ(server_.disconnect(), kInvalidStateCom);

    // Nine codes from before connect and nine from after disconnect.
    ASSERT_EQ(results.size(), 18u);
    for (int32_t result : results) EXPECT_EQ(result, kInvalidStateCom);
    EXPECT_EQ(fake_.recorder.count(), 0u);
}

TEST_F(StatusServerTest, a_failed_registration_releases_the_device_server_and_answers_nothing) {
    // Makes the fake refuse the port; connect must pass this very code on to its caller.
    fake_.registration_result = pyx_com_form(0x706);
    EXPECT_EQ(server_.connect(kPyxStatusServerPort), pyx_com_form(0x706));
    EXPECT_EQ(server_.state(), Server::State::RegistrationFailed);
    // The device server was already created when registration failed, so connect has to release it
    // itself.
    EXPECT_EQ(fake_.releases, 1);
    std::vector<int32_t> results;
    drive_all_nine(server_, results);
    for (int32_t result : results) EXPECT_EQ(result, kInvalidStateCom);
    EXPECT_EQ(fake_.recorder.count(), 0u);
    // The table is still kept.
    server_.set_status({full_record()});
    EXPECT_TRUE(server_.find_status("Plant").has_value());
}

TEST_F(StatusServerTest, a_second_connect_is_refused_while_connected) {
    connect();
    EXPECT_EQ(server_.connect(kPyxStatusServerPort), kInvalidStateCom);
    // The refusal comes before the factory is asked, so the existing registration stays as it is.
    EXPECT_EQ(creations_, 1);
    EXPECT_EQ(fake_.releases, 0);
}

TEST_F(StatusServerTest, the_library_holds_a_reference_that_never_ends_the_server) {
    // The server starts with a count of 1 that belongs to its owner. Balanced calls from the
    // library come back to 1, not to 0, and the fixture's member object is destroyed by its scope.
    EXPECT_EQ(server_.add_ref(), 2u);
    EXPECT_EQ(server_.release(), 1u);
    connect();
    // The fake took one reference at registration and gives it back at release.
    EXPECT_EQ(server_.add_ref(), 3u);
    EXPECT_EQ(server_.release(), 2u);
    // The fake drops its reference here, so the next add_ref gives 2 again and not 3.
    server_.disconnect();
    EXPECT_EQ(server_.add_ref(), 2u);
    EXPECT_EQ(server_.release(), 1u);
}

TEST(StatusServerLibrary, without_the_device_server_library_start_ends_quietly_and_the_table_is_kept) {
    Server server(library_device_server_factory("no_such_device_server_library"));
    // The factory's failure reaches the caller as a COM-form code. Nothing was created, so the
    // state stays NotConnected and does not become RegistrationFailed.
    EXPECT_EQ(server.connect(kPyxStatusServerPort), pyx_com_form(PYXERR_DEVICE_SRVNOTSUPP));
    EXPECT_EQ(server.state(), Server::State::NotConnected);
    server.set_status({full_record()});
    EXPECT_EQ(server.service_names(), Json::parse(R"(["Plant"])"));
    EXPECT_EQ(server.read_state(&kClient, 1), kInvalidStateCom);

    PyxServerProvider provider(library_device_server_factory("no_such_device_server_library"));
    // The provider reports nothing back; these calls pass if they return normally, with a filled
    // table as well as an empty one.
    provider.start("1.2.3.4");
    provider.update_status({full_record()});
    provider.update_status({});
}

// The shim beside the test program, found and called as the server finds the real one.
using RegisteredPort = int (*)();
using DriveReadState = int (*)(uint32_t invoke_id);

TEST(StatusServerLibrary, the_device_server_library_beside_the_program_serves_the_port) {
    // The test loads the shim itself to reach its exports. It relies on this load and the
    // factory's sharing one copy of the shim's globals; otherwise the port registered by the
    // provider would not show up here.
    Library::LoadResult const shim = Library::load(std::string(), ORVIX_PYX_TEST_DEVICE_SERVER);
    ASSERT_NE(shim.module, nullptr) << shim.message;
    // The looked-up address carries no type, so the cast has to match the export's signature in
    // the shim exactly.
    auto const registered_port =
        reinterpret_cast<RegisteredPort>(Library::get_proc_address(shim.module, "test_device_server_port"));
    auto const drive =
        reinterpret_cast<DriveReadState>(Library::get_proc_address(shim.module, "test_device_server_read_state"));
    ASSERT_NE(registered_port, nullptr);
    ASSERT_NE(drive, nullptr);
    {
        PyxServerProvider provider(library_device_server_factory(ORVIX_PYX_TEST_DEVICE_SERVER));
        provider.start("2.0.5.0");
        EXPECT_EQ(registered_port(), 19800);
        // The pyx state the answer carried.
        EXPECT_EQ(drive(44), 5);
    }
    // The provider's end unregistered the port.
    EXPECT_EQ(registered_port(), -1);
    // With no callback registered the shim returns -1 before it calls anything.
    EXPECT_EQ(drive(45), -1);
    // Freed last, because registered_port and drive point into the library. This handle also keeps
    // it loaded after the provider has ended.
    Library::free(shim.module);
}

TEST_F(StatusServerTest, requests_from_many_threads_see_whole_tables_while_they_are_replaced) {
    connect();
    Value odd = full_record();
    ValueRef{odd}["state"] = 1;
    Value odd_other = Json::parse(R"({"serviceName": "Other", "state": 1})");
    Value even = full_record();
    ValueRef{even}["state"] = 2;
    // The tables differ in both the list and Plant's state: one name with state 2, or two names
    // with state 1. Plant is in both, so its state can be read whichever table is current.
    std::vector<Value> const tables[2] = {{even}, {odd, odd_other}};
    std::string const lists[2] = {bytes("\x01\0\0\0Plant\0", 10), bytes("\x02\0\0\0Other\0Plant\0", 16)};
    // Set before the threads start, so that no client meets an empty table.
    server_.set_status(tables[0]);

    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::atomic<int> rounds{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
        clients.emplace_back([&] {
            std::vector<int32_t> results;
            // Four clients with 400 rounds make up to 1600, the number at which the replacer stops
            // early.
            for (int i = 0; i < 400 && !stop; ++i) {
                results.clear();
                drive_all_nine(server_, results);
                for (int32_t result : results) {
                    // While connected, each of the nine requests must return 0, even the
                    // unsupported ones, whose refusal is in the answer.
                    if (result != 0) ++bad;
                }
                ++rounds;
            }
        });
    }
    std::thread replacer([&] {
        // Ends after 2000 swaps or once the clients have done their rounds, whichever comes first.
        for (int i = 0; i < 2000 && rounds < 1600; ++i) server_.set_status(tables[i % 2]);
    });
    replacer.join();
    // Raised after the replacer is done, so the clients keep reading while the swaps go on.
    stop = true;
    for (std::thread& client : clients) client.join();

    EXPECT_EQ(bad, 0);
    // Every answer came from one whole table: the list and the state always match one of them.
    for (RecordedAnswer const& answer : fake_.recorder.answers()) {
        if (answer.kind == Kind::Read) {
            // The request asks for 64 bytes, so the list is compared by its own length, 10 or 16,
            // and the padding is left aside.
            bool const whole = answer.data.size() == 64 &&
                               (answer.data.compare(0, 10, lists[0]) == 0 || answer.data.compare(0, 16, lists[1]) == 0);
            if (!whole) ADD_FAILURE() << "a list from no whole table";
        }
        // Plant's state is 2 in one table and 1 in the other; an error answer or any other value
        // fails here.
        if (answer.kind == Kind::ReadWrite && answer.data != le32(1) && answer.data != le32(2)) {
            ADD_FAILURE() << "a state from no whole table";
        }
    }
}

}  // namespace
}  // namespace OrvixSrv
