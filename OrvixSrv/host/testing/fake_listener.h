#pragma once

// A listener for tests and benchmarks of the host's registries: only its type and its address count.

#include "OrvixSrv/Listeners.h"

namespace OrvixSrv::Testing {

class FakeListener : public IOrvixSrvListener {
public:
    explicit FakeListener(ListenerType type) : type_(type) {}
    ListenerType type() const override { return type_; }

private:
    ListenerType type_;
};

}  // namespace OrvixSrv::Testing
