// Container messages for tests, written in protobuf's text form and encoded
// by protoc, so that what the tests compare against was not made by the code
// under test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "support/BuildPaths.h"
#include "support/TestSupport.h"

namespace tag_test {

template <class M>
M fromText(const std::string& text) {
    knot_test::TempDir dir;
    { std::ofstream(dir.file("in.txt")) << text; }
    const std::string command = std::string("\"") + knot_test::protocPath() + "\" -I \"" +
                                knot_test::tagmanagerProtoDir() + "\" --encode=" + M::descriptor()->full_name() + " " +
                                M::descriptor()->file()->name() + " < \"" + dir.file("in.txt") + "\" > \"" +
                                dir.file("out.bin") + "\"";
    EXPECT_EQ(std::system(command.c_str()), 0) << text;
    std::ifstream in(dir.file("out.bin"), std::ios::binary);
    M message;
    EXPECT_TRUE(message.ParsePartialFromString(
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())))
        << text;
    return message;
}

}  // namespace tag_test
