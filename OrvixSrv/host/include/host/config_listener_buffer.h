#pragma once

// The config listeners collected for one notification or one commit. Copies of the registry's records: each
// holds a reference to its domain, so a domain that is being unloaded stays valid while it is called.

#include <array>
#include <cstddef>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config/listener.h"

namespace OrvixSrv {

// Most notifications reach one or two listeners; those two live in place, so collecting them allocates no
// list. Further ones go to a growing array behind them.
class ListenerBuffer {
public:
    static constexpr std::size_t kInPlace = 2;

    void push_back(Listener record) {
        if (count_ < kInPlace) {
            in_place_[count_] = std::move(record);
        } else {
            more_.push_back(std::move(record));
        }
        ++count_;
    }

    std::size_t size() const noexcept { return count_; }
    bool empty() const noexcept { return count_ == 0; }
    Listener const& operator[](std::size_t index) const noexcept {
        return index < kInPlace ? in_place_[index] : more_[index - kInPlace];
    }

    // In collecting order.
    template <typename F>
    void for_each(F&& f) const {
        for (std::size_t index = 0; index < count_; ++index) f((*this)[index]);
    }

private:
    std::array<Listener, kInPlace> in_place_;
    std::vector<Listener> more_;
    std::size_t count_ = 0;
};

// One listener interested in a commit. `keys` holds the change-set keys its filters matched; filled for a
// strict listener only, which is told of those keys alone.
struct CommitListener {
    Listener record;
    bool strict = false;
    std::set<std::string, std::less<>> keys;
};

}  // namespace OrvixSrv
