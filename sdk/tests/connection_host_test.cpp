// The host interface of a client connection: each operation through the base pointer reaches its own
// override, and the operations keep their slots.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "OrvixSrvExt.h"
#include "vtable_slot.h"

using namespace OrvixSrv;

namespace {

// The answer records stay opaque to the SDK: the calls only pass them on, so the test hands over addresses of
// its own and the overrides compare them.
struct Opaque {
    // Nothing reads this value; only the address of the enclosing object counts.
    int byte = 0;
};

// Sets the id and leaves the other fields at their defaults, because the recorded calls identify a
// session by its id alone.
Session session_with_id(char const* id) {
    Session session;
    session.set_id(id);
    return session;
}

// Each override appends one line with its own name and arguments, then returns a value that its
// sibling overload or neighbour does not return. A misrouted call therefore shows up twice: in the
// recorded text and in the answer, for example 11 instead of 10 for the two send_response() forms.
class RecordingConnection : public IOrvixSrvHost {
public:
    // The flag is borrowed and must outlive the connection. Without one, destruction goes
    // unreported.
    explicit RecordingConnection(bool* destroyed = nullptr) : destroyed_(destroyed) {}
    ~RecordingConnection() override {
        if (destroyed_ != nullptr) *destroyed_ = true;
    }

    int send_response(std::shared_ptr<BinaryData> answer, Session const& session, uint32_t flags,
                      std::shared_ptr<OrvixWebSrv::IRequest> request, std::shared_ptr<IActiveFile> file) override {
        // Arguments are written as tags rather than raw addresses, so the text is the same in
        // every run. The flags come out in decimal: a call with 0x40 is recorded as 64.
        calls.push_back("send_response(" + tag(answer.get()) + "," + session.id() + "," + std::to_string(flags) + "," +
                        tag(request.get()) + "," + tag(file.get()) + ")");
        return 10;
    }
    // The record arrives by reference here, so its address is taken to find the tag. It matches
    // the same block that the shared pointer form receives.
    int send_response(IBinaryData& answer, Session const& session, uint32_t flags) override {
        calls.push_back("send_response(" + tag(&answer) + "," + session.id() + "," + std::to_string(flags) + ")");
        return 11;
    }
    // The two send_answer() forms differ in the record by their number of tags, and in the result
    // by FINISHED against DISCONNECTED.
    ErrorValue send_answer(std::shared_ptr<RequestData> request, AnswerOverrides const& overrides) override {
        calls.push_back("send_answer(" + tag(request.get()) + "," + tag(&overrides) + ")");
        return ErrorValue::FINISHED;
    }
    ErrorValue send_answer(std::shared_ptr<RequestData> request) override {
        calls.push_back("send_answer(" + tag(request.get()) + ")");
        return ErrorValue::DISCONNECTED;
    }
    Value server_variables() const override {
        calls.push_back("server_variables()");
        Value variables;
        // The test encodes this value back to JSON and compares the text exactly, so a change here
        // must be repeated in the expected answer of the table.
        std::string const text = "{\"REMOTE_ADDR\":\"10.0.0.7\"}";
        variables.parse_json(text.c_str(), text.size());
        return variables;
    }
    String remote_address() const override {
        calls.push_back("remote_address()");
        return String("10.0.0.7");
    }
    // The id differs from the text session_id() returns, so a swap of these two neighbouring
    // operations cannot go unnoticed.
    Session session() const override {
        calls.push_back("session()");
        return session_with_id("from-session");
    }
    std::string session_id() const override {
        calls.push_back("session_id()");
        return "from-session-id";
    }
    void set_session(Session const& session) override {
        // The literal has to become a std::string first: a literal plus the C string from id()
        // would add two pointers, which does not compile.
        calls.push_back(std::string("set_session(") + session.id() + ")");
    }
    // The text is appended to a std::string, so it must be a terminated string and not null.
    void close(int32_t code, char const* text) override {
        calls.push_back("close(" + std::to_string(code) + "," + text + ")");
    }

