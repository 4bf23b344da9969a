// The file commands through the whole request path: what GetFileInformation and ListFiles show of the files
// below the virtual directories, what Delete removes (by pattern, with the caller's write access, and in an
// extension's directory only once the extension is out of the way), Upload's refusals up to the writing of
// the file, and the wait for an extension to unload.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "file_commands.h"
#include "file_handler_test_host.h"
#include "file_paths.h"
#include "files/file_handler.h"
#include "scratch_directory.h"

namespace OrvixSrv {
namespace {

namespace fs = std::filesystem;
using Testing::EngineFixture;
using Testing::eventually;
using Testing::json_text;
using Testing::json_value;
using Testing::RecordingConnection;

// Backslashes count as slashes, and the result has one leading slash and no trailing one. Empty
// segments, "." and ".." are dropped, not resolved: "../a/../b" becomes "/a/b", where resolving
// the dots would give "/b". A path can therefore never climb above its start, and the empty path
// is the root "/".
TEST(FilePaths, a_client_path_in_request_path_form) {
    struct Case {
        char const* path;
        char const* normalized;
    };
    Case const cases[] = {
        {"a\\b\\", "/a/b"},   {"/x", "/x"},          {"", "/"},         {"/", "/"},
        {"//a//b//", "/a/b"}, {"../a/../b", "/a/b"}, {"a/b/.", "/a/b"},
    };
    for (Case const& c : cases) EXPECT_EQ(normalize_virtual_path(c.path), c.normalized) << c.path;
}

// A "." or ".." segment anywhere makes a path reserved. The reserved names are compared without
// regard to case and after leading slashes or backslashes, and they count only at the start of the
// path: "orvixsrv.x" is reserved, "Images/OrvixSrv.png" is not. "OrvixSrv" without the dot is
// free, and so are "storage2" and "Config/a.json", since the folder names are reserved only as the
// whole path.
TEST(FilePaths, the_paths_reserved_for_the_server_and_its_extensions) {
    struct Case {
        char const* path;
        bool reserved;
    };
    Case const cases[] = {
        {"a/../b", true},
        {"./x", true},
        {"..", true},
        {"x/.", true},
        {"//OrvixSrv.Config.json", true},
        {"orvixsrv.x", true},
        {"\\\\ORVIXLUA.dll", true},
        {"OrvixSqliteStorage.db", true},
        {"OrvixTextStorage.Storage.json", true},
        {"appdomain.cfg", true},
        {"CONFIG", true},
        {"Storage", true},
        {"storage/", true},
        {"Config/a.json", false},
        {"storage2", false},
        {"Images/OrvixSrv.png", false},
        {"OrvixSrv", false},
        {"main.js", false},
    };
    for (Case const& c : cases) EXPECT_EQ(is_reserved_project_path(c.path), c.reserved) << c.path;
}

// The server configuration of the file tests: the commands as the server's manifest gives them, a virtual
// directory on a scratch folder with one below it, a user whose group may write, and two extensions.
std::string file_config(std::string const& www, std::string const& inner, int require_auth) {
    // Both folder names are pasted into the JSON unescaped, so they must hold no quotes or
    // backslashes. "/vd/deep/inner" is mapped without any entry for "/vd/deep", and "/gone" points
    // to a folder that SetUp does not make; the listing and upload tests rely on both. In the
    // ACCESS values 1 lets a caller read, 2 write and 3 do both, so b.png is read-only and wo.txt
    // write-only.
    return R"({
        "REQUIREAUTH": )" +
           std::to_string(require_auth) + R"(,
        "CHECKSUMENABLED": true,
        "SYMBOLS": {
            "GetFileInformation": {"ACCESS": 3, "DOMAIN": "OrvixSrv", "MAPPING": "GetFileInformation",
                                   "SCHEMA": {"function": true, "writeValue": {}}},
            "ListFiles": {"ACCESS": 3, "DOMAIN": "OrvixSrv", "MAPPING": "ListFiles",
                          "SCHEMA": {"function": true, "writeValue": {}}},
            "Delete": {"ACCESS": 3, "DOMAIN": "OrvixSrv", "MAPPING": "Delete",
                       "SCHEMA": {"function": true, "writeValue": {}}},
            "Upload": {"ACCESS": 3, "DOMAIN": "OrvixSrv", "MAPPING": "Upload",
                       "SCHEMA": {"function": true, "writeValue": {}}}
        },
        "VIRTUALDIRECTORIES": {"/vd": ")" +
           www + R"(", "/vd/deep/inner": ")" + inner + R"(", "/gone": ")" + www + R"(/missing"},
        "FILES": {"/vd/Images/b.png": {"ACCESS": 1}, "/vd/wo.txt": {"ACCESS": 2}},
        "USERGROUPS": {"writers": {"ENABLED": true, "SYMBOLACCESS": 3, "FILEACCESS": 3}},
        "USERGROUPUSERS": {"Dom": {"anna": {"USERGROUPUSERS_GROUPS": ["writers"]}}},
        "EXTENSIONS": {"Ext": {"NAME": "Ext", "PATH": "ext", "ENABLED": true},
                       "Needed": {"NAME": "Needed", "PATH": "ext", "ENABLED": true, "REQUIRED": true}}
    })";
}

