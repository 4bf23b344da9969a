#pragma once

#include <cstddef>
#include <string>

#include "OrvixSrv/ErrorValue.h"
#include "OrvixSrv/Export.h"
#include "OrvixSrv/IObject.h"

namespace OrvixSrv {

// The result of host calls and listener callbacks: an ErrorValue with a reason text. A success with no
// text allocates nothing.
class ORVIX_SDK_API ResultPair : public IObject {
public:
    static constexpr std::size_t kResultPairStorageSize = 56;
    static constexpr std::size_t kResultPairStorageAlign = 8;

    ResultPair() noexcept;
    ResultPair(ErrorValue result) noexcept;  // implicit: a bare code is a result without text
    ResultPair(ErrorValue result, char const* text);
    ResultPair(ErrorValue result, std::string const& text);
    ResultPair(ResultPair const& other);
    ResultPair(ResultPair&& other) noexcept;
    ResultPair& operator=(ResultPair const& other);
    ResultPair& operator=(ResultPair&& other) noexcept;
    ~ResultPair() override;

    void swap(ResultPair& other) noexcept;

    ErrorValue result() const noexcept;
    void set_result(ErrorValue result) noexcept;
    // The reason text; never null (an empty text when there is none).
    char const* text() const noexcept;
    void set_text(char const* text);
    void set_text(std::string const& text);

    bool operator==(ResultPair const& other) const noexcept;
    bool operator!=(ResultPair const& other) const noexcept;
    bool operator==(ErrorValue result) const noexcept;
    bool operator!=(ErrorValue result) const noexcept;
    bool operator<(ResultPair const& other) const noexcept;
    bool operator<=(ResultPair const& other) const noexcept;
    bool operator>(ResultPair const& other) const noexcept;
    bool operator>=(ResultPair const& other) const noexcept;

private:
    struct Impl;
    Impl* impl_;
    alignas(kResultPairStorageAlign) unsigned char storage_[kResultPairStorageSize];
};

}  // namespace OrvixSrv