    // Filled in by the test: the addresses it hands over.
    void const* answer = nullptr;
    // A field that is still null matches no argument, since tag() deals with null pointers before
    // it compares the fields.
    void const* request = nullptr;
    void const* file = nullptr;
    void const* extra = nullptr;
    // Mutable because the const operations, such as server_variables() and session_id(), have to
    // record their calls too.
    mutable std::vector<std::string> calls;

private:
    // Turns an address into the name of the field that holds it. The null test must stay first:
    // unset fields are null as well, and a null argument would otherwise be reported as the first
    // unset field. An address the test did not register gives "other", which no expected record
    // contains.
    std::string tag(void const* pointer) const {
        if (pointer == nullptr) return "null";
        if (pointer == answer) return "answer";
        if (pointer == request) return "request";
        if (pointer == file) return "file";
        if (pointer == extra) return "extra";
        return "other";
    }

    bool* destroyed_;
};

// Builds a shared pointer of the type an operation wants on top of an Opaque block. The aliasing
// constructor shares ownership with the given owner, so the block stays alive and is finally
// released as an Opaque; no destructor of T is ever run. The result may be passed on and compared,
// but never dereferenced, since no T exists at that address.
template <class T>
std::shared_ptr<T> opaque_shared(std::shared_ptr<Opaque> const& owner) {
    return std::shared_ptr<T>(owner, reinterpret_cast<T*>(owner.get()));
}

}  // namespace

// The web server, the host and the script extensions are built against this header each on its own: a
// reordered or inserted operation sends a call to its neighbour, and the two overloads of each name are easily
// swapped.
TEST(ConnectionHostInterface, every_operation_reaches_its_own_override) {
    RecordingConnection connection;
    // The calls go through the base pointer so that the virtual table picks the override, just as
    // it does for a caller that knows only the interface.
    IOrvixSrvHost* const host = &connection;
    auto const answer_block = std::make_shared<Opaque>();
    auto const request_block = std::make_shared<Opaque>();
    auto const file_block = std::make_shared<Opaque>();
    Opaque extra_block;
    // The addresses must be registered before the first call, or the records would show "other" in
    // place of the expected tags.
    connection.answer = answer_block.get();
    connection.request = request_block.get();
    connection.file = file_block.get();
    connection.extra = &extra_block;
    // These references only carry an address of the right static type. Reading through them would
    // be invalid, as the memory holds an Opaque.
    auto& binary = reinterpret_cast<IBinaryData&>(*answer_block);
    auto& overrides = reinterpret_cast<AnswerOverrides const&>(extra_block);
    Session const session = session_with_id("s-1");

    // The call converts whatever the operation returns to text, so operations with different
    // return types fit in one table. Operations that return nothing answer "-".
    struct Case {
        std::function<std::string()> call;
        char const* recorded;
        char const* answered;
    };
    // The lambdas capture the locals by reference, so the table must not outlive this scope.
    // Nothing is called until the loop below runs.
    std::vector<Case> const cases = {
        {[&] {
             return std::to_string(host->send_response(opaque_shared<BinaryData>(answer_block), session, 0x40,
                                                       opaque_shared<OrvixWebSrv::IRequest>(request_block),
                                                       opaque_shared<IActiveFile>(file_block)));
         },
         "send_response(answer,s-1,64,request,file)", "10"},
        {[&] { return std::to_string(host->send_response(binary, session, 0x8)); }, "send_response(answer,s-1,8)",
         "11"},
        {[&] {
             // The enum is cast to int so that the answer can be written as a number: FINISHED
             // gives 1 here and DISCONNECTED gives 2 in the next case.
             return std::to_string(
                 static_cast<int>(host->send_answer(opaque_shared<RequestData>(request_block), overrides)));
         },
         "send_answer(request,extra)", "1"},
        {[&] { return std::to_string(static_cast<int>(host->send_answer(opaque_shared<RequestData>(request_block)))); },
         "send_answer(request)", "2"},
        {[&] {
             std::string json;
             host->server_variables().encode_json(json);
             return json;
         },
         "server_variables()", "{\"REMOTE_ADDR\":\"10.0.0.7\"}"},
        {[&] { return std::string(host->remote_address().name()); }, "remote_address()", "10.0.0.7"},
        {[&] { return std::string(host->session().id()); }, "session()", "from-session"},
        {[&] { return host->session_id(); }, "session_id()", "from-session-id"},
        {[&] {
             // The id differs from the "s-1" of the shared session, so the record proves that this
             // very argument arrived.
             host->set_session(session_with_id("s-2"));
             return std::string("-");
         },
         "set_session(s-2)", "-"},
        {[&] {
             host->close(4410, "going away");
             return std::string("-");
         },
         "close(4410,going away)", "-"},
    };
    for (auto const& c : cases) {
        // The connection is shared by the cases, so the records of the previous one must go first.
        connection.calls.clear();
        // The call has to run before the records are compared, since it is what fills them.
        std::string const answered = c.call();
        // Comparing with a list of exactly one entry catches a wrong override, a missing call and
        // an operation that calls a second one on the way.
        EXPECT_EQ(connection.calls, std::vector<std::string>{c.recorded});
        EXPECT_EQ(answered, c.answered) << c.recorded;
    }
}