// Each test gets its own scratch folder behind "/vd" and one connection whose answers are
// recorded. A test calls run() with a command name and a JSON value, the request is decoded and
// started like a client's, and the answered command comes back for checking. Tests start without
// authentication on a local session; log_in_anna() switches to a user whose rights come from her
// group.
class FileCommands : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        host_.set_file_handler(
            Testing::make_test_file_handler(std::make_shared<Testing::FileHandlerTestHost::State>()));
        // A fatal failure in SetUp keeps the test body from running, so no command is tried
        // against files that were never made.
        ASSERT_TRUE(scratch_.valid());
        for (char const* folder : {"www/Images/sub", "www/empty", "inner", "outside"}) {
            fs::create_directories(scratch_ / folder);
        }
        // File sizes are reported in units of 1000 bytes, so these 2500 bytes must show as 2.5;
        // dividing by 1024 would give about 2.44.
        scratch_.put("www/big.bin", std::string(2500, 'x'));
        scratch_.put("www/abc.txt", "abc");
        scratch_.put("www/wo.txt", "w");
        for (char const* image : {"a.png", "b.png", "IMG.PNG", "sub/c.png"})
            scratch_.put(std::string("www/Images/") + image, "i");
        // A folder with an image's name shows that a pattern such as "*.png" matches folders as
        // well as files.
        fs::create_directories(scratch_ / "www/Images/dir.png");
        scratch_.put("outside/secret", "s");
        // The link lies inside the virtual directory but its target lies outside, so information,
        // listing and deletion must all treat it as not there.
        fs::create_symlink(scratch_ / "outside/secret", scratch_ / "www/leak");
        configure(0);
        // The session is taken as a copy, so the change counts only once it is set again. The
        // local endpoint matters because, without authentication, a remote session is refused
        // extension uploads before the other checks are reached.
        Session local = connection_->session();
        local.set_endpoint_info(EndpointInfo::Local);
        connection_->set_session(local);
    }

    // Replaces the whole default configuration, so any edit a test made to it before is lost. The
    // symbols are reloaded after the write, because the commands themselves are defined in the new
    // configuration.
    void configure(int require_auth) {
        host_.config_handler().find_domain_config(kServerDomain)->write([&](DataPair* data, UpdateIndex) {
            data->configurations["default"] =
                json_value(file_config(scratch_ / "www", scratch_ / "inner", require_auth));
            return ErrorValue::SUCCESS;
        });
        host_.config_handler().reload_configured_symbols();
    }

    // Runs one command of the server domain; answers it as the client gets it.
    Command run(std::string const& symbol, std::string const& write_value) {
        // The write value goes into the request as raw JSON, so callers pass a string with its
        // quotes, as in "\"/vd\"", or an object, a number or null. The counter gives each request
        // of a test its own id.
        std::string const text = R"({"requestType": "ReadWrite", "id": )" + std::to_string(++request_id_) +
                                 R"(, "commands": [{"symbol": ")" + symbol + R"(", "writeValue": )" + write_value +
                                 "}]}";
        // The count is taken before the start because the answer may arrive at once; the old count
        // is then also the index of the new answer.
        std::size_t const before = connection_->answer_count();
        start(connection_, decode(text));
        if (!eventually([&] { return connection_->answer_count() == before + 1; })) {
            // ASSERT macros cannot be used in a function that returns a value, so a missing answer
            // is recorded as a failure and an empty command is returned for the caller's checks to
            // run on.
            ADD_FAILURE() << "no answer to " << text;
            return Command("");
        }
        return command_of(*connection_->answer(before), kServerDomain);
    }

    // The connection's session is anna's, who must log in.
    void log_in_anna() {
        // The record is stored under the connection's own session id, which is how later requests
        // are taken as anna's. Her write access follows from "Dom", "anna" and the group "writers"
        // in the configuration. A failed ASSERT leaves only this helper; the calling test goes on.
        configure(2);
        SessionData record;
        record.user_name = "anna";
        record.auth_domain = "Dom";
        ASSERT_EQ(host_.sessions().add_session(connection_->session_id().c_str(), record), ErrorValue::SUCCESS);
    }

    // The reason can be null, which would be undefined behaviour for std::string, so it is turned
    // into an empty text that compares with the tables' "".
    static std::string reason_of(Command const& command) { return command.reason() != nullptr ? command.reason() : ""; }

    File::testing::ScratchDirectory scratch_;
    std::shared_ptr<RecordingConnection> connection_ = std::make_shared<RecordingConnection>(58, "session-58");
    int request_id_ = 0;
};

