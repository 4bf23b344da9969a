#pragma once

// Where the build puts the test extension of tests/plugin/ with its manifest and language files, and the
// name it is loaded under.

namespace OrvixSrv::Testing {

inline constexpr char kTestExtensionDirectory[] = ORVIX_TEST_EXTENSION_DIR;
inline constexpr char kTestExtensionName[] = "TestExtension";

}  // namespace OrvixSrv::Testing
