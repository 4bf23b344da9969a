#pragma once

// A storage library opened as the server opens it (dlopen, the two entry points), with one store object made
// through it, and a scratch directory for the store's files. Tests reach the store only through its interface.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "OrvixSrvExt.h"
#include "null_host.h"
#include "scratch_directory.h"

namespace OrvixSrv::Testing {

// Loaded once per process and kept, as the server keeps its store until it exits: a library's helper copy holds
// process-lifetime objects that an unload would strand.
class StorageLibraryHandle {
public:
    explicit StorageLibraryHandle(char const* path) : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
        EXPECT_NE(handle_, nullptr) << dlerror();
    }
    StorageLibraryHandle(StorageLibraryHandle const&) = delete;
    StorageLibraryHandle& operator=(StorageLibraryHandle const&) = delete;

    bool loaded() const noexcept { return handle_ != nullptr; }
    template <class Function>
    Function entry(char const* name) const {
        return handle_ == nullptr ? nullptr : reinterpret_cast<Function>(dlsym(handle_, name));
    }

    // A new store object through the create entry point, owned by the caller; null when the call fails.
    IOrvixSrvStorageExt* create(IOrvixSrvExtHost& host) const {
        auto const create_storage = entry<StorageCreateFunction>(kStorageCreateEntry);
        if (create_storage == nullptr) return nullptr;
        IOrvixSrvStorageExt* storage = nullptr;
        // The stores never call the storage host; any non-null pointer stands for the server's.
        auto* const storage_host = reinterpret_cast<IStorageHost*>(&host);
        return create_storage(storage_host, &host, &storage) == ErrorValue::SUCCESS ? storage : nullptr;
    }

private:
    void* handle_;
};

// A store of one library, opened in a fresh directory under the storage name "S". The store is destroyed
// before its library is closed, as the server does.
class StoreFixture {
public:
    explicit StoreFixture(char const* library_path) : library_(library_path) {
        EXPECT_TRUE(scratch_.valid());
        storage_ = library_.create(host_);
        EXPECT_NE(storage_, nullptr);
    }
    ~StoreFixture() { close(); }
    StoreFixture(StoreFixture const&) = delete;
    StoreFixture& operator=(StoreFixture const&) = delete;

    // open as the server calls it: its own context, the storage directory and the storage name.
    ErrorValue open(char const* name = "S") { return storage_->open(Context(name), scratch_.path().c_str(), name); }
    void close() {
        delete storage_;
        storage_ = nullptr;
    }
    // A store made anew over the same files, as after a restart.
    void reopen() {
        close();
        storage_ = library_.create(host_);
        ASSERT_NE(storage_, nullptr);
        ASSERT_TRUE(is_success(open()));
    }

    static bool is_success(ErrorValue code) { return code == ErrorValue::SUCCESS || code == ErrorValue::FIRST_INIT; }
    IOrvixSrvStorageExt& store() { return *storage_; }
    std::string const& directory() const { return scratch_.path(); }

private:
    StorageLibraryHandle library_;
    NullHost host_;
    File::testing::ScratchDirectory const scratch_;
    IOrvixSrvStorageExt* storage_ = nullptr;
};

}  // namespace OrvixSrv::Testing