TEST_F(FileCommands, file_information_of_a_file_and_nothing_else) {
    Command const big = run("GetFileInformation", R"("/vd/big.bin")");
    EXPECT_EQ(big.server_result(), ErrorValue::SUCCESS);
    EXPECT_EQ(big.read_value()["fileSize"].get_double(), 2.5);
    EXPECT_EQ(big.read_value()["access"].get_int32(), 3);
    EXPECT_EQ(big.read_value()["modificationTime"].type(), ValueType::DateTime);
    // A file without special flags has no "fileFlags" here, while a listing shows an empty array
    // for the same file.
    EXPECT_FALSE(big.read_value().contains("fileFlags"));

    // Taking away the owner's write permission is what brings the "ReadOnly" flag. The path is
    // also given with a backslash and without a leading slash, and must still lead to
    // "/vd/abc.txt".
    fs::permissions(scratch_ / "www/abc.txt", fs::perms::owner_read | fs::perms::group_read);
    EXPECT_EQ(json_text(run("GetFileInformation", R"("vd\\abc.txt")").read_value()["fileFlags"]), R"(["ReadOnly"])");

    // A folder, a missing file, a link leading outside, dot segments, an unknown virtual directory
    // and a number all get the same code and no value, so a client cannot tell a hidden entry from
    // a missing one. The path with dots normalizes to "/vd/outside/secret", which does not exist.
    for (char const* path : {R"("/vd/Images")", R"("/vd/none.txt")", R"("/vd/leak")", R"("/vd/../outside/secret")",
                             R"("/nowhere/x")", "5"}) {
        Command const refused = run("GetFileInformation", path);
        EXPECT_EQ(refused.server_result(), ErrorValue::ENTRY_NOT_FOUND) << path;
        EXPECT_EQ(refused.read_value().type(), ValueType::Null) << path;
    }
}

TEST_F(FileCommands, a_caller_without_read_access_learns_only_the_access) {
    log_in_anna();
    // The file is write-only for everyone, so the command succeeds but leaves out size and
    // modification time; the access value 2 tells the client why.
    Command const info = run("GetFileInformation", R"("/vd/wo.txt")");
    EXPECT_EQ(info.server_result(), ErrorValue::SUCCESS);
    EXPECT_EQ(json_text(info.read_value()), R"({"access":2})");
}

