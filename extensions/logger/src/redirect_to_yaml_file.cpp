/*
 * Appends diagnostics records to YAML files, one file for each record name, and moves a file that
 * has grown too large into a numbered compressed archive. Callers only queue a record; a strand on
 * a pool of one thread does the writing in the order of posting. configure() must run first, since
 * it creates the pool and the strand.
 */
#include "logger/redirect_to_yaml_file.h"

#include <boost/asio/post.hpp>

#include "Helper/directory.h"
#include "Helper/file.h"
#include "Helper/path_text.h"
#include "diagnostics_record.h"
#include "logger_texts.h"
#include "tar_archive_writer.h"

namespace OrvixSrv::SqliteLogger {
namespace {

constexpr char kDirectory[] = "logs";
constexpr char kFileExtension[] = ".yaml";
constexpr char kArchiveExtension[] = ".tar.gz";

std::string archive_path(std::string const& base, int32_t index) {
    return base + "." + std::to_string(index) + kFileExtension + kArchiveExtension;
}

}  // namespace

// Queued writes hold a bare `this`, so the pool is told to stop before the members go.
RedirectToYamlFile::~RedirectToYamlFile() { stop(kWriterStopLimitMs); }

void RedirectToYamlFile::configure(int64_t max_file_size, int32_t max_archive_count, std::string domain,
                                   std::string suffix) {
    max_file_size_ = max_file_size;
    max_archive_count_ = max_archive_count;
    domain_ = std::move(domain);
    suffix_ = std::move(suffix);
    if (!pool_) {
        pool_ = std::make_shared<Threading>(1);
        // A strand belongs to the io_context it was made on, so a new pool needs a new one. Later
        // calls keep both and change only the settings.
        strand_.reset();
    }
    if (!strand_) strand_ = std::make_shared<Strand>(boost::asio::make_strand(*pool_->io_context()));
}

void RedirectToYamlFile::write_record(ConstEventView event, std::string const& localized) {
    post(kDiagnosticsRecordName, yaml_record(event, localized));
}

void RedirectToYamlFile::post(std::string name, std::string text) {
    // Before configure() and after a stop the record is dropped without an error.
    if (!strand_ || pool_->is_stopped()) return;
    boost::asio::post(*strand_, [this, name = std::move(name), text = std::move(text)] {
        try {
            write(name, text);
        } catch (std::exception const&) {
            // A record that cannot be written is lost; the thread must go on with the next one.
        }
    });
}

bool RedirectToYamlFile::stop(int64_t limit_ms) { return pool_ ? pool_->stop(limit_ms, false) : false; }

std::string RedirectToYamlFile::file_base(std::string const& name) const {
    return File::combine(kDirectory, domain_ + "-" + name + suffix_);
}

std::shared_ptr<RedirectToYamlFile::MutexAndAppendFile> RedirectToYamlFile::get_file(std::string const& name) {
    // This lock covers only the map; the mutex inside the entry guards the file itself.
    std::lock_guard<std::mutex> const lock(files_mutex_);
    std::shared_ptr<MutexAndAppendFile>& entry = files_[name];
    if (!entry) entry = std::make_shared<MutexAndAppendFile>(file_base(name) + kFileExtension);
    return entry;
}

// Works from the far end, so each archive moves after the one above it has made room. With a
// maximum of 3 and archives 1 to 3, number 3 is deleted, 2 becomes 3 and 1 becomes 2. A missing or
// empty archive ends the chain, and those beyond it stay.
void RedirectToYamlFile::rotate_archives(std::string const& base, int32_t index) {
    std::string const path = archive_path(base, index);
    File::FileInfo const info = File::file_info(path);
    if (info.kind == File::kKindMissing || info.size == 0) return;
    if (index < max_archive_count_) {
        rotate_archives(base, index + 1);
        File::move_path(path, archive_path(base, index + 1), 0);
    } else {
        File::delete_file(path, 0);
    }
}

void RedirectToYamlFile::archive(std::string const& base, AppendFile& file) {
    file.close();
    rotate_archives(base, 1);
    TarArchive archive;
    // The file goes only once its records are in the archive; otherwise it stays and grows, and the next
    // record tries again.
    if (archive.add_file(file.path(), kDirectory) && archive.write_to_file(archive_path(base, 1), true)) {
        File::delete_file(file.path(), 0);
    }
    file.open();
}

void RedirectToYamlFile::write(std::string const& name, std::string const& text) {
    std::shared_ptr<MutexAndAppendFile> const entry = get_file(name);
    std::lock_guard<std::mutex> const lock(entry->mutex);
    AppendFile& file = entry->file;
    file.open();
    // The size is checked before the append, so a file can pass the limit by its last record: with
    // a limit of 1,000 bytes, one of exactly 1,000 still takes another.
    if (file.is_open() && max_file_size_ < file.size()) archive(file_base(name), file);
    if (!file.is_open()) {
        // The first record of a fresh working directory: the directory is made and the record still kept.
        File::create_directories(kDirectory);
        file.open();
    }
    file.append(text);
}

}  // namespace OrvixSrv::SqliteLogger
