#pragma once

// One kind of diagnostics file: the YAML records of the messages routed to it, appended on a thread of its
// own so that storing events never waits for the disk. A file that grows beyond the maximum size is packed
// into archive 1 (a gzip-compressed tar), the older archives moving up by one, and a new file is started.
//
// Paths: "logs/<domain>-<name><suffix>.yaml" below the working directory; archive k is
// "logs/<domain>-<name><suffix>.<k>.yaml.tar.gz".

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Helper/threading.h"
#include "OrvixSrvExt.h"
#include "logger/append_file.h"

namespace OrvixSrv::SqliteLogger {

// The logger's kinds of diagnostics files and their file-name suffixes.
enum class DiagnosticsFile : std::size_t { General = 0, Client, UPnP, ExtensionContainer, ExtensionProcess, Count };
inline constexpr char const* kDiagnosticsFileSuffixes[] = {"", ".Client", ".UPnP", ".ExtensionContainer",
                                                           ".ExtensionProcess"};
static_assert(std::size(kDiagnosticsFileSuffixes) == static_cast<std::size_t>(DiagnosticsFile::Count));

// Stop limit of a writer's thread: the jobs queued before the stop still run within it.
inline constexpr int64_t kWriterStopLimitMs = 5000;

class RedirectToYamlFile {
public:
    // The file of one name, kept open between records.
    struct MutexAndAppendFile {
        explicit MutexAndAppendFile(std::string path) : file(std::move(path), false) {}
        std::mutex mutex;
        AppendFile file;
    };

    RedirectToYamlFile() = default;
    // Stops the thread, so that no job outlives the writer.
    ~RedirectToYamlFile();
    RedirectToYamlFile(RedirectToYamlFile const&) = delete;
    RedirectToYamlFile& operator=(RedirectToYamlFile const&) = delete;

    // Before the first record (at the logger's start): keeps the settings and makes the thread and strand.
    void configure(int64_t max_file_size, int32_t max_archive_count, std::string domain, std::string suffix);
    // Builds the record of a message event and posts it under the name "Diagnostics".
    void write_record(ConstEventView event, std::string const& localized);
    // Queues the text for the file of `name`; returns at once. Dropped when the writer is not configured or
    // has stopped.
    void post(std::string name, std::string text);
    // Drains the queued records and ends the thread; true when the thread did not end within the limit.
    bool stop(int64_t limit_ms);

    std::string file_base(std::string const& name) const;
    std::shared_ptr<MutexAndAppendFile> get_file(std::string const& name);
    // Frees archive `index` by moving it and those above it up by one; the one that would pass the maximum
    // count is removed. A missing or empty archive ends the chain.
    void rotate_archives(std::string const& base, int32_t index);

    std::string const& suffix() const noexcept { return suffix_; }

private:
    void write(std::string const& name, std::string const& text);
    void archive(std::string const& base, AppendFile& file);

    using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

    // Written by `configure` before any job is posted, read by the jobs afterwards.
    int64_t max_file_size_ = 0;
    int32_t max_archive_count_ = 0;
    std::string domain_;
    std::string suffix_;
    std::shared_ptr<Threading> pool_;
    std::shared_ptr<Strand> strand_;
    std::mutex files_mutex_;
    // One entry per name ever written, so at most one per kind of record.
    std::map<std::string, std::shared_ptr<MutexAndAppendFile>> files_;
};

}  // namespace OrvixSrv::SqliteLogger
