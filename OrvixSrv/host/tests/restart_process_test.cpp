// The start of a successor process: its words are the recorded command line split again, it runs in the
// same working directory, and it holds none of the descriptors of the process that started it.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "Helper/command_line.h"
#include "Helper/directory.h"
#include "host/restartable_host.h"

namespace OrvixSrv {
namespace {

// The child's exit status once it has ended; -1 when it did not end normally.
int exit_status_of(pid_t child) {
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(RestartProcess, the_successor_gets_the_words_the_directory_and_no_inherited_descriptor) {
    char directory_template[] = "/tmp/orvix-restart-XXXXXX";
    ASSERT_NE(::mkdtemp(directory_template), nullptr);
    std::string const output = std::string(directory_template) + "/out.txt";
    // Not closed on exec: a plain start would hand it down.
    int const inherited = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(inherited, 3);

    std::string const script = "{ pwd -P; for word in \"$@\"; do echo \"[$word]\"; done; "
                               "if [ -e /proc/self/fd/" +
                               std::to_string(inherited) + " ]; then echo open; else echo closed; fi; } > \"$0\"";
    std::string const arguments = CommandLine::join({"-c", script, output, "two words", "", "q\"uote"});
    uint32_t const child = start_server_process("/bin/sh", arguments);
    ASSERT_NE(child, 0u);
    EXPECT_EQ(exit_status_of(static_cast<pid_t>(child)), 0);
    ::close(inherited);

    std::ifstream file(output);
    std::stringstream written;
    written << file.rdbuf();
    EXPECT_EQ(written.str(), File::current_directory() + "\n[two words]\n[]\n[q\"uote]\nclosed\n");
    std::remove(output.c_str());
    ::rmdir(directory_template);
}

TEST(RestartProcess, a_program_that_cannot_start_gives_no_process) {
    EXPECT_EQ(start_server_process("/nonexistent/OrvixSrv", ""), 0u);
}

}  // namespace
}  // namespace OrvixSrv
