// The full form of a named configuration, which keeps only what differs from the domain's "default".

#include <string>

#include "Helper/value_types.h"
#include "config/configuration_reads.h"

namespace OrvixSrv {

namespace {

// Lays `over` onto `base` in place: members of two objects merge, anything else replaces.
void lay_over(ValueRef base, ConstValueRef over) {
    if (!is_object_type(base.type()) || !is_object_type(over.type())) {
        base.set(Value(over));
        return;
    }
    ObjectView const members = base.get_object();
    for (auto const& [name, member] : over.get_object().entries()) {
        std::string const key(name);
        auto const found = members.find(key);
        if (found == members.end()) {
            members.insert(key, member);
        } else {
            lay_over(ValueRef(*found), member);
        }
    }
}

}  // namespace

Value complete_configuration(ConstValueRef defaults, ConstValueRef named, bool complete) {
    if (!complete) return Value(named);
    Value full(defaults);
    lay_over(ValueRef(full), named);
    return full;
}

}  // namespace OrvixSrv
