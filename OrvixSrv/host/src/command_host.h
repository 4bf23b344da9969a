#pragma once

// The host as the request machinery, the web server, the file handler, the extension containers and the
// network services see it.

#include <chrono>
#include <string>

#include "internal_host.h"

namespace OrvixSrv {

class IFileHost;
class Threading;

class ICommandHost : public IInternalHost {
public:
    // State Stopping or Stopped: no new work may start.
    virtual bool is_stopping() const = 0;
    // INITTIMEOUT and SHUTDOWNTIMEOUT of the server configuration; 10000 ms when 0 or not set.
    virtual std::chrono::milliseconds init_timeout() const = 0;
    virtual std::chrono::milliseconds shutdown_timeout() const = 0;
    // The file handler's face; null while there is no file handler.
    virtual IFileHost* file_host() = 0;
    virtual bool is_creator_mode() const = 0;
    virtual bool is_ide_mode() const = 0;
    virtual bool is_creator_or_ide_mode() const = 0;
    virtual bool webserver_diagnostics() const = 0;
    virtual bool extension_process_diagnostics() const = 0;
    // Endpoints were given on the command line.
    virtual bool start_flag6() const = 0;
    virtual std::string server_version() const = 0;
    // The host pool.
    virtual Threading& threading() = 0;
};

}  // namespace OrvixSrv
