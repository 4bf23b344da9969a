#pragma once

#include <cerrno>

namespace OrvixSrv::File::detail {

// Keeps errno of the failed call across the clean-up that follows it, so the caller reports the first failure.
class ErrnoKeeper {
public:
    ErrnoKeeper() : saved_(errno) {}
    ~ErrnoKeeper() { errno = saved_; }
    ErrnoKeeper(ErrnoKeeper const&) = delete;
    ErrnoKeeper& operator=(ErrnoKeeper const&) = delete;

private:
    int saved_;
};

}  // namespace OrvixSrv::File::detail