TEST_F(FileCommands, listings_of_the_root_a_folder_and_a_tree) {
    // Without a path the listing holds only the root itself, as a link for the client to follow;
    // the path "/" lists what lies below it.
    EXPECT_EQ(json_text(run("ListFiles", "null").read_value()),
              R"({"/":{"fileFlags":["VirtualDirectory"],"link":"/"}})");

    Command const folder = run("ListFiles", R"({"path": "/vd", "hashes": true})");
    ASSERT_EQ(folder.server_result(), ErrorValue::SUCCESS);
    ConstValueRef const listed = folder.read_value();
    EXPECT_EQ(listed["big.bin"]["fileSize"].get_double(), 2.5);
    EXPECT_EQ(json_text(listed["big.bin"]["fileFlags"]), "[]");
    // This is the well-known MD5 digest of the text "abc", in lower-case hex. Folders get no hash
    // even though the request asks for hashes.
    EXPECT_STREQ(listed["abc.txt"]["hash"].get_string(), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(json_text(listed["Images"]["fileFlags"]), R"(["Directory"])");
    EXPECT_FALSE(listed["Images"].contains("fileSize"));
    EXPECT_FALSE(listed["Images"].contains("hash"));
    EXPECT_EQ(listed["wo.txt"]["access"].get_int32(), 2);
    // A link out of the folder is not the folder's to show; the virtual directory below is a link.
    EXPECT_FALSE(listed.contains("leak"));
    // No folder "deep" exists on disk. The entry comes from the configured "/vd/deep/inner", of
    // which a listing of "/vd" shows just the next step.
    EXPECT_EQ(json_text(listed["deep"]), R"({"fileFlags":["VirtualDirectory"],"link":"/vd/deep"})");
    EXPECT_FALSE(listed.contains("Images/a.png"));

    // A recursive listing is keyed by full virtual paths with a leading slash, even when the
    // request left it out, whereas a plain listing is keyed by bare names. The keys are sorted so
    // that the check does not depend on their order; upper case sorts first, hence IMG.PNG at the
    // top.
    Command const tree = run("ListFiles", R"({"path": "vd/Images", "recursive": true})");
    std::vector<std::string> keys;
    for (std::string_view const key : tree.read_value().get_object().keys()) keys.emplace_back(key);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"/vd/Images/IMG.PNG", "/vd/Images/a.png", "/vd/Images/b.png",
                                              "/vd/Images/dir.png", "/vd/Images/sub", "/vd/Images/sub/c.png"}));
    // ACCESS 1 from the configuration shows as a flag of its own, apart from "ReadOnly", which
    // stands for the permissions on disk.
    EXPECT_EQ(json_text(tree.read_value()["/vd/Images/b.png"]["fileFlags"]), R"(["UserAccessReadOnly"])");

    Command const root = run("ListFiles", R"("/")");
    EXPECT_EQ(json_text(root.read_value()["vd"]), R"({"fileFlags":["VirtualDirectory"],"link":"/vd"})");
    // Recursion does not enter a virtual directory from the root: it stays a link, and only its
    // key changes from "vd" to "/vd".
    EXPECT_EQ(json_text(run("ListFiles", R"({"path": "/", "recursive": true})").read_value()["/vd"]),
              R"({"fileFlags":["VirtualDirectory"],"link":"/vd"})");
    // An unknown folder gives an empty listing, where GetFileInformation would answer
    // ENTRY_NOT_FOUND.
    EXPECT_EQ(run("ListFiles", R"("/nowhere")").read_value().size(), 0u);
}

TEST_F(FileCommands, a_listing_without_read_access_is_refused) {
    log_in_anna();
    // Lowers anna's group to write-only access. This has to follow log_in_anna(), whose
    // configure(2) would put FILEACCESS back to 3.
    host_.config_handler().find_domain_config(kServerDomain)->write([&](DataPair* data, UpdateIndex) {
        ValueRef(data->configurations["default"])["USERGROUPS"]["writers"]["FILEACCESS"].set(2);
        return ErrorValue::SUCCESS;
    });
    Command const refused = run("ListFiles", R"("/vd")");
    EXPECT_EQ(refused.server_result(), ErrorValue::INSUFFICIENT_ACCESS);
    EXPECT_EQ(refused.read_value().size(), 0u);
}

