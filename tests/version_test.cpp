// The version macros of the public header against the version the build
// system gives the project: the header is a plain source file, so this is
// what keeps the two from drifting apart. The number is also tested in #if,
// where a program checks it.
#include <gtest/gtest.h>

#include <string>

#include "vrk-tebu.h"

namespace {

#if !defined(VRK_TEBU_VERSION_NUMBER) || VRK_TEBU_VERSION_NUMBER != VRK_TEBU_PROJECT_VERSION_NUMBER
#  error "VRK_TEBU_VERSION_NUMBER does not match the project version"
#endif

TEST(Version, HeaderMatchesTheProjectVersion) {
    EXPECT_EQ(VRK_TEBU_VERSION_MAJOR, VRK_TEBU_PROJECT_VERSION_MAJOR);
    EXPECT_EQ(VRK_TEBU_VERSION_MINOR, VRK_TEBU_PROJECT_VERSION_MINOR);
    EXPECT_EQ(VRK_TEBU_VERSION_PATCH, VRK_TEBU_PROJECT_VERSION_PATCH);
    EXPECT_EQ(std::string(VRK_TEBU_VERSION_STRING), VRK_TEBU_PROJECT_VERSION);
}

}  // namespace
