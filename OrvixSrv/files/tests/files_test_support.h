#pragma once

// What the file tests share: a connection that records every answer sent through it, a request object, and
// byte patterns whose position shows in each byte.

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Helper/binary_data.h"
#include "Helper/client_info.h"
#include "OrvixSrv/ConnectionHost.h"
#include "OrvixSrvExt.h"
#include "WebSrv/connection_interfaces.h"
#include "WebSrv/http_request.h"
#include "WebSrv/range_requests.h"
#include "file_handler_test_host.h"
#include "files/file_handler.h"
#include "null_connection.h"
#include "null_host.h"
#include "requests/request_data.h"
#include "scratch_directory.h"

namespace OrvixSrv::Testing {

// Every answer sent, with its flags and the piece reader handed over; and every JSON answer.
class RecordingConnection final : public NullConnection {
public:
    struct Sent {
        int32_t status = 0;
        std::vector<uint8_t> body;
        uint32_t flags = 0;
        std::shared_ptr<IActiveFile> file;
        std::string uri;
        std::string content_type;
        std::optional<Value> headers;
    };

    RecordingConnection() : NullConnection(0, std::string()) {}
    // A copy of what was recorded, for a test that looks at it after the connection has gone.
    RecordingConnection(RecordingConnection const& other)
        : NullConnection(0, std::string()), sent(other.sent), answers(other.answers) {}
    RecordingConnection& operator=(RecordingConnection const&) = delete;

    using NullConnection::send_response;
    int send_response(std::shared_ptr<BinaryData> answer, Session const&, uint32_t flags,
                      std::shared_ptr<OrvixWebSrv::IRequest>, std::shared_ptr<IActiveFile> file) override {
        std::lock_guard<std::mutex> const lock(mutex);
        sent.push_back(Sent{answer->status_code(), answer->body(), flags, std::move(file), answer->uri(),
                            answer->content_type(), answer->headers()});
        return 0;
    }
    using NullConnection::send_answer;
    ErrorValue send_answer(std::shared_ptr<RequestData> request) override {
        std::lock_guard<std::mutex> const lock(mutex);
        answers.push_back(std::move(request));
        return ErrorValue::SUCCESS;
    }
    bool is_websocket() const override { return false; }
    Value server_variables() const override { return variables; }

    std::size_t answer_count() {
        std::lock_guard<std::mutex> const lock(mutex);
        return answers.size();
    }

    std::mutex mutex;
    std::vector<Sent> sent;
    std::vector<std::shared_ptr<RequestData>> answers;
    // The connection's own variables (PROTOCOL, addresses, ports).
    Value variables;
};

inline std::shared_ptr<OrvixWebSrv::HttpRequest> make_request(std::string const& method = "GET") {
    auto request = std::make_shared<OrvixWebSrv::HttpRequest>(
        0, [](OrvixWebSrv::WriteQueueItem) {}, nullptr, 1024, nullptr);
    request->set_method(method);
    return request;
}

// Byte i is 'a' + i % 26.
inline std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
    return bytes;
}

// The log entries that reach the SDK's host pointer while it is installed.
class LogRecorder final : public NullHost {
public:
    struct Entry {
        std::string name;
        Severity severity = Severity::Info;
        std::vector<std::string> parameters;
    };

    LogRecorder() { initialize_api(this); }
    ~LogRecorder() override { initialize_api(&resting_host()); }
    LogRecorder(LogRecorder const&) = delete;
    LogRecorder& operator=(LogRecorder const&) = delete;

    using NullHost::send;
    ErrorValue send(Context const&, ConstMessageView message, EventLifetime) override {
        Entry entry{message.name(), message.severity(), {}};
        ConstValueRef const parameters = message.parameters();
        for (int i = 0; i < 10; ++i) {
            ConstValueRef const parameter = parameters[std::to_string(i)];
            if (!parameter.bound()) break;
            entry.parameters.emplace_back(
                parameter.type() == ValueType::String ? parameter.get_string() : std::to_string(parameter.get_int64()));
        }
        std::lock_guard<std::mutex> const lock(mutex_);
        entries_.push_back(std::move(entry));
        return ErrorValue::SUCCESS;
    }

    std::vector<Entry> named(std::string const& name) {
        std::lock_guard<std::mutex> const lock(mutex_);
        std::vector<Entry> found;
        for (Entry const& entry : entries_)
            if (entry.name == name) found.push_back(entry);
        return found;
    }

private:
    std::mutex mutex_;
    std::vector<Entry> entries_;
};

// What a request to the handler ended in: each answer sent, the bodies of the pieces pulled after it, and the
// answer record as it was after the last piece.
struct Served {
    std::vector<RecordingConnection::Sent> sent;
    std::vector<std::string> pieces;
    std::shared_ptr<BinaryData> answer;
    std::shared_ptr<OrvixWebSrv::HttpRequest> request;

    int32_t status() const { return sent.empty() ? 0 : sent.front().status; }
    std::string body() const {
        std::string whole;
        for (std::string const& piece : pieces) whole += piece;
        return whole;
    }
};

