#pragma once

// The exception that carries a failure through the server: thrown deep inside a subsystem and caught where
// the call crosses an interface, where its code and text become that interface's result.

#include <exception>
#include <string>

#include "OrvixSrv/ErrorValue.h"
#include "OrvixSrv/ResultPair.h"

namespace OrvixSrv {

class HmiSrvException : public std::exception {
public:
    HmiSrvException(ErrorValue result, std::string text);
    explicit HmiSrvException(ResultPair pair);
    ~HmiSrvException() override;

    // The exception's own text.
    char const* what() const noexcept override;

    ErrorValue result() const noexcept { return result_; }
    std::string result_name() const;
    // The table's message for the code, not the exception's own text.
    std::string result_message(bool with_name) const;
    // The result an interface returns for this failure: the code and the exception's own text.
    ResultPair to_result_pair() const;

private:
    ErrorValue result_;
    std::string text_;
};

}  // namespace OrvixSrv
