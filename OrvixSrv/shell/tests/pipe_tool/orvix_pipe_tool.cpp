// The pipes' client side for the end-to-end tests, in the runtime directory of this account:
//
//   orvix_pipe_tool read-all             every state pipe's value, one compact JSON line each, in name order
//   orvix_pipe_tool send NAME TEXT [N]   TEXT to the command pipe NAME in N attempts (6 by default); prints
//                                        the result code and ends with 0 when the message was delivered

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "Helper/json_text.h"
#include "OrvixSrv/Value.h"
#include "named_pipes.h"

int main(int argc, char** argv) {
    using namespace OrvixSrv;
    std::vector<std::string> const words(argv + 1, argv + argc);
    if (words.size() == 1 && words[0] == "read-all") {
        for (Value const& value : Pipe::read_all_messages(LocalPipe::full_name(kServerStatePipeName, false))) {
            std::string text;
            if (Json::encode(ConstValueRef(value), text, false) != ErrorValue::SUCCESS) return 1;
            std::cout << text << "\n";
        }
        return 0;
    }
    if ((words.size() == 3 || words.size() == 4) && words[0] == "send") {
        uint32_t const attempts = words.size() == 4 ? static_cast<uint32_t>(std::stoul(words[3])) : 6;
        ResultPair const sent = Pipe::send_message(LocalPipe::full_name(words[1], false), words[2], attempts);
        std::cout << static_cast<int>(sent.result()) << "\n";
        return sent.result() == ErrorValue::SUCCESS ? 0 : 1;
    }
    std::cerr << "usage: orvix_pipe_tool read-all | send NAME TEXT [ATTEMPTS]\n";
    return 2;
}