// Name -> bytes of the entries of a data archive.
using ArchiveEntries = std::map<std::string, std::string>;

// Writes the server's data archive "OrvixSrv.dat" into `directory` with these entries (name -> bytes).
inline bool write_data_archive(std::string const& directory, std::map<std::string, std::string> const& entries) {
    std::filesystem::path const content = std::filesystem::path(directory) / "archive-content";
    std::string names;
    for (auto const& [name, bytes] : entries) {
        std::filesystem::path const file = content / name;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << bytes;
        names += " '" + name + "'";
    }
    std::string const command = "tar czf '" + (std::filesystem::path(directory) / FileHandler::kDataArchive).string() +
                                "' -C '" + content.string() + "'" + names;
    return std::system(command.c_str()) == 0;
}

// The entries of the data archive that the server's own pages are rendered from, from the source tree.
inline ArchiveEntries server_page_entries() {
    auto const text = [](std::string const& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    return {
        {"server_error.lp", text(std::string(ORVIX_WEB_DATA_DIR) + "/server_error.lp")},
        {"lua/lua_template_parse.in", text(std::string(ORVIX_WEB_DATA_DIR) + "/lua/lua_template_parse.in")},
        {"cgilua/lp.lua", text(std::string(ORVIX_LUA_DATA_DIR) + "/cgilua/lp.lua")},
    };
}

// A file handler over a project folder of a scratch directory, served as the connection would serve it.
class HandlerFixture {
public:
    // `archive` are the entries of the data archive of the server's directory, beside the files of the
    // server's own pages.
    HandlerFixture() : HandlerFixture(ArchiveEntries{}) {}
    explicit HandlerFixture(ArchiveEntries const& archive) : state_(std::make_shared<FileHandlerTestHost::State>()) {
        std::filesystem::create_directories(project());
        ArchiveEntries entries = server_page_entries();
        for (auto const& [name, bytes] : archive) entries[name] = bytes;
        write_data_archive(scratch_.path(), entries);
        state_->set_json("VIRTUALDIRECTORIES", "{\"/\": \"" + project() + "\"}");
        state_->set_json("DEFAULTDOCUMENT", R"(["index.html"])");
        files_ = make_test_file_handler(state_, scratch_.path());
    }

    std::string project() const { return scratch_ / "project"; }
    FileHandlerTestHost::State& state() { return *state_; }
    std::shared_ptr<FileHandler> const& files() { return files_; }
    std::string path(std::string const& relative) const { return project() + "/" + relative; }
    // A file of the project with its modification time set.
    void write(std::string const& relative, std::string const& bytes, int64_t modified = 784111777) const {
        std::filesystem::path const file = path(relative);
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << bytes;
        timespec const times[2] = {{modified, 0}, {modified, 0}};
        ::utimensat(AT_FDCWD, file.c_str(), times, 0);
    }

    // The steps of the connection before it posts the request (facts, access step, tag, range), then the
    // answer on this thread, then every further piece the answer's reader gives.
    // With `pull` false only the first piece is taken.
    Served serve(std::string const& uri, std::string const& range = {}, std::string const& method = "GET",
                 std::function<void(BinaryData&, OrvixWebSrv::HttpRequest&)> const& before = {}, bool pull = true,
                 Context const& context = Context("OrvixSrv")) {
        Served served;
        served.answer = std::make_shared<BinaryData>();
        served.answer->set_uri(uri);
        served.request = make_request(method);
        served.request->set_uri(uri);
        auto connection = std::make_shared<RecordingConnection>();
        connection->variables = connection_variables;
        FileFacts const facts = files_->file_information(*served.answer);
        files_->handle_request(context, *connection, *served.answer, *served.request, &facts);
        // As the connection does: only an answer that the access step marked as the same for everyone is tagged.
        if (served.answer->cacheable()) {
            served.answer->set_entity_tag(files_->entity_tag(*served.answer, served.request->flags(), "", facts));
        }
        if (!range.empty()) OrvixWebSrv::apply_range(served.request, range, served.answer, facts);
        // The head step's facts travel with the request, as the connection hands them on.
        File::FileInfo info;
        info.modified = facts.modified;
        info.size = static_cast<uint64_t>(facts.length);
        info.kind = facts.kind;
        served.request->set_file_info(info);
        if (before) before(*served.answer, *served.request);
        files_->on_file_request(context, served.request, served.answer, connection);
        served.sent = connection->sent;
        if (served.sent.empty()) return served;
        served.pieces.emplace_back(served.sent.back().body.begin(), served.sent.back().body.end());
        std::shared_ptr<IActiveFile> const file = served.sent.back().file;
        while (pull && file && file->has_more()) {
            file->send_next_chunk(*served.request);
            std::vector<uint8_t> const& body = served.answer->body();
            served.pieces.emplace_back(body.begin(), body.end());
        }
        return served;
    }

    // What each connection of `serve` reports as its variables.
    Value connection_variables;

private:
    File::testing::ScratchDirectory scratch_;
    std::shared_ptr<FileHandlerTestHost::State> state_;
    std::shared_ptr<FileHandler> files_;
};

}  // namespace OrvixSrv::Testing