TEST_F(FileCommands, a_pattern_deletes_the_matching_entries_of_one_folder) {
    // b.png is deleted too, although its ACCESS is 1, because authentication is off here; for anna
    // the same pattern leaves it in place.
    Command const deleted = run("Delete", R"({"fileName": "/vd/Images/*.png"})");
    EXPECT_EQ(deleted.server_result(), ErrorValue::SUCCESS) << reason_of(deleted);
    for (char const* gone : {"a.png", "b.png", "dir.png"})
        EXPECT_FALSE(fs::exists(scratch_ / (std::string("www/Images/") + gone)));
    // Case-sensitive, and not into subfolders.
    EXPECT_TRUE(fs::exists(scratch_ / "www/Images/IMG.PNG"));
    EXPECT_TRUE(fs::exists(scratch_ / "www/Images/sub/c.png"));
    // A pattern that matches nothing is a success, unlike a plain name that does not exist, which
    // gives FILE_NOT_FOUND.
    EXPECT_EQ(run("Delete", R"({"fileName": "vd/Images/*.gif"})").server_result(), ErrorValue::SUCCESS);
}

TEST_F(FileCommands, entries_the_caller_may_not_write_stay) {
    log_in_anna();
    // The deletion is not all or nothing: a.png is gone although the command reports an error. The
    // reason text belongs to patterns, where part of the work was done; a refused single name
    // carries the code alone.
    Command const deleted = run("Delete", R"({"fileName": "vd/Images/*.png"})");
    EXPECT_EQ(deleted.server_result(), ErrorValue::INSUFFICIENT_ACCESS);
    EXPECT_EQ(reason_of(deleted), "Entries without write permission were not deleted.");
    EXPECT_FALSE(fs::exists(scratch_ / "www/Images/a.png"));
    EXPECT_TRUE(fs::exists(scratch_ / "www/Images/b.png"));

    Command const single = run("Delete", R"({"fileName": "vd/Images/b.png"})");
    EXPECT_EQ(single.server_result(), ErrorValue::INSUFFICIENT_ACCESS);
    EXPECT_EQ(reason_of(single), "");
    // A folder holding such an entry is not the caller's to remove either.
    EXPECT_EQ(run("Delete", R"({"fileName": "vd/Images"})").server_result(), ErrorValue::INSUFFICIENT_ACCESS);
    EXPECT_TRUE(fs::exists(scratch_ / "www/Images/b.png"));
}

TEST_F(FileCommands, deletions_that_are_refused) {
    struct Case {
        char const* write_value;
        ErrorValue code;
        char const* reason;
    };
    // A bare string is refused here, though GetFileInformation takes one. The rows without a
    // domain work on virtual directories, the others on an extension's directory, where a path
    // must not be absolute or reserved, the extension must exist and not be required, and the path
    // must lie below its configured PATH, "ext".
    Case const cases[] = {
        {R"("vd/abc.txt")", ErrorValue::INVALID_PARAMETER, ""},
        {R"({"fileName": "/"})", ErrorValue::INVALID_PARAMETER, ""},
        {R"({"fileName": "/vd"})", ErrorValue::INVALID_PARAMETER, "Virtual directories could not be deleted"},
        {R"({"fileName": "vd/none.txt"})", ErrorValue::FILE_NOT_FOUND, ""},
        {R"({"fileName": "vd/leak"})", ErrorValue::FILE_NOT_FOUND, ""},
        {R"({"fileName": "x", "domain": "OrvixSrv"})", ErrorValue::UNEXPECTED, ""},
        {R"({"fileName": "//etc/passwd", "domain": "Ext"})", ErrorValue::INVALID_PATH, "Cannot delete absolute paths"},
        {R"({"fileName": "OrvixSrv.Config.json", "domain": "Ext"})", ErrorValue::BLACKLISTED, ""},
        {R"({"fileName": "Storage", "domain": "Ext"})", ErrorValue::BLACKLISTED, ""},
        {R"({"fileName": "ext/x", "domain": "Needed"})", ErrorValue::INVALID_DOMAIN,
         "Needed is required and cannot be unloaded."},
        {R"({"fileName": "ext/x", "domain": "Nobody"})", ErrorValue::INVALID_DOMAIN,
         "No extension directory for 'Nobody' found"},
        {R"({"fileName": "elsewhere/x", "domain": "Ext"})", ErrorValue::INVALID_PATH,
         "'elsewhere/x' does not lie in the directory of 'Ext'"},
    };
    for (Case const& c : cases) {
        Command const refused = run("Delete", c.write_value);
        EXPECT_EQ(refused.server_result(), c.code) << c.write_value;
        EXPECT_EQ(reason_of(refused), c.reason) << c.write_value;
    }
    // Nothing was disabled on the way.
    Value enabled;
    // An extension has to be out of the way before its files are deleted, so a refusal that came
    // too late would leave "Ext" switched off. The flag still being true shows that the refusals
    // come first.
    host_.config_handler().get_value(ValueRef(enabled), "EXTENSIONS::Ext::ENABLED", kServerDomain);
    EXPECT_TRUE(enabled.get_bool());
    EXPECT_TRUE(fs::exists(scratch_ / "outside/secret"));
}

TEST_F(FileCommands, uploads_are_refused_up_to_the_writing_of_the_file) {
    struct Case {
        std::string write_value;
        ErrorValue code;
        std::string reason;
    };
    std::string const long_name(PATH_MAX, 'n');
    // "\\/x" in JSON is a backslash and a slash, which counts as two leading separators and so as
    // absolute, like "//x". The checksum has 31 characters, one fewer than an MD5 digest in hex. A
    // missing virtual directory gives FAIL for a directory but FILE_NOT_FOUND for a file.
    Case const cases[] = {
        {R"("vd/a.txt")", ErrorValue::INVALID_PARAMETER, ""},
        {R"({"fileName": "//x", "data": ""})", ErrorValue::INVALID_PATH, "Cannot upload to absolute paths"},
        {R"({"fileName": "\\/x", "data": ""})", ErrorValue::INVALID_PATH, "Cannot upload to absolute paths"},
        {R"({"fileName": "nowhere/d", "isDirectory": true})", ErrorValue::FAIL,
         "No virtual directory for given path found"},
        {R"({"fileName": "vd/x", "domain": "OrvixSrv"})", ErrorValue::UNEXPECTED, ""},
        {R"({"fileName": "vd/a.txt", "checkSum": "0123456789012345678901234567890"})", ErrorValue::INVALID_CHECKSUM,
         "/vd/a.txt"},
        {R"({"fileName": "vd", "data": "AAEC"})", ErrorValue::INVALID_PARAMETER,
         "fileName missing - Cannot write data directly to virtual directories"},
        {R"({"fileName": "vd/a.txt", "data": 5})", ErrorValue::INVALID_TYPE, "data"},
        {R"({"fileName": "nowhere/a.txt"})", ErrorValue::FILE_NOT_FOUND,
         "No Virtual directory for '/nowhere/a.txt' found"},
        {R"({"fileName": "gone/a.txt"})", ErrorValue::FILE_NOT_FOUND,
         "Virtual directory '/gone' does not exist on filesystem"},
        // A target too long for the system does not resolve inside its folder.
        {R"({"fileName": "vd/)" + long_name + R"("})", ErrorValue::FILE_NOT_FOUND,
         "No Virtual directory for '/vd/" + long_name + "' found"},
        {R"({"fileName": "OrvixSrv.Config.json", "domain": "Ext"})", ErrorValue::BLACKLISTED, "OrvixSrv.Config.json"},
        {R"({"fileName": "ext/x", "domain": "Needed"})", ErrorValue::INVALID_DOMAIN,
         "Needed is required and cannot be unloaded."},
        // What passes every check reaches the writing of the file.
        {R"({"fileName": "vd/new/deeper/a.txt", "data": "AAEC", "chunkType": 0})", ErrorValue::SUCCESS, ""},
    };
    for (Case const& c : cases) {
        Command const refused = run("Upload", c.write_value);
        // Cut to 80 characters because one row holds a name of PATH_MAX characters, which would
        // swamp the failure message.
        EXPECT_EQ(refused.server_result(), c.code) << c.write_value.substr(0, 80);
        EXPECT_EQ(reason_of(refused), c.reason) << c.write_value.substr(0, 80);
    }
    // Without authentication an extension's files are replaced only from this machine.
    Session remote = connection_->session();
    remote.set_endpoint_info(EndpointInfo::Remote);
    connection_->set_session(remote);
    // The file name is a reserved one, which gave BLACKLISTED to the local session above; now the
    // access is checked first. The session stays remote to the end of the test, which does not
    // hinder the last upload into "/vd".
    Command const remote_upload = run("Upload", R"({"fileName": "OrvixSrv.Config.json", "domain": "Ext"})");
    EXPECT_EQ(remote_upload.server_result(), ErrorValue::INSUFFICIENT_ACCESS);
    EXPECT_EQ(reason_of(remote_upload), "Insufficient access to upload extension data");

    // The folders of the file are made before it is written.
    EXPECT_TRUE(fs::is_directory(scratch_ / "www/new/deeper"));
    // "AAEC" is Base64 for three bytes, so a size of 3 shows that the data was decoded before it
    // was written.
    EXPECT_EQ(fs::file_size(scratch_ / "www/new/deeper/a.txt"), 3u);
    Value enabled;
    host_.config_handler().get_value(ValueRef(enabled), "EXTENSIONS::Ext::ENABLED", kServerDomain);
    EXPECT_TRUE(enabled.get_bool());

    // Without the checksum switch the checksum text is not looked at.
    host_.config_handler().find_domain_config(kServerDomain)->write([&](DataPair* data, UpdateIndex) {
        ValueRef(data->configurations["default"])["CHECKSUMENABLED"].set(false);
        return ErrorValue::SUCCESS;
    });
    EXPECT_EQ(run("Upload", R"({"fileName": "vd/a.txt", "checkSum": "short"})").server_result(), ErrorValue::SUCCESS);
}

TEST_F(FileCommands, another_sessions_publish_refuses_uploads_but_not_the_making_of_directories) {
    PublishState& publish = host_.config_handler().publish_state();
    Context other;
    other.session().set_id("someone-else");
    // From here the publish state belongs to a session other than the connection's, which is what
    // makes the upload below fail.
    ASSERT_EQ(publish.start_publishing(other), ErrorValue::SUCCESS);
    Command const refused = run("Upload", R"({"fileName": "vd/a.txt", "data": "AAEC"})");
    EXPECT_EQ(refused.server_result(), ErrorValue::FILE_IN_USE);
    EXPECT_EQ(reason_of(refused), "CLIENT_ALREADY_PUBLISHING");
    EXPECT_EQ(run("Upload", R"({"fileName": "/vd/made/meanwhile", "isDirectory": true})").server_result(),
              ErrorValue::SUCCESS);

    // The publishing session's own upload goes on to the writing of the file.
    ASSERT_EQ(publish.end_publishing("someone-else"), ErrorValue::SUCCESS);
    Context own;
    own.session().set_id(connection_->session_id().c_str());
    ASSERT_EQ(publish.start_publishing(own), ErrorValue::SUCCESS);
    EXPECT_EQ(run("Upload", R"({"fileName": "vd/a.txt", "data": "AAEC"})").server_result(), ErrorValue::SUCCESS);
    EXPECT_EQ(fs::file_size(scratch_ / "www/a.txt"), 3u);
    // An upload neither ends nor takes over the publish; the session holds it until
    // end_publishing.
    EXPECT_EQ(publish.publishing_session(), connection_->session_id());
}

TEST_F(FileCommands, an_upload_makes_directories_and_virtual_directories) {
    EXPECT_EQ(run("Upload", R"({"fileName": "/vd/made/here", "isDirectory": true})").server_result(),
              ErrorValue::SUCCESS);
    EXPECT_TRUE(fs::is_directory(scratch_ / "www/made/here"));
    // The virtual directory itself: made when it is missing, left alone when it is there.
    EXPECT_EQ(run("Upload", R"({"fileName": "gone"})").server_result(), ErrorValue::SUCCESS);
    EXPECT_TRUE(fs::is_directory(scratch_ / "www/missing"));
    EXPECT_EQ(run("Upload", R"({"fileName": "vd"})").server_result(), ErrorValue::SUCCESS);
}

TEST_F(FileCommands, an_upload_in_an_extension_needs_write_access_to_the_server_configuration) {
    log_in_anna();
    // The session is still local, but with authentication on that no longer suffices, and anna's
    // file access of 3 does not cover extension files. The two uploads below show that the access
    // of each single file decides within "/vd".
    Command const refused = run("Upload", R"({"fileName": "ext/x", "domain": "Ext"})");
    EXPECT_EQ(refused.server_result(), ErrorValue::INSUFFICIENT_ACCESS);
    EXPECT_EQ(reason_of(refused), "Insufficient access to upload extension data");
    EXPECT_EQ(run("Upload", R"({"fileName": "vd/wo.txt"})").server_result(), ErrorValue::SUCCESS);
    EXPECT_EQ(run("Upload", R"({"fileName": "vd/Images/b.png"})").server_result(), ErrorValue::INSUFFICIENT_ACCESS);
}

// A domain that stays Initialized for as many looks as it is told, and counts them.
class LeavingDomain : public Testing::IdleExtension {
public:
    LeavingDomain(std::string const& name, int looks)
        : IdleExtension(GuardedDomainData(name, Value())), looks_(looks) {}
    // The count goes up before the comparison: with looks 3 the first three calls answer
    // Initialized and the fourth Disabled, so seen() is then 4.
    DomainState state() const override { return ++seen_ > looks_ ? DomainState::Disabled : DomainState::Initialized; }
    int seen() const { return seen_.load(); }

private:
    int looks_;
    // Mutable because state() is const yet has to count its calls, and atomic so that calls from
    // several threads are all counted.
    mutable std::atomic<int> seen_{0};
};

TEST_F(FileCommands, the_wait_for_an_extension_to_unload) {
    constexpr std::chrono::milliseconds kPause{1};
    auto leaving_domain = [&](std::string const& name, int looks) {
        auto domain = std::make_shared<LeavingDomain>(name, looks);
        register_domain(name, domain);
        return domain;
    };
    // An unknown domain has nothing to unload, so the wait succeeds at once.
    EXPECT_EQ(wait_for_domain_unload(host_, "Nobody", kPause).result(), ErrorValue::SUCCESS);
    ResultPair const own = wait_for_domain_unload(host_, kServerDomain, kPause);
    EXPECT_EQ(own.result(), ErrorValue::INVALID_DOMAIN);
    EXPECT_STREQ(own.text(), "OrvixSrv is host and cannot be unloaded.");
    // The domain would stay Initialized for 100 looks, but a required extension is refused by its
    // configuration, with an error other than the DOMAIN_ACTIVE of a wait that ran out.
    leaving_domain("Needed", 100);
    ResultPair const required = wait_for_domain_unload(host_, "Needed", kPause);
    EXPECT_EQ(required.result(), ErrorValue::INVALID_DOMAIN);
    EXPECT_STREQ(required.text(), "Needed is required and cannot be unloaded.");

    auto const leaving = leaving_domain("Ext", 3);
    EXPECT_EQ(wait_for_domain_unload(host_, "Ext", kPause).result(), ErrorValue::SUCCESS);
    EXPECT_EQ(leaving->seen(), 4);
    // Registering "Ext" again puts this domain in place of the one that left. Its 1000 looks must
    // not be fewer than kDomainUnloadRounds, or it would leave before the wait gives up; the count
    // shows one look per round.
    auto const staying = leaving_domain("Ext", 1000);
    EXPECT_EQ(wait_for_domain_unload(host_, "Ext", kPause).result(), ErrorValue::DOMAIN_ACTIVE);
    EXPECT_EQ(staying->seen(), kDomainUnloadRounds);
}

}  // namespace
}  // namespace OrvixSrv
