#pragma once

#include <string>

#include "OrvixSrv/Export.h"
#include "OrvixSrv/IObject.h"

namespace OrvixSrv {

// The owned text that SDK operations hand across the library boundary. Only moving out of a String leaves
// it unset; such an object is only to be destroyed or assigned to.
class ORVIX_SDK_API String : public IObject {
public:
    String();
    String(char const* text);
    String(String const& other);
    String(String&& other) noexcept;
    String& operator=(String const& other);
    String& operator=(String&& other) noexcept;
    ~String() override;

    bool isset() const noexcept;
    // The text; an unset String answers the empty text.
    char const* name() const noexcept;
    void set_name(char const* text);
    void swap(String& other) noexcept;

    bool operator==(String const& other) const noexcept;
    bool operator!=(String const& other) const noexcept;
    bool operator<(String const& other) const noexcept;
    bool operator<=(String const& other) const noexcept;
    bool operator>(String const& other) const noexcept;
    bool operator>=(String const& other) const noexcept;

private:
    std::string* text_;
};

}  // namespace OrvixSrv