using OrvixSrv::Testing::vtable_slot;

// Modules built against different copies of the header agree only on the slots. The destructor takes two
// (the complete and the deleting one), so the operations that IOrvixSrvSyncHost adds start at 12.
TEST(ConnectionHostInterface, operations_keep_their_slots) {
    using H = IOrvixSrvHost;
    using S = IOrvixSrvSyncHost;
    struct Case {
        char const* operation;
        std::ptrdiff_t slot;
        std::ptrdiff_t expected;
    };
    // Overloaded names need the static_cast to say which form is meant; a bare member pointer
    // would be ambiguous. The host's ten operations fill slots 0 to 9, the destructor follows with
    // 10 and 11, and the next free slot is 12. An operation inserted before close() would push it
    // and the destructor along and break callers built earlier.
    Case const cases[] = {
        {"send_response with request and file",
         vtable_slot(static_cast<int (H::*)(std::shared_ptr<BinaryData>, Session const&, uint32_t,
                                            std::shared_ptr<OrvixWebSrv::IRequest>, std::shared_ptr<IActiveFile>)>(
             &H::send_response)),
         0},
        {"send_response of a record",
         vtable_slot(static_cast<int (H::*)(IBinaryData&, Session const&, uint32_t)>(&H::send_response)), 1},
        {"send_answer with overrides",
         vtable_slot(
             static_cast<ErrorValue (H::*)(std::shared_ptr<RequestData>, AnswerOverrides const&)>(&H::send_answer)),
         2},
        {"send_answer", vtable_slot(static_cast<ErrorValue (H::*)(std::shared_ptr<RequestData>)>(&H::send_answer)), 3},
        {"server_variables", vtable_slot(&H::server_variables), 4},
        {"remote_address", vtable_slot(&H::remote_address), 5},
        {"session", vtable_slot(&H::session), 6},
        {"session_id", vtable_slot(&H::session_id), 7},
        {"set_session", vtable_slot(&H::set_session), 8},
        {"close", vtable_slot(&H::close), 9},
        {"send_response of a listener's raw answer",
         vtable_slot(static_cast<int (S::*)(IBinaryData&, Session const&, uint32_t,
                                            std::shared_ptr<IHttpListenerRequestCallback>)>(&S::send_response)),
         12},
        {"send_text", vtable_slot(&S::send_text), 13},
        {"client_info", vtable_slot(&S::client_info), 14},
        {"is_websocket", vtable_slot(&S::is_websocket), 15},
        {"is_internal", vtable_slot(&S::is_internal), 16},
        // The base's operations keep their slots in the derived table.
        {"close through the connection", vtable_slot(static_cast<void (S::*)(int32_t, char const*)>(&S::close)), 9},
    };
    // A mismatch does not stop the loop, so an inserted operation shows up as a run of shifted
    // slots that begins where it was added.
    for (auto const& c : cases) EXPECT_EQ(c.slot, c.expected) << c.operation;
}

// A connection is destroyed through the interface alone.
TEST(ConnectionHostInterface, releasing_through_the_interface_runs_the_connection_destructor) {
    // The flag lives outside the connection, so it can still be read after the object is gone.
    bool destroyed = false;
    // The static type is the interface, so the delete below reaches the derived destructor only
    // because the interface declares its own as virtual.
    IOrvixSrvHost* const raw = new RecordingConnection(&destroyed);
    delete raw;
    EXPECT_TRUE(destroyed);
}
